// Two real clients (headless shells, env "dev") on the development server,
// as a new user meets them: B downloads A's file while no route succeeds;
// A leaves the room, and B's list shows A's offer as unavailable and its task
// says that it waits for the sender; A comes back and offers the same file
// again, which replaces the old offer in B's list instead of listing it
// twice; A's client ends, and A's page says so. Exit 77 without Chromium.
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

const work = mkdtempSync(join(tmpdir(), 'pv-departed-'));
const procs = new Processes();
let browser;
let server;
const ROOM = 'pv' + process.pid + 'd' + Date.now().toString(36);
// Large enough (sparse) that hashing outlasts the answer of the add.
const SHARED = join(work, 'share', 'notes.bin');

before(async () => {
  mkdirSync(join(work, 'share'));
  const fd = openSync(SHARED, 'w');
  ftruncateSync(fd, 256 * 1024 ** 2);
  closeSync(fd);
  server = await startDevServer(procs, DEVSERVER, work);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  await procs.stopAll();
  rmSync(work, { recursive: true, force: true });
});

const offerIds = (page) =>
  page.evaluate(() => [...document.querySelectorAll('[data-testid=offer-row]')].map((r) => r.dataset.offerId));

async function addFile(page) {
  await page.click('[data-testid=add-file]');
  await page.waitForFunction(() => {
    const m = document.querySelector('[data-testid=offer-row] .meta');
    return m && !/准备中/.test(m.textContent);
  }, null, { timeout: 60000 });
}

test('a departed sender: its offer unavailable, its task waiting, its new offer in place of the old', async () => {
  // No route succeeds, so the download stays running while A comes and goes.
  const env = { PELORVANE_TEST_FORCE_TRANSPORT: 'p2p_fail_then_pg' };
  const dialogs = [{ kind: 'file', value: SHARED }, { kind: 'file', value: SHARED }];
  const procA = startDevClient(procs, CLIENT, server, work, 'a', { dialogs, env });
  const a = await openOnlinePage(browser, procA);
  const b = await openOnlinePage(browser, startDevClient(procs, CLIENT, server, work, 'b', { env }));
  await joinRoomThroughPage(a, ROOM);
  await joinRoomThroughPage(b, ROOM);
  await b.waitForFunction(() => /2在线/.test(document.querySelector('[data-testid=members-button]')?.textContent || ''), null, { timeout: 30000 });
  await addFile(a);

  const row = b.locator('[data-testid=offer-row]');
  await row.waitFor({ timeout: 30000 });
  const [first] = await offerIds(b);
  await row.locator('[data-testid=download]').click();
  await b.waitForSelector('[data-testid=offer-row] [data-testid=download]', { state: 'detached', timeout: 30000 });

  // A leaves: its offer stays listed but says that A is gone, and B's task
  // waits for A instead of retrying.
  await a.click('button:has-text("退出房间")');
  await a.click('[role=dialog] button:has-text("退出房间")');
  await a.waitForSelector('[data-testid=online-entry]', { timeout: 30000 });
  await b.waitForFunction(() => /已离开房间/.test(document.querySelector('[data-testid=offer-row] .meta')?.textContent || ''), null, { timeout: 30000 });
  await b.waitForFunction(() => /发送方已离开房间，等待对方回来/.test(document.body.textContent), null, { timeout: 120000 });

  // A is back and offers the same file again: one row, the new offer.
  await joinRoomThroughPage(a, ROOM);
  await addFile(a);
  const [second] = await offerIds(a);
  await b.waitForFunction((id) => {
    const rows = [...document.querySelectorAll('[data-testid=offer-row]')];
    return rows.length === 1 && rows[0].dataset.offerId === id && !/已离开房间/.test(rows[0].textContent);
  }, second, { timeout: 30000 });
  assert.notEqual(first, second);
  await b.waitForFunction(() => !/发送方已离开房间/.test(document.querySelector('[data-testid=transfer-card]')?.textContent ?? document.body.textContent), null, { timeout: 60000 });

  // A's client ends: its page says so instead of showing the room as before.
  procA.child.kill('SIGTERM');
  await procA.exited;
  await a.waitForSelector('[data-testid=backend-lost]', { timeout: 30000 });
  assert.match(await a.textContent('[data-testid=backend-lost]'), /客户端已退出/);
  assert.deepEqual([...a.errors, ...b.errors], []);
});
