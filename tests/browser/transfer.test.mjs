// The transfer card and the connection record in Chromium against two real
// clients (headless shells, env "dev") on the development server: a file
// moves over the direct path while the receiver's card shows it running on
// "P2P · UDP", then completed with "打开文件夹"; the connection record opens,
// copies and closes with Escape; a second download that the receiver
// cancels leaves its card, and the sender's card shows "接收方终止" until it
// is dismissed. Exit 77 (skipped) without Chromium.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { closeSync, ftruncateSync, mkdirSync, mkdtempSync, openSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  joinRoomThroughPage, launchBrowser, openOnlinePage, Processes, requireProgram, skipWithoutChromium, startDevClient,
  startDevServer,
} from './harness.mjs';

skipWithoutChromium();
const CLIENT = requireProgram('PV_CLIENT');
const DEVSERVER = requireProgram('PV_DEVSERVER');
const ARTIFACTS = process.env.PV_ARTIFACT_DIR || join(tmpdir(), 'pv-artifacts');

const work = mkdtempSync(join(tmpdir(), 'pv-transfer-'));
const procs = new Processes();
let browser;
let server;
const ROOM = 'pt' + process.pid + 'x' + Date.now().toString(36);
// 256 MiB of zeros (a sparse file): long enough on the direct path to watch,
// below the size from which a download waits for the network probe.
const SHARED = join(work, 'share', '传输 <i>卡片.bin');

const startClient = (name, dialogs) => startDevClient(procs, CLIENT, server, work, name, { dialogs });
const openPage = (proc) => openOnlinePage(browser, proc);
const joinRoom = (page) => joinRoomThroughPage(page, ROOM);
const text = (page, sel) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel);
const shot = (page, name) => page.screenshot({ path: join(ARTIFACTS, name) });

before(async () => {
  mkdirSync(join(work, 'share'));
  const fd = openSync(SHARED, 'w');
  ftruncateSync(fd, 256 * 1024 ** 2);
  closeSync(fd);
  mkdirSync(ARTIFACTS, { recursive: true });
  server = await startDevServer(procs, DEVSERVER, work);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  await procs.stopAll();
  rmSync(work, { recursive: true, force: true });
});

test('the transfer card follows a direct download, its cancellation and the connection record', async () => {
  const a = await openPage(startClient('a', [{ kind: 'file', value: SHARED }]));
  const b = await openPage(startClient('b'));
  await joinRoom(a);
  await joinRoom(b);
  for (const page of [a, b]) {
    await page.waitForFunction(() => /2在线/.test(document.querySelector('[data-testid=members-button]')?.textContent || ''), null, { timeout: 30000 });
    assert.equal(await text(page, '[data-testid=no-task]'), '暂无传输任务');
  }

  await a.click('[data-testid=add-file]');
  const offer = b.locator('[data-testid=offer-row] [data-testid=download]');
  await b.waitForFunction(() => document.querySelector('[data-testid=offer-row] [data-testid=download]')?.textContent.trim() === '下载', null, { timeout: 120000 });

  // The first download runs on the direct path.
  await offer.click();
  await b.waitForFunction(
    () => document.querySelector('[data-testid=task-status]')?.textContent === '正在传输文件…' &&
      document.querySelector('[data-testid=task-path]')?.textContent === 'P2P · UDP',
    null, { timeout: 120000, polling: 50 });
  assert.equal(await b.getAttribute('[data-testid=task-status]', 'title'), '查看连接记录');
  assert.equal(await text(b, '[data-testid=task-name]'), '传输 <i>卡片.bin');
  assert.equal(await b.$('[data-testid=transfer-card] i'), null, 'the name is text, not markup');
  await shot(b, 'transfer-running-b.png');

  // The connection record of the running task: opened from the status text,
  // copied, closed with Escape; the focus goes back to the status text.
  await b.click('[data-testid=task-status]');
  const dialog = b.locator('[role=dialog][aria-label=连接记录]');
  await dialog.waitFor({ timeout: 30000 });
  assert.equal(await b.evaluate(() => document.activeElement?.getAttribute('aria-label')), '关闭连接记录');
  await b.waitForFunction(() => document.querySelector('[data-testid=record-facts]'), null, { timeout: 30000 });
  assert.match(await dialog.locator('[data-testid=record-phase]').textContent(), /^(正在传输文件…|等待进度更新|正在校验文件…|正在保存文件…|传输完成|该任务已结束或已切换)$/);
  await shot(b, 'connection-record-b.png');
  const copied = b.waitForRequest((r) => r.url().endsWith('/__pv/runtime') && /clipboardSetText/.test(r.postData() || ''));
  await b.click('[data-testid=record-copy]');
  const body = JSON.parse((await copied).postData());
  assert.match(body.args[0], /^连接记录\n当前状态：.+\n后台状态：.+\n原文件大小：268,435,456 字节\n传输进度：[\d,]+ 字节\n尝试次数：\d+\n最近连接变化：/);
  await b.waitForFunction(() => document.querySelector('[data-testid=record-copy-status]')?.textContent === '已复制连接记录', null, { timeout: 30000 });
  await b.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached', timeout: 30000 });
  assert.equal(await b.evaluate(() => document.activeElement?.dataset.testid), 'task-status');

  // Completed on both sides; the receiver can open its folder.
  // 256 MiB: a sanitizer build on a loaded machine takes minutes; on a stall the card says where it stood.
  await b.waitForFunction(() => document.querySelector('[data-testid=task-status]')?.textContent === '已完成', null, { timeout: 900000 })
    .catch(async (e) => {
      throw new Error(e.message + '; the card shows: ' + await b.evaluate(() => document.querySelector('[data-testid=transfer-card]')?.innerText || document.body.innerText.slice(0, 800)));
    });
  assert.equal(await text(b, '[data-testid=open-folder]'), '打开文件夹');
  assert.equal(await b.getAttribute('[data-testid=open-folder]', 'title'), '打开文件所在文件夹');
  await a.waitForFunction(() => document.querySelector('[data-testid=task-status]')?.textContent === '已完成', null, { timeout: 60000 });
  await shot(b, 'transfer-completed-b.png');

  // A second download, cancelled by the receiver: its card empties, the
  // sender's shows who ended it until it is dismissed.
  await b.click('[data-testid=download-again]');
  await b.waitForFunction(() => {
    const s = document.querySelector('[data-testid=task-status]')?.textContent;
    return s && s !== '已完成' && document.querySelector('[data-testid=cancel]');
  }, null, { timeout: 60000, polling: 50 });
  await b.click('[data-testid=cancel]');
  await b.waitForSelector('[data-testid=no-task]', { timeout: 30000 });
  await a.waitForFunction(() => document.querySelector('[data-testid=task-side]')?.textContent === '接收方终止', null, { timeout: 60000 });
  const dismiss = a.locator('[data-testid=dismiss]');
  assert.equal(await dismiss.getAttribute('title'), '移除记录');
  assert.equal(await dismiss.getAttribute('aria-label'), '移除 传输 <i>卡片.bin 的终止记录');
  await shot(a, 'transfer-terminated-a.png');
  await dismiss.click();
  await a.waitForSelector('[data-testid=no-task]', { timeout: 30000 });
  assert.equal(await b.$('[data-testid=task-row]'), null);
  assert.deepEqual([...a.errors, ...b.errors], []);
});
