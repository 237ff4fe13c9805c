// Shared pieces of the browser tests that drive real client processes:
// Debian's Chromium (exit 77, skipped, without it), child processes that are
// stopped at the end even after a failure, and polling with generous limits.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export const CHROMIUM = '/usr/bin/chromium';

export function skipWithoutChromium() {
  if (!existsSync(CHROMIUM)) {
    console.log('skip: no Chromium at ' + CHROMIUM);
    process.exit(77);
  }
}

export function requireProgram(name) {
  const v = process.env[name];
  if (!v || !existsSync(v)) throw new Error(`${name} must name the program`);
  return v;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// A time limit for a race that does not keep the process alive.
export const limit = (ms, value) => new Promise((r) => setTimeout(() => r(value), ms).unref());

// Bounds are generous: a sanitizer build on a loaded machine starts slowly.
export async function waitFor(what, fn, ms = 60000) {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(25)) {
    const v = await fn();
    if (v) return v;
  }
  throw new Error('timed out waiting for ' + what);
}

export async function launchBrowser() {
  const { chromium } = await import('playwright-core');
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

// Child processes of one test file; stopAll ends the ones still running.
export class Processes {
  constructor() {
    this.children = [];
  }
  start(cmd, args, env, cwd) {
    const child = spawn(cmd, args, { env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    const out = { text: '' };
    child.stdout.on('data', (d) => (out.text += d));
    child.stderr.on('data', (d) => (out.text += d));
    const exited = new Promise((r) => child.on('exit', (code, signal) => r(code ?? signal)));
    this.children.push({ child, exited });
    return { child, out, exited };
  }
  async stopAll() {
    for (const c of this.children.reverse()) {
      if (c.child.exitCode === null && c.child.signalCode === null) c.child.kill('SIGTERM');
      await Promise.race([c.exited, limit(5000)]);
      if (c.child.exitCode === null && c.child.signalCode === null) c.child.kill('SIGKILL');
    }
  }
}

// The headless shell's page URL from a client's output.
export function shellUrl(proc) {
  const m = proc.out.text.match(/headless shell: (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+)/);
  if (!m && proc.child.exitCode !== null) throw new Error('client ended: ' + proc.out.text);
  return m && m[1];
}

// An environment for a client process without a display.
export function clientEnv(extra) {
  const env = { ...process.env, ...extra };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.XDG_CONFIG_HOME;
  return env;
}

// The development server (a child of procs) with its CA file in work.
export async function startDevServer(procs, program, work) {
  const ca = join(work, 'ca.pem');
  const dev = procs.start(program, ['--listen', '127.0.0.1:0', '--ca-file', ca], process.env, work);
  const hostPort = await waitFor('the development server', () => (dev.out.text.match(/listening on (127\.0\.0\.1:\d+)/) || [])[1]);
  return { hostPort, ca };
}

// A client in env "dev" on that server with a data folder work/name; dialogs
// (optional) answers its file and folder choosers in order.
export function startDevClient(procs, program, server, work, name, { dialogs, env: extra = {} } = {}) {
  const dir = join(work, name);
  mkdirSync(dir, { recursive: true });
  const env = clientEnv({
    PELORVANE_ENV: 'dev', PELORVANE_SERVER_HOST: server.hostPort, PELORVANE_SIGNALING_CA_FILE: server.ca,
    PELORVANE_REPORT_URL: `http://${server.hostPort}/api/report`, HOME: dir, ...extra,
  });
  if (dialogs) {
    const script = join(dir, 'dialogs.json');
    writeFileSync(script, JSON.stringify(dialogs));
    env.PELORVANE_SHELL_DIALOG_SCRIPT = script;
  }
  return procs.start(program, [], env, dir);
}

// Records every toast the page shows in globalThis.__pvToasts ({type, text}),
// so that a toast replaced or gone after its 2.5 s is not missed by a poll.
function recordToasts() {
  globalThis.__pvToasts = [];
  const seen = new WeakSet();
  const look = () => {
    for (const el of document.querySelectorAll('.toast[role=status]')) {
      if (seen.has(el)) continue;
      seen.add(el);
      globalThis.__pvToasts.push({ type: el.dataset.type, text: el.querySelector('.text')?.textContent ?? '' });
    }
  };
  new MutationObserver(look).observe(document, { childList: true, subtree: true });
}

// A page on a client's headless shell, once its Online entry shows; page
// errors are collected in page.errors, the bodies of the bound calls
// answered so far in page.calls, the toasts shown in page.toasts().
export async function openOnlinePage(browser, proc) {
  const url = await waitFor('the headless shell URL', () => shellUrl(proc));
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.errors = [];
  page.calls = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  page.on('requestfinished', (r) => r.url().endsWith('/__pv/call') && page.calls.push(r.postData() || ''));
  await page.addInitScript(recordToasts);
  page.toasts = () => page.evaluate(() => globalThis.__pvToasts || []);
  await page.goto(url);
  await page.waitForSelector('[data-testid=online-entry]', { timeout: 30000 });
  return page;
}

// Joins a room through the entry screen.
export async function joinRoomThroughPage(page, room) {
  await page.fill('input[name=groupKey]', room);
  await page.press('input[name=groupKey]', 'Enter');
  await page.waitForSelector('[data-testid=room-view]', { timeout: 30000 });
}

// The headless shell's chooser shown over a page, once it has loaded its dialog.
export async function chooserOf(page) {
  const el = await page.waitForSelector('iframe[data-pelorvane-chooser]', { timeout: 30000 });
  const frame = await el.contentFrame();
  await frame.waitForSelector('#actions button', { timeout: 30000 });
  return frame;
}
