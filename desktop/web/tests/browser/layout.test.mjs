// Every view and panel with the most it shows, the error banner over it included, at the
// smallest size the window allows, at its default size and on a large screen: no control
// covers another, the banner covers no control and no title, no button's text or
// the persona's name is cut, no picker is narrower than its choice, nothing is cut off at
// the side, and the live feed's rows keep room for their text.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { open, shots } from './harness.mjs';

const SIZES = [
  { width: 900, height: 600 },
  { width: 1180, height: 760 },
  { width: 1920, height: 1080 },
];

// The faults of the layout under `root`, as readable lines (none: it fits).
function layoutFaults(root) {
  const scope = document.querySelector(root);
  // The part of the element that shows: its box within every box that clips it (a control
  // scrolled out of its area shows nothing).
  const visible = (el) => {
    const r = el.getBoundingClientRect();
    let box = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    for (let up = el.parentElement; up && up !== document.body; up = up.parentElement) {
      const st = getComputedStyle(up);
      if (st.overflowX === 'visible' && st.overflowY === 'visible') continue;
      const c = up.getBoundingClientRect();
      box = {
        left: Math.max(box.left, c.left),
        top: Math.max(box.top, c.top),
        right: Math.min(box.right, c.right),
        bottom: Math.min(box.bottom, c.bottom),
      };
    }
    return box;
  };
  const shown = (el) => {
    const v = visible(el);
    return (
      v.right - v.left > 0 && v.bottom - v.top > 0 && getComputedStyle(el).visibility !== 'hidden'
    );
  };
  const name = (el) =>
    `${el.tagName.toLowerCase()} "${(el.getAttribute('aria-label') || el.textContent || el.getAttribute('placeholder') || '').trim().slice(0, 40)}"`;
  const controls = [
    ...scope.querySelectorAll('button, select, input, textarea, [data-testid="persona-name"]'),
  ].filter(shown);
  const faults = [];
  const canvas = document.createElement('canvas').getContext('2d');
  for (const el of controls) {
    const r = el.getBoundingClientRect();
    const style = getComputedStyle(el);
    if (
      el.matches('button, [data-testid="persona-name"]') &&
      (el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1)
    ) {
      faults.push(`${name(el)}: its text is cut`);
    }
    if (el.tagName === 'SELECT' && el.selectedOptions[0]) {
      canvas.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      const need =
        canvas.measureText(el.selectedOptions[0].text).width +
        parseFloat(style.paddingLeft) +
        parseFloat(style.paddingRight);
      if (el.clientWidth < need)
        faults.push(
          `${name(el)}: ${Math.round(el.clientWidth)} px for a choice of ${Math.round(need)} px`,
        );
    }
    if (el.matches('input:not([type=checkbox]):not([type=range]), textarea') && r.width < 80) {
      faults.push(`${name(el)}: only ${Math.round(r.width)} px wide`);
    }
    // Cut off at the side by a box that clips (scrolling down is fine, sideways is not).
    for (let up = el.parentElement; up && up !== document.body; up = up.parentElement) {
      const o = getComputedStyle(up).overflowX;
      if (o === 'visible') continue;
      const box = up.getBoundingClientRect();
      if (r.left < box.left - 1 || r.right > box.right + 1)
        faults.push(`${name(el)}: cut at the side`);
      break;
    }
    if (r.right > window.innerWidth + 1) faults.push(`${name(el)}: past the window's edge`);
  }
  // The banner stands over every view: nothing of the view may lie under it.
  const banner = document.querySelector('[data-testid="error-banner"]');
  if (banner) {
    const b = banner.getBoundingClientRect();
    const titles = [...scope.querySelectorAll('h1, h2, h3')].filter(shown);
    for (const el of [...controls, ...titles]) {
      if (banner.contains(el)) continue;
      const v = visible(el);
      const w = Math.min(v.right, b.right) - Math.max(v.left, b.left);
      const h = Math.min(v.bottom, b.bottom) - Math.max(v.top, b.top);
      if (w > 1 && h > 1) faults.push(`${name(el)} lies under the error banner`);
    }
  }
  for (let i = 0; i < controls.length; i++) {
    for (let j = i + 1; j < controls.length; j++) {
      const [a, b] = [controls[i], controls[j]];
      if (a.contains(b) || b.contains(a)) continue;
      const p = visible(a);
      const q = visible(b);
      const w = Math.min(p.right, q.right) - Math.max(p.left, q.left);
      const h = Math.min(p.bottom, q.bottom) - Math.max(p.top, q.top);
      if (w > 1 && h > 1) faults.push(`${name(a)} and ${name(b)} overlap`);
    }
  }
  return faults;
}

// A longer name than the fixture's, as the built-in personas have.
const longNames = (f) => {
  f.content.personas[0].name = 'The Midnight Park Ranger';
  f.content.personas[0].tagline = 'Calm, dry nature documentary about the lobby';
  return f;
};

const nav = (page, name) =>
  page.locator('aside.sidebar').getByRole('button', { name, exact: true }).click();

const gsi = (id, name, kind) => ({
  id,
  name,
  kind,
  description: `${name} game state`,
  preset_id: 'fort',
  paths: [],
  rules: [],
  setup: 'Copy the file into the game.',
  status: null,
  resolved: null,
});

// Each view with the most that it shows: its set-up of the fixture, how to reach it, and
// what shows once it is drawn.
const VIEWS = [
  {
    name: 'session',
    setup: (f) => {
      longNames(f);
      f.activity.push({
        id: 'a3',
        at_ms: f.activity[1].at_ms + 1000,
        kind: 'error',
        message: 'ElevenLabs refused the key: 401 invalid api key, check it in Settings',
      });
      return f;
    },
    go: async (page) => {
      await page.getByTestId('persona-name').getByText('The Midnight Park Ranger').waitFor();
      await page.getByTestId('feed').locator('.feed-row').first().waitFor();
    },
  },
  {
    name: 'persona-editor',
    setup: longNames,
    go: async (page) => {
      await nav(page, 'Personas');
      await page.getByRole('button', { name: 'New persona' }).click();
      await page.getByTestId('persona-editor').getByLabel('Name', { exact: true }).waitFor();
    },
  },
  {
    name: 'triggers',
    setup: (f) => {
      f.bindings = {
        bindings: [
          { keys: 'Ctrl+Shift+F1', action: 'trigger', event: 'elim' },
          { keys: 'Ctrl+Shift+F2', action: 'trigger', event: 'headshot' },
          { keys: 'Ctrl+Shift+F3', action: 'say_now', context: 'The player pressed a key' },
          { keys: 'Ctrl+Shift+F9', action: 'toggle_mute', seconds: 300 },
        ],
      };
      f.adapters = [
        gsi('cs2', 'Counter-Strike 2', 'gsi_cs2'),
        gsi('dota2', 'Dota 2', 'gsi_dota2'),
        { ...gsi('fort-log', 'Fort log', 'log'), setup: 'Start the game once.' },
      ];
      f.settings.adapters = ['cs2', 'dota2', 'fort-log'];
      return f;
    },
    go: async (page) => {
      await nav(page, 'Triggers');
      await page.getByLabel('Dota 2 config').waitFor();
      await page.getByTestId('api-examples').waitFor();
    },
  },
  {
    name: 'audio',
    setup: (f) => {
      f.devices = {
        output: [
          {
            name: 'Built-in Audio Analog Stereo',
            channels: 2,
            sample_rate: 48000,
            is_default: true,
          },
        ],
        input: [
          {
            name: 'Monitor of Built-in Audio Analog Stereo',
            channels: 2,
            sample_rate: 48000,
            is_default: false,
          },
        ],
      };
      f.settings.obs = { ...f.settings.obs, enabled: true, inputs: ['Desktop Audio'] };
      f.settings.mic_enabled = true;
      f.obsInputs = [
        { name: 'Desktop Audio', kind: 'pulse_output_capture' },
        { name: 'Mic/Aux', kind: 'pulse_input_capture' },
      ];
      return f;
    },
    go: async (page) => {
      await nav(page, 'Audio');
      await page.getByTestId('obs').waitFor();
      await page.getByTestId('local-model').waitFor();
    },
  },
  {
    name: 'settings',
    setup: (f) => {
      f.cloud = {
        relay: 'https://relay.kestrelon.app',
        linked: true,
        restore_key: 'KS-ABCD-EFGH-JKLM-NPQR',
        entitlement: {
          account_id: 'acc1',
          devices: 2,
          hosted_ready: true,
          relay: 'r',
          email: 'ann.longname@example.com',
          email_required: false,
        },
        error: null,
      };
      // The keys from the environment, the others in a keyring that refuses: the rows
      // with the most they say.
      const refused = {
        keyring: 'refused',
        reason:
          'the keyring (Secret Service) could not be started: The name org.freedesktop.secrets was not provided by any .service files',
      };
      f.keys = [
        { kind: 'anthropic', present: true, preview: 'sk-ant…9f3a', ...refused },
        { kind: 'cartesia', present: false, ...refused },
        { kind: 'eleven_labs', present: true, preview: 'sk_0a…77b1', ...refused },
        { kind: 'open_ai', present: false, ...refused },
      ];
      const set = (over) => ({
        provider: 'cartesia',
        voice_id: 'v-ranger-0123',
        persona_id: 'ranger',
        preset_id: 'fort',
        model: 'sonic',
        rendered_at: Date.UTC(2026, 0, 1),
        clips: 9,
        bytes: 524288,
        events: ['elim', 'loot'],
        ...over,
      });
      f.stingerSets = {
        sets: [set(), set({ provider: 'hosted', voice_id: 'persona:ranger' })],
        current: 'cartesia/v-ranger-0123/ranger/fort',
        rendering: [],
        root: '/home/ann/.local/share/com.fernhollow.kestrelon/stingers',
      };
      f.settings.clip_bed_device = 'Monitor of Built-in Audio Analog Stereo';
      f.devices = {
        output: [],
        input: [
          {
            name: 'Monitor of Built-in Audio Analog Stereo',
            channels: 2,
            sample_rate: 48000,
            is_default: false,
          },
        ],
      };
      return f;
    },
    go: async (page) => {
      await nav(page, 'Settings');
      for (const id of ['cloud', 'stingers', 'updates', 'clips'])
        await page.getByTestId(id).waitFor();
      await page.getByTestId('stingers').locator('[data-set]').first().waitFor();
    },
  },
];

describe('layout of every view at the smallest, the default and a large window', () => {
  for (const viewport of SIZES) {
    const size = `${viewport.width}×${viewport.height}`;
    for (const view of VIEWS) {
      test(`the ${view.name} view fits at ${size}`, async () => {
        const { page, context, errors } = await open({ viewport, setup: view.setup });
        await page.evaluate(() =>
          window.__double.emit('activity', {
            id: 'banner',
            at_ms: Date.now(),
            kind: 'error',
            message: 'Cartesia refused the key: 401 invalid api key, check it in Settings',
          }),
        );
        await page.getByTestId('error-banner').waitFor();
        await view.go(page);
        await page.screenshot({ path: join(shots, `${view.name}-${size}.png`), fullPage: true });
        assert.deepEqual(await page.evaluate(layoutFaults, '.main'), []);
        assert.deepEqual(errors, []);
        await context.close();
      });
    }

    test(`the live feed's rows show their text at ${size}`, async () => {
      const { page, context } = await open({ viewport, setup: VIEWS[0].setup });
      await page.getByTestId('feed').locator('.feed-row').nth(2).waitFor();
      const rows = await page.evaluate(() =>
        [...document.querySelectorAll('[data-testid="feed"] .feed-row')].map((row) => {
          // The text's cell: what the row leaves it, whatever the text's own length.
          const text = row.querySelector('.truncate');
          return {
            text: text.textContent,
            cell: text.parentElement.getBoundingClientRect().width,
            row: row.getBoundingClientRect().width,
            cut:
              text.scrollWidth > text.clientWidth + 1 || text.scrollHeight > text.clientHeight + 1,
          };
        }),
      );
      for (const r of rows) {
        assert.ok(r.cell >= 0.9 * r.row, `"${r.text}" has ${Math.round(r.cell)} of ${r.row} px`);
        assert.equal(r.cut, false, `"${r.text}" is cut`);
      }
      await context.close();
    });

    test(`the persona editor keeps one scroll area at ${size}`, async () => {
      const { page, context } = await open({ viewport, setup: longNames });
      await VIEWS[1].go(page);
      const editor = page.getByTestId('persona-editor');
      // At the smaller sizes the editor is not boxed in beside the cards.
      if (viewport.width < 1180) {
        const box = await editor.evaluate((el) => ({
          height: el.scrollHeight,
          shown: el.clientHeight,
        }));
        assert.ok(
          box.height <= box.shown + 1,
          `the editor scrolls on its own: ${JSON.stringify(box)}`,
        );
      }
      await context.close();
    });
  }
});
