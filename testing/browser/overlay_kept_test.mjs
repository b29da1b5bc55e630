// Loads the overlay page in headless Chromium and lets its event stream hold its place
// for a while; then other local clients open event streams, more than there are places,
// each opened again as soon as the server closes it. Checks that the overlay keeps its
// stream through that crowd and shows each line soon after it is published.
//
// Usage: node overlay_kept_test.mjs <base URL>
// Line protocol on the pipes, as in overlay_test.mjs: this script writes "emit <json>"
// (publish an activity entry), "settle" (the controller waits until the overlay's stream
// has held its place long enough to be kept), "flood" (the crowd starts) or "calm" (the
// crowd leaves) and waits for "ok"; results are "PASS <name>" or "FAIL <name>: <reason>";
// the exit status is 0 when every check passed.
import { ask, check, failed, launch, sleep } from './controller.mjs';

const base = process.argv[2];
if (!base) {
  console.error('usage: node overlay_kept_test.mjs <base URL>');
  process.exit(2);
}

// How many lines are published while the crowd lasts, how far apart, and how soon each
// must show.
const kLines = 24;
const kEvery = 250;
const kWithin = 4000;

let entryCount = 0;
const line = (caption) => {
  entryCount += 1;
  return { id: `kept-${entryCount}`, at_ms: 1765800000000 + entryCount, kind: 'line', message: 'line', caption };
};

const browser = await launch();
try {
  const page = await (await browser.newContext({ viewport: { width: 800, height: 450 } })).newPage();
  page.on('pageerror', (error) => process.stderr.write(`page error: ${error.message}\n`));
  // Records when the event source broke or opened and when each caption came up (the
  // page's script keeps its event source in a closure).
  await page.addInitScript(() => {
    window.streamEvents = [];
    window.shown = [];
    const Native = window.EventSource;
    window.EventSource = function (url, options) {
      const source = new Native(url, options);
      source.addEventListener('open', () => window.streamEvents.push({ kind: 'open', at: Date.now() }));
      source.addEventListener('error', () => window.streamEvents.push({ kind: 'error', at: Date.now() }));
      return source;
    };
    window.EventSource.prototype = Native.prototype;
    document.addEventListener('DOMContentLoaded', () => {
      const cap = document.getElementById('cap');
      new MutationObserver((records) => {
        const at = Date.now();
        for (const r of records) for (const n of r.addedNodes) window.shown.push({ text: n.textContent, at });
      }).observe(cap, { childList: true });
    });
  });
  await page.goto(`${base}/overlay`);

  await check('the overlay shows captions before the crowd comes', async () => {
    for (let i = 0; i < 20; i += 1) {
      await ask('emit', line('Before the crowd'));
      for (let k = 0; k < 25; k += 1) {
        if (await page.evaluate(() => document.getElementById('cap').textContent === 'Before the crowd')) return;
        await sleep(20);
      }
    }
    throw new Error('caption never shown');
  });

  await check('through the crowd the overlay keeps its stream and shows its lines in time', async () => {
    await ask('settle');
    const floodStart = Date.now();
    await ask('flood');
    const published = [];
    for (let i = 0; i < kLines; i += 1) {
      const caption = `Line ${i} of the crowd`;
      const at = Date.now();
      await ask('emit', line(caption));
      published.push({ caption, at });
      await sleep(kEvery);
    }
    await sleep(kWithin);
    await ask('calm');
    const { events, shown } = await page.evaluate(() => ({ events: window.streamEvents, shown: window.shown }));
    const floodEnd = Date.now();
    const broke = events.filter((e) => e.kind === 'error' && e.at >= floodStart).length;
    // The share of the crowd's time the event source had its stream.
    let open = events.filter((e) => e.at < floodStart).reduce((_, e) => e.kind === 'open', false);
    let since = floodStart;
    let connected = 0;
    for (const e of events.filter((e) => e.at >= floodStart)) {
      if (open && e.kind === 'error') connected += e.at - since;
      if (!open && e.kind === 'open') since = e.at;
      open = e.kind === 'open';
    }
    if (open) connected += floodEnd - since;
    // A caption counts once it stood for a moment: a reopened stream's replay sets each of
    // its captions in turn, and only the last of them stays up.
    const stood = shown.filter((s, i) => i + 1 === shown.length || shown[i + 1].at - s.at >= 50);
    const late = published.filter((p) => {
      const first = stood.find((s) => s.text === p.caption);
      return !first || first.at - p.at > kWithin;
    });
    process.stdout.write(
      `measured: stream lost ${broke} times, connected ${((100 * connected) / (floodEnd - floodStart)).toFixed(1)} % of the crowd's time, ${published.length - late.length} of ${published.length} lines shown within ${kWithin} ms\n`,
    );
    if (broke !== 0) throw new Error(`the event source lost its stream ${broke} times while the crowd lasted`);
    // Two lines that come up together on a busy computer leave the first of them no time
    // to stand: a few may go so.
    if (late.length > published.length / 10) {
      throw new Error(`${late.length} of ${published.length} lines not shown within ${kWithin} ms (first: "${late[0].caption}")`);
    }
  });
} finally {
  await browser.close();
}
process.exit(failed() === 0 ? 0 : 1);
