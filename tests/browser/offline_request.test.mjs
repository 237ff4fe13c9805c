// Two real clients (env "dev", signed in) in one room on the product server
// double with its signalling hub binding room sockets to offline identities;
// the offline API's answers are scripted. B asks in the delivery dialog for
// offline delivery of A's file; A's badge counts the request; A approves it
// (the approval carries the file's digest) and both dialogs show it approved.
// Exit 77 (skipped) without Chromium.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { clientEnv, joinRoomThroughPage, launchBrowser, openOnlinePage, Processes, requireProgram, skipWithoutChromium, waitFor } from './harness.mjs';

skipWithoutChromium();
const CLIENT = requireProgram('PV_CLIENT');
const SERVER = requireProgram('PV_PRODUCT_SERVER_HOST');
const ARTIFACTS = process.env.PV_ARTIFACT_DIR || join(tmpdir(), 'pv-artifacts');
const ROOM = 'offroom7';
const CONTENT = Buffer.from('offline delivery '.repeat(4000));

const work = mkdtempSync(join(tmpdir(), 'pv-offline-req-'));
const procs = new Processes();
let browser;
let port;
const clients = {};

async function script(call, ...bodies) {
  const answers = bodies.map((body) => ({ status: 200, body }));
  const res = await fetch(`http://127.0.0.1:${port}/__test/offline`, { method: 'POST', body: JSON.stringify({ call, answers }) });
  assert.equal(res.status, 200);
}
async function bodiesTo(path) {
  const res = await fetch(`http://127.0.0.1:${port}/__test/requests?path=${path}`);
  return (await res.json()).map((b) => (b ? JSON.parse(b) : null));
}

before(async () => {
  const portFile = join(work, 'server.port');
  const caPath = join(work, 'ca.path');
  procs.start(SERVER, ['--port-file', portFile, '--ca-path', caPath, '--hub', 'offline'], process.env, work);
  port = Number(await waitFor('the product server double', () => existsSync(portFile) && readFileSync(portFile, 'utf8').trim()));
  const ca = readFileSync(caPath, 'utf8').trim();
  await script('POST bindings', { status: 'bound' });
  await script('GET requests', []);
  await script('GET deliveries', []);
  for (const name of ['a', 'b']) {
    const home = join(work, name);
    mkdirSync(home);
    const env = clientEnv({
      PELORVANE_ENV: 'dev', PELORVANE_SERVER_HOST: 'localhost:' + port, HOME: home, PELORVANE_SIGNALING_CA_FILE: ca,
      PELORVANE_ACCOUNT_API_BASE_URL: `https://localhost:${port}/`, PELORVANE_REPORT_URL: `http://127.0.0.1:${port}/api/report`,
    });
    clients[name] = procs.start(CLIENT, [], env, home);
  }
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await procs.stopAll();
  rmSync(work, { recursive: true, force: true });
});

async function signedInPage(proc, key) {
  const page = await openOnlinePage(browser, proc);
  await page.evaluate(() => (location.hash = '#/login?redirect=/online'));
  await page.waitForSelector('[data-testid=login-key]', { timeout: 30000 });
  await page.fill('[data-testid=login-key]', key);
  await page.click('[data-testid=login-submit]');
  await page.waitForFunction(() => location.hash === '#/online', null, { timeout: 30000 });
  await page.waitForSelector('[data-testid=online-entry]', { timeout: 30000 });
  return page;
}
const bridgeCall = (page, name, ...args) => page.evaluate(([n, a]) => globalThis.__pelorvaneBridge.call(n, ...a), [name, args]);
const textOf = (page, sel) => page.evaluate((s) => document.querySelector(s)?.textContent.trim() ?? null, sel);

test('a request for offline delivery is counted, approved and shown approved on both pages', async () => {
  const a = await signedInPage(clients.a, 'pv-browser-key-0001');
  const b = await signedInPage(clients.b, 'pv-browser-key-0002');
  await joinRoomThroughPage(a, ROOM);
  await joinRoomThroughPage(b, ROOM);
  await waitFor('both members', async () => (await a.$('[data-testid=members-button]')) && (await textOf(a, '[data-testid=members-button]')) === '2在线');

  // A offers a file; B sees it ready.
  const path = join(work, 'plan.bin');
  writeFileSync(path, CONTENT);
  await bridgeCall(a, 'AddDroppedFiles', [path]);
  const offerId = await waitFor('the offer on B', () =>
    b.evaluate(() => {
      const row = document.querySelector('[data-testid=offer-row]');
      return row && !/准备中/.test(row.textContent) ? row.dataset.offerId : null;
    }),
  );
  const recipientId = await bridgeCall(b, 'GetClientID');
  const request = (status) => ({
    id: 'req_browser_1', roomKey: ROOM, offerId, recipientId, fileName: 'plan.bin', sizeBytes: CONTENT.length,
    retentionHours: 24, status, expiresAt: new Date(Date.now() + 24 * 3600 * 1000).toISOString(),
  });

  // B asks in the dialog: the one file and this device are chosen for it.
  // Its list shows the request only once it was sent, as the service's would.
  await script('POST requests', request('pending'));
  await script('GET requests', []);
  await b.click('[data-testid=offline-entry]');
  await b.waitForSelector('[data-testid=offline-dialog]', { timeout: 30000 });
  assert.match(await b.$eval('[data-testid=choose-offer]', (s) => s.selectedOptions[0].textContent), /^plan\.bin · .+ · 对方共享的$/);
  assert.equal(await b.$eval('[data-testid=choose-recipient]', (s) => s.selectedOptions[0].textContent), '此设备');
  await b.click('[data-testid=request-offline]');
  const sent = await waitFor('the request sent', async () => (await bodiesTo('/api/pv/offline/requests')).filter(Boolean).at(-1));
  assert.deepEqual(sent, { roomKey: ROOM, offerId, recipientId, retentionHours: 24 });
  await script('GET requests', [request('pending')]);
  await waitFor('the request on B', async () => (await textOf(b, '[data-testid=request-state]'))?.startsWith('申请已送达，等待文件持有人允许上传。'));

  // A's badge counts it; A approves with the file's digest.
  await waitFor('the badge on A', async () => (await textOf(a, '[data-testid=offline-badge]')) === '1');
  assert.equal(await textOf(a, '[data-testid=offline-hint]'), '有接收方申请离线领取，点击确认文件上传。');
  await script('POST requests/req_browser_1/approve', request('approved'));
  await a.click('[data-testid=offline-entry]');
  await a.waitForSelector('[data-testid=incoming-request]', { timeout: 30000 });
  assert.match(await textOf(a, '[data-testid=incoming-request]'), /申请领取\s*plan\.bin/);
  await a.click('[data-testid=request-approve]');
  const approvals = await waitFor('the approval', async () => {
    const got = await bodiesTo('/api/pv/offline/requests/req_browser_1/approve');
    return got.length ? got : null;
  });
  assert.deepEqual(approvals, [{ sha256: createHash('sha256').update(CONTENT).digest('hex') }]);
  await script('GET requests', [request('approved')]);

  // Both pages see it approved within their polling.
  const approved = '已允许上传，接收设备可在离线后领取。';
  await waitFor('approved on A', async () => (await textOf(a, '[data-testid=request-state]')) === approved && !(await a.$('[data-testid=offline-badge]')));
  await waitFor('approved on B', async () => (await textOf(b, '[data-testid=request-state]')) === approved);
  assert.equal(await a.$('[data-testid=dialog-error]'), null);
  mkdirSync(ARTIFACTS, { recursive: true });
  await a.screenshot({ path: join(ARTIFACTS, 'offline-dialog.png') });
  assert.deepEqual([...a.errors, ...b.errors], []);
});
