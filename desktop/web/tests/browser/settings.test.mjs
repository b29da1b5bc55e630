// The settings view: keys, writer and speaker, clips, disclosure, the stinger library and
// updates.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { calls, open, pauseClock, shots } from './harness.mjs';

const dev = (name) => ({ name, is_default: false, channels: 2, sample_rate: 48000 });

async function openSettings({ setup = (f) => f, clock = false, before = null } = {}) {
  const o = await open({
    clock,
    setup: (f) => {
      f.keys = [
        { kind: 'anthropic', present: true, preview: 'sk-ant…9f3a' },
        { kind: 'cartesia', present: false, preview: null },
        { kind: 'eleven_labs', present: false, preview: null },
        { kind: 'open_ai', present: false, preview: null },
      ];
      f.devices = { output: [], input: [dev('Stereo Mix'), dev('Cable Output')] };
      return setup(f);
    },
  });
  if (before) await o.page.evaluate(before);
  await o.page.locator('aside.sidebar').getByRole('button', { name: 'Settings' }).click();
  await o.page.getByRole('heading', { name: 'Settings' }).waitFor();
  return o;
}

const lastSaved = async (page) => (await calls(page, 'set_settings')).at(-1)?.settings;

describe('keys, writer and speaker', () => {
  test('a present key shows only its preview; a typed key saves on Enter and the ElevenLabs box goes', async () => {
    const { page, context, errors } = await openSettings();
    const keys = page.getByTestId('keys');
    const anthropic = keys.locator('[data-key="anthropic"]');
    assert.match(
      await anthropic.innerText(),
      /Anthropic[\s\S]*Writes the lines \(Claude Haiku\)\.[\s\S]*sk-ant…9f3a/,
    );
    assert.equal(await anthropic.locator('input').count(), 0);
    const eleven = keys.locator('[data-key="eleven_labs"]');
    const save = eleven.getByRole('button', { name: 'Save' });
    assert.equal(await save.isDisabled(), true);
    const box = page.getByTestId('eleven-box');
    assert.match(
      await box.innerText(),
      /Want the personas performed, not just read\?[\s\S]*Performs delivery tags like \[whispers\][\s\S]*Affiliate link: Kestrelon earns a commission/,
    );
    await box.getByRole('button', { name: 'Get ElevenLabs' }).click();
    assert.equal((await calls(page, 'openUrl')).length, 1);
    await page.screenshot({ path: join(shots, 'settings.png'), fullPage: true });
    // A refused key stays typed and the row says why and what to do; a stored one turns
    // the row into its preview and the words go.
    await page.evaluate(
      () => (window.__double.fail.set_key = 'Secret Service did not answer within 5000 ms'),
    );
    const field = eleven.getByLabel('ElevenLabs key');
    await field.fill('el-key-0123456789');
    await field.press('Enter');
    await page.waitForFunction(() => window.__double.count('set_key') === 1);
    assert.equal(await field.inputValue(), 'el-key-0123456789');
    assert.equal(
      await eleven.getByTestId('key-error').innerText(),
      'The key was not saved: the keyring did not answer (Secret Service did not answer within 5000 ms). ' +
        'Start or unlock a keyring (e.g. gnome-keyring-daemon --unlock in this desktop session) and try again, ' +
        'or set ELEVENLABS_API_KEY before starting Kestrelon (it is read before the keyring).',
    );
    assert.equal(await keys.getByTestId('key-error').count(), 1);
    await page.evaluate(() => delete window.__double.fail.set_key);
    await save.click();
    await eleven.getByText('el-key…6789').waitFor();
    assert.equal(await eleven.getByTestId('key-error').count(), 0);
    assert.deepEqual((await calls(page, 'set_key')).at(-1), {
      kind: 'eleven_labs',
      value: 'el-key-0123456789',
    });
    await box.waitFor({ state: 'detached' });
    await page.evaluate(
      () =>
        (window.__double.fail.clear_key =
          'Secret Service: Cannot delete an item in a locked collection'),
    );
    await anthropic.getByRole('button', { name: 'Remove' }).click();
    await anthropic
      .getByTestId('key-error')
      .getByText(/^The key was not removed: the keyring refused it \(Secret Service: Cannot delete/)
      .waitFor();
    await page.evaluate(() => delete window.__double.fail.clear_key);
    await anthropic.getByRole('button', { name: 'Remove' }).click();
    await anthropic.getByLabel('Anthropic key').waitFor();
    assert.deepEqual(await calls(page, 'clear_key'), [
      { kind: 'anthropic' },
      { kind: 'anthropic' },
    ]);
    assert.equal(await anthropic.getByTestId('key-error').count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a keyring that cannot tell says so in the rows; Unlock and Retry ask it again', async () => {
    const unknown = (keyring) => (kind) => ({ kind, present: false, preview: null, keyring });
    const kinds = ['anthropic', 'cartesia', 'eleven_labs', 'open_ai'];
    const { page, context, errors } = await openSettings({
      setup: (f) => ((f.keys = kinds.map(unknown('locked'))), f),
    });
    const keys = page.getByTestId('keys');
    const cartesia = keys.locator('[data-key="cartesia"]');
    assert.equal(
      await cartesia.getByTestId('keyring-state').innerText(),
      'The keyring is locked — Unlock',
    );
    assert.equal(await keys.locator('input').count(), 0);
    // The unlock is refused: its words stay under the row, which stays locked.
    await page.evaluate(() => {
      window.__double.fail.unlock_keyring =
        'The keyring was not unlocked: its prompt was dismissed';
    });
    await cartesia.getByRole('button', { name: 'Unlock' }).click();
    assert.equal(
      await cartesia.getByTestId('key-error').innerText(),
      'The keyring was not unlocked: its prompt was dismissed',
    );
    // It stops answering: every row says it may hold the key, and Retry asks it afresh. The
    // unlock's failure goes with the state it explained, whichever row asked again.
    await page.evaluate(
      ([kinds]) => {
        const d = window.__double;
        delete d.fail.unlock_keyring;
        d.state.keys = kinds.map((kind) => ({
          kind,
          present: false,
          preview: null,
          keyring: 'no_answer',
        }));
      },
      [kinds],
    );
    await keys.locator('[data-key="open_ai"]').getByRole('button', { name: 'Retry' }).click();
    await cartesia
      .getByText(
        'The keyring did not answer — this key may be stored. Start or unlock the keyring, then Retry',
      )
      .waitFor();
    assert.equal(await cartesia.getByRole('button', { name: 'Unlock' }).count(), 0);
    assert.equal(await cartesia.getByTestId('key-error').count(), 0);
    await page.evaluate(() => {
      const d = window.__double;
      d.state.keys = d.state.keys.map((k) => ({ ...k, keyring: 'open' }));
      d.state.keys[1] = {
        kind: 'cartesia',
        present: true,
        preview: 'ca-key…1234',
        keyring: 'open',
      };
    });
    await cartesia.getByRole('button', { name: 'Retry' }).click();
    await cartesia.getByText('ca-key…1234').waitFor();
    await keys.locator('[data-key="anthropic"]').getByLabel('Anthropic key').waitFor();
    const asked = (await calls(page, 'get_key_status')).filter((a) => a.refresh === true);
    assert.equal(asked.length, 2);
    assert.equal((await calls(page, 'unlock_keyring')).length, 1);

    // A key longer than the keyring takes is refused for its length before it is sent.
    const field = keys.locator('[data-key="anthropic"]').getByLabel('Anthropic key');
    await field.fill('k'.repeat(4097));
    await field.press('Enter');
    assert.equal(
      await keys.locator('[data-key="anthropic"]').getByTestId('key-error').innerText(),
      'The key was not saved: it is too long (more than 4096 bytes).',
    );
    assert.equal((await calls(page, 'set_key')).length, 0);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('until the first key read is answered, no row offers to store a key again', async () => {
    const { page, context, errors } = await openSettings({
      setup: (f) => {
        f.keys.push({ kind: 'obs', present: true, preview: '…' });
        f.held = ['get_key_status', 'cloud_status'];
        return f;
      },
    });
    const keys = page.getByTestId('keys');
    const reading = (name) =>
      `The keyring is still being read; whether ${name} is stored shows here once it answers.`;
    const unread = keys.getByTestId('keys-unread');
    assert.deepEqual(await unread.allInnerTexts(), [
      reading('the Anthropic key'),
      reading('the Cartesia key'),
      reading('the ElevenLabs key'),
      reading('the OpenAI key'),
    ]);
    assert.equal(await keys.locator('input').count(), 0);
    assert.equal(await keys.getByRole('button').count(), 0, 'no Retry while the read may answer');
    assert.equal(await page.getByTestId('eleven-box').count(), 0);
    const partners = page.getByTestId('partners');
    await partners.getByText('ElevenLabs').waitFor();
    assert.equal(await partners.locator('[data-hot="true"]').count(), 0, 'no key is missing yet');
    const cloud = page.getByTestId('cloud');
    assert.equal(await cloud.getByTestId('keys-unread').innerText(), reading('the device token'));
    assert.equal(await cloud.getByLabel('Email').count(), 0);
    await page.locator('aside.sidebar').getByRole('button', { name: 'Audio' }).click();
    const obs = page.getByTestId('obs');
    assert.equal(await obs.getByTestId('keys-unread').innerText(), reading('the OBS password'));
    assert.equal(await obs.getByLabel('OBS password').count(), 0);

    await page.evaluate(() => window.__double.release('get_key_status'));
    await obs.getByRole('button', { name: 'Clear' }).waitFor();
    assert.equal(
      await obs.getByLabel('OBS password').getAttribute('placeholder'),
      'Password saved in keychain',
    );
    await page.locator('aside.sidebar').getByRole('button', { name: 'Settings' }).click();
    await keys.locator('[data-key="anthropic"]').getByText('sk-ant…9f3a').waitFor();
    await keys.getByLabel('Cartesia key').waitFor();
    assert.equal(await page.getByTestId('keys-unread').count(), 0);
    await partners.locator('[data-hot="true"]').waitFor();
    await page.evaluate(() => window.__double.release('cloud_status'));
    await cloud.getByLabel('Email').waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a keyring that refuses keeps the fields and says why, with the variable for each key', async () => {
    const reason = 'no keyring (Secret Service) runs in this desktop session';
    const refused = (kind) => ({ kind, present: false, preview: null, keyring: 'refused', reason });
    const { page, context, errors } = await openSettings({
      setup: (f) => {
        f.keys = [
          { ...refused('anthropic'), present: true, preview: 'sk-ant…9f3a' },
          ...['cartesia', 'eleven_labs', 'open_ai'].map(refused),
        ];
        // A program without the key's `reason` yet: the row says the keyring refused.
        delete f.keys[3].reason;
        return f;
      },
    });
    const keys = page.getByTestId('keys');
    const cartesia = keys.locator('[data-key="cartesia"]');
    assert.equal(
      await cartesia.getByTestId('keyring-refused').innerText(),
      'No keyring (Secret Service) runs in this desktop session. Set CARTESIA_API_KEY ' +
        'before starting Kestrelon (it is read before the keyring), or start a keyring and save the Cartesia key here.\nRetry',
    );
    assert.match(
      await keys.locator('[data-key="open_ai"]').getByTestId('keyring-refused').innerText(),
      /^The keyring refused to be read\. Set OPENAI_API_KEY before starting Kestrelon/,
    );
    // A stored key from the environment shows as stored; no row says "did not answer".
    assert.equal(
      await keys.locator('[data-key="anthropic"]').getByTestId('keyring-refused').count(),
      0,
    );
    assert.equal(await keys.getByText(/did not answer/).count(), 0);
    // The field stays, and a save that the keyring refuses says so as it always did.
    await page.evaluate(
      (r) => (window.__double.fail.set_key = r),
      'Secret Service: The name org.freedesktop.secrets was not provided by any .service files',
    );
    await cartesia.getByLabel('Cartesia key').fill('ca-key-0123456789');
    await cartesia.getByRole('button', { name: 'Save' }).click();
    await cartesia
      .getByTestId('key-error')
      .getByText(/^The key was not saved: the keyring refused it \(Secret Service: The name/)
      .waitFor();
    assert.equal(await cartesia.getByLabel('Cartesia key').inputValue(), 'ca-key-0123456789');
    // Retry asks the keyring again; once it answers the rows are plain again.
    await page.evaluate(() => {
      const d = window.__double;
      delete d.fail.set_key;
      d.state.keys = d.state.keys.map((k) => ({ ...k, keyring: 'open', reason: null }));
    });
    await cartesia.getByRole('button', { name: 'Retry' }).click();
    await cartesia.getByTestId('keyring-refused').waitFor({ state: 'detached' });
    assert.equal(await keys.getByTestId('keyring-refused').count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('while one key command waits on the keyring, the other key buttons wait and the page says for what', async () => {
    const { page, context, errors } = await openSettings({
      setup: (f) => {
        // The OBS password is stored, so its field stays while the keyring is locked.
        f.keys = ['anthropic', 'cartesia', 'eleven_labs', 'open_ai', 'obs'].map((kind) => ({
          kind,
          present: kind === 'anthropic' || kind === 'obs',
          preview: kind === 'anthropic' ? 'sk-ant…9f3a' : kind === 'obs' ? '…' : null,
          keyring: 'locked',
        }));
        f.cloud = {
          relay: 'https://relay.kestrelon.app',
          linked: true,
          restore_key: 'KS-ABCD-EFGH-JKLM-NPQR',
          entitlement: {
            account_id: 'a',
            devices: 1,
            hosted_ready: true,
            relay: 'r',
            email: 'ann@example.com',
            email_required: false,
          },
          error: null,
        };
        return f;
      },
      before: () => {
        const d = window.__double;
        d.handlers = {
          unlock_keyring: () =>
            new Promise((resolve) => {
              d.endUnlock = () => {
                d.state.keys = d.state.keys.map((k) => ({ ...k, keyring: 'open' }));
                resolve(null);
              };
            }),
        };
      },
    });
    const keys = page.getByTestId('keys');
    const cloud = page.getByTestId('cloud');
    await cloud.getByText('Signed in as').waitFor();
    await keys.locator('[data-key="cartesia"]').getByRole('button', { name: 'Unlock' }).click();
    const waiting = 'Waiting for the keyring to be unlocked (answer its prompt)…';
    assert.equal(await keys.getByTestId('key-wait').innerText(), waiting);
    assert.equal(await cloud.getByTestId('key-wait').innerText(), waiting);
    const held = [
      keys.locator('[data-key="anthropic"]').getByRole('button', { name: 'Remove' }),
      keys.locator('[data-key="open_ai"]').getByRole('button', { name: 'Unlock' }),
      keys.locator('[data-key="open_ai"]').getByRole('button', { name: 'Retry' }),
      cloud.getByRole('button', { name: 'Sign out this device' }),
      cloud.getByRole('button', { name: 'New key' }),
    ];
    for (const button of held) assert.equal(await button.isDisabled(), true);
    // What reads only the account stays free.
    assert.equal(await cloud.getByRole('button', { name: 'Devices (1)' }).isDisabled(), false);
    // The OBS password on the audio view waits as well, and says for what.
    await page.locator('aside.sidebar').getByRole('button', { name: 'Audio' }).click();
    const obs = page.getByTestId('obs');
    await obs.getByLabel('OBS password').fill('hunter2');
    assert.equal(await obs.getByRole('button', { name: 'Save' }).isDisabled(), true);
    assert.equal(await obs.getByRole('button', { name: 'Connect' }).isDisabled(), true);
    await obs.getByLabel('OBS password').press('Enter');
    assert.equal(await obs.getByTestId('key-wait').innerText(), waiting);
    await page.evaluate(() => window.__double.endUnlock());
    await obs.getByTestId('key-wait').waitFor({ state: 'detached' });
    assert.equal(await obs.getByRole('button', { name: 'Save' }).isDisabled(), false);
    assert.equal((await calls(page, 'set_key')).length, 0, 'nothing was sent while it waited');
    await obs.getByRole('button', { name: 'Save' }).click();
    await page.waitForFunction(() => window.__double.count('set_key') === 1);
    assert.equal((await calls(page, 'unlock_keyring')).length, 1);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('writer and speaker chips save their default models; model fields save once typing rests', async () => {
    const { page, context } = await openSettings({ clock: true });
    const writer = page.getByTestId('writer');
    const speaker = page.getByTestId('speaker');
    const model = writer.getByLabel('Writer model');
    assert.equal(await model.inputValue(), 'claude-haiku-4-5');
    // Only the test moves time from here: a slow run types slower than the save waits.
    await pauseClock(page);
    await model.fill('');
    await model.pressSequentially('claude-x');
    assert.equal((await calls(page, 'set_settings')).length, 0);
    await page.clock.runFor(600);
    await page.waitForFunction(() => window.__double.count('set_settings') === 1);
    assert.deepEqual((await lastSaved(page)).writer, { kind: 'anthropic_byok', model: 'claude-x' });
    await model.fill('');
    await model.blur();
    assert.deepEqual((await lastSaved(page)).writer, { kind: 'anthropic_byok', model: '' });
    await writer.getByRole('button', { name: 'Anthropic (my key)' }).click();
    assert.deepEqual((await lastSaved(page)).writer, {
      kind: 'anthropic_byok',
      model: 'claude-haiku-4-5',
    });
    await writer.getByRole('button', { name: 'Kestrelon Cloud' }).click();
    assert.deepEqual((await lastSaved(page)).writer, { kind: 'hosted' });
    assert.equal(await writer.getByLabel('Writer model').count(), 0);
    assert.equal(
      await writer.getByRole('button', { name: 'Kestrelon Cloud' }).getAttribute('title'),
      'Uses your Kestrelon Cloud account',
    );
    // The fixture's speaker is hosted: no model field until a key speaker is chosen.
    assert.equal(await speaker.getByLabel('Speaker model').count(), 0);
    await speaker.getByRole('button', { name: 'ElevenLabs' }).click();
    let saved = await lastSaved(page);
    assert.deepEqual(
      [saved.speaker, saved.speaker_auto],
      [{ kind: 'eleven_labs_byok', model: 'eleven_flash_v2_5' }, false],
    );
    await speaker.getByLabel('Auto (ElevenLabs if key present)').check();
    assert.equal((await lastSaved(page)).speaker_auto, true);
    await speaker.getByLabel('Speaker model').fill('eleven_v3');
    await page.clock.runFor(600);
    await page.waitForFunction(() => window.__double.count('set_settings') === 7);
    saved = await lastSaved(page);
    assert.deepEqual(
      [saved.speaker, saved.speaker_auto],
      [{ kind: 'eleven_labs_byok', model: 'eleven_v3' }, false],
    );
    await speaker.getByRole('button', { name: 'Cartesia' }).click();
    assert.deepEqual((await lastSaved(page)).speaker, {
      kind: 'cartesia_byok',
      model: 'sonic-3.6',
    });
    assert.equal(await speaker.getByLabel('Speaker model').inputValue(), 'sonic-3.6');
    await context.close();
  });
});

describe('clips and disclosure', () => {
  test('seconds are bounded, ffmpeg saves trimmed on leaving, the folder opens', async () => {
    const { page, context } = await openSettings({
      setup: (f) => {
        f.status.clips = {
          dir: '/data/clips',
          ffmpeg: null,
          bed_device: null,
          bed_error: 'Stereo Mix is busy',
          available: [],
        };
        f.settings.clip_ffmpeg = '/opt/ffmpeg';
        return f;
      },
    });
    const clips = page.getByTestId('clips');
    // With no game-audio input the text promises no game audio.
    assert.match(
      await clips.innerText(),
      /writes a 9:16 clip: the narration, the caption and the trigger-page watermark\. Choose a game-audio input below/,
    );
    assert.doesNotMatch(await clips.innerText(), /of game audio/);
    await clips.getByText('Stereo Mix is busy').waitFor();
    await clips.getByText(/^not found — clips are saved as WAV \+ caption/).waitFor();
    const seconds = clips.getByLabel('Seconds before the line');
    for (const [typed, saved] of [
      ['0', 15],
      ['3', 5],
      ['90', 60],
      ['', 15],
      ['30', 30],
    ]) {
      await seconds.fill(typed);
      await seconds.blur();
      assert.equal(await seconds.inputValue(), String(saved), `typed "${typed}"`);
    }
    assert.deepEqual(
      (await calls(page, 'set_settings')).map((c) => c.settings.clip_seconds),
      [5, 60, 15, 30],
    );
    const ffmpeg = clips.getByLabel('ffmpeg path');
    await ffmpeg.fill(' /opt/ffmpeg  ');
    await ffmpeg.blur();
    assert.equal((await calls(page, 'set_settings')).length, 4);
    assert.equal(await ffmpeg.inputValue(), '/opt/ffmpeg');
    assert.equal(await ffmpeg.getAttribute('placeholder'), 'ffmpeg (on PATH) or /usr/bin/ffmpeg');
    await ffmpeg.fill('');
    await ffmpeg.blur();
    assert.equal((await lastSaved(page)).clip_ffmpeg, '');
    await clips.getByLabel('Game audio').selectOption('Cable Output');
    assert.equal((await lastSaved(page)).clip_bed_device, 'Cable Output');
    assert.match(
      await clips.innerText(),
      /writes a 9:16 clip: the last 30 s of game audio, the narration/,
    );
    await clips.getByLabel('Export a clip automatically for every paid viewer line').uncheck();
    assert.equal((await lastSaved(page)).clip_auto_paid, false);
    await clips.getByRole('button', { name: 'open', exact: true }).click();
    assert.deepEqual(await calls(page, 'openPath'), [{ path: '/data/clips' }]);
    await page.getByTestId('disclosure').getByRole('checkbox').uncheck();
    assert.equal((await lastSaved(page)).disclosure_badge, false);
    await context.close();
  });
});

const KEY = 'cartesia/v-ranger-0123/ranger/fort';
const set = (over) => ({
  provider: 'cartesia',
  voice_id: 'v-ranger-0123',
  persona_id: 'ranger',
  preset_id: 'fort',
  model: 'sonic',
  rendered_at: Date.UTC(2026, 4, 1, 12) / 1000,
  clips: 12,
  bytes: 1536,
  events: ['elim', 'loot', 'build', 'storm'],
  ...over,
});

describe('stinger library', () => {
  test('lists the sets, renders the current setup, confirms a delete, polls while rendering', async () => {
    const { page, context } = await openSettings({
      clock: true,
      setup: (f) => {
        f.voices = {
          elevenlabs: [],
          cartesia: [
            {
              id: 'v-ranger-0123',
              name: 'Ranger Voice',
              provider: 'cartesia',
              category: '',
              description: '',
              preview_url: null,
            },
          ],
          errors: [],
        };
        f.stingerSets = {
          sets: [
            set(),
            set({
              provider: 'elevenlabs',
              voice_id: 'abcdefghijklmnop',
              persona_id: 'hype',
              preset_id: 'gone',
              bytes: 1_048_576,
              clips: 3,
              events: ['win'],
            }),
          ],
          current: KEY,
          rendering: [],
          root: '/data/stingers',
        };
        return f;
      },
      before: () =>
        (window.__double.handlers = {
          render_stingers: ({ force }) => {
            const s = window.__double.state.stingerSets;
            s.rendering = [s.current];
            return new Promise(
              (r) => (window.__double.endRender = () => ((s.rendering = []), r(null))),
            );
          },
          delete_stinger_set: ({ key }) => {
            const s = window.__double.state.stingerSets;
            s.sets = s.sets.filter((x) => x.voice_id !== key.voice_id);
            return null;
          },
        }),
    });
    const panel = page.getByTestId('stingers');
    await panel.locator(`[data-set="${KEY}"]`).waitFor();
    assert.match(await panel.getByTestId('stinger-header').innerText(), / 2 sets · 1\.0 MB$/);
    const mine = panel.locator(`[data-set="${KEY}"]`);
    assert.match(
      await mine.innerText(),
      /Park Ranger[\s\S]*·[\s\S]*Fort Battle[\s\S]*in use[\s\S]*Cartesia · v-ranger… · 12 clips over 4 events · 2 KB · (May 1|1 May)/,
    );
    const other = panel.locator('[data-set="elevenlabs/abcdefghijklmnop/hype/gone"]');
    assert.match(
      await other.innerText(),
      /Hype Caster[\s\S]*gone[\s\S]*ElevenLabs · abcdefgh… · 3 clips over 1 event · 1\.0 MB/,
    );
    assert.equal(await other.getByText('in use').count(), 0);
    assert.match(await panel.innerText(), /A set is 3 short lines per high-priority event/);
    assert.match(await panel.innerText(), /Stored in \/data\/stingers\. Deleting a set/);
    const state = panel.getByTestId('stinger-state');
    assert.match(await state.innerText(), /Current setup ready: 12 clips/);
    // Re-render sends force true, spins, disables its button and the row's delete, and polls.
    await state.getByRole('button', { name: 'Re-render' }).click();
    assert.deepEqual(await calls(page, 'render_stingers'), [{ force: true }]);
    assert.equal(await state.getByRole('button', { name: 'Re-render' }).isDisabled(), true);
    await page.evaluate(() =>
      window.__double.emit('activity', {
        id: 'r1',
        at_ms: 0,
        kind: 'config',
        message: 'Rendering stingers for this voice',
      }),
    );
    await state.getByText('Rendering for the current setup…').waitFor();
    assert.equal(await state.locator('.spin').count(), 1);
    assert.equal(await mine.getByRole('button', { name: 'Delete set' }).isDisabled(), true);
    await mine.getByText('rendering').waitFor();
    await pauseClock(page);
    const polls = (await calls(page, 'list_stinger_sets')).length;
    await page.clock.runFor(4000);
    assert.equal((await calls(page, 'list_stinger_sets')).length, polls + 2);
    await page.evaluate(() => window.__double.endRender());
    await state.getByText('Current setup ready: 12 clips').waitFor();
    await page.clock.runFor(2000);
    const after = (await calls(page, 'list_stinger_sets')).length;
    await page.clock.runFor(6000);
    assert.equal(
      (await calls(page, 'list_stinger_sets')).length,
      after,
      'polling stops with the render',
    );
    // Delete: Keep hides the confirmation; Delete removes the set and the state follows.
    await mine.getByRole('button', { name: 'Delete set' }).click();
    await mine.getByRole('button', { name: 'Keep' }).click();
    assert.equal(await mine.getByRole('button', { name: 'Delete set' }).count(), 1);
    await mine.getByRole('button', { name: 'Delete set' }).click();
    await other.getByRole('button', { name: 'Delete set' }).click();
    assert.equal(
      await mine.getByRole('button', { name: 'Delete', exact: true }).count(),
      0,
      'one row confirms at a time',
    );
    await mine.getByRole('button', { name: 'Delete set' }).click();
    await other.getByRole('button', { name: 'Delete set' }).waitFor();
    await mine.getByRole('button', { name: 'Delete', exact: true }).click();
    await mine.waitFor({ state: 'detached' });
    assert.deepEqual((await calls(page, 'delete_stinger_set'))[0], {
      key: {
        provider: 'cartesia',
        voice_id: 'v-ranger-0123',
        persona_id: 'ranger',
        preset_id: 'fort',
      },
    });
    await state.getByText('No set for the current setup yet.').waitFor();
    await state.getByRole('button', { name: 'Render now' }).click();
    assert.deepEqual((await calls(page, 'render_stingers')).at(-1), { force: false });
    await context.close();
  });

  test('without a speaker voice nothing can render and the panel names what is missing; a failed render shows in the banner', async () => {
    const hosted = set({ provider: 'hosted', voice_id: 'persona:ranger' });
    const { page, context } = await openSettings({
      setup: (f) => {
        f.stingerSets = { sets: [set(), hosted], current: null, rendering: [], root: '' };
        return f;
      },
    });
    const panel = page.getByTestId('stingers');
    const state = panel.getByTestId('stinger-state');
    await panel.locator(`[data-set="${KEY}"]`).waitFor();
    // The speaker is there (its key is saved): the persona's voice on it is what is missing.
    assert.equal(
      await state.innerText(),
      'Park Ranger has no Cartesia voice: choose one in Personas to render stingers.\nRender now',
    );
    assert.equal(await state.getByRole('button', { name: 'Render now' }).isDisabled(), true);
    assert.match(
      await panel.locator('[data-set="hosted/persona:ranger/ranger/fort"]').innerText(),
      /Kestrelon Cloud · persona:…/,
    );
    await page.evaluate(() => (window.__double.state.status.speaker = null));
    await state.getByText('Add a speaker key to render stingers.').waitFor();
    assert.match(await panel.innerText(), /Stored in the app data folder\./);
    await page.evaluate(() => {
      window.__double.state.stingerSets.current = 'cartesia/x/ranger/fort';
      window.__double.fail.render_stingers = 'no stinger library configured';
    });
    await panel.getByRole('button', { name: 'Reload' }).click();
    await state.getByText('No set for the current setup yet.').waitFor();
    await state.getByRole('button', { name: 'Render now' }).click();
    assert.equal(await page.getByRole('alert').innerText(), 'no stinger library configured');
    await state.getByRole('button', { name: 'Render now' }).waitFor();
    assert.equal(await state.getByRole('button', { name: 'Render now' }).isDisabled(), false);
    // A failed auto-render toggle is rolled back.
    await page.evaluate(() => (window.__double.fail.set_settings = 'settings file is read-only'));
    await panel.getByRole('checkbox').click();
    await page.getByRole('alert').getByText('settings file is read-only').waitFor();
    assert.equal(await panel.getByRole('checkbox').isChecked(), true);
    await context.close();
  });

  test('says that a speaker key is missing only when the keyring said so', async () => {
    const kinds = ['anthropic', 'cartesia', 'eleven_labs', 'open_ai', 'obs', 'relay'];
    const { page, context, errors } = await openSettings({
      setup: (f) => {
        f.status.speaker = null;
        f.status.ready = false;
        f.keys = kinds.map((kind) => ({
          kind,
          present: false,
          preview: null,
          keyring: 'no_answer',
        }));
        f.held = ['get_key_status'];
        return f;
      },
    });
    const state = page.getByTestId('stingers').getByTestId('stinger-state');
    await state
      .getByText(
        'The keyring is still being read; whether a speaker key is stored shows here once it answers.',
      )
      .waitFor();
    await page.evaluate(() => window.__double.release('get_key_status'));
    await state
      .getByText(
        'The keyring did not answer — a speaker key may be stored. Start or unlock the keyring, then Retry above.',
      )
      .waitFor();
    // It answers: the automatic speaker's keys are not stored, the device token is.
    await page.evaluate(() => {
      const d = window.__double;
      d.state.keys = d.state.keys.map((k) => ({
        ...k,
        present: k.kind === 'relay',
        keyring: 'open',
      }));
    });
    await page
      .getByTestId('keys')
      .locator('[data-key="cartesia"]')
      .getByRole('button', { name: 'Retry' })
      .click();
    await state.getByText('Add a speaker key to render stingers.').waitFor();
    // The Cloud speaker's token is stored: its speaker is on its way, no key is missing.
    await page.getByTestId('speaker').getByRole('button', { name: 'Kestrelon Cloud' }).click();
    await state.getByText('The speaker key is stored; the speaker is not set up yet.').waitFor();
    // Once the program has built it, the panel asks again for the current setup's set.
    await page.evaluate(() => {
      const d = window.__double;
      d.state.status.speaker = 'hosted';
      d.state.stingerSets = {
        sets: [],
        current: 'hosted/persona:ranger/ranger/fort',
        rendering: [],
        root: '',
      };
    });
    await state.getByText('No set for the current setup yet.').waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('updates', () => {
  const stubUpdater = () => {
    const b = window.__KESTRELON__;
    const d = window.__double;
    b.updateCheck = (timeout) => {
      d.calls.push({ name: 'updateCheck', args: { timeout } });
      return new Promise((resolve, reject) => (d.check = { resolve, reject }));
    };
    b.updateInstall = (version) => {
      d.calls.push({ name: 'updateInstall', args: { version } });
      return new Promise((resolve, reject) => (d.install = { resolve, reject }));
    };
  };

  test('check, notes, download with progress, restart', async () => {
    const { page, context } = await openSettings({ before: stubUpdater });
    const panel = page.getByTestId('updates');
    assert.match(await panel.innerText(), /Only a release folder is updated in place/);
    assert.doesNotMatch(await panel.innerText(), /SmartScreen|Windows/);
    const status = panel.getByTestId('update-status');
    await panel.getByText('v0.1.11').waitFor();
    assert.match(
      await panel.innerText(),
      /Updates are signed and verified before they're applied\./,
    );
    await panel.getByRole('button', { name: 'Check for updates' }).click();
    assert.equal(await panel.getByRole('button', { name: 'Checking…' }).isDisabled(), true);
    assert.equal(await status.innerText(), 'Looking for a newer release…');
    assert.deepEqual(await calls(page, 'updateCheck'), [{ timeout: 15000 }]);
    await page.evaluate(() =>
      window.__double.check.resolve({
        version: '0.2.0',
        date: '2026-03-04T10:00:00Z',
        body: '- Faster lines\n- New persona',
      }),
    );
    await status.getByText('0.2.0 is available (2026-03-04).').waitFor();
    assert.equal(
      await panel.getByTestId('release-notes').innerText(),
      '- Faster lines\n- New persona',
    );
    await panel.getByRole('button', { name: 'Install 0.2.0' }).click();
    await status.getByText('Downloading… 0 KB').waitFor();
    assert.deepEqual(await calls(page, 'updateInstall'), [{ version: '0.2.0' }]);
    const bar = panel.getByTestId('update-bar');
    assert.equal(await bar.evaluate((e) => e.style.width), '30%');
    assert.equal(await panel.getByRole('button', { name: 'Check for updates' }).isDisabled(), true);
    const emit = (e) =>
      page.evaluate((x) => window.__double.emit('kestrelon://update-progress', x), e);
    await emit({ event: 'Started', data: { contentLength: 4_194_304 } });
    await emit({ event: 'Progress', data: { chunkLength: 1_048_576 } });
    await status.getByText('Downloading… 1024 KB / 4.0 MB').waitFor();
    assert.equal(await bar.evaluate((e) => e.style.width), '25%');
    await page.screenshot({ path: join(shots, 'settings-updates.png') });
    await emit({ event: 'Progress', data: { chunkLength: 5_000_000 } });
    await status.getByText('Downloading… 5.8 MB / 4.0 MB').waitFor();
    assert.equal(await bar.evaluate((e) => e.style.width), '100%');
    await page.evaluate(() => window.__double.install.resolve());
    await status.getByText('Downloaded. Restart Kestrelon to switch to the new version.').waitFor();
    await panel.getByRole('button', { name: 'Restart to finish' }).click();
    assert.equal((await calls(page, 'restart')).length, 1);
    await context.close();
  });

  test('failures map to their texts and the check can be tried again; a failed version reads dev', async () => {
    const { page, context } = await openSettings({
      before: () => {
        window.__KESTRELON__.version = () => Promise.reject('no version');
      },
    });
    await page.evaluate(stubUpdater);
    const panel = page.getByTestId('updates');
    const status = panel.getByTestId('update-status');
    await panel.getByText('vdev').waitFor();
    const check = panel.getByRole('button', { name: 'Check for updates' });
    await check.click();
    await page.evaluate(() =>
      window.__double.check.reject('error sending request: connect refused'),
    );
    await status
      .getByText("Couldn't reach kestrelon.app. Check your connection and try again.")
      .waitFor();
    // A host that does not resolve is out of reach too, not a missing feed.
    await check.click();
    await status.getByText('Looking for a newer release…').waitFor();
    await page.evaluate(() =>
      window.__double.check.reject('resolve: Host not found (non-authoritative), try again later'),
    );
    await status
      .getByText("Couldn't reach kestrelon.app. Check your connection and try again.")
      .waitFor();
    await check.click();
    await page.evaluate(() => window.__double.check.resolve(null));
    await status.getByText("You're on the latest version.").waitFor();
    await check.click();
    await page.evaluate(() =>
      window.__double.check.resolve({ version: '0.3.0', date: null, body: '' }),
    );
    await status.getByText('0.3.0 is available.').waitFor();
    assert.equal(await panel.getByTestId('release-notes').count(), 0);
    await panel.getByRole('button', { name: 'Install 0.3.0' }).click();
    await page.evaluate(() =>
      window.__double.install.reject('minisign: signature verification failed'),
    );
    await status
      .getByText('The update failed signature verification and was not applied.')
      .waitFor();
    assert.equal(await check.isDisabled(), false);
    await context.close();
  });
});
