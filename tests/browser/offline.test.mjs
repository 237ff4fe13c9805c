// The Offline page in Chromium against the real client (headless shell, env
// "dev") signed in to the account double, with the offline API scripted on
// the product server double: rows and file names as text, a failed upload
// start offering "重试上传", a refused claim and its retry, two shared rooms
// with the selector, joining by pasted link, an invite copied through the
// shell's clipboard and revoked, and a failed shared download whose request
// id the next attempt reuses. As root with MariaDB the content parts run too:
// the claim retried under grants of a real chunk database goes "排队中",
// "下载中", "已完成" with the file received, and the shared download succeeds and forgets its
// request id. Exit 77 (skipped) without Chromium.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { clientEnv, launchBrowser, Processes, requireProgram, shellUrl, skipWithoutChromium, waitFor } from './harness.mjs';

skipWithoutChromium();
const CLIENT = requireProgram('PV_CLIENT');
const SERVER = requireProgram('PV_PRODUCT_SERVER_HOST');
const ARTIFACTS = process.env.PV_ARTIFACT_DIR || join(tmpdir(), 'pv-artifacts');
const KEY = 'pv-browser-key-0001';
const XSS = '<img src=x onerror=alert(1)>';
const INVITE = 'https://console.pelorvane.com/pelorvane/join#i=' + Buffer.alloc(32, 7).toString('base64url');
const JOIN = 'https://console.pelorvane.com/pelorvane/join#i=' + Buffer.alloc(32, 9).toString('base64url');

const CONTENT = 'offline page content\n'.repeat(80).slice(0, 1536);
const SHA = createHash('sha256').update(CONTENT).digest('hex');
// Content arrives from a real chunk database only as root (the client sees a
// hosts file of its own) with MariaDB installed.
const WITH_CONTENT = process.getuid?.() === 0 && existsSync('/usr/bin/unshare') && existsSync('/usr/sbin/mariadbd');

const work = mkdtempSync(join(tmpdir(), 'pv-offline-'));
const procs = new Processes();
let browser;
let port;
let client;

const later = (h) => new Date(Date.now() + h * 3600 * 1000).toISOString();
const nowText = () => new Date().toISOString();

async function script(call, ...bodies) {
  const answers = bodies.map((b) =>
    b && (b.__status || b.__delayMs) ? { status: b.__status ?? 200, body: b.body ?? {}, delayMs: b.__delayMs ?? 0 } : { status: 200, body: b },
  );
  const res = await fetch(`http://127.0.0.1:${port}/__test/offline`, { method: 'POST', body: JSON.stringify({ call, answers }) });
  assert.equal(res.status, 200);
}
async function bodiesTo(path) {
  const res = await fetch(`http://127.0.0.1:${port}/__test/requests?path=${path}`);
  return (await res.json()).map((b) => (b ? JSON.parse(b) : null));
}

const delivery = (o) => ({
  id: 'dlv_recv_1', offerId: 'off_1', sha256: SHA, roomKey: 'room1', fileName: XSS, sizeBytes: CONTENT.length,
  direction: 'received', status: 'ready', expiresAt: later(24), serverTime: nowText(), ...o,
});
const file = (o) => ({
  id: 'file_1', versionId: 'ver_1', fileName: XSS, sizeBytes: CONTENT.length, sha256: SHA, status: 'ready',
  canUpload: false, canRemove: true, uploadedByMe: true, createdAt: nowText(), ...o,
});
const room = (o) => ({
  id: 'room_1', roomKey: 'KEYONE', retentionHours: 24, status: 'active', expiresAt: later(24), uploadDeadline: later(2),
  serverTime: nowText(), usedBytes: 2048, fileCount: 1, isOwner: true, canUpload: true, files: [file({})], ...o,
});

before(async () => {
  const portFile = join(work, 'server.port');
  const caPath = join(work, 'ca.path');
  const dbCA = join(work, 'db-ca.pem');
  const hostArgs = ['--port-file', portFile, '--ca-path', caPath].concat(WITH_CONTENT ? ['--chunk-db', dbCA] : []);
  procs.start(SERVER, hostArgs, process.env, work);
  port = Number(await waitFor('the product server double', () => existsSync(portFile) && readFileSync(portFile, 'utf8').trim()));
  let ca = readFileSync(caPath, 'utf8').trim();
  let launch = [CLIENT, []];
  const extra = {};
  if (WITH_CONTENT) {
    ca = join(work, 'ca.pem');
    writeFileSync(ca, readFileSync(readFileSync(caPath, 'utf8').trim(), 'utf8') + '\n' + readFileSync(dbCA, 'utf8'));
    const hosts = join(work, 'hosts');
    writeFileSync(hosts, '127.0.0.1 localhost\n::1 localhost\n127.0.0.1 db-1.mysql.offline.test\n');
    launch = ['/usr/bin/unshare', ['-m', '--propagation', 'private', '/bin/sh', '-c', `mount --bind ${hosts} /etc/hosts && exec "$0"`, CLIENT]];
    extra.PELORVANE_OFFLINE_MYSQL_HOST_SUFFIX = '.mysql.offline.test';
  } else {
    console.log('# content parts skipped: they need root, unshare and MariaDB');
  }
  const sent = { ...delivery({ id: 'dlv_sent_1', direction: 'sent', status: 'waiting_upload', fileName: 'report.pdf' }), uploadDeadline: later(2) };
  await script('GET deliveries', [delivery({}), sent]);
  await script('GET rooms', [room({}), room({ id: 'room_2', roomKey: 'KEYTWO', files: [], fileCount: 0, usedBytes: 0 })]);
  mkdirSync(join(work, 'home'));
  const env = clientEnv({
    PELORVANE_ENV: 'dev', PELORVANE_SERVER_HOST: '127.0.0.1:' + port, HOME: join(work, 'home'),
    PELORVANE_SIGNALING_CA_FILE: ca, PELORVANE_ACCOUNT_API_BASE_URL: `https://localhost:${port}/`,
    PELORVANE_REPORT_URL: `http://127.0.0.1:${port}/api/report`, ...extra,
  });
  [client, browser] = await Promise.all([procs.start(launch[0], launch[1], env, join(work, 'home')), launchBrowser()]);
  client.url = await waitFor('the headless shell URL', () => shellUrl(client));
});

after(async () => {
  await browser?.close();
  await procs.stopAll();
  rmSync(work, { recursive: true, force: true });
});

async function grant(body) {
  const res = await fetch(`http://127.0.0.1:${port}/__test/offline-grant`, { method: 'POST', body: JSON.stringify(body) });
  assert.equal(res.status, 200, await res.clone().text());
  return res.json();
}
const storageDir = (page) => page.evaluate(() => globalThis.__pelorvaneBridge.call('GetStoragePath'));
// The files below dir holding the content.
const received = (dir) => readdirSync(dir, { recursive: true }).filter((n) => {
  try {
    return readFileSync(join(dir, n), 'utf8') === CONTENT;
  } catch (e) {
    return false;
  }
});

const textIs = (page, sel, text) =>
  page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent.trim() === t, [sel, text], { timeout: 30000 });

test('deliveries, uploads, claims and shared rooms on the real back end', async () => {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('dialog', (d) => {
    errors.push('dialog: ' + d.message());
    d.dismiss();
  });
  await page.goto(client.url + '#/login?redirect=/offline');
  await page.waitForSelector('[data-testid=login-key]', { timeout: 30000 });
  await page.fill('[data-testid=login-key]', KEY);
  await page.click('[data-testid=login-submit]');
  await page.waitForFunction(() => location.hash === '#/offline', null, { timeout: 30000 });

  // Received: the hostile name is text, the claim button is there.
  const row = '[data-delivery-id=dlv_recv_1]';
  await page.waitForSelector(row, { timeout: 30000 });
  assert.equal(await page.textContent(row + ' [data-testid=delivery-name]'), XSS);
  assert.equal(await page.$('img[src=x]'), null);
  assert.equal((await page.textContent(row + ' [data-testid=delivery-claim]')).trim(), '领取文件');

  // Sent: the upload cannot start (the service serves no upload): "重试上传" and the message.
  await page.click('[data-testid=direction-sent]');
  const sent = '[data-delivery-id=dlv_sent_1]';
  await textIs(page, sent + ' [data-testid=delivery-upload]', '上传文件');
  await page.click(sent + ' [data-testid=delivery-upload]');
  // The back end may ask for the source file: cancelled here.
  const chooser = await page.waitForSelector('iframe[data-pelorvane-chooser]', { timeout: 10000 }).catch(() => null);
  if (chooser) await (await chooser.contentFrame()).click('#actions button:has-text("取消")');
  await textIs(page, '[data-testid=offline-error]', '暂时无法上传，请检查源文件后重试。');
  await textIs(page, sent + ' [data-testid=delivery-status]', '上传未开始');
  await textIs(page, sent + ' [data-testid=delivery-upload]', '重试上传');

  // A claim the service takes but whose grant it refuses: the page says so,
  // the row shows the failed receive with "重试领取"; once the service lists
  // it completed the row says "已完成".
  await page.click('[data-testid=direction-received]');
  await script('POST deliveries/dlv_recv_1/claim', { status: 'queued' });
  await script('POST deliveries/dlv_recv_1/download', { __status: 409, body: { code: 'not_ready' } });
  await script('GET deliveries', [delivery({ status: 'queued' })]);
  await page.click(row + ' [data-testid=delivery-claim]');
  await textIs(page, '[data-testid=offline-error]', '暂时无法领取文件，请刷新状态后重试。');
  assert.equal((await bodiesTo('/api/pv/offline/deliveries/dlv_recv_1/claim')).length, 1);
  await page.click('[data-testid=offline-refresh]');
  await textIs(page, row + ' [data-testid=delivery-status]', '下载失败');
  await textIs(page, row + ' [data-testid=delivery-claim]', '重试领取');
  if (WITH_CONTENT) {
    // Retried under grants of the chunk database: queued while the service
    // queues it, downloading while its final report is held, then received
    // and "已完成" (the back end receives only names it can keep on disk).
    await script('GET deliveries', [delivery({ status: 'queued', fileName: 'plan.txt' })]);
    const ready = await grant({ id: 'dlv_recv_1', fileName: 'plan.txt', content: CONTENT });
    await script('POST deliveries/dlv_recv_1/download', { ...ready, status: 'queued' });
    await page.click(row + ' [data-testid=delivery-claim]');
    await textIs(page, row + ' [data-testid=delivery-status]', '排队中');
    assert.equal(await page.$(row + ' [data-testid=delivery-claim]'), null);
    const progress = '/api/pv/offline/deliveries/dlv_recv_1/download/progress';
    await script('POST deliveries/dlv_recv_1/download/progress', { __delayMs: 8000, body: { status: 'completed' } });
    await script('POST deliveries/dlv_recv_1/download', ready);
    await waitFor('the held report', async () => (await bodiesTo(progress)).length > 0 || null);
    await page.click('[data-testid=offline-refresh]');
    await textIs(page, row + ' [data-testid=delivery-status]', '下载中');
    assert.equal((await bodiesTo(progress)).at(-1).sha256, SHA);
    await textIs(page, row + ' [data-testid=delivery-status]', '已完成');
    await waitFor('the received file', async () => received(await storageDir(page)).length > 0);
  } else {
    await script('GET deliveries', [delivery({ status: 'completed' })]);
    await page.click('[data-testid=offline-refresh]');
    await textIs(page, row + ' [data-testid=delivery-status]', '已完成');
  }
  assert.equal(await page.$(row + ' [data-testid=delivery-claim]'), null);

  // Two rooms: the selector; the file name as text.
  await page.waitForSelector('[data-testid=room-select]', { timeout: 30000 });
  assert.deepEqual(await page.$$eval('[data-testid=room-select] option', (o) => o.map((x) => x.textContent)), ['KEYONE', 'KEYTWO']);
  assert.equal(await page.textContent('[data-file-id=file_1] [data-testid=shared-file-name]'), XSS);

  // An invite: created, copied through the shell, listed, revoked.
  await script('POST rooms/room_1/invites', { inviteUrl: INVITE, inviteId: 'inv_abcdef123456' });
  await page.click('[data-testid=invite-open]');
  await page.fill('[data-testid=invite-count]', '3');
  const copied = page.waitForRequest((r) => r.url().endsWith('/__pv/runtime') && /clipboardSetText/.test(r.postData() || ''));
  await script('GET rooms', [room({ invites: [{ inviteId: 'inv_abcdef123456', maxUses: 3, used: 0, expiresAt: later(24) }] })]);
  await page.click('[data-testid=invite-create]');
  assert.deepEqual(JSON.parse((await copied).postData()).args, [INVITE]);
  await textIs(page, '[data-testid=shared-message]', '邀请链接已复制');
  assert.deepEqual((await bodiesTo('/api/pv/offline/rooms/room_1/invites')).at(-1), { maxUses: 3 });
  assert.equal(await page.inputValue('[data-testid=invite-link]'), INVITE);
  await page.waitForSelector('[data-testid=invite-row]', { timeout: 30000 });
  assert.match(await page.textContent('[data-testid=invite-row]'), /邀请 …123456\s*已加入 0\/3/);
  await script('DELETE rooms/room_1/invites/inv_abcdef123456', { status: 'revoked' });
  await script('GET rooms', [room({})]);
  await page.click('[data-testid=invite-revoke]');
  await textIs(page, '[data-testid=shared-message]', '邀请已撤销');

  // A shared download that fails twice keeps and reuses its request id.
  await script('GET rooms/room_1', room({}));
  await script('POST rooms/room_1/files/file_1/download', { __status: 409, body: { code: 'not_ready' } });
  const download = '[data-file-id=file_1] [data-testid=shared-download]';
  for (let i = 1; i <= 2; i++) {
    await page.click(download);
    await waitFor('download call ' + i, async () => (await bodiesTo('/api/pv/offline/rooms/room_1/files/file_1/download')).length === i || null);
    await page.waitForFunction(() => !document.querySelector('[data-testid=shared-busy]'), null, { timeout: 30000 });
  }
  const ids = (await bodiesTo('/api/pv/offline/rooms/room_1/files/file_1/download')).map((b) => b.requestId);
  assert.match(ids[0], /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(ids[1], ids[0]);
  const keys = await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('["offline-room-download"')));
  assert.equal(keys.length, 1);
  const key = JSON.parse(keys[0]);
  assert.equal(key[1].startsWith('account:'), true);
  assert.deepEqual(key.slice(2), ['room_1', 'ver_1']);
  assert.equal(await page.evaluate((k) => localStorage.getItem(k), keys[0]), ids[0]);

  if (WITH_CONTENT) {
    // Under a grant the download succeeds with the stored id, which is then forgotten.
    // The delivery's copy goes first, so the room's copy is seen arriving.
    const dir = await storageDir(page);
    for (const n of received(dir)) rmSync(join(dir, n));
    await script('GET rooms/room_1', room({ files: [file({ fileName: 'plan.txt' })] }));
    await script('POST rooms/room_1/files/file_1/download', await grant({ id: 'ver_1', fileName: 'plan.txt', content: CONTENT, chunkBytes: 2097152 }));
    await page.click(download);
    await textIs(page, '[data-testid=shared-message]', '已保存到接收目录');
    assert.equal((await bodiesTo('/api/pv/offline/rooms/room_1/files/file_1/download')).at(-1).requestId, ids[0]);
    assert.equal(await page.evaluate((k) => localStorage.getItem(k), keys[0]), null);
    assert.equal(received(dir).length, 1);
  }

  // Joining by a pasted link selects the joined room.
  await script('POST invites/redeem', room({ id: 'room_3', roomKey: 'KEYTHREE', isOwner: false, files: [], fileCount: 0 }));
  await script('GET rooms', [room({}), room({ id: 'room_3', roomKey: 'KEYTHREE', isOwner: false, files: [], fileCount: 0 })]);
  await page.fill('[data-testid=join-link]', JOIN);
  await page.click('[data-testid=join-room]');
  await page.waitForSelector('[data-room-id=room_3]', { timeout: 30000 });
  assert.deepEqual((await bodiesTo('/api/pv/offline/invites/redeem')).at(-1), { token: Buffer.alloc(32, 9).toString('base64url') });
  await page.selectOption('[data-testid=room-select]', 'room_1');
  await page.waitForSelector('[data-room-id=room_1]', { timeout: 30000 });

  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS, 'offline.png'), fullPage: true });
  assert.deepEqual(errors, []);
});
