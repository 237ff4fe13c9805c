// The page bridge in Chromium against the headless shell around a fake
// application (shell_test_host): bound calls, events, a second start's
// arguments and bad input. Exit 77 (skipped) when Chromium is not installed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const CHROMIUM = '/usr/bin/chromium';
if (!existsSync(CHROMIUM)) {
  console.log('skip: no Chromium at ' + CHROMIUM);
  process.exit(77);
}
const HOST = process.env.PV_SHELL_HOST;
if (!HOST || !existsSync(HOST)) throw new Error('PV_SHELL_HOST must name the shell_test_host program');
const { chromium } = await import('playwright-core');

const work = mkdtempSync(join(tmpdir(), 'pv-browser-'));
const hosts = [];
let browser;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts the host; resolves with its URL once it listens.
async function startHost(name, extra = []) {
  const urlFile = join(work, name + '.url');
  const child = spawn(HOST, ['--mode', 'headless', '--url-file', urlFile, ...extra], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  child.stdout.on('data', (d) => (log += d));
  child.stderr.on('data', (d) => (log += d));
  const exited = new Promise((r) => child.on('exit', (code) => r(code)));
  hosts.push({ child, exited });
  for (const end = Date.now() + 60000; Date.now() < end; ) {
    if (existsSync(urlFile)) {
      const url = readFileSync(urlFile, 'utf8').trim();
      if (url) return { child, url, exited, log: () => log };
    }
    if (child.exitCode !== null) break;
    await sleep(25);
  }
  throw new Error(`host ${name} did not start: ${log}`);
}

async function openPage(url) {
  const page = await browser.newPage();
  await page.goto(url);
  await page.waitForFunction(() => globalThis.__pelorvaneBridge && globalThis.__pelorvaneBridge.available());
  await page.evaluate(() => globalThis.__pelorvaneBridge.whenConnected());
  return page;
}

before(async () => {
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  if (browser) await browser.close();
  for (const h of hosts) {
    if (h.child.exitCode === null) h.child.kill('SIGTERM');
    await Promise.race([h.exited, sleep(5000)]);
    if (h.child.exitCode === null) h.child.kill('SIGKILL');
  }
  rmSync(work, { recursive: true, force: true });
});

test('bound calls resolve with the result and reject with the error text', async () => {
  const { url } = await startHost('calls');
  const page = await openPage(url);
  const got = await page.evaluate(async () => {
    const b = globalThis.__pelorvaneBridge;
    const names = await b.operations();
    const sum = await b.bound.Add(2, 3.5);
    const echo = await b.call('Echo', '二', { k: [1, null] });
    let failure = null;
    try {
      await b.call('Fail');
    } catch (e) {
      failure = e.message;
    }
    return { names, sum, echo, failure };
  });
  assert.ok(got.names.includes('Add'));
  assert.equal(got.sum, 5.5);
  assert.deepEqual(got.echo, ['二', { k: [1, null] }]);
  assert.equal(got.failure, '操作失败: boom');
  await page.close();
});

test('a back-end event reaches the subscribed page', async () => {
  const { url } = await startHost('events');
  const page = await openPage(url);
  await page.evaluate(() => {
    const b = globalThis.__pelorvaneBridge;
    globalThis.__got = [];
    b.EventsOn('offers_updated', (d) => globalThis.__got.push(d));
    b.EventsOnce('error', (d) => globalThis.__got.push('once:' + d));
  });
  await page.evaluate(async () => {
    const b = globalThis.__pelorvaneBridge;
    await b.call('Emit', 'offers_updated', [{ fileName: '报告.pdf' }]);
    await b.call('Emit', 'error', '传输失败');
    await b.call('Emit', 'error', 'second');
    await b.call('Emit', 'offers_updated', []);
  });
  await page.waitForFunction(() => globalThis.__got.length >= 3);
  await sleep(100);
  assert.deepEqual(await page.evaluate(() => globalThis.__got), [[{ fileName: '报告.pdf' }], 'once:传输失败', []]);
  await page.close();
});

test('a second start hands its arguments to the running one and ends', async () => {
  const runtimeDir = mkdtempSync(join(work, 'rt-'));
  const lock = ['--single-instance', 'pelorvane-client-single-instance-v1', '--runtime-dir', runtimeDir];
  const first = await startHost('first', lock);
  const page = await openPage(first.url);
  await page.evaluate(() => {
    globalThis.__args = null;
    globalThis.__pelorvaneBridge.EventsOn('second_instance', (a) => (globalThis.__args = a));
  });
  const second = spawn(HOST, ['--mode', 'headless', ...lock, '--minimised', 'PELORVANE://auth?code=x'], {
    stdio: 'ignore',
  });
  const code = await new Promise((r) => second.on('exit', r));
  assert.equal(code, 0);
  await page.waitForFunction(() => globalThis.__args !== null);
  assert.deepEqual(await page.evaluate(() => globalThis.__args), ['--minimised', 'PELORVANE://auth?code=x']);
  assert.deepEqual(await page.evaluate(() => globalThis.__pelorvaneBridge.call('SecondInstanceArgs')), [
    '--minimised', 'PELORVANE://auth?code=x',
  ]);
  await page.close();
});

test('bad input to the bridge gets a clear error and changes nothing', async () => {
  const { url } = await startHost('bad');
  const page = await openPage(url);
  const got = await page.evaluate(async () => {
    const b = globalThis.__pelorvaneBridge;
    const post = async (body, init = {}) => {
      const r = await fetch('/__pv/call', { method: 'POST', body, ...init });
      return [r.status, (await r.json()).error];
    };
    const errorOf = (p) => p.then(() => null, (e) => e.message);
    return {
      unknown: await errorOf(b.call('DropEverything')),
      types: await errorOf(b.call('Add', 'x', 1)),
      args: await post('{"name":"Increment","args":{"n":1}}'),
      oversize: await post('{"name":"Increment","args":["' + 'x'.repeat(1 << 20) + '"]}'),
      noToken: await post('{"name":"Increment","args":[]}', { credentials: 'omit' }),
      counter: await b.call('Counter'),
    };
  });
  assert.equal(got.unknown, 'unknown operation: DropEverything');
  assert.equal(got.types, 'Add: arguments must be two numbers');
  assert.deepEqual(got.args, [400, 'args must be a JSON array']);
  assert.deepEqual(got.oversize, [413, 'request too large (limit 1048576 bytes)']);
  assert.deepEqual(got.noToken, [401, 'missing token']);
  assert.equal(got.counter, 0);

  // Without the token nothing is served at all, not even the page.
  const bare = await browser.newPage();
  const res = await bare.goto(url.replace(/\?token=.*/, ''));
  assert.equal(res.status(), 401);
  await bare.close();
  await page.close();
});

test('the page asks the shell to close; the shutdown callback runs', async () => {
  const host = await startHost('quit');
  const page = await openPage(host.url);
  await page.evaluate(() => globalThis.__pelorvaneBridge.Quit());
  assert.equal(await host.exited, 0);
  assert.match(host.log(), /shutdown done/);
  await page.close();
});
