// The pages in Chromium against the real client in its headless shell and
// the product server double: the app opens with this program's features, the
// theme switches and survives a reload, Settings shows the back end's
// preferences, a cancelled folder choice says nothing, notices arrive, and
// feedback reaches the server; a second start against a running client sends
// no telemetry of its own. Exit 77 (skipped) without Chromium.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, linkSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chooserOf, clientEnv, launchBrowser, limit, Processes, requireProgram, shellUrl, skipWithoutChromium, waitFor } from './harness.mjs';

skipWithoutChromium();
const CLIENT = requireProgram('PV_CLIENT');
const SERVER = requireProgram('PV_PRODUCT_SERVER_HOST');
const ARTIFACTS = process.env.PV_ARTIFACT_DIR || join(tmpdir(), 'pv-artifacts');

const work = mkdtempSync(join(tmpdir(), 'pv-pages-'));
const procs = new Processes();
const start = (cmd, args, env, cwd = work) => procs.start(cmd, args, env, cwd);
let browser;
let serverPort;
let client;

before(async () => {
  const portFile = join(work, 'server.port');
  const server = start(SERVER, ['--port-file', portFile], process.env);
  serverPort = Number(await waitFor('the product server double', () => existsSync(portFile) && readFileSync(portFile, 'utf8').trim()));

  // In env "dev" the client keeps its data below its working folder.
  const env = clientEnv({
    PELORVANE_ENV: 'dev', PELORVANE_SERVER_HOST: '127.0.0.1:' + serverPort, HOME: work,
    PELORVANE_REPORT_URL: `http://127.0.0.1:${serverPort}/api/report`,
  });
  client = start(CLIENT, [], env);
  client.url = await waitFor('the headless shell URL', () => shellUrl(client));
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  await procs.stopAll();
  rmSync(work, { recursive: true, force: true });
});

test('the app opens, switches theme, shows Settings, notices and sends feedback', async () => {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.goto(client.url);
  await page.waitForSelector('.top-bar', { timeout: 30000 }).catch(() => {
    throw new Error('the Vue pages are not embedded (build frontend/dist before configuring)');
  });
  assert.equal(await page.title(), 'Pelorvane');
  // The first route's page loads on demand: wait for its title instead of racing it.
  await page
    .waitForFunction(() => document.querySelector('.route-title')?.textContent === '在线传输', null, { timeout: 30000 })
    .catch(() => {});
  assert.equal(await page.textContent('.route-title'), '在线传输');
  // This program updates itself: no Mac note in the top bar, the rail shows its features.
  await page.waitForSelector('[data-nav=sync]');
  assert.equal(await page.$('text=Mac 测试版'), null);
  await page.click('[data-testid=app-menu]');
  await page.click('text=关于');
  const about = await page.waitForSelector('[role=dialog][aria-label="关于 Pelorvane"]');
  await page.waitForFunction(() => /当前版本:v\S/.test(document.querySelector('[role=dialog]')?.textContent || ''));
  assert.doesNotMatch(await about.textContent(), /Mac 测试版/);
  await page.click('[role=dialog] button:has-text("关闭")');

  // Theme: chosen in Settings, applied at once, and again at first paint after a reload.
  await page.click('[data-nav=settings]');
  await page.waitForSelector('[data-theme-choice=dark]');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
  await page.click('[data-theme-choice=dark]');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  // The inline first-paint script alone sets it: the module scripts are held back here.
  await page.route('**/assets/*.js', (r) => r.abort());
  await page.reload({ waitUntil: 'domcontentloaded' });
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  await page.unroute('**/assets/*.js');
  await page.reload({ waitUntil: 'domcontentloaded' });
  assert.equal(await page.evaluate(() => localStorage.getItem('pelorvane-theme')), 'dark');

  // Preferences come from the back end: the receive folder of this client's own data.
  await page.waitForSelector('[role=tab]');
  await page.click('[role=tab]:has-text("偏好")');
  await page.waitForFunction(() => {
    const p = document.querySelector('.path');
    return p && p.textContent !== '(未设置)';
  });
  const storage = await page.textContent('.path');
  assert.ok(storage.startsWith(work), 'storage path inside the client folder: ' + storage);
  // "浏览…" asks in the headless shell's chooser; cancelled there: no toast, no change.
  const answered = page.waitForResponse((r) => r.url().endsWith('/__pv/call') && /SetStoragePath/.test(r.request().postData() || ''));
  await page.click('button:has-text("浏览…")');
  const chooser = await chooserOf(page);
  assert.equal(await chooser.textContent('#title'), 'Select Storage Directory');
  await chooser.click('button:has-text("取消")');
  await answered;
  await page.waitForSelector('iframe[data-pelorvane-chooser]', { state: 'detached', timeout: 30000 });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await page.$('[role=status]'), null, 'a cancelled choice shows no toast');
  assert.equal(await page.textContent('.path'), storage);

  // Notices load 3 s after start: the bell shows its dot and the page lists them.
  await page.waitForSelector('[title="通知公告"] .dot.red', { timeout: 30000 });
  await page.click('[title="通知公告"]');
  await page.waitForSelector('text=服务维护通知');
  assert.match(await page.textContent('main'), /2026-05-09/);

  // Feedback through the app menu reaches the product server.
  await page.click('[data-testid=app-menu]');
  await page.click('text=帮助与反馈');
  await page.fill('input[name=contact]', 'tester@example.com');
  await page.fill('textarea[name=content]', '传输很快，界面清爽。');
  await page.click('[data-testid=feedback-send]');
  await page.waitForSelector('[role=status][data-type=success]:has-text("感谢您的反馈！")', { timeout: 25000 });
  assert.equal(await page.$('input[name=contact]'), null, 'the dialog closed');
  const res = await fetch(`http://127.0.0.1:${serverPort}/__test/requests?path=/feedback`);
  const bodies = (await res.json()).map((b) => JSON.parse(b));
  assert.equal(bodies.length, 1);
  assert.equal(bodies[0].contact, 'tester@example.com');
  assert.equal(bodies[0].content, '传输很快，界面清爽。');
  assert.match(bodies[0].clientID, /\S/);
  assert.equal(bodies[0].groupKey, '');

  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS, 'pages.png') });
  assert.deepEqual(pageErrors, []);

  // The close button quits the program in order.
  await page.click('[title="关闭"]');
  assert.equal(await Promise.race([client.exited, limit(15000, 'still running')]), 0);
  await page.close();
});

test('a second start hands over to the running client and sends no telemetry of its own', async () => {
  // Outside env "dev" the client keeps its data next to its executable: run a link of it in a folder of its own.
  const dir = join(work, 'second');
  const inst = join(dir, 'inst');
  const run = join(dir, 'run');
  mkdirSync(inst, { recursive: true });
  mkdirSync(run, { recursive: true, mode: 0o700 });
  const exe = join(inst, 'Pelorvane-Client');
  try {
    linkSync(CLIENT, exe);
  } catch (e) {
    copyFileSync(CLIENT, exe);
  }
  const env = clientEnv({
    PELORVANE_ENV: 'prod', PELORVANE_SERVER_HOST: '127.0.0.1:' + serverPort,
    PELORVANE_REPORT_URL: `http://127.0.0.1:${serverPort}/api/report`, HOME: dir, XDG_RUNTIME_DIR: run,
  });
  const telemetryDir = join(dir, '.config', 'Pelorvane');
  const session = join(telemetryDir, 'session_record.json');
  // Reports of this folder's telemetry id (the other test's client reports too).
  const reports = async () => {
    const id = readFileSync(join(telemetryDir, 'client_id'), 'utf8');
    const res = await fetch(`http://127.0.0.1:${serverPort}/__test/requests?path=/api/report`);
    return (await res.json()).map((b) => JSON.parse(b)).filter((r) => r.client_id === id);
  };

  const first = start(exe, [], env, inst);
  await waitFor('the first client', () => {
    if (first.child.exitCode !== null) throw new Error('first client ended: ' + first.out.text);
    return /headless shell: http/.test(first.out.text) && existsSync(session);
  }, 30000);
  const sessionBefore = readFileSync(session, 'utf8');

  const second = start(exe, ['pelorvane://second-start'], env, inst);
  assert.equal(await Promise.race([second.exited, limit(30000, 'still running')]), 0, second.out.text);
  assert.doesNotMatch(second.out.text, /headless shell: http/, 'the second start opened no shell');
  assert.ok(existsSync(session), 'the running session file stays');
  assert.equal(JSON.parse(readFileSync(session, 'utf8')).session_id, JSON.parse(sessionBefore).session_id);
  assert.deepEqual(await reports(), [], 'the second start reported nothing');

  first.child.kill('SIGTERM');
  assert.equal(await Promise.race([first.exited, limit(30000, 'still running')]), 0, first.out.text);
  const got = await reports();
  assert.equal(got.length, 1, JSON.stringify(got));
  assert.equal(got[0].event, 'app_close');
  assert.equal(got[0].os, 'linux');
});
