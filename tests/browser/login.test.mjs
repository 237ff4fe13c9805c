// Sign-in in Chromium against the real client in its headless shell and the
// account double of the product server double: a valid key signs in from
// "/login?redirect=/team" and lands there; the dialog closed while the
// profile answer is held neither signs in nor shows an error; "获取登录密钥"
// names this machine's console address on the terminal and on the page;
// sign-out from the user menu and from the dialog both end signed
// out; a 401 for the refresh while the dialog is open says the sign-in
// expired. Exit 77 (skipped) without Chromium.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { clientEnv, launchBrowser, Processes, requireProgram, shellUrl, skipWithoutChromium, sleep, waitFor } from './harness.mjs';

skipWithoutChromium();
const CLIENT = requireProgram('PV_CLIENT');
const SERVER = requireProgram('PV_PRODUCT_SERVER_HOST');
const ARTIFACTS = process.env.PV_ARTIFACT_DIR || join(tmpdir(), 'pv-artifacts');
const KEY = 'pv-browser-key-0001';
const CONSOLE_URL = 'https://console.pelorvane.com/login?redirect=%2Fpay%2Fapi-key';

const work = mkdtempSync(join(tmpdir(), 'pv-login-'));
const procs = new Processes();
let browser;
let serverPort;
let client;

before(async () => {
  const portFile = join(work, 'server.port');
  procs.start(SERVER, ['--port-file', portFile], process.env, work);
  serverPort = Number(await waitFor('the product server double', () => existsSync(portFile) && readFileSync(portFile, 'utf8').trim()));
  // A PATH without xdg-open: opening the console fails and the page offers the address.
  const bin = join(work, 'bin');
  mkdirSync(bin);
  const env = clientEnv({
    PELORVANE_ENV: 'dev', PELORVANE_SERVER_HOST: '127.0.0.1:' + serverPort, HOME: work, PATH: bin,
    PELORVANE_REPORT_URL: `http://127.0.0.1:${serverPort}/api/report`,
  });
  client = procs.start(CLIENT, [], env, work);
  client.url = await waitFor('the headless shell URL', () => shellUrl(client));
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  await procs.stopAll();
  rmSync(work, { recursive: true, force: true });
});

async function scriptProfile(mode) {
  const res = await fetch(`http://127.0.0.1:${serverPort}/__test/account?profile=${mode}`);
  assert.equal(res.status, 200);
}

const signedOutMenu = (page) =>
  page.waitForFunction(() => document.querySelector('[data-testid=user-menu]')?.title === '我的 · 未登录', null, { timeout: 30000 });
const signedInMenu = (page) =>
  page.waitForFunction(() => document.querySelector('[data-testid=user-menu]')?.title === '我的 · 已登录', null, { timeout: 30000 });

async function openDialogFromMenu(page) {
  await page.click('[data-testid=user-menu]');
  await page.click('[role=menuitem]:has-text("登录")');
  await page.waitForSelector('[role=dialog][aria-label="登录 Pelorvane"]', { timeout: 30000 });
}

async function signInInDialog(page) {
  await page.fill('[role=dialog] [data-testid=login-key]', KEY);
  await page.click('[role=dialog] [data-testid=login-submit]');
  await page.waitForSelector('[role=dialog][aria-label="登录 Pelorvane"]', { state: 'detached', timeout: 30000 });
  await signedInMenu(page);
}

test('sign-in, cancel, console fall-back, sign-out and expiry on the real back end', async () => {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const logged = [];
  page.on('console', (m) => logged.push(m.text()));
  await page.goto(client.url + '#/login?redirect=/team');
  await page.waitForSelector('[data-testid=login-key]', { timeout: 30000 });
  assert.equal(await page.getAttribute('[data-testid=login-key]', 'type'), 'password');

  // A valid key signs in and lands on the redirect target.
  await page.fill('[data-testid=login-key]', KEY);
  await page.click('[data-testid=login-submit]');
  await page.waitForFunction(() => location.hash === '#/team', null, { timeout: 30000 });
  await signedInMenu(page);

  // Sign-out from the user menu.
  await page.click('[data-testid=user-menu]');
  await page.click('[role=menuitem]:has-text("退出登录")');
  await signedOutMenu(page);

  // The dialog closed while the profile answer is held: no sign-in, no error.
  await scriptProfile('hold');
  await openDialogFromMenu(page);
  await page.fill('[role=dialog] [data-testid=login-key]', KEY);
  await page.click('[role=dialog] [data-testid=login-submit]');
  await page.waitForFunction(() => document.querySelector('[data-testid=login-submit]')?.textContent.trim() === '正在验证登录…', null, { timeout: 30000 });
  await page.click('[aria-label=关闭登录]');
  await page.waitForSelector('[role=dialog]', { state: 'detached', timeout: 30000 });
  await scriptProfile('keys');
  await sleep(1500);
  await signedOutMenu(page);
  await openDialogFromMenu(page);
  assert.equal(await page.$('[data-testid=login-error]'), null);
  assert.equal(await page.inputValue('[role=dialog] [data-testid=login-key]'), '');

  // The headless shell opens no browser: the terminal names the back end's
  // console address (in env "dev" this machine's, never the public one) and
  // the page says where to open it.
  const NAMED = '请在浏览器中打开控制台：';
  await page.click('[role=dialog] [data-testid=login-console]');
  await page.waitForFunction((named) => (document.querySelector('[data-testid=login-message]')?.textContent || '').startsWith(named), NAMED, { timeout: 30000 });
  const named = (await page.textContent('[data-testid=login-message]')).slice(NAMED.length);
  assert.notEqual(named, CONSOLE_URL);
  assert.match(named, /^https?:\/\/(127\.0\.0\.1|localhost)[:/]/);
  await waitFor('the address on the terminal', () => client.out.text.includes('open in a browser: ' + named));
  assert.equal(await page.$('[data-testid=login-error]'), null);
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS, 'login-dialog.png') });

  // Signed in from the dialog, signed out from the dialog.
  await signInInDialog(page);
  await page.evaluate(() => (location.hash = '#/account'));
  await page.waitForFunction(() => document.querySelector('[data-testid=account-key]')?.textContent.startsWith('pv-'), null, { timeout: 30000 });
  await page.screenshot({ path: join(ARTIFACTS, 'account.png') });
  await page.click('[data-testid=account-login]');
  await page.waitForSelector('[data-testid=login-signout]', { timeout: 30000 });
  await page.click('[data-testid=login-signout]');
  await page.waitForFunction(() => document.querySelector('[data-testid=login-message]')?.textContent === '已退出登录', null, { timeout: 30000 });
  await signedOutMenu(page);

  // Signed in again; once the state is due for a check, a 401 expires it while the dialog is open.
  await signInInDialog(page);
  await sleep(31000);
  await scriptProfile('401');
  await page.evaluate(() => (location.hash = '#/account'));
  await page.click('[data-testid=account-login]');
  await page.waitForFunction(() => document.querySelector('[data-testid=login-error]')?.textContent === '登录状态已失效，请重新登录', null, { timeout: 60000 });
  await signedOutMenu(page);
  await scriptProfile('keys');

  assert.deepEqual(errors, []);
  assert.ok(!logged.some((t) => t.includes(KEY)), 'the key reached the console');
  await page.close();
});
