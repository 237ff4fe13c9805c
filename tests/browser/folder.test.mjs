// The folder pages in Chromium against two real clients of the folder sync
// rig (folder_rig_host: each client its own machine, one account, the block
// store in PostgreSQL). Client a has made the folder; b joins it from its
// Sync page until both say "已与当前连接设备核对一致"; b pauses and resumes;
// a conflict is resolved with "双份并存" in the dialog; a conflict on a file
// named "<img src=x onerror=alert(1)>" shows that name as text; b renames a and
// itself on the Devices page; the screenshots draw every CJK character with
// a glyph (no empty boxes). Exit 77 (skipped) without Chromium or the rig.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, limit, Processes, requireProgram, skipWithoutChromium, waitFor } from './harness.mjs';

skipWithoutChromium();
const RIG = requireProgram('PV_FOLDER_RIG');
const ARTIFACTS = process.env.PV_ARTIFACT_DIR || join(tmpdir(), 'pv-artifacts');
const ROOM_NAME = '项目资料';
const IN_SYNC = '已与当前连接设备核对一致';
const HOSTILE = '<img src=x onerror=alert(1)>';
const LONG = 240000;

const work = mkdtempSync(join(tmpdir(), 'pv-folder-'));
const procs = new Processes();
let rig; // { child, lines, send(cmd) }
let info; // { room, clients: [{ url, folder, device }] }
let browser;
const pages = [];

// The rig host with a pipe for its commands; one JSON line per answer.
function startRig() {
  const child = spawn(RIG, ['--room-name', ROOM_NAME], { cwd: work, stdio: ['pipe', 'pipe', 'pipe'] });
  const exited = new Promise((r) => child.on('exit', (code, signal) => r(code ?? signal)));
  procs.children.push({ child, exited });
  const r = { child, exited, lines: [], log: '' };
  let rest = '';
  child.stdout.on('data', (d) => {
    rest += d;
    for (let i; (i = rest.indexOf('\n')) >= 0; rest = rest.slice(i + 1)) {
      const line = rest.slice(0, i);
      try {
        r.lines.push(JSON.parse(line));
      } catch {
        r.log += line + '\n';
      }
    }
  });
  child.stderr.on('data', (d) => (r.log = (r.log + d).slice(-20000)));
  r.send = async (cmd) => {
    const n = r.lines.length;
    child.stdin.write(JSON.stringify(cmd) + '\n');
    return waitFor('the rig answer to ' + cmd.cmd, () => r.lines[n], LONG);
  };
  return r;
}

async function openPage(url, hash) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
  page.errors = [];
  page.alerts = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  page.on('dialog', (d) => {
    page.alerts.push(d.message());
    d.dismiss().catch(() => {});
  });
  await page.goto(url + hash);
  return page;
}

const statusOf = (page) => page.textContent('[data-testid=sync-status]', { timeout: 1000 }).catch(() => null);
async function waitStatus(page, want, ms = LONG) {
  const ok = (t) => (want instanceof RegExp ? want.test(t || '') : (t || '').trim() === want);
  await waitFor(`"${want}" on the page`, async () => ok(await statusOf(page)), ms).catch(async (e) => {
    throw new Error(e.message + ' (shown: ' + (await statusOf(page)) + ')\n' + rig.log.slice(-4000));
  });
}
const localRow = (i) => `[data-device-id="${info.clients[i].device}"]`;

// Every CJK character of the page drawn in the page's font differs from the
// empty box of a character no font has.
async function assertNoEmptyBoxes(page, what) {
  const missing = await page.evaluate(() => {
    const chars = [...new Set(document.body.innerText.match(/[\u3000-\u9fff\uff00-\uffef]/gu) || [])];
    const family = getComputedStyle(document.body).fontFamily;
    const canvas = document.createElement('canvas');
    canvas.width = 48;
    canvas.height = 48;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    const draw = (c) => {
      ctx.clearRect(0, 0, 48, 48);
      ctx.fillStyle = '#000';
      ctx.font = `32px ${family}`;
      ctx.fillText(c, 4, 38);
      return ctx.getImageData(0, 0, 48, 48).data.join(',');
    };
    const box = draw('\u0378');
    const blank = (ctx.clearRect(0, 0, 48, 48), ctx.getImageData(0, 0, 48, 48).data.join(','));
    return { count: chars.length, missing: chars.filter((c) => c !== '\u3000' && (draw(c) === box || draw(c) === blank)) };
  });
  assert.ok(missing.count > 10, what + ': CJK text on the page');
  assert.deepEqual(missing.missing, [], what + ': characters drawn as empty boxes');
}

async function shot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS, name), fullPage: true });
}

before(async () => {
  rig = startRig();
  const first = await waitFor('the folder rig', () => rig.lines[0] || (rig.child.exitCode !== null && { error: rig.log }), 600000);
  if (first.skip) {
    console.log('skip: ' + first.skip);
    process.exit(77);
  }
  assert.ok(first.room, 'the rig started: ' + JSON.stringify(first) + '\n' + rig.log);
  info = first;
  browser = await launchBrowser();
  for (const c of info.clients) pages.push(await openPage(c.url, '#/sync'));
});

after(async () => {
  for (const p of pages) await p.close().catch(() => {});
  if (browser) await browser.close();
  if (rig) rig.child.stdin.end();
  if (rig) await Promise.race([rig.exited, limit(30000)]);
  await procs.stopAll();
  rmSync(work, { recursive: true, force: true });
});

test('b joins from its Sync page until both pages show the folder in sync', async () => {
  const [a, b] = pages;
  const [ca, cb] = info.clients;
  writeFileSync(join(ca.folder, '说明.txt'), '两台设备之间同步的说明。\n');
  await waitFor('a shows its folder', async () => (await a.textContent('[data-testid=sync-folder-name]').catch(() => '')) === ROOM_NAME, LONG);
  await waitStatus(b, '待加入');
  assert.equal(await b.textContent(`${localRow(1)} [data-testid=sync-device-status]`), '待加入');
  assert.equal(await b.textContent(`${localRow(0)} [data-testid=sync-device-status]`), '账户设备');
  await b.click('[data-testid=sync-join]');
  const path = await waitFor('the default join folder', async () => b.inputValue('[data-testid=join-path]').catch(() => ''), 30000);
  assert.match(path, /[\\/]Pelorvane Sync[\\/]项目资料$/);
  await b.fill('[data-testid=join-path]', cb.folder);
  await b.click('[data-testid=join-confirm]');
  await b.waitForSelector('[data-testid=join-panel]', { state: 'detached', timeout: LONG });
  await waitStatus(a, IN_SYNC);
  await waitStatus(b, IN_SYNC);
  await waitFor('the file on b', () => existsSync(join(cb.folder, '说明.txt')), LONG);
  assert.equal(readFileSync(join(cb.folder, '说明.txt'), 'utf8'), '两台设备之间同步的说明。\n');
  assert.equal(await b.textContent(`${localRow(1)} [data-testid=sync-device-status]`), '已加入');
  await waitFor('a connected on b', async () => (await b.textContent(`${localRow(0)} [data-testid=sync-device-status]`)) === '同步已连接', LONG);
  await shot(a, 'folder-sync-a.png');
  await shot(b, 'folder-sync-b.png');
  await assertNoEmptyBoxes(b, 'the Sync page');
});

test('pause shows "已暂停同步", resume brings the folder back in sync', async () => {
  const [a, b] = pages;
  await b.click('[data-testid=sync-pause]');
  await waitStatus(b, '已暂停同步');
  await b.waitForSelector('[data-testid=sync-resume]', { timeout: 30000 });
  await waitFor('b paused in its device list', async () => (await b.textContent(`${localRow(1)} [data-testid=sync-device-status]`)) === '已暂停', 30000);
  await b.click('[data-testid=sync-resume]');
  await waitStatus(b, IN_SYNC);
  await waitStatus(a, IN_SYNC);
});

async function conflictOnA(name) {
  const answer = await rig.send({ cmd: 'conflict', name, a: 'a 的版本 ' + name + '\n', b: 'b 的版本 ' + name + '\n' });
  assert.equal(answer.ok, true, JSON.stringify(answer));
  const a = pages[0];
  await waitStatus(a, /^\d+ 项冲突待处理$/);
  await a.click('[data-testid=sync-status]');
  await a.waitForSelector('[data-testid=conflicts-dialog]', { timeout: 30000 });
  await waitFor('the conflict in the dialog', async () =>
    (await a.$$eval('[data-testid=conflict-path]', (els) => els.map((e) => e.textContent))).includes(name), LONG);
  return a;
}

async function resolveOnA(a, name, action) {
  const row = a.locator('[data-testid=conflict-row]', { has: a.locator('[data-testid=conflict-path]', { hasText: name }) });
  await row.locator(`[data-testid=conflict-${action}]`).click();
  await a.waitForSelector('[data-testid=conflicts-empty]', { timeout: LONG });
  await a.click('[role=dialog] button[aria-label=关闭]');
  await waitStatus(a, IN_SYNC);
  await waitStatus(pages[1], IN_SYNC);
}

test('a conflict shows in the dialog and "双份并存" keeps both files on both devices', async () => {
  const name = '计划.txt';
  const a = await conflictOnA(name);
  await shot(a, 'folder-conflicts.png');
  await assertNoEmptyBoxes(a, 'the conflicts dialog');
  await resolveOnA(a, name, 'keep_both');
  for (const c of info.clients) {
    const copies = readdirSync(c.folder).filter((f) => f.startsWith('计划.sync-conflict-'));
    assert.equal(copies.length, 1, c.folder + ': ' + readdirSync(c.folder).join(', '));
  }
});

test('a conflict on a file named like markup shows the name as text', async () => {
  const a = await conflictOnA(HOSTILE);
  assert.equal(await a.$('[data-testid=conflicts-dialog] img'), null);
  assert.equal(await a.$('img[src=x]'), null);
  await resolveOnA(a, HOSTILE, 'keep_local');
  assert.deepEqual(a.alerts, []);
});

test('b renames a and itself on the Devices page', async () => {
  const b = pages[1];
  await b.waitForSelector('[data-testid=sync-folder-name]', { timeout: LONG });
  await b.evaluate(() => (location.hash = '#/devices'));
  await b.waitForSelector('[data-testid=tile-devices]', { timeout: 30000 });
  await waitFor('both devices listed', async () => (await b.$$('[data-testid=device-row]')).length === 2, LONG);
  const self = b.locator(localRow(1));
  const other = b.locator(localRow(0));
  assert.match(await self.textContent(), /本机/);
  assert.equal(await self.locator('[data-testid=device-remove]').count(), 0);
  assert.equal(await other.locator('[data-testid=device-remove]').count(), 1);
  for (const [row, name] of [[other, '测试电脑 甲'], [self, '测试电脑 乙']]) {
    await row.locator('[data-testid=device-rename]').click();
    await b.fill('[data-testid=device-name-input]', name);
    await b.press('[data-testid=device-name-input]', 'Enter');
    await waitFor('the name ' + name, async () => (await row.locator('[data-testid=device-name]').textContent().catch(() => '')) === name, LONG)
      .catch(async (e) => {
        throw new Error(e.message + '\n' + (await b.textContent('main')));
      });
  }
  const sent = await rig.send({ cmd: 'requests', path: '/api/pv/folder/devices' });
  const bodies = sent.bodies.filter((t) => t).map((t) => JSON.parse(t));
  assert.deepEqual(bodies.map((x) => [x.device_id, x.display_name]), [
    [info.clients[0].device, '测试电脑 甲'],
    [info.clients[1].device, '测试电脑 乙'],
  ]);
  await shot(b, 'folder-devices.png');
  await assertNoEmptyBoxes(b, 'the Devices page');
  for (const p of pages) assert.deepEqual(p.errors, []);
});
