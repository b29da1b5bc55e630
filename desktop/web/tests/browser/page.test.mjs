// Drives the built page in the system's Chromium with the command double in place of the
// program. Run after `npm run build`: `node --test tests/browser/`.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { calls, open, pauseClock, shots } from './harness.mjs';

describe('frame', () => {
  test('boots into the session view with the sidebar, status card and partner list', async () => {
    const { page, context, errors } = await open();
    const side = page.locator('aside.sidebar');
    await side.getByText('Early access · Cloud + your keys').waitFor();
    const card = page.getByTestId('status-card');
    assert.match(await card.innerText(), /READY[\s\S]*Park Ranger[\s\S]*3 lines[\s\S]*412 ms/i);
    const partners = page.getByTestId('partners');
    assert.match(
      await partners.innerText(),
      /ElevenLabs[\s\S]*Affiliate links · no extra cost to you/,
    );
    await partners.locator('[data-hot="true"]').waitFor();
    assert.equal(await partners.locator('[data-hot="true"]').count(), 1);
    await partners.getByText('ElevenLabs').click();
    assert.equal((await calls(page, 'openUrl')).length, 1);
    assert.deepEqual((await calls(page, 'recent_activity'))[0], { count: 80 });
    await page.screenshot({ path: join(shots, 'session.png') });
    for (const [label, text] of [
      ['Personas', 'Six original commentators'],
      ['Triggers', 'Game adapters'],
      ['Audio', 'Audio'],
      ['Session', 'Now narrating'],
    ]) {
      await side.getByRole('button', { name: label }).click();
      await page.locator('.view-area').getByText(text).first().waitFor();
    }
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a partner document replaces the built-in list and is kept', async () => {
    const partners = {
      partners: [
        { id: 'deck', name: 'Stream Deck', url: 'https://deck.example/', icon: 'deck' },
        { id: 'bad', name: 'Bad', url: 'http://plain.example/' },
      ],
    };
    const { page, context } = await open({ partners });
    await page.getByTestId('partners').getByText('Stream Deck').waitFor();
    assert.equal(await page.getByTestId('partners').getByText('Bad').count(), 0);
    assert.equal(await page.getByText('Affiliate links · no extra cost to you').count(), 0);
    const stored = await page.evaluate(() => localStorage.getItem('kestrelon.partners.v1'));
    assert.equal(JSON.parse(stored).partners[0].id, 'deck');
    await context.close();
  });

  test('the banner shows error entries, the newest replacing the last, until dismissed', async () => {
    const { page, context } = await open();
    const entry = (id, message) => ({ id, at_ms: Date.now(), kind: 'error', message });
    await page.evaluate(
      (e) => window.__double.emit('activity', e),
      entry('x1', 'writer timed out'),
    );
    await page.evaluate(
      (e) => window.__double.emit('activity', e),
      entry('x2', 'speaker refused the key'),
    );
    const banner = page.getByRole('alert');
    assert.equal(await banner.innerText(), 'speaker refused the key');
    assert.equal(await page.locator('.feed-row[data-kind="error"] .risk').count(), 2);
    await banner.getByRole('button', { name: 'Dismiss' }).click();
    assert.equal(await page.getByRole('alert').count(), 0);
    await context.close();
  });

  test('the banner goes once its failure no longer holds, and the view starts below it', async () => {
    const { page, context } = await open();
    const emit = (e) => page.evaluate((x) => window.__double.emit('activity', x), e);
    const top = () =>
      page.evaluate(() => document.querySelector('.view-area').getBoundingClientRect().top);
    const bannerBottom = () =>
      page.evaluate(() =>
        Math.round(document.querySelector('[role="alert"]').getBoundingClientRect().bottom),
      );
    const before = await top();
    await emit({
      id: 'x1',
      at_ms: Date.now(),
      kind: 'error',
      message: 'ElevenLabs: 401 invalid key',
    });
    const banner = page.getByRole('alert');
    await banner.getByText('ElevenLabs: 401 invalid key').waitFor();
    // It takes its own height: nothing of the view lies under it.
    assert.ok(before < (await bannerBottom()));
    assert.equal(Math.round(await top()), await bannerBottom());
    // A line that speaks after it: the failure is over.
    await emit({ id: 'x2', at_ms: Date.now(), kind: 'spoke', message: 'Back on air.' });
    await banner.waitFor({ state: 'detached' });
    // A saved settings change takes a failure away too.
    await emit({ id: 'x3', at_ms: Date.now(), kind: 'error', message: 'provider returned 500' });
    await banner.getByText('provider returned 500').waitFor();
    await page.getByRole('button', { name: 'Hype', exact: true }).click();
    await banner.waitFor({ state: 'detached' });
    assert.equal(await top(), before);
    await context.close();
  });

  test('status follows the 1500 ms poll', async () => {
    const { page, context } = await open({ clock: true });
    // The view's labels can be drawn before the boot has asked for its first status.
    await page.waitForFunction(() => window.__double.count('get_status') > 0);
    await pauseClock(page);
    const before = await page.evaluate(() => window.__double.count('get_status'));
    await page.evaluate(() => {
      window.__double.state.status.speaking = true;
      window.__double.state.status.pending = 2;
      window.__double.state.status.audio = { queued_ms: 480 };
    });
    await page.clock.runFor(1500);
    await page.getByTestId('status-card').getByText('On air').waitFor();
    assert.equal(await page.getByTestId('live-header').innerText(), '2 queued · 480 ms buffered');
    await page.clock.runFor(3000);
    assert.equal(await page.evaluate(() => window.__double.count('get_status')), before + 3);
    await context.close();
  });
});

describe('session view', () => {
  test('chips, selects and the checkbox save the whole settings record', async () => {
    const { page, context } = await open();
    await page.getByRole('button', { name: 'Hype', exact: true }).click();
    await page.getByRole('button', { name: 'Squad' }).click();
    await page.getByRole('button', { name: 'Solo' }).click();
    await page.getByLabel('Game preset').selectOption('arena');
    await page.getByLabel('Family-stream safe').check();
    await page.getByText('Moments · Arena').waitFor();
    const saved = await calls(page, 'set_settings');
    assert.equal(saved.length, 5);
    assert.equal(saved[0].settings.vibe, 'hype');
    assert.deepEqual(saved[1].settings.situations, ['solo', 'squad']);
    assert.deepEqual(saved[2].settings.situations, ['squad']);
    assert.equal(saved[4].settings.family_safe, true);
    assert.equal(Object.keys(saved[4].settings).length, 27);
    assert.ok((await calls(page, 'get_hotkeys')).length >= 2, 'a new preset re-reads the bindings');
    assert.equal(
      await page.getByRole('button', { name: 'Squad' }).getAttribute('aria-pressed'),
      'true',
    );
    await context.close();
  });

  test('dragging the chattiness slider saves once, on release', async () => {
    const { page, context } = await open();
    const slider = page.getByLabel('Chattiness');
    await page.getByText('35%').waitFor();
    const box = await slider.boundingBox();
    const y = box.y + box.height / 2;
    await page.mouse.move(box.x + box.width * 0.35, y);
    await page.mouse.down();
    for (let i = 1; i <= 10; i++) await page.mouse.move(box.x + box.width * (0.35 + i * 0.03), y);
    assert.equal((await calls(page, 'set_settings')).length, 0);
    await page.mouse.up();
    const saved = await calls(page, 'set_settings');
    assert.equal(saved.length, 1);
    assert.ok(saved[0].settings.chattiness > 0.55 && saved[0].settings.chattiness < 0.75);
    await slider.fill('7');
    const last = (await calls(page, 'set_settings')).at(-1);
    assert.equal(last.settings.chattiness, 0.07);
    await page.getByText('7%', { exact: true }).waitFor();
    await context.close();
  });

  test('a failed save shows the error and the settings the program holds', async () => {
    const { page, context } = await open();
    await page.evaluate(() => (window.__double.fail.set_settings = 'unknown preset arena'));
    await page.getByRole('button', { name: 'Serious' }).click();
    assert.equal(await page.getByRole('alert').innerText(), 'unknown preset arena');
    assert.equal(
      await page.getByRole('button', { name: 'Serious' }).getAttribute('aria-pressed'),
      'false',
    );
    assert.equal(
      await page.getByRole('button', { name: 'Funny' }).getAttribute('aria-pressed'),
      'true',
    );
    assert.ok((await calls(page, 'get_settings')).length >= 2);
    await context.close();
  });

  test('moments are grouped in order and fired; free text is trimmed', async () => {
    const { page, context } = await open();
    const groups = await page
      .locator('[data-group]')
      .evaluateAll((els) => els.map((e) => e.dataset.group));
    assert.deepEqual(groups, ['other', 'combat', 'defense', 'loot', 'mood', 'environment']);
    assert.equal(await page.locator('[data-event="custom"]').count(), 0);
    assert.match(await page.locator('[data-event="elim"]').getAttribute('class'), /moment-high/);
    assert.doesNotMatch(
      await page.locator('[data-event="loot"]').getAttribute('class'),
      /moment-high/,
    );
    assert.equal(
      await page.locator('[data-event="elim"]').getAttribute('title'),
      'Took someone out',
    );
    assert.equal(await page.locator('[data-event="wave"]').getAttribute('title'), 'wave');
    await page.locator('[data-event="elim"]').click();
    const field = page.getByLabel('Moment');
    const narrate = page.getByRole('button', { name: 'Narrate' });
    await field.fill('   ');
    assert.equal(await narrate.isDisabled(), true);
    await field.press('Enter');
    await field.fill('  fell off the crane  ');
    await field.press('Enter');
    assert.equal(await field.inputValue(), '');
    await page.getByRole('button', { name: 'Say something now' }).click();
    assert.deepEqual(await calls(page, 'trigger'), [
      { event: 'elim', context: null, priority: null },
      { event: 'custom', context: 'fell off the crane', priority: null },
      {
        event: 'custom',
        context: 'The player pressed the button that demands commentary right now.',
        priority: 'urgent',
      },
    ]);
    await context.close();
  });

  test('mute toggles through the program and follows its status', async () => {
    const { page, context } = await open();
    await page.getByRole('button', { name: 'Mute 5 min' }).click();
    await page.getByRole('button', { name: 'Unmute' }).click();
    await page.getByRole('button', { name: 'Mute 5 min' }).waitFor();
    assert.deepEqual(await calls(page, 'mute'), [{ seconds: 300 }]);
    assert.equal((await calls(page, 'unmute')).length, 1);
    await context.close();
  });

  test('the feed shows rows, the last line and its clip button', async () => {
    const { page, context } = await open();
    const rows = page.locator('.feed-row');
    assert.equal(await rows.count(), 2);
    assert.equal(await rows.nth(0).locator('.pill').innerText(), 'viewer');
    assert.match(await rows.nth(0).locator('.pill').getAttribute('class'), /pill-mute/);
    assert.match(
      await rows.nth(1).innerText(),
      /\d\d:\d\d:\d\d[\s\S]*spoke[\s\S]*What a shot\.[\s\S]*350ms/,
    );
    const last = page.getByTestId('last-line');
    assert.match(
      await last.innerText(),
      /What a shot, folks\.[\s\S]*ttft — · ttfa 350 · total 0 ms/,
    );
    await page.evaluate(
      () => (window.__double.fail.export_clip = 'that line is no longer available to clip'),
    );
    await last.getByRole('button', { name: 'Save clip' }).click();
    await last.getByText('that line is no longer available to clip').waitFor();
    await page.evaluate(() => {
      delete window.__double.fail.export_clip;
      window.__double.emit('activity', {
        id: 'c1',
        at_ms: Date.now(),
        kind: 'clip',
        message: 'Clip saved: a.wav',
        path: '/clips/a.wav',
      });
      window.__double.emit('activity', {
        id: 'l1',
        at_ms: Date.now(),
        kind: 'line',
        message: 'Next line',
        requested_by: 'ann',
      });
    });
    await last.getByText('Requested by ann').waitFor();
    assert.equal(await last.getByRole('button', { name: 'Save clip' }).count(), 0);
    await page.locator('.feed-row[data-kind="clip"]').getByRole('button', { name: 'Show' }).click();
    assert.deepEqual(await calls(page, 'revealItemInDir'), [{ paths: ['/clips/a.wav'] }]);
    await page.screenshot({ path: join(shots, 'session-feed.png') });
    await context.close();
  });

  test('an empty session waits for its first moment', async () => {
    const { page, context } = await open({ setup: (f) => ({ ...f, activity: [] }) });
    await page.getByText('Waiting for the first moment…').waitFor();
    assert.equal(await page.getByTestId('last-line').count(), 0);
    await context.close();
  });
});

describe('texts', () => {
  test('counts agree with their number and no text names what the program does not have', async () => {
    const { page, context } = await open({
      setup: (f) => {
        f.status.lines_spoken = 1;
        f.settings.mic_enabled = true;
        return f;
      },
    });
    const nav = (name) =>
      page.locator('aside.sidebar').getByRole('button', { name, exact: true }).click();
    await page.locator('aside.sidebar').getByText('1 line', { exact: true }).waitFor();
    // The views other than Session load their scripts when first opened.
    const shown = () =>
      page.waitForFunction(() => document.querySelector('.view-area')?.innerText.trim().length > 0);
    await nav('Personas');
    await page.getByText(/Build your own with/).waitFor();
    assert.match(
      await page.locator('.view-area').innerText(),
      /Build your own with “New persona”, or remix one of these\./,
    );
    await nav('Audio');
    await page.getByText(/On Auto the local model is used/).waitFor();
    const audio = await page.locator('.view-area').innerText();
    assert.match(audio, /On Auto the local model is used once it is installed/);
    const all = [];
    for (const v of ['Session', 'Personas', 'Triggers', 'Audio', 'Settings']) {
      await nav(v);
      await shown();
      all.push(await page.locator('.app').innerText());
    }
    assert.doesNotMatch(
      all.join('\n'),
      /\bStudio\b|\b1 (lines|clips|events|moments|updates)\b|issue tracker|VB-Cable|Windows|macOS|first one with a key when on Auto/,
    );
    await context.close();
  });
});
