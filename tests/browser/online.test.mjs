// The Online page in Chromium against two real clients (headless shells, env
// "dev") on the development server: both join one room through the page and
// see each other; one adds a file through the chooser and sees it being
// prepared, the other sees it with its size and checksum and starts a
// download; leaving empties the view. Exit 77 (skipped) without Chromium.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { closeSync, mkdirSync, mkdtempSync, openSync, ftruncateSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  chooserOf, joinRoomThroughPage, launchBrowser, openOnlinePage, Processes, requireProgram, skipWithoutChromium, startDevClient,
  startDevServer,
} from './harness.mjs';

skipWithoutChromium();
const CLIENT = requireProgram('PV_CLIENT');
const DEVSERVER = requireProgram('PV_DEVSERVER');
const ARTIFACTS = process.env.PV_ARTIFACT_DIR || join(tmpdir(), 'pv-artifacts');

const work = mkdtempSync(join(tmpdir(), 'pv-online-'));
const procs = new Processes();
let browser;
let server;
const ROOM = 'pv' + process.pid + 'x' + Date.now().toString(36);
// 1 GiB of zeros (a sparse file): long enough to hash that "准备中" shows, and
// at the size limit below which a download starts without the network probe.
const SHARED = join(work, 'share', '共享 <b>大文件.iso');
const SHARED_MD5 = 'cd573cfaace07e7949bc0c46028904ff';

const startClient = (name, dialogs) =>
  // The download must stay running: its direct mode fails on purpose.
  startDevClient(procs, CLIENT, server, work, name, { dialogs, env: { PELORVANE_TEST_FORCE_TRANSPORT: 'p2p_fail_then_pg' } });
const openPage = (proc) => openOnlinePage(browser, proc);

async function joinRoom(page) {
  await joinRoomThroughPage(page, ROOM);
  assert.equal(await page.textContent('[data-testid=room-key]'), ROOM);
}

const clientId = (page) => page.evaluate(() => globalThis.__pelorvaneBridge.call('GetClientID'));
const noErrorToast = async (page) => assert.equal(await page.$('[role=status][data-type=error]'), null);

before(async () => {
  mkdirSync(join(work, 'share'));
  const fd = openSync(SHARED, 'w');
  ftruncateSync(fd, 1024 ** 3);
  closeSync(fd);
  server = await startDevServer(procs, DEVSERVER, work);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  await procs.stopAll();
  rmSync(work, { recursive: true, force: true });
});

test('two clients meet in a room, share a file and start its download through the page', async () => {
  const a = await openPage(startClient('a', [{ kind: 'file', value: SHARED }]));
  const b = await openPage(startClient('b'));

  // Joining; the relay settings are saved before each join without complaint.
  await joinRoom(a);
  await joinRoom(b);
  await noErrorToast(a);
  await noErrorToast(b);
  const [idA, idB] = [await clientId(a), await clientId(b)];
  for (const [page, other] of [[a, idB], [b, idA]]) {
    await page.waitForFunction(() => /2在线/.test(document.querySelector('[data-testid=members-button]')?.textContent || ''), null, { timeout: 30000 });
    await page.click('[data-testid=members-button]');
    const row = await page.waitForSelector('[data-testid=member-row]');
    assert.equal(await row.getAttribute('title'), other);
    assert.match(await row.textContent(), new RegExp('peer…' + other.slice(-6) + '$'));
    await page.click('[data-testid=members-button]');
  }

  // A adds the file through the chooser: it is prepared, then offered.
  const chosen = a.waitForResponse((r) => r.url().endsWith('/__pv/call') && /SelectFile/.test(r.request().postData() || ''));
  await a.click('[data-testid=add-file]');
  const answer = JSON.parse(await (await chosen).text()).result;
  assert.equal(answer.length, 1);
  assert.equal(answer[0].status, 'preparing');
  const mine = a.locator('[data-testid=offer-row]');
  assert.match(await mine.locator('.meta').textContent(), /^1\.00 GB · 我共享的 · 准备中\.+$/);
  assert.equal(await mine.locator('.file-name').textContent(), '共享 <b>大文件.iso');
  await a.waitForFunction(() => !/准备中/.test(document.querySelector('[data-testid=offer-row] .meta').textContent), null, { timeout: 120000 });

  // B sees it with its size and owner; its checksum came with the offer.
  const theirs = b.locator('[data-testid=offer-row]');
  await theirs.waitFor({ timeout: 30000 });
  assert.equal(await theirs.locator('.meta').textContent(), '1.00 GB · 对方共享的 · 设备 …' + idA.slice(-6));
  assert.equal(await theirs.locator('.file-name').getAttribute('title'), '共享 <b>大文件.iso');
  assert.equal(await b.$('b'), null, 'the name is text, not markup');
  // Without an answer the shell asks in the page; cancelled there: the list.
  const selecting = b.evaluate(() => globalThis.__pelorvaneBridge.call('SelectFile'));
  await (await chooserOf(b)).click('button:has-text("取消")');
  const offers = await selecting;
  assert.equal(offers.length, 1);
  assert.equal(offers[0].fileMD5, SHARED_MD5);
  assert.equal(offers[0].ownerId, idA);

  // B starts the download: accepted, and no second start while it is pending.
  const button = theirs.locator('[data-testid=download]');
  assert.equal(await button.textContent(), '下载');
  const started = b.waitForResponse((r) => r.url().endsWith('/__pv/call') && /StartDownload/.test(r.request().postData() || ''));
  await button.click();
  assert.equal(JSON.parse(await (await started).text()).result, null);
  await noErrorToast(b);
  // The task waits (no route succeeds): no other download can start meanwhile.
  await b.waitForFunction(() => {
    const d = document.querySelector('[data-testid=offer-row] [data-testid=download]');
    return !d || (d.disabled && d.parentElement.title === '请等待当前传输完成后再下载');
  }, null, { timeout: 30000 });

  mkdirSync(ARTIFACTS, { recursive: true });
  await a.screenshot({ path: join(ARTIFACTS, 'online-a.png') });
  await b.screenshot({ path: join(ARTIFACTS, 'online-b.png') });

  // B leaves: its view empties, and A is alone again.
  await b.click('button:has-text("退出房间")');
  await b.click('[role=dialog] button:has-text("退出房间")');
  await b.waitForSelector('[data-testid=online-entry]', { timeout: 30000 });
  assert.equal(await b.inputValue('input[name=groupKey]'), '');
  await a.waitForFunction(() => /1在线/.test(document.querySelector('[data-testid=members-button]')?.textContent || ''), null, { timeout: 30000 });
  assert.deepEqual([...a.errors, ...b.errors], []);
});
