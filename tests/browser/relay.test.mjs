// The relay settings dialog in Chromium against real clients (headless
// shells, env "dev") on the development server. Settings ticked in the
// dialog reach conf.ini and show again after a restart, and a member of the
// room then sees this client advertise relay capacity. With the background
// relay service caught while starting, the dialog's save is refused and says
// so, and a join still joins with its toast. Exit 77 (skipped) without Chromium.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  joinRoomThroughPage, launchBrowser, limit, openOnlinePage, Processes, requireProgram, skipWithoutChromium,
  startDevClient, startDevServer, waitFor,
} from './harness.mjs';

skipWithoutChromium();
const CLIENT = requireProgram('PV_CLIENT');
const DEVSERVER = requireProgram('PV_DEVSERVER');

const work = mkdtempSync(join(tmpdir(), 'pv-relay-'));
const procs = new Processes();
let browser;
let server;
const ROOM = 'pvr' + process.pid + 'x' + Date.now().toString(36);
const WATCHER = 'client_watcher' + process.pid;

// Machine folders of the background relay service for one client, below
// work: nothing of this machine's own is read or written. starting: the
// service is registered and reported starting by a live stand-in process.
function serviceRoots(name, { starting = false } = {}) {
  const base = join(work, name + '-machine');
  const roots = {
    PELORVANE_PROGRAM_FILES_DIR: join(base, 'programs'),
    PELORVANE_PROGRAM_DATA_DIR: join(base, 'data'),
    PELORVANE_SERVICE_REGISTRY_DIR: join(base, 'services'),
    PELORVANE_HEADLESS_SOCKET: join(base, 'headless.sock'),
  };
  mkdirSync(roots.PELORVANE_SERVICE_REGISTRY_DIR, { recursive: true });
  if (starting) {
    const config = join(roots.PELORVANE_PROGRAM_DATA_DIR, 'Pelorvane', 'Relay', 'config.yaml');
    const exe = join(roots.PELORVANE_PROGRAM_FILES_DIR, 'Pelorvane', 'Relay', 'pelorvane-service.exe');
    const reg = roots.PELORVANE_SERVICE_REGISTRY_DIR;
    writeFileSync(join(reg, 'pelorvane-relay.service'), `command_line=${exe} -config ${config} -service\nstart_type=manual\n`);
    const standIn = procs.start('sleep', ['600'], process.env, work);
    // A record names the boot it was written in; one of an earlier boot is no service.
    const bootID = readFileSync('/proc/sys/kernel/random/boot_id', 'utf8').trim();
    writeFileSync(join(reg, 'pelorvane-relay.state'),
      `state=starting\npid=${standIn.child.pid}\nstart_time=0\nboot_id=${bootID}\n`);
  }
  return roots;
}

const startClient = (name, roots) => startDevClient(procs, CLIENT, server, work, name, { env: roots });

function findFile(dir, name) {
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isFile() && e.name === name) return p;
    if (e.isDirectory() && !e.name.endsWith('-machine')) {
      const found = findFile(p, name);
      if (found) return found;
    }
  }
  return null;
}

function confValues(dir) {
  const file = findFile(dir, 'conf.ini');
  if (!file) return null;
  return Object.fromEntries(
    readFileSync(file, 'utf8').split('\n').filter((l) => l.includes('=')).map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]),
  );
}

const DIALOG = '[role=dialog][aria-label=中继设置]';

// The page once its start-up load of the relay settings is answered, so
// that the load cannot overwrite the dialog's edits.
async function openPage(proc) {
  const page = await openOnlinePage(browser, proc);
  await waitFor('the relay settings load', () => page.calls.some((c) => c.includes('"GetRelayContributionSettings"')));
  return page;
}

async function openDialog(page) {
  await page.click('[data-testid=online-entry] button:has-text("中继设置")');
  await page.waitForSelector(DIALOG);
}

// Closes the dialog one way and returns the back end's answer to its save.
async function closeDialog(page, how) {
  const saved = page.waitForResponse((r) => r.url().endsWith('/__pv/call') && /SaveRelayContributionSettings/.test(r.request().postData() || ''));
  if (how === 'button') await page.click(`${DIALOG} button:has-text("保存并关闭")`);
  else await page.click(`${DIALOG} button.x`);
  const answer = JSON.parse(await (await saved).text());
  await page.waitForSelector(DIALOG, { state: 'detached' });
  return answer;
}

const errorToast = async (page) => {
  const el = await page.$('[role=status][data-type=error] .text');
  return el ? el.textContent() : null;
};
// The first error toast matching re shown since the page opened.
const toastMatching = (page, re) =>
  waitFor('a toast matching ' + re, async () => {
    const t = (await page.toasts()).find((x) => x.type === 'error' && re.test(x.text));
    return t ? t.text : null;
  }, 30000);

// A plain member of the room on the hub that keeps the advertisements it is sent.
async function watchRoom() {
  const page = await browser.newPage();
  await page.goto(`http://${server.hostPort}/`).catch(() => {});
  await page.evaluate(
    ([url, room, id]) =>
      new Promise((resolve, reject) => {
        globalThis.adverts = [];
        const ws = new WebSocket(url);
        ws.onopen = () => {
          ws.send(JSON.stringify({ type: 'join', group_key: room, sender_id: id, payload: {} }));
          resolve();
        };
        ws.onmessage = (ev) => {
          const m = JSON.parse(ev.data);
          if (m.type === 'p2p_advertise') globalThis.adverts.push(m);
        };
        ws.onerror = () => reject(new Error('the watcher could not reach the hub'));
      }),
    [`ws://${server.hostPort}/ws`, ROOM, WATCHER],
  );
  return page;
}

before(async () => {
  server = await startDevServer(procs, DEVSERVER, work);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  await procs.stopAll();
  rmSync(work, { recursive: true, force: true });
});

test('ticked in the dialog: kept in conf.ini, shown after a restart, advertised to the room', async () => {
  const roots = serviceRoots('a');
  let proc = startClient('a', roots);
  let page = await openPage(proc);

  await openDialog(page);
  assert.equal(await page.$(`${DIALOG} input[name=shareBandwidth]`), null);
  await page.check(`${DIALOG} input[name=canRelay]`);
  await page.check(`${DIALOG} input[name=shareBandwidth]`);
  await page.fill(`${DIALOG} input[name=maxSlots]`, '5');
  await page.fill(`${DIALOG} input[name=idleBandwidthMbps]`, '30');
  await page.fill(`${DIALOG} input[name=activeBandwidthMbps]`, '15');
  await page.check(`${DIALOG} input[name=alwaysRelay]`);
  assert.equal(await page.$(`${DIALOG} input[name=windowStart]`), null);
  const answer = await closeDialog(page, 'button');
  assert.deepEqual(answer.result, {
    canRelay: true, shareBandwidth: true, maxSlots: 5, alwaysRelay: true, windowStart: '00:00', windowEnd: '23:59',
    idleBandwidthMbps: 30, activeBandwidthMbps: 15,
  });
  assert.equal(await errorToast(page), null);
  const conf = confValues(join(work, 'a'));
  assert.ok(conf, 'conf.ini written');
  assert.deepEqual(
    ['relay_can_relay', 'relay_share_bandwidth', 'relay_max_slots', 'relay_always_relay', 'relay_idle_bandwidth_mbps',
      'relay_active_bandwidth_mbps', 'relay_explicit_opt_in'].map((k) => conf[k]),
    ['true', 'true', '5', 'true', '30', '15', 'true'],
  );
  assert.deepEqual(page.errors, []);
  await page.close();

  // A new start reads conf.ini: the dialog shows what it holds.
  proc.child.kill('SIGTERM');
  if ((await Promise.race([proc.exited, limit(15000, 'running')])) === 'running') proc.child.kill('SIGKILL');
  await proc.exited;
  proc = startClient('a', roots);
  page = await openPage(proc);
  await openDialog(page);
  await page.waitForFunction((sel) => document.querySelector(sel + ' input[name=canRelay]').checked, DIALOG, { timeout: 30000 });
  assert.equal(await page.isChecked(`${DIALOG} input[name=shareBandwidth]`), true);
  assert.equal(await page.isChecked(`${DIALOG} input[name=alwaysRelay]`), true);
  assert.deepEqual(
    await Promise.all(['maxSlots', 'idleBandwidthMbps', 'activeBandwidthMbps'].map((n) => page.inputValue(`${DIALOG} input[name=${n}]`))),
    ['5', '30', '15'],
  );
  // "×" saves too: the same settings come back.
  assert.equal((await closeDialog(page, 'x')).result.maxSlots, 5);

  // The room learns of the offer from this client's advertisement.
  const watcher = await watchRoom();
  await joinRoomThroughPage(page, ROOM);
  assert.equal(await errorToast(page), null);
  const id = await page.evaluate(() => globalThis.__pelorvaneBridge.call('GetClientID'));
  // Advertisements follow the join and then come every 30 s.
  const advert = await waitFor(
    'an advertisement of relay capacity',
    () => watcher.evaluate((from) => globalThis.adverts.find((m) => m.sender_id === from && m.payload.relay_opt_in)?.payload, id),
    120000,
  );
  assert.deepEqual(
    [advert.allow_relay, advert.share_bandwidth, advert.idle_bandwidth_mbps, advert.active_bandwidth_mbps, advert.always_relay,
      advert.group_key],
    [true, true, 30, 15, true, ROOM],
  );
  assert.deepEqual(page.errors, []);
  await watcher.close();
  await page.close();
});

test('with the relay service starting: the dialog says the save failed and shows the back end\'s settings; a join still joins', async () => {
  const page = await openPage(startClient('b', serviceRoots('b', { starting: true })));

  await openDialog(page);
  await page.check(`${DIALOG} input[name=canRelay]`);
  await page.check(`${DIALOG} input[name=shareBandwidth]`);
  await page.fill(`${DIALOG} input[name=maxSlots]`, '7');
  const [refused, refusedToast] = await Promise.all([closeDialog(page, 'button'), toastMatching(page, /^中继设置未保存: /)]);
  assert.match(refused.error, /transitioning: starting/);
  assert.equal(refusedToast, '中继设置未保存: ' + refused.error);
  await openDialog(page);
  assert.equal(await page.isChecked(`${DIALOG} input[name=canRelay]`), false);
  assert.equal(await page.$(`${DIALOG} input[name=maxSlots]`), null);
  await closeDialog(page, 'x');

  const [joinToast] = await Promise.all([toastMatching(page, /^后台中继设置同步失败/), joinRoomThroughPage(page, ROOM + 'b')]);
  assert.match(joinToast, /^后台中继设置同步失败，仍继续加入房间: /);
  assert.equal(await page.textContent('[data-testid=room-key]'), ROOM + 'b');
  assert.deepEqual(page.errors, []);
  await page.close();
});
