// The activity feed over a long stream: the page's heap and its document stay where a
// full feed puts them, however many entries pass through it, and each entry draws one row.
// Run after `npm run build`: `node --test tests/browser/`.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { open } from './harness.mjs';

// The heap after a full collection, in MB, and the document's node count.
async function measure(cdp) {
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  const { nodes } = await cdp.send('Memory.getDOMCounters');
  return { mb: usedSize / 1e6, nodes };
}

// Counts the clock times the page formats, and the formatters it builds, from now on.
const countFormatting = (page) =>
  page.evaluate(() => {
    const counts = (window.__formatting = { formats: 0, formatters: 0 });
    const { toLocaleTimeString, toLocaleString } = Date.prototype;
    Date.prototype.toLocaleTimeString = function (...a) {
      counts.formats++;
      counts.formatters++;
      return toLocaleTimeString.apply(this, a);
    };
    Date.prototype.toLocaleString = function (...a) {
      counts.formats++;
      counts.formatters++;
      return toLocaleString.apply(this, a);
    };
    const format = Object.getOwnPropertyDescriptor(Intl.DateTimeFormat.prototype, 'format').get;
    Object.defineProperty(Intl.DateTimeFormat.prototype, 'format', {
      get() {
        counts.formats++;
        return format.call(this);
      },
    });
    const Original = Intl.DateTimeFormat;
    Intl.DateTimeFormat = function (...a) {
      counts.formatters++;
      return new Original(...a);
    };
    Intl.DateTimeFormat.prototype = Original.prototype;
  });

// `count` moments of the kinds a line goes through, each entry delivered as the program
// delivers it, a few at a time so that the page draws in between.
const stream = (page, from, count) =>
  page.evaluate(
    async ([from, count]) => {
      const kinds = ['trigger', 'writing', 'line', 'speaking', 'spoke'];
      for (let n = from; n < from + count; n++) {
        const kind = kinds[n % kinds.length];
        window.__double.emit('activity', {
          id: `e${n}`,
          at_ms: Date.now(),
          kind,
          message: `${kind} ${n}: a line long enough to be cut short in the feed's narrow column`,
          ...(kind === 'spoke'
            ? { caption: `Line ${n}`, timing: { ttfa_ms: 300, total_ms: 900 } }
            : {}),
        });
        if (n % 10 === 9) await new Promise((r) => setTimeout(r, 0));
      }
    },
    [from, count],
  );

test('1200 entries leave the heap and the document where a full feed puts them', async () => {
  const { page, context, errors } = await open();
  const cdp = await context.newCDPSession(page);
  const feed = page.getByTestId('feed');
  // Fill the feed first: the figures after it are those of a full one.
  await stream(page, 0, 200);
  await feed.getByText('spoke 199:').waitFor();
  const full = await measure(cdp);
  await countFormatting(page);

  await stream(page, 200, 1200);
  await feed.getByText('spoke 1399:').waitFor();
  const after = await measure(cdp);
  assert.equal(await feed.locator('.feed-row').count(), 200);
  assert.ok(after.mb - full.mb < 10, `heap ${full.mb.toFixed(1)} → ${after.mb.toFixed(1)} MB`);
  assert.ok(after.nodes - full.nodes < 100, `nodes ${full.nodes} → ${after.nodes}`);
  // A new entry formats its own time once, with no formatter built for it; drawing the
  // whole feed again would format 200 times an entry.
  const { formats, formatters } = await page.evaluate(() => window.__formatting);
  assert.ok(formats <= 1200 * 2, `${formats} times formatted for 1200 entries`);
  assert.equal(formatters, 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test('an hour at a moment a minute leaves the heap flat', async () => {
  const { page, context, errors } = await open({ clock: true });
  const cdp = await context.newCDPSession(page);
  await stream(page, 0, 200);
  const start = await measure(cdp);
  // A moment a minute, with the status poll and the hosted status check running all the
  // while; the clock is moved ten minutes at a time.
  for (let tens = 0; tens < 6; tens++) {
    for (let minute = 0; minute < 10; minute++)
      await stream(page, 200 + (tens * 10 + minute) * 5, 5);
    await page.clock.runFor(600_000);
  }
  const after = await measure(cdp);
  assert.ok(after.mb - start.mb < 10, `heap ${start.mb.toFixed(1)} → ${after.mb.toFixed(1)} MB`);
  assert.ok(after.nodes - start.nodes < 100, `nodes ${start.nodes} → ${after.nodes}`);
  assert.deepEqual(errors, []);
  await context.close();
});
