// The session the command double starts from, the script that installs the double, and
// the browser the page runs in.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const persona = (id, name, tagline) => ({
  id,
  name,
  tagline,
  origin: 'bundled',
  family_safe: false,
  samples: [`${name} sample line.`],
  favourite_tags: ['[whispers]'],
  has_elevenlabs_voice: true,
  has_cartesia_voice: true,
});

export function fixture() {
  const now = Date.UTC(2026, 0, 1, 12, 0, 0);
  return {
    settings: {
      persona_id: 'ranger',
      preset_id: 'fort',
      vibe: 'funny',
      situations: ['solo'],
      family_safe: false,
      chattiness: 0.35,
      volume: 80,
      output_device: '',
      input_device: '',
      mic_enabled: false,
      stt: { kind: 'auto' },
      mic_ignore_while_speaking: true,
      writer: { kind: 'anthropic_byok', model: 'claude-haiku-4-5' },
      speaker: { kind: 'hosted' },
      speaker_auto: true,
      voice_overrides: {},
      disclosure_badge: true,
      stingers_auto: true,
      stinger_count: 3,
      obs: { enabled: false, host: '127.0.0.1', port: 4455, inputs: [], duck_db: 12, hold_ms: 600 },
      adapters: [],
      viewer_triggers: false,
      viewer_channel: '',
      clip_bed_device: '',
      clip_auto_paid: true,
      clip_seconds: 15,
      clip_ffmpeg: '',
    },
    status: {
      ready: true,
      speaking: false,
      pending: 0,
      muted: false,
      persona_id: 'ranger',
      preset_id: 'fort',
      writer: 'anthropic',
      speaker: 'cartesia',
      audio: null,
      lines_spoken: 3,
      last_ttfa_ms: 412,
      transcriber: null,
      mic: null,
      obs: null,
      viewer: null,
      clips: { dir: '/clips', ffmpeg: null, bed_device: null, bed_error: null, available: ['a2'] },
    },
    content: {
      personas: [
        persona('ranger', 'Park Ranger', 'Calm, dry nature documentary'),
        persona('hype', 'Hype Caster', 'All caps energy'),
      ],
      presets: [
        {
          id: 'fort',
          name: 'Fort Battle',
          description: '',
          player_term: 'player',
          events: {
            build: { label: 'Built a wall', group: 'defense' },
            custom: { label: 'Custom' },
            elim: {
              label: 'Elimination',
              group: 'combat',
              priority: 'high',
              description: 'Took someone out',
            },
            emote: { label: 'Emote', group: 'mood' },
            loot: { label: 'Legendary loot', group: 'loot', priority: 'urgent' },
            storm: { label: 'Storm closing', group: 'environment' },
            wave: { label: 'Waved' },
          },
        },
        {
          id: 'arena',
          name: 'Arena',
          description: '',
          player_term: 'player',
          events: { win: { label: 'Won' } },
        },
      ],
      vibes: [
        { id: 'funny', label: 'Funny' },
        { id: 'hype', label: 'Hype' },
        { id: 'serious', label: 'Serious' },
      ],
      situations: [
        { id: 'solo', label: 'Solo' },
        { id: 'duo', label: 'Duo' },
        { id: 'squad', label: 'Squad' },
      ],
      notice: 'Game names are trademarks of their respective owners.',
    },
    activity: [
      { id: 'a1', at_ms: now, kind: 'trigger', message: 'elim', requested_by: 'viewer42' },
      {
        id: 'a2',
        at_ms: now + 1000,
        kind: 'spoke',
        message: 'What a shot.',
        caption: 'What a shot, folks.',
        timing: { ttfa_ms: 350, total_ms: 0 },
      },
    ],
    keys: [{ kind: 'eleven_labs', present: false }],
  };
}

// The init script that puts the double, started from `session`, in the program's place.
// double.js holds one function expression; a formatter's closing semicolon would end the
// call's parenthesis early, so it is dropped.
const doubleSource = readFileSync(
  join(dirname(fileURLToPath(import.meta.url)), 'double.js'),
  'utf8',
)
  .trim()
  .replace(/;$/, '');
export const doubleScript = (session) => `(${doubleSource})(${JSON.stringify(session)})`;

// The system's Chromium, headless and quiet; playwright gives each launch a new empty
// profile folder of its own.
export const launchChromium = () =>
  chromium.launch({
    executablePath: process.env.KESTRELON_CHROMIUM || '/usr/bin/chromium',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
