// The triggers view: hotkey bindings, the API token and the adapters panel.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { calls, open, pauseClock, shots } from './harness.mjs';

const adapter = (over) => ({
  id: 'a',
  name: 'A',
  kind: 'log',
  description: 'desc',
  preset_id: null,
  paths: [],
  rules: [],
  setup: 'Start the game once.',
  enabled: false,
  status: null,
  resolved: null,
  ...over,
});

function setup(f) {
  f.bindings = {
    bindings: [
      { keys: 'Ctrl+Shift+F1', action: 'trigger', event: 'elim' },
      { keys: 'Ctrl+Shift+F2', action: 'trigger', event: 'headshot' },
      { keys: 'Ctrl+Shift+F9', action: 'toggle_mute' },
    ],
  };
  f.adapters = [
    adapter({ id: 'fort-log', name: 'Fort log', preset_id: 'fort', enabled: true }),
    adapter({
      id: 'cs2',
      name: 'CS2',
      kind: 'gsi_cs2',
      preset_id: 'cs',
      enabled: true,
      setup: 'Copy the file.',
      status: {
        id: 'cs2',
        running: true,
        file: 'ann on dust',
        lines_seen: 5,
        events_fired: 2,
        last_event: 'kill',
        error: null,
      },
    }),
    adapter({ id: 'off', name: 'Off', kind: 'gsi_dota2' }),
  ];
  f.settings.adapters = ['fort-log', 'cs2'];
  return f;
}

async function openTriggers(over = (f) => f, clock = false) {
  const o = await open({
    setup: (f) => over(setup(f)),
    clock,
    permissions: ['clipboard-read', 'clipboard-write'],
  });
  await o.page.locator('aside.sidebar').getByRole('button', { name: 'Triggers' }).click();
  await o.page.getByRole('heading', { name: 'Hotkeys' }).waitFor();
  return o;
}

describe('hotkeys', () => {
  test('rows edit, add and save through the program; saving clears the dirty flag', async () => {
    const { page, context } = await openTriggers();
    const hk = page.getByTestId('hotkeys');
    assert.equal(await page.getByTestId('hotkey-pill').innerText(), '7 bound');
    const save = hk.getByRole('button', { name: 'Save & restart helper' });
    assert.equal(await save.isDisabled(), true);
    // An event outside the preset is marked.
    const second = hk.locator('[data-row="1"] select[aria-label="Event"]');
    assert.match(
      await second.locator('option').first().innerText(),
      /^headshot \(not in this preset\)$/,
    );
    assert.match(
      await second.getAttribute('title'),
      /^"headshot" isn't an event in the Fort Battle preset/,
    );
    assert.equal(
      await hk.locator('[data-row="2"] input[aria-label="Seconds"]').inputValue(),
      '300',
    );
    await hk.locator('[data-row="0"] select[aria-label="Action"]').selectOption('custom');
    await hk.locator('[data-row="0"] input[aria-label="Context"]').fill('big moment');
    await hk.locator('[data-row="1"]').getByRole('button', { name: 'Remove' }).click();
    await hk.getByRole('button', { name: 'Add' }).click();
    await page.screenshot({ path: join(shots, 'triggers.png') });
    await save.click();
    await page.waitForFunction(() => window.__double.count('set_hotkeys') === 1);
    assert.deepEqual((await calls(page, 'set_hotkeys'))[0], {
      bindings: {
        bindings: [
          { keys: 'Ctrl+Shift+F1', action: 'custom', event: 'elim', context: 'big moment' },
          { keys: 'Ctrl+Shift+F9', action: 'toggle_mute' },
          { keys: 'Ctrl+Shift+F6', action: 'trigger', event: 'build' },
        ],
      },
    });
    await page.waitForFunction(
      () => document.querySelector('[data-testid="hotkeys"] .btn-amber').disabled,
    );
    await context.close();
  });

  test('a failed save keeps the edits; a status without support warns', async () => {
    const { page, context } = await openTriggers((f) => {
      f.hotkeyStatus = {
        running: true,
        count: 2,
        unsupported: 'no global keys on Wayland',
        last_error: 'grab failed',
      };
      f.bindings = { bindings: [] };
      f.content.presets[0].events = {};
      return f;
    });
    const hk = page.getByTestId('hotkeys');
    assert.equal(
      await page.getByTestId('hotkey-pill').innerText(),
      'unsupported: no global keys on Wayland',
    );
    assert.equal(await hk.getByTestId('hotkey-error').innerText(), 'grab failed');
    await hk.getByText('No hotkeys. Add one, or use Stream Deck / webhooks.').waitFor();
    await hk.getByRole('button', { name: 'Add' }).click();
    assert.equal(
      await hk.locator('[data-row="0"] select[aria-label="Event"] option').first().innerText(),
      'kill (not in this preset)',
    );
    await page.evaluate(() => (window.__double.fail.set_hotkeys = 'disk full'));
    await hk.getByRole('button', { name: 'Save & restart helper' }).click();
    await page.waitForFunction(() => window.__double.count('set_hotkeys') === 1);
    assert.equal(await hk.locator('[data-row]').count(), 1);
    assert.equal(
      await hk.getByRole('button', { name: 'Save & restart helper' }).isDisabled(),
      false,
    );
    await hk.getByTestId('hotkey-refusal').getByText('Not saved: disk full').waitFor();
    await context.close();
  });

  test("a refused save shows the program's reason until the next edit; seconds take whole positive numbers only", async () => {
    const { page, context } = await openTriggers();
    const hk = page.getByTestId('hotkeys');
    // The program refuses as it does a row without the context its action needs.
    await page.evaluate(() => {
      window.__double.handlers = {
        set_hotkeys: ({ bindings }) => {
          const bad = bindings.bindings.findIndex(
            (b) => (b.action === 'say_now' || b.action === 'custom') && !b.context,
          );
          if (bad >= 0)
            throw `bindings[${bad}]: action "${bindings.bindings[bad].action}" needs a context`;
          window.__double.state.bindings = bindings;
          return null;
        },
      };
    });
    await hk.locator('[data-row="0"] select[aria-label="Action"]').selectOption('say_now');
    const save = hk.getByRole('button', { name: 'Save & restart helper' });
    await save.click();
    const refusal = hk.getByTestId('hotkey-refusal');
    assert.equal(
      await refusal.innerText(),
      'Not saved: bindings[0]: action "say_now" needs a context',
    );
    assert.equal(await save.isDisabled(), false);
    await hk.locator('[data-row="0"] input[aria-label="Context"]').fill('now!');
    await refusal.waitFor({ state: 'detached' });
    // Seconds: a negative, a fraction, nothing and zero leave the last whole number.
    const seconds = hk.locator('[data-row="2"] input[aria-label="Seconds"]');
    for (const [typed, kept] of [
      ['-5', '300'],
      ['1.5', '300'],
      ['', '300'],
      ['0', '300'],
      ['45', '45'],
    ]) {
      await seconds.fill(typed);
      assert.equal(await seconds.inputValue(), kept, `typed "${typed}"`);
    }
    await save.click();
    await page.waitForFunction(() => window.__double.count('set_hotkeys') === 2);
    await page.waitForFunction(
      () => document.querySelector('[data-testid="hotkeys"] .btn-amber').disabled,
    );
    assert.deepEqual((await calls(page, 'set_hotkeys')).at(-1).bindings.bindings[2], {
      keys: 'Ctrl+Shift+F9',
      action: 'toggle_mute',
      seconds: 45,
    });
    assert.equal(await refusal.count(), 0);
    await context.close();
  });
});

describe('token and adapters', () => {
  test('the token is masked, revealed and copied', async () => {
    const { page, context } = await openTriggers(undefined, true);
    const panel = page.getByTestId('token');
    const field = panel.getByLabel('API token');
    await page.waitForFunction(() => window.__double.count('api_token') === 1);
    assert.equal(await field.inputValue(), '•'.repeat(10));
    await panel.getByRole('button', { name: 'Show' }).click();
    assert.equal(await field.inputValue(), 'tok-123456');
    await panel.getByRole('button', { name: 'Copy' }).click();
    await panel.getByText('Copied.').waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'tok-123456');
    await page.clock.runFor(1600);
    await panel.getByText('Copied.').waitFor({ state: 'detached' });
    await context.close();
  });

  test('adapters show their state, poll every 3 s, toggle and copy their config', async () => {
    const { page, context } = await openTriggers(undefined, true);
    const panel = page.getByTestId('adapters');
    const fort = panel.locator('[data-adapter="fort-log"]');
    const cs2 = panel.locator('[data-adapter="cs2"]');
    const off = panel.locator('[data-adapter="off"]');
    await fort.waitFor();
    assert.match(
      await fort.innerText(),
      /Fort Battle[\s\S]*log not found[\s\S]*Looking for the log\. Start the game once\./,
    );
    assert.match(
      await cs2.innerText(),
      /cs[\s\S]*live[\s\S]*Feed from ann on dust · 5 updates · 2 moments · last: kill/,
    );
    assert.equal(await off.getByTestId('adapter-state').count(), 0);
    assert.equal(await off.getByTestId('adapter-detail').count(), 0);
    await pauseClock(page);
    const polls = await page.evaluate(() => window.__double.count('list_adapters'));
    await page.clock.runFor(6000);
    assert.equal(await page.evaluate(() => window.__double.count('list_adapters')), polls + 2);
    await off.getByRole('checkbox').check();
    assert.deepEqual((await calls(page, 'set_settings')).at(-1).settings.adapters, [
      'fort-log',
      'cs2',
      'off',
    ]);
    await fort.getByRole('checkbox').uncheck();
    assert.deepEqual((await calls(page, 'set_settings')).at(-1).settings.adapters, ['cs2', 'off']);
    // The text is there to read and select before any click, and each row keeps its own hint.
    assert.equal(await cs2.getByLabel('CS2 config').inputValue(), '"Kestrelon"\n{\n}\n');
    await off.getByLabel('Dota 2 config').waitFor();
    await cs2.getByRole('button', { name: 'Copy CS2 config' }).click();
    await cs2
      .getByText('Copied. Save it as gamestate_integration_kestrelon.cfg in game/csgo/cfg/.')
      .waitFor();
    assert.equal(await off.getByTestId('copy-message').innerText(), 'Start the game once.');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '"Kestrelon"\n{\n}\n');
    await off.getByRole('button', { name: 'Copy Dota 2 config' }).click();
    await off
      .getByText(/^Copied\. Save it as .* game\/dota\/cfg\/gamestate_integration\//)
      .waitFor();
    assert.equal(
      await page.evaluate(() => navigator.clipboard.readText()),
      '"Kestrelon dota"\n{\n}\n',
    );
    await page.clock.runFor(4100);
    await cs2.getByText('Copy the file.').waitFor();
    await context.close();
  });

  test('a copy writes at once from the click, and a refused one says so and leaves the text', async () => {
    // The program's answer comes late: the click must not wait for it to write.
    const { page, context } = await openTriggers();
    await page.evaluate(() => {
      window.__double.handlers = {
        gsi_cs2_cfg: () => new Promise((r) => setTimeout(() => r('"Kestrelon"\n{\n}\n'), 300)),
      };
    });
    const cs2 = page.locator('[data-adapter="cs2"]');
    const button = cs2.getByRole('button', { name: 'Copy CS2 config' });
    await cs2.getByLabel('CS2 config').waitFor();
    // A write made outside the click's own handling (after waiting for anything) is refused,
    // as the program's web view refuses it.
    await page.evaluate(() => {
      const write = navigator.clipboard.writeText.bind(navigator.clipboard);
      navigator.clipboard.writeText = (text) =>
        window.event?.type === 'click'
          ? write(text)
          : Promise.reject(new DOMException('The request is not allowed', 'NotAllowedError'));
    });
    await button.click();
    await cs2.getByText(/^Copied\./).waitFor();
    await page.evaluate(() => {
      navigator.clipboard.writeText = () =>
        Promise.reject(new DOMException('The request is not allowed', 'NotAllowedError'));
    });
    await button.click();
    await cs2
      .getByText(
        /^Not copied \(The request is not allowed\)\. Select the text below and copy it instead\.$/,
      )
      .waitFor();
    assert.equal(await cs2.getByLabel('CS2 config').inputValue(), '"Kestrelon"\n{\n}\n');
    await context.close();
  });

  test('while the program cannot give the text, the row says why and asks again', async () => {
    const { page, context } = await openTriggers(undefined, true);
    await page.evaluate(
      () => (window.__double.fail.gsi_cs2_cfg = 'the local API is not listening'),
    );
    // The first answer may have come before the failure was set: start the view again.
    await page.locator('aside.sidebar').getByRole('button', { name: 'Session' }).click();
    await page.locator('aside.sidebar').getByRole('button', { name: 'Triggers' }).click();
    const cs2 = page.locator('[data-adapter="cs2"]');
    await cs2.getByText('the local API is not listening').waitFor();
    assert.equal(await cs2.getByRole('button', { name: 'Copy CS2 config' }).isDisabled(), true);
    assert.equal(await cs2.getByLabel('CS2 config').count(), 0);
    await page.evaluate(() => delete window.__double.fail.gsi_cs2_cfg);
    await page.clock.runFor(3100);
    await cs2.getByLabel('CS2 config').waitFor();
    assert.equal(await cs2.getByRole('button', { name: 'Copy CS2 config' }).isDisabled(), false);
    await context.close();
  });

  test('the examples, the overlay and the Stream Deck text name the port the program listens on and what exists', async () => {
    const { page, context } = await openTriggers((f) => ((f.apiUrl = 'http://127.0.0.1:51234'), f));
    const examples = page.getByTestId('api-examples');
    await examples.waitFor();
    const text = await examples.innerText();
    assert.equal(text.match(/http:\/\/127\.0\.0\.1:51234\//g).length, 6);
    assert.doesNotMatch(text, /3847/);
    assert.match(
      await page.getByTestId('overlay-url').innerText(),
      /pointing at http:\/\/127\.0\.0\.1:51234\/overlay \(1920×1080\)/,
    );
    const deck = await page.getByTestId('stream-deck').innerText();
    assert.match(
      deck,
      /HTTP request[\s\S]*the API token in place of TOKEN\. This preset's events: build, elim, emote, loot, storm, wave\.$/,
    );
    assert.doesNotMatch(
      await page.locator('.view-area').innerText(),
      /integrations\/streamdeck|plugin|Linux\/Wayland global hotkeys are unavailable|see the README there/,
    );
    assert.match(
      await page.getByTestId('adapters-note').innerText(),
      /content\/adapters\/README\.md beside the program/,
    );
    await context.close();
  });

  test('without a listening API the view says why instead of naming a port', async () => {
    const { page, context } = await openTriggers();
    await page.evaluate(() => (window.__double.fail.api_url = 'the local API is not listening'));
    await page.locator('aside.sidebar').getByRole('button', { name: 'Session' }).click();
    await page.locator('aside.sidebar').getByRole('button', { name: 'Triggers' }).click();
    await page.getByTestId('api-error').getByText('the local API is not listening').waitFor();
    assert.equal(await page.getByTestId('api-examples').count(), 0);
    assert.doesNotMatch(await page.getByTestId('overlay-url').innerText(), /127\.0\.0\.1/);
    await context.close();
  });
});

// The local API's rules for the requests the examples send: the open reads, the token as a
// bearer header or one `token` query parameter, and a JSON body only with its content type.
function apiDouble(token) {
  const seen = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      const answer = (status, text) => {
        seen.push({ method: req.method, path: url.pathname, status });
        res.writeHead(status, { 'content-type': 'text/plain' }).end(text);
      };
      if (['/events', '/overlay', '/status'].includes(url.pathname))
        return answer(req.method === 'GET' ? 200 : 405, '');
      const tokens = url.searchParams.getAll('token');
      const bearer = /^Bearer (.+)$/.exec(req.headers.authorization ?? '')?.[1];
      if (bearer !== token && !(tokens.length === 1 && tokens[0] === token))
        return answer(401, 'missing or wrong token');
      const type = req.headers['content-type'];
      let json = null;
      if (req.method === 'POST' && type !== undefined) {
        if (!/^application\/json\b/.test(type))
          return answer(415, 'Expected request with `Content-Type: application/json`');
        try {
          json = JSON.parse(body);
        } catch {
          return answer(400, 'Failed to parse the request body as JSON');
        }
      }
      if (url.pathname === '/trigger' && req.method === 'GET')
        return answer(url.searchParams.get('event') ? 200 : 400, '');
      if (url.pathname === '/trigger' && req.method === 'POST') {
        if (type === undefined) return answer(415, 'Expected `Content-Type: application/json`');
        return answer(typeof json?.event === 'string' ? 200 : 422, '');
      }
      if (url.pathname === '/mute' && req.method === 'POST')
        return answer(json === null || Number.isInteger(json.seconds) ? 200 : 422, '');
      return answer(404, '');
    });
  });
  return { server, seen };
}

// The requests of the example block as the streamer reads them: a method and address, the
// address's continued lines, header lines and a JSON body; notes in brackets are not sent.
function parseExamples(text) {
  const requests = [];
  for (const line of text.split('\n')) {
    const start = /^(GET|POST)\s+(\S+)(?:\s+(\{.*\}))?/.exec(line);
    if (start) {
      requests.push({ method: start[1], url: start[2], headers: {}, body: start[3] });
      continue;
    }
    const r = requests.at(-1);
    const more = line.trim();
    if (more.startsWith('&')) r.url += more;
    else if (/^[A-Za-z-]+: /.test(more)) {
      const [name, ...value] = more.split(': ');
      r.headers[name] = value.join(': ');
    } else if (more.startsWith('{')) r.body = more;
  }
  return requests;
}

describe('webhook examples', () => {
  test('every example succeeds when sent as shown with the token in place of TOKEN', async () => {
    const token = 'tok-123456';
    const { server, seen } = apiDouble(token);
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    const base = `http://127.0.0.1:${server.address().port}`;
    try {
      const { page, context } = await openTriggers((f) => ((f.apiUrl = base), f));
      const shown = await page.getByTestId('api-examples').innerText();
      const requests = parseExamples(shown);
      assert.deepEqual(
        requests.map((r) => `${r.method} ${new URL(r.url).pathname}`),
        [
          'GET /trigger',
          'GET /trigger',
          'POST /trigger',
          'POST /mute',
          'GET /events',
          'GET /overlay',
        ],
      );
      for (const r of requests) {
        const headers = Object.fromEntries(
          Object.entries(r.headers).map(([k, v]) => [k, v.replaceAll('TOKEN', token)]),
        );
        const res = await fetch(r.url.replaceAll('TOKEN', token), {
          method: r.method,
          headers,
          body: r.body,
        });
        assert.equal(res.status, 200, `${r.method} ${r.url}: ${await res.text()}`);
      }
      assert.equal(seen.length, requests.length);
      await context.close();
    } finally {
      server.close();
    }
  });
});
