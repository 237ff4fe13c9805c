// The update indicator of a client's page once its update is prepared: run
// by the self-update process test with the page's address; exits 0 when the
// indicator shows the ready title and 100%, 77 without Chromium.
import { launchBrowser, skipWithoutChromium, waitFor } from './harness.mjs';

const url = process.argv[2];
if (!url) {
  console.error('usage: update_ready.mjs <page address>');
  process.exit(2);
}
skipWithoutChromium();
const browser = await launchBrowser();
let code = 0;
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(url);
  const text = await waitFor('the ready update indicator', async () => {
    const t = await page.locator('[data-testid=upgrade-progress] summary').textContent({ timeout: 1000 }).catch(() => '');
    return t.includes('更新已准备好') && t.includes('100%') ? t : null;
  });
  console.log('indicator: ' + text.trim());
  if (errors.length) throw new Error('page errors: ' + errors.join('; '));
} catch (e) {
  console.error(String(e && e.stack ? e.stack : e));
  code = 1;
} finally {
  await browser.close();
}
process.exit(code);
