// The headless shell's own chooser in Chromium against a real client (env
// "dev") on the development server, with no dialog answers given: "添加文件"
// asks in the page, every page of the client shows the chooser, it starts in
// the user's home, the user opens a folder of the listing and picks a file,
// and the file is offered in the room. Exit 77 (skipped) without Chromium.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  chooserOf, joinRoomThroughPage, launchBrowser, openOnlinePage, Processes, requireProgram, skipWithoutChromium,
  startDevClient, startDevServer, waitFor,
} from './harness.mjs';

skipWithoutChromium();
const CLIENT = requireProgram('PV_CLIENT');
const DEVSERVER = requireProgram('PV_DEVSERVER');

const work = mkdtempSync(join(tmpdir(), 'pv-chooser-'));
const procs = new Processes();
let browser;
let server;
const ROOM = 'pv' + process.pid + 'c' + Date.now().toString(36);

before(async () => {
  server = await startDevServer(procs, DEVSERVER, work);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  await procs.stopAll();
  rmSync(work, { recursive: true, force: true });
});

test('a file is offered through the chooser of the headless shell', async () => {
  // The client's home is work/a (the harness sets HOME): a folder in it holds the file.
  const home = join(work, 'a');
  mkdirSync(join(home, '共享'), { recursive: true });
  const file = join(home, '共享', '报告 <1>.txt');
  writeFileSync(file, 'quarterly numbers\n');
  const proc = startDevClient(procs, CLIENT, server, work, 'a');
  const page = await openOnlinePage(browser, proc);
  const other = await openOnlinePage(browser, proc);  // a second page of the same client
  await joinRoomThroughPage(page, ROOM);

  const selected = page.waitForResponse((r) => r.url().endsWith('/__pv/call') && /SelectFile/.test(r.request().postData() || ''));
  await page.click('[data-testid=add-file]');
  const chooser = await chooserOf(page);
  await chooserOf(other);
  assert.equal(await chooser.textContent('#title'), 'Select File to Upload');
  assert.equal(await chooser.inputValue('#path'), home + '/');
  await waitFor('the terminal line', () => /\[shell\] the page asks for a file \("Select File to Upload"\)/.test(proc.out.text));

  // Home lists the folder; opening it lists the file, as text.
  await chooser.click('#entries button[data-name="共享"]');
  const entry = await chooser.waitForSelector('#entries button[data-name="报告 <1>.txt"]');
  assert.match(await entry.textContent(), /报告 <1>\.txt18 B$/);
  // A path that is no folder says so and changes nothing.
  await chooser.fill('#path', join(home, 'nowhere') + '/');
  await chooser.press('#path', 'Enter');
  await chooser.waitForSelector('#error:has-text("无法打开文件夹")');
  await entry.click();
  assert.equal(await chooser.inputValue('#path'), file);
  await chooser.click('button:has-text("打开")');

  const answer = JSON.parse(await (await selected).text()).result;
  assert.equal(answer.length, 1);
  assert.equal(answer[0].fileName, '报告 <1>.txt');
  for (const p of [page, other]) await p.waitForSelector('iframe[data-pelorvane-chooser]', { state: 'detached', timeout: 30000 });
  const row = page.locator('[data-testid=offer-row]');
  await row.waitFor({ timeout: 30000 });
  assert.equal(await row.locator('.file-name').textContent(), '报告 <1>.txt');
  assert.deepEqual([...page.errors, ...other.errors], []);
});
