// Drives the overlay page in headless Chromium against a running local API.
//
// Usage: node overlay_test.mjs <base URL>
// The program that started this script controls the session behind the server and
// speaks a line protocol with it: this script writes "emit <json>" (publish an activity
// entry whose data is <json>, sent as is), "raw <text>" (publish data that is not JSON)
// or "config <json>" (replace the settings that GET /config answers) on standard output
// and waits for "ok" on standard input. Results are lines "PASS <name>" or
// "FAIL <name>: <reason>"; the exit status is 0 when every check passed.
import { ask, check, failed, launch, sleep } from './controller.mjs';

const base = process.argv[2];
if (!base) {
  console.error('usage: node overlay_test.mjs <base URL>');
  process.exit(2);
}

let entryCount = 0;
function lineEntry(fields) {
  entryCount += 1;
  return { id: `entry-${entryCount}`, at_ms: 1765800000000 + entryCount, kind: 'line', message: 'line', ...fields };
}

function expectEqual(actual, expected, what) {
  if (actual !== expected) throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
}

// Real time passes for the network while the page's timers stand still: poll from here.
async function until(page, what, predicate, arg) {
  for (let i = 0; i < 250; i += 1) {
    if (await page.evaluate(predicate, arg)) return;
    await sleep(20);
  }
  throw new Error(`timed out waiting for ${what}`);
}

const state = (page) =>
  page.evaluate(() => {
    const cap = document.getElementById('cap');
    const req = document.getElementById('req');
    const badge = document.getElementById('badge');
    return {
      cap: cap.textContent,
      capShown: cap.classList.contains('show'),
      capChildren: cap.children.length,
      req: req.textContent,
      reqShown: req.classList.contains('show'),
      badgeShown: getComputedStyle(badge).display !== 'none',
    };
  });

async function pixel(page, png, x, y) {
  const data = png.toString('base64');
  return page.evaluate(
    async ({ data, x, y }) => {
      const img = new Image();
      img.src = `data:image/png;base64,${data}`;
      await img.decode();
      const canvas = document.createElement('canvas');
      canvas.width = img.width;
      canvas.height = img.height;
      const ctx = canvas.getContext('2d');
      ctx.drawImage(img, 0, 0);
      return Array.from(ctx.getImageData(x, y, 1, 1).data);
    },
    { data, x, y },
  );
}

const browser = await launch();
try {
  const context = await browser.newContext({ viewport: { width: 800, height: 450 } });
  const page = await context.newPage();
  page.on('pageerror', (error) => process.stderr.write(`page error: ${error.message}\n`));
  const cdp = await context.newCDPSession(page);
  // Whatever the page leaves transparent shows this colour in a screenshot.
  await cdp.send('Emulation.setDefaultBackgroundColorOverride', { color: { r: 255, g: 0, b: 255, a: 1 } });
  await page.clock.install({ time: new Date('2026-12-15T20:00:00Z') });

  await page.goto(`${base}/overlay`);

  await check('replayed caption shows at once', async () => {
    await until(page, 'the replayed caption', () => document.getElementById('cap').textContent !== '');
    const s = await state(page);
    expectEqual(s.cap, 'Hello from the replay', 'caption');
    expectEqual(s.capShown, true, 'caption shown');
    expectEqual(s.badgeShown, false, 'badge shown with disclosure_badge false');
    expectEqual(s.req, '', 'requested-by text');
  });

  await check('background is transparent', async () => {
    await sleep(400); // the caption's fade-in is real time
    const png = await page.screenshot();
    const corner = await pixel(page, png, 5, 5);
    expectEqual(corner.slice(0, 3).join(','), '255,0,255', 'corner pixel');
    const box = await page.locator('#cap').boundingBox();
    const inside = await pixel(page, png, Math.round(box.x + 8), Math.round(box.y + box.height / 2));
    // The caption box, near-black at 82 % over the magenta.
    const want = [12 * 0.82 + 255 * 0.18, 14 * 0.82, 18 * 0.82 + 255 * 0.18];
    for (let i = 0; i < 3; i += 1) {
      if (Math.abs(inside[i] - want[i]) > 10) throw new Error(`caption box pixel ${inside} is not ${want.map(Math.round)}`);
    }
  });

  // From here on the page's time moves only when told to.
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + 50);

  const show = async (fields, expectCaption) => {
    await ask('emit', lineEntry(fields));
    await until(page, `caption ${expectCaption}`, (c) => document.getElementById('cap').textContent === c && document.getElementById('cap').classList.contains('show'), expectCaption);
  };

  await check('caption of 10 characters stays 3500 ms', async () => {
    await show({ caption: '0123456789' }, '0123456789');
    await page.clock.runFor(3499);
    expectEqual((await state(page)).capShown, true, 'shown at 3499 ms');
    await page.clock.runFor(1);
    const s = await state(page);
    expectEqual(s.capShown, false, 'shown at 3500 ms');
    expectEqual(s.cap, '0123456789', 'text kept after hiding');
  });

  await check('caption of 100 characters stays 7000 ms', async () => {
    const text = 'x'.repeat(100);
    await show({ caption: text }, text);
    await page.clock.runFor(6999);
    expectEqual((await state(page)).capShown, true, 'shown at 6999 ms');
    await page.clock.runFor(1);
    expectEqual((await state(page)).capShown, false, 'shown at 7000 ms');
  });

  await check('a new caption replaces the old one and restarts the time', async () => {
    await show({ caption: 'first line' }, 'first line');
    await page.clock.runFor(1000);
    await show({ caption: 'second one' }, 'second one');
    await page.clock.runFor(2600);
    expectEqual((await state(page)).capShown, true, 'shown 3600 ms after the first');
    await page.clock.runFor(900);
    expectEqual((await state(page)).capShown, false, 'shown 3500 ms after the second');
  });

  await check('requested-by line hides after 6000 ms while the caption stays', async () => {
    const text = 'y'.repeat(100);
    await show({ caption: text, requested_by: 'Viewer42' }, text);
    let s = await state(page);
    expectEqual(s.req, 'Requested by Viewer42', 'requested-by text');
    expectEqual(s.reqShown, true, 'requested-by shown');
    await page.clock.runFor(6000);
    s = await state(page);
    expectEqual(s.reqShown, false, 'requested-by shown at 6000 ms');
    expectEqual(s.capShown, true, 'caption shown at 6000 ms');
    await page.clock.runFor(1000);
    expectEqual((await state(page)).capShown, false, 'caption shown at 7000 ms');
  });

  await check('caption markup is shown as text', async () => {
    const text = '<b>bold</b> & <img src=x onerror="window.__x=1">';
    await show({ caption: text }, text);
    const s = await state(page);
    expectEqual(s.capChildren, 0, 'elements inside the caption');
    expectEqual(await page.evaluate(() => window.__x), undefined, 'script ran');
    expectEqual(await page.locator('#cap').innerText(), text, 'visible text');
  });

  await check('other kinds, malformed data and empty lines change nothing', async () => {
    const before = await state(page);
    await ask('raw', 'this is not JSON');
    await ask('emit', { id: 'x1', at_ms: 1, kind: 'speaking', message: 'm', caption: 'not me' });
    await ask('emit', { id: 'x2', at_ms: 2, kind: 'stinger', message: 'm', caption: 'nor me' });
    await ask('emit', lineEntry({ caption: '' }));
    await ask('emit', lineEntry({}));
    await show({ caption: 'after the noise' }, 'after the noise');
    expectEqual(before.cap !== 'after the noise', true, 'precondition');
  });

  await check('a config entry turns the badge on and off without reloading', async () => {
    await ask('config', { disclosure_badge: true });
    expectEqual((await state(page)).badgeShown, false, 'badge before the entry');
    await ask('emit', { id: 'c1', at_ms: 3, kind: 'config', message: 'Writer: hosted' });
    await until(page, 'the badge', () => getComputedStyle(document.getElementById('badge')).display === 'block');
    const badge = page.locator('#badge');
    expectEqual(await badge.textContent(), 'AI narrator \u00b7 Kestrelon', 'badge text');
    expectEqual(await badge.innerText(), 'AI NARRATOR \u00b7 KESTRELON', 'badge as shown');
    await ask('config', { disclosure_badge: false });
    await ask('emit', { id: 'c2', at_ms: 4, kind: 'config', message: 'Writer: hosted' });
    await until(page, 'the badge to hide', () => getComputedStyle(document.getElementById('badge')).display === 'none');
  });
} finally {
  await browser.close();
}
process.exit(failed() === 0 ? 0 : 1);
