// The page's figures: the built scripts' size gzipped (the first view's script, and all
// of them together), and the time from navigation to the session view drawn with its
// first status (in Chromium, with the command double).
// Run after `npm run build`: `node tests/browser/bench.mjs`.
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';
import { doubleScript, fixture, launchChromium } from './fixture.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const dist = join(here, '..', '..', 'dist');
const assets = join(dist, 'assets');
const gzipKb = (bytes) => (gzipSync(bytes, { level: 9 }).length / 1024).toFixed(1);
const scripts = readdirSync(assets).filter((f) => f.endsWith('.js'));
const entry = scripts.find((f) => f.startsWith('index-'));
const first = readFileSync(join(assets, entry));
const whole = Buffer.concat(scripts.map((f) => readFileSync(join(assets, f))));
console.log(`figure page_js_gzip_kb ${gzipKb(whole)} kB`);
console.log(`figure page_first_view_js_gzip_kb ${gzipKb(first)} kB`);

const browser = await launchChromium();
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
const times = [];
for (let i = 0; i < 7; i++) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== 'https://kestrelon.test') return route.abort();
    const file = join(dist, url.pathname === '/' ? 'index.html' : url.pathname);
    return route.fulfill({
      status: 200,
      contentType: types[file.slice(file.lastIndexOf('.'))],
      body: readFileSync(file),
    });
  });
  await page.addInitScript(doubleScript(fixture()));
  // Notes the moment the status card first shows the status, inside the page.
  await page.addInitScript(() => {
    new MutationObserver((_, obs) => {
      const card = document.querySelector('[data-testid="status-card"]');
      if (
        card &&
        card.textContent.includes('Ready') &&
        document.querySelector('[data-testid="now-narrating"]')
      ) {
        window.__bootMs = performance.now();
        obs.disconnect();
      }
    }).observe(document, { childList: true, subtree: true, characterData: true });
  });
  await page.goto('https://kestrelon.test/', { waitUntil: 'commit' });
  await page.waitForFunction(() => window.__bootMs !== undefined);
  times.push(await page.evaluate(() => window.__bootMs));
  await context.close();
}
await browser.close();
times.sort((a, b) => a - b);
console.log(`figure page_boot_ms_chromium ${times[Math.floor(times.length / 2)].toFixed(0)} ms`);
