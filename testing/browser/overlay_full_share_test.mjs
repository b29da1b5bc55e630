// Loads the overlay page in headless Chromium while every place of the local API's event
// streams is taken by other local clients, and checks that its event source still gets a
// stream of its own and shows captions, before and after those clients leave.
//
// Usage: node overlay_full_share_test.mjs <base URL>
// Line protocol on the pipes, as in overlay_test.mjs: this script writes "emit <json>"
// (publish an activity entry) or "free" (the other clients close their streams) and waits
// for "ok"; results are "PASS <name>" or "FAIL <name>: <reason>"; the exit status is 0
// when every check passed.
import { ask, check, failed, launch, sleep } from './controller.mjs';

const base = process.argv[2];
if (!base) {
  console.error('usage: node overlay_full_share_test.mjs <base URL>');
  process.exit(2);
}

// Emits the caption until the page shows it (an entry published before the stream opened
// reaches it only in the replay), within about ten seconds.
async function shows(page, caption) {
  for (let i = 0; i < 20; i += 1) {
    await ask('emit', { id: `${caption}-${i}`, at_ms: 1765800000000 + i, kind: 'line', message: 'line', caption });
    for (let k = 0; k < 25; k += 1) {
      if (await page.evaluate((c) => document.getElementById('cap').textContent === c, caption)) return;
      await sleep(20);
    }
  }
  const readyState = await page.evaluate(() => window.sources.map((es) => es.readyState).join());
  throw new Error(`caption "${caption}" never shown (event source state ${readyState})`);
}

const browser = await launch();
try {
  const page = await (await browser.newContext({ viewport: { width: 800, height: 450 } })).newPage();
  page.on('pageerror', (error) => process.stderr.write(`page error: ${error.message}\n`));
  // Keeps the page's event sources within reach (its script holds them in a closure).
  await page.addInitScript(() => {
    const Native = window.EventSource;
    window.sources = [];
    window.EventSource = function (url, options) {
      const source = new Native(url, options);
      window.sources.push(source);
      return source;
    };
    window.EventSource.prototype = Native.prototype;
  });
  await page.goto(`${base}/overlay`);
  await check('captions show while the share is full', async () => {
    await shows(page, 'While every place is taken');
  });
  await check('captions show after the other streams left', async () => {
    await ask('free');
    await shows(page, 'After the crowd left');
    const states = await page.evaluate(() => window.sources.map((es) => es.readyState).join());
    if (states !== '1') throw new Error(`event source states ${states}, not one open`);
  });
} finally {
  await browser.close();
}
process.exit(failed() === 0 ? 0 : 1);
