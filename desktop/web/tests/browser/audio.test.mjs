// The audio view: devices, volume, test tone, microphone, local model and OBS ducking.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { calls, openView, pauseClock, shots } from './harness.mjs';

const dev = (name, over = {}) => ({
  name,
  is_default: false,
  channels: 2,
  sample_rate: 48000,
  ...over,
});

function setup(f) {
  f.devices = {
    output: [
      dev('Speakers', { is_default: true }),
      dev('Cable Input', { channels: 8, sample_rate: 44100 }),
    ],
    input: [dev('Headset Mic', { is_default: true, channels: 1 }), dev('Cable Output')],
  };
  f.settings.output_device = 'Gone Device';
  f.status.audio = {
    device: 'Speakers',
    sample_rate: 48000,
    channels: 2,
    queued_frames: 0,
    queued_ms: 0,
    underruns: 3,
    is_playing: false,
  };
  return f;
}

const openAudio = (over = (f) => f, clock = false) =>
  openView('Audio', { setup: (f) => over(setup(f)), clock });

const lastSaved = async (page) => (await calls(page, 'set_settings')).at(-1)?.settings;

describe('output and microphone', () => {
  test('devices are listed and chosen; a saved device that is gone shows System default', async () => {
    const { page, context, errors } = await openAudio();
    const out = page.getByLabel('Output device');
    // The routing steps are this platform's: a null sink and its monitor.
    const routing = await page.getByTestId('routing').innerText();
    assert.match(
      routing,
      /pactl load-module module-null-sink sink_name=kestrelon[\s\S]*Monitor of kestrelon[\s\S]*source=kestrelon\.monitor/,
    );
    assert.doesNotMatch(routing, /Voicemeeter|VB-Matrix/);
    assert.deepEqual(await out.locator('option').allInnerTexts(), [
      'System default',
      'Speakers · 48000 Hz · 2ch · default',
      'Cable Input · 44100 Hz · 8ch',
    ]);
    assert.equal(await out.inputValue(), '');
    assert.deepEqual(await page.getByLabel('Input device').locator('option').allInnerTexts(), [
      'System default',
      'Headset Mic · 48000 Hz · default',
      'Cable Output · 48000 Hz',
    ]);
    assert.equal(
      await page.getByTestId('output-status').innerText(),
      'Speakers\n48000 Hz\n2 ch\n3 underruns',
    );
    await out.selectOption('Cable Input');
    assert.equal((await lastSaved(page)).output_device, 'Cable Input');
    await page.getByLabel('Input device').selectOption('Cable Output');
    assert.equal((await lastSaved(page)).input_device, 'Cable Output');
    const devicesBefore = (await calls(page, 'get_devices')).length;
    await page.getByRole('button', { name: 'Rescan' }).click();
    await page.waitForFunction(
      (n) => window.__double.count('get_devices') === n + 1,
      devicesBefore,
    );
    await page.getByLabel('Volume').fill('42');
    assert.equal((await lastSaved(page)).volume, 42);
    assert.equal((await calls(page, 'set_settings')).length, 3);
    await page.evaluate(() => {
      const d = window.__double;
      d.handlers = { test_output: () => new Promise((r) => (d.endTone = r)) };
    });
    await page.getByRole('button', { name: 'Test tone' }).click();
    assert.equal(await page.getByRole('button', { name: 'Playing…' }).isDisabled(), true);
    await page.evaluate(() => window.__double.endTone(null));
    await page.getByRole('button', { name: 'Test tone' }).waitFor();
    await page.screenshot({ path: join(shots, 'audio.png'), fullPage: true });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('listening shows the meter, the speech-to-text chips and the model box only while on', async () => {
    const { page, context } = await openAudio((f) => {
      f.status.transcriber = 'cartesia';
      return f;
    }, true);
    const mic = page.getByTestId('mic');
    assert.equal(await mic.getByTestId('mic-meter').count(), 0);
    assert.equal(await mic.getByTestId('stt').count(), 0);
    await mic.getByLabel(/^Listen for callouts/).check();
    await mic.getByText('Starting mic…').waitFor();
    assert.equal((await lastSaved(page)).mic_enabled, true);
    assert.match(await mic.getByTestId('stt').innerText(), /using cartesia/);
    // The meter follows the status poll: half a bar at -30 dB, green while speaking.
    const states = [
      [
        {
          device: 'Headset Mic',
          listening: true,
          level_db: -30,
          speaking: true,
          heard: 4,
          error: null,
        },
        '50%',
        'Headset Mic',
        '-30 dB',
      ],
      [
        { device: '', listening: false, level_db: -75, speaking: false, heard: 4, error: null },
        '0%',
        '…',
        '-75 dB',
      ],
      [
        { device: '', listening: false, level_db: 3, speaking: false, heard: 5, error: null },
        '100%',
        '…',
        '3 dB',
      ],
    ];
    for (const [state, width, device, db] of states) {
      await page.evaluate((m) => (window.__double.state.status.mic = m), state);
      await page.clock.runFor(1500);
      await mic.getByText(db, { exact: true }).waitFor();
      const level = mic.getByTestId('mic-level');
      assert.equal(
        Math.round(parseFloat(await level.evaluate((e) => e.style.width))),
        parseInt(width),
        db,
      );
      assert.match(
        await mic.getByTestId('mic-meter').innerText(),
        new RegExp(`${device}[\\s\\S]*${state.heard} heard`),
      );
    }
    assert.equal(
      await mic.getByTestId('mic-level').evaluate((e) => e.style.background),
      'var(--amber)',
    );
    await page.evaluate(() => (window.__double.state.status.mic.error = 'no such input device'));
    await page.clock.runFor(1500);
    await mic.getByText('no such input device').waitFor();
    assert.equal(await mic.getByTestId('mic-level').count(), 0);
    await mic.getByRole('button', { name: 'OpenAI' }).click();
    assert.deepEqual((await lastSaved(page)).stt, { kind: 'open_ai' });
    assert.equal(
      await mic.getByRole('button', { name: 'OpenAI' }).getAttribute('aria-pressed'),
      'true',
    );
    await mic.getByLabel(/^Ignore the mic/).uncheck();
    assert.equal((await lastSaved(page)).mic_ignore_while_speaking, false);
    await mic.getByLabel(/^Listen for callouts/).uncheck();
    assert.equal(await mic.getByTestId('local-model').count(), 0);
    assert.equal(await mic.getByTestId('stt').count(), 0);
    await context.close();
  });

  test('the local model downloads with its progress, reports a failure, and is deleted', async () => {
    const { page, context } = await openAudio((f) => {
      f.settings.mic_enabled = true;
      return f;
    });
    await page.evaluate(() => {
      const d = window.__double;
      d.handlers = {
        download_stt_model: () =>
          new Promise((resolve, reject) => (d.finishDownload = { resolve, reject })),
      };
    });
    const box = page.getByTestId('local-model');
    await box
      .getByText(
        'whisper.cpp base.en from Hugging Face. Once installed, Auto prefers it over cloud STT.',
      )
      .waitFor();
    await box.getByRole('button', { name: 'Download local model (148 MB)' }).click();
    await box.getByText('Downloading ggml-base.en.bin · 0 MB').waitFor();
    const progress = (p) => page.evaluate((x) => window.__double.emit('stt_model_progress', x), p);
    await progress({ received: 37000000, total: 148000000, done: false, error: null });
    await box.getByText('Downloading ggml-base.en.bin · 25%').waitFor();
    await progress({ received: 52000000, total: 0, done: false, error: null });
    await box.getByText('Downloading ggml-base.en.bin · 52 MB').waitFor();
    await page.evaluate(() => window.__double.finishDownload.reject('disk full'));
    await box.getByText('disk full').waitFor();
    await box.getByRole('button', { name: /^Download local model/ }).click();
    // Offline, in plain words rather than the resolver's.
    await page.evaluate(() =>
      window.__double.finishDownload.reject(
        'resolve: Host not found (non-authoritative), try again later',
      ),
    );
    assert.equal(
      await box.getByTestId('model-error').innerText(),
      "Couldn't reach the download site. Check your connection and try again.",
    );
    await box.getByRole('button', { name: /^Download local model/ }).waitFor();
    // A finished download reported by its last event: the box asks again and shows the model.
    await page.evaluate(() => {
      window.__double.state.stt = {
        available: true,
        model_present: true,
        model_file: 'ggml-base.en.bin',
        model_path: '/m/ggml-base.en.bin',
        approx_bytes: 148000000,
      };
    });
    await progress({ received: 148000000, total: 148000000, done: true, error: null });
    await box.getByText('Local model ready (ggml-base.en.bin) — free, offline, private.').waitFor();
    const statusBefore = (await calls(page, 'get_status')).length;
    await box.getByRole('button', { name: 'Delete the model file' }).click();
    await box.getByRole('button', { name: /^Download local model/ }).waitFor();
    assert.equal((await calls(page, 'delete_stt_model')).length, 1);
    assert.ok((await calls(page, 'get_status')).length > statusBefore);
    await context.close();
  });
});

describe('OBS ducking', () => {
  const inputs = [
    { name: 'zeta browser', kind: 'browser_source' },
    { name: 'Alpha scene art', kind: 'image_source' },
    { name: 'Desktop Audio', kind: 'wasapi_output_capture' },
    { name: 'beta text', kind: 'text_gdiplus' },
  ];

  test('host and port save once typing rests; a blank port saves 4455; password buttons follow the field', async () => {
    const { page, context } = await openAudio((f) => f, true);
    const obs = page.getByTestId('obs');
    assert.equal(await obs.getByTestId('obs-pill').innerText(), 'off');
    await obs.getByLabel('Duck OBS inputs while speaking').check();
    assert.equal(await obs.getByTestId('obs-pill').innerText(), 'not connected');
    // Only the test moves time from here: a slow run types slower than the save waits.
    await pauseClock(page);
    const host = obs.getByLabel('OBS host');
    await host.fill('');
    await host.pressSequentially('192.168.1.5');
    assert.equal((await calls(page, 'set_settings')).length, 1);
    await page.clock.runFor(600);
    await page.waitForFunction(() => window.__double.count('set_settings') === 2);
    assert.deepEqual((await lastSaved(page)).obs, {
      enabled: true,
      host: '192.168.1.5',
      port: 4455,
      inputs: [],
      duck_db: 12,
      hold_ms: 600,
    });
    const port = obs.getByLabel('OBS port');
    await port.fill('4466');
    await port.blur();
    assert.equal((await lastSaved(page)).obs.port, 4466);
    await port.fill('');
    await page.clock.runFor(600);
    await page.waitForFunction(() => window.__double.count('set_settings') === 4);
    assert.equal((await lastSaved(page)).obs.port, 4455);
    await port.blur();
    assert.equal(await port.inputValue(), '4455');
    // Password: neither button with nothing stored and nothing typed; Save while typed.
    assert.equal(await obs.getByRole('button', { name: 'Save' }).count(), 0);
    assert.equal(await obs.getByRole('button', { name: 'Clear' }).count(), 0);
    await page.evaluate(() => {
      window.__double.handlers = {
        set_key: ({ kind, value }) => {
          if (value === 'bad') throw 'keychain locked';
          window.__double.state.keys.push({ kind, present: true });
          return null;
        },
        clear_key: ({ kind }) => {
          window.__double.state.keys = window.__double.state.keys.filter((k) => k.kind !== kind);
          return null;
        },
      };
    });
    const pw = obs.getByLabel('OBS password');
    await pw.fill('bad');
    await pw.press('Enter');
    await page.waitForFunction(() => window.__double.count('set_key') === 1);
    assert.equal(await pw.inputValue(), 'bad');
    await obs
      .getByTestId('obs-message')
      .getByText(
        'The password was not saved: the keyring refused it (keychain locked). Start or unlock a keyring ' +
          '(e.g. gnome-keyring-daemon --unlock in this desktop session) and try again, or set OBS_WEBSOCKET_PASSWORD ' +
          'before starting Kestrelon (it is read before the keyring).',
      )
      .waitFor();
    // Connect with a password that cannot be stored says so and tests nothing.
    await obs.getByRole('button', { name: 'Connect' }).click();
    await page.waitForFunction(() => window.__double.count('set_key') === 2);
    await obs
      .getByTestId('obs-message')
      .getByText(/^The password was not saved/)
      .waitFor();
    assert.equal((await calls(page, 'obs_test')).length, 0);
    await pw.fill('hunter22');
    await obs.getByRole('button', { name: 'Save' }).click();
    await obs.getByRole('button', { name: 'Clear' }).waitFor();
    assert.equal(await pw.inputValue(), '');
    assert.equal(await pw.getAttribute('placeholder'), 'Password saved in keychain');
    assert.deepEqual((await calls(page, 'set_key')).at(-1), { kind: 'obs', value: 'hunter22' });
    await obs.getByRole('button', { name: 'Clear' }).click();
    await page.waitForFunction(() =>
      document
        .querySelector('[aria-label="OBS password"]')
        .placeholder.startsWith('Server password'),
    );
    assert.deepEqual(await calls(page, 'clear_key'), [{ kind: 'obs' }]);
    await context.close();
  });

  test('the password row offers no field while the keyring cannot tell: read, silent, locked', async () => {
    const keyring = (state) =>
      ['anthropic', 'cartesia', 'eleven_labs', 'open_ai', 'obs'].map((kind) => ({
        kind,
        present: false,
        preview: null,
        keyring: state,
      }));
    const { page, context, errors } = await openAudio((f) => {
      f.keys = keyring('no_answer');
      f.held = ['get_key_status'];
      return f;
    });
    const obs = page.getByTestId('obs');
    const noField = async () => {
      assert.equal(await obs.getByLabel('OBS password').count(), 0);
      assert.equal(await obs.getByRole('button', { name: /^(Save|Clear)$/ }).count(), 0);
    };
    assert.equal(
      await obs.getByTestId('keys-unread').innerText(),
      'The keyring is still being read; whether the OBS password is stored shows here once it answers.',
    );
    await noField();
    // The keyring's limit passes without an answer: the password may be stored.
    await page.evaluate(() => window.__double.release('get_key_status'));
    const state = obs.getByTestId('keyring-state');
    await state
      .getByText(
        'The keyring did not answer — this password may be stored. Start or unlock the keyring, then Retry',
      )
      .waitFor();
    await noField();
    // Retry finds no keyring at all: the field stays, with why and the variable instead.
    await page.evaluate(
      ([keys]) => (window.__double.state.keys = keys),
      [
        keyring('refused').map((k) => ({
          ...k,
          reason: 'no keyring (Secret Service) runs in this desktop session',
        })),
      ],
    );
    await obs.getByRole('button', { name: 'Retry' }).click();
    await obs
      .getByTestId('keyring-refused')
      .getByText(
        'No keyring (Secret Service) runs in this desktop session. Set OBS_WEBSOCKET_PASSWORD before starting Kestrelon',
      )
      .waitFor();
    await obs.getByLabel('OBS password').waitFor();
    // Retry finds it locked; a refused unlock says why; one answered shows the password.
    await page.evaluate(
      ([keys]) => {
        const d = window.__double;
        d.state.keys = keys;
        d.fail.unlock_keyring = 'The keyring was not unlocked: its prompt was dismissed';
      },
      [keyring('locked')],
    );
    await obs.getByTestId('keyring-refused').getByRole('button', { name: 'Retry' }).click();
    await state.getByText('The keyring is locked — Unlock').waitFor();
    await noField();
    await obs.getByRole('button', { name: 'Unlock' }).click();
    await obs
      .getByTestId('obs-message')
      .getByText('The keyring was not unlocked: its prompt was dismissed')
      .waitFor();
    await page.evaluate(() => {
      const d = window.__double;
      delete d.fail.unlock_keyring;
      d.handlers = {
        unlock_keyring: () => {
          d.state.keys = d.state.keys.map((k) =>
            k.kind === 'obs'
              ? { ...k, present: true, preview: '…', keyring: 'open' }
              : { ...k, keyring: 'open' },
          );
          return null;
        },
      };
    });
    await obs.getByRole('button', { name: 'Unlock' }).click();
    await obs.getByRole('button', { name: 'Clear' }).waitFor();
    assert.equal(
      await obs.getByLabel('OBS password').getAttribute('placeholder'),
      'Password saved in keychain',
    );
    assert.equal(await obs.getByTestId('obs-message').count(), 0);
    assert.equal((await calls(page, 'set_key')).length, 0);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('connect tests what the fields show: a typed host and password are saved first', async () => {
    const { page, context } = await openAudio();
    const obs = page.getByTestId('obs');
    // The double's test reports what the program would test: the saved host and whether a
    // password is stored.
    await page.evaluate(() => {
      const d = window.__double;
      d.handlers = {
        obs_test: () => {
          const stored = d.state.keys.some((k) => k.kind === 'obs' && k.present);
          if (!stored) throw 'OBS requires a password';
          return `5.5.2 at ${d.state.settings.obs.host}`;
        },
      };
    });
    const host = obs.getByLabel('OBS host');
    await host.fill('10.0.0.7');
    await obs.getByLabel('OBS password').fill('typed-not-saved');
    await obs.getByRole('button', { name: 'Connect' }).click();
    await obs
      .getByTestId('obs-message')
      .getByText('Connected · obs-websocket 5.5.2 at 10.0.0.7')
      .waitFor();
    const order = await page.evaluate(() =>
      window.__double.calls
        .map((c) => c.name)
        .filter((n) => ['set_settings', 'set_key', 'obs_test'].includes(n)),
    );
    assert.deepEqual(order, ['set_settings', 'set_key', 'obs_test']);
    assert.deepEqual((await calls(page, 'set_key'))[0], { kind: 'obs', value: 'typed-not-saved' });
    assert.equal(await obs.getByLabel('OBS password').inputValue(), '');
    await context.close();
  });

  test('connect lists the inputs, preferred kinds first; ticking saves; a failed reload shows its text', async () => {
    const { page, context } = await openAudio((f) => {
      f.obsInputs = inputs;
      f.settings.obs = { ...f.settings.obs, enabled: true, inputs: ['Old Mic', 'beta text'] };
      f.status.obs = { connected: true, obs_version: '5.5.2', ducked: true, error: null };
      return f;
    });
    const obs = page.getByTestId('obs');
    assert.equal(await obs.getByTestId('obs-pill').innerText(), 'ducking');
    assert.equal(await obs.getByTestId('obs-saved').innerText(), 'Old Mic · beta text');
    await obs.getByRole('button', { name: 'Connect' }).click();
    const msg = obs.getByTestId('obs-message');
    await obs.getByTestId('obs-inputs').waitFor();
    assert.equal(await msg.innerText(), 'Connected · obs-websocket 5.5.2');
    assert.match(await msg.getAttribute('class'), /\bok\b/);
    const names = await obs
      .locator('[data-input]')
      .evaluateAll((els) => els.map((e) => e.dataset.input));
    assert.deepEqual(names, ['Desktop Audio', 'zeta browser', 'Alpha scene art', 'beta text']);
    assert.match(await obs.locator('[data-input="beta text"]').innerText(), /text gdiplus/);
    assert.equal(await obs.locator('[data-input="beta text"] input').isChecked(), true);
    await obs.locator('[data-input="Desktop Audio"] input').check();
    assert.deepEqual((await lastSaved(page)).obs.inputs, ['Old Mic', 'beta text', 'Desktop Audio']);
    await obs.locator('[data-input="beta text"] input').uncheck();
    assert.deepEqual((await lastSaved(page)).obs.inputs, ['Old Mic', 'Desktop Audio']);
    // A drag moves the label at once and saves once, on release.
    const saves = (await calls(page, 'set_settings')).length;
    await obs.getByLabel('Duck by').scrollIntoViewIfNeeded();
    const box = await obs.getByLabel('Duck by').boundingBox();
    const y = box.y + box.height / 2;
    await page.mouse.move(box.x + box.width * 0.33, y);
    await page.mouse.down();
    for (let i = 1; i <= 5; i++) await page.mouse.move(box.x + box.width * (0.33 + i * 0.1), y);
    await obs.getByText(/^Duck by (2\d|30) dB$/).waitFor();
    assert.equal((await calls(page, 'set_settings')).length, saves);
    await page.mouse.up();
    assert.equal((await calls(page, 'set_settings')).length, saves + 1);
    assert.ok((await lastSaved(page)).obs.duck_db >= 20);
    await obs.getByLabel('Hold').fill('1200');
    await obs.getByText('Hold 1200 ms after a line').waitFor();
    await page.screenshot({ path: join(shots, 'audio-obs.png'), fullPage: true });
    await page.evaluate(() => (window.__double.fail.obs_inputs = 'OBS closed the connection'));
    await obs.getByRole('button', { name: 'Reload from OBS' }).click();
    await msg.getByText('OBS closed the connection').waitFor();
    assert.match(await msg.getAttribute('class'), /\brisk\b/);
    assert.equal(await obs.locator('[data-input]').count(), 4);
    // Connect's own failure, and a list fetch failing after a good test.
    await page.evaluate(
      () =>
        (window.__double.fail.obs_test =
          'OBS requires a password (Tools › WebSocket Server Settings)'),
    );
    await obs.getByRole('button', { name: 'Connect' }).click();
    await msg.getByText('OBS requires a password (Tools › WebSocket Server Settings)').waitFor();
    await page.evaluate(() => delete window.__double.fail.obs_test);
    await obs.getByRole('button', { name: 'Connect' }).click();
    await page.waitForFunction(
      () =>
        window.__double.count('obs_test') === 3 &&
        !document.querySelector('[data-testid="obs"] .spin'),
    );
    assert.equal(await msg.innerText(), 'OBS closed the connection');
    await context.close();
  });
});
