// The plugin panel of Settings in Chromium against the real client in its
// headless shell: with a refused local plugin manifest every plugin reads
// "暂不可用" with the refusal line. Exit 77 (skipped) without Chromium.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { clientEnv, launchBrowser, Processes, requireProgram, shellUrl, skipWithoutChromium, waitFor } from './harness.mjs';

skipWithoutChromium();
const CLIENT = requireProgram('PV_CLIENT');
const SERVER = requireProgram('PV_PRODUCT_SERVER_HOST');

const work = mkdtempSync(join(tmpdir(), 'pv-plugins-'));
const procs = new Processes();
let browser;
let client;

before(async () => {
  const portFile = join(work, 'server.port');
  procs.start(SERVER, ['--port-file', portFile], process.env, work);
  const port = Number(await waitFor('the product server double', () => existsSync(portFile) && readFileSync(portFile, 'utf8').trim()));
  // In env "dev" the first client takes the slot build/bin1 below its working folder.
  const hidden = join(work, 'build', 'bin1', '.pelorvane');
  mkdirSync(hidden, { recursive: true });
  writeFileSync(join(hidden, 'transport-plugins.json'), '{"plugins":[]} {"plugins":[]}');
  const env = clientEnv({
    PELORVANE_ENV: 'dev', PELORVANE_SERVER_HOST: '127.0.0.1:' + port, HOME: work,
    PELORVANE_REPORT_URL: `http://127.0.0.1:${port}/api/report`,
  });
  client = procs.start(CLIENT, [], env, work);
  client.url = await waitFor('the headless shell URL', () => shellUrl(client));
  assert.match(client.out.text, /using isolated root: .*build\/bin1/);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  await procs.stopAll();
  rmSync(work, { recursive: true, force: true });
});

test('a refused plugin manifest shows every plugin unavailable', async () => {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.goto(client.url);
  await page.waitForSelector('[data-nav=settings]', { timeout: 30000 });
  await page.click('[data-nav=settings]');
  await page.click('[role=tab]:has-text("偏好")');
  await page.waitForSelector('[data-testid=plugin-panel] h3:has-text("可选传输通道")', { timeout: 30000 });
  const rows = await waitFor('both plugins refused', async () => {
    const texts = await page.$$eval('[data-testid=plugin-panel] .row', (els) => els.map((e) => e.textContent));
    return texts.length === 2 && texts.every((t) => t.includes('暂不可用')) && texts;
  });
  assert.match(rows[0], /^\s*etcat · 暂不可用/);
  assert.match(rows[1], /^\s*tailcat · 暂不可用/);
  for (const t of rows) assert.ok(t.includes('通道未通过配置或安全校验，请检查发布配置。'), t);
  assert.deepEqual(pageErrors, []);
  await page.close();
});
