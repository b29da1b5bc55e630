// Pure rules and texts of the settings view's keys, writer, speaker and clips panels.
import type { Tier } from '../../types';

export const KEY_ROWS: { kind: string; label: string; hint: string }[] = [
  { kind: 'anthropic', label: 'Anthropic', hint: 'Writes the lines (Claude Haiku).' },
  { kind: 'cartesia', label: 'Cartesia', hint: 'Voices the lines (Sonic).' },
  {
    kind: 'eleven_labs',
    label: 'ElevenLabs',
    hint: 'Expressive voices that perform delivery tags (your own key).',
  },
  { kind: 'open_ai', label: 'OpenAI', hint: 'Optional cloud speech-to-text.' },
];

// The program refuses a key of more than this many bytes of UTF-8 after trimming.
export const MAX_KEY_BYTES = 4096;

export function keyTooLong(value: string): boolean {
  return new TextEncoder().encode(value.trim()).length > MAX_KEY_BYTES;
}

export const DEFAULT_WRITER_MODEL = 'claude-haiku-4-5';

export const SPEAKER_CHIPS: { label: string; speaker: Tier; cloud?: boolean }[] = [
  { label: 'Cartesia', speaker: { kind: 'cartesia_byok', model: 'sonic-3.6' } },
  { label: 'ElevenLabs', speaker: { kind: 'eleven_labs_byok', model: 'eleven_flash_v2_5' } },
  { label: 'Kestrelon Cloud', speaker: { kind: 'hosted' }, cloud: true },
];

// The writer that "Anthropic (my key)" saves: the current model, or the default one.
export function anthropicWriter(writer: Tier | undefined): Tier {
  const model =
    writer?.kind === 'anthropic_byok' && writer.model ? writer.model : DEFAULT_WRITER_MODEL;
  return { kind: 'anthropic_byok', model };
}

export function clipSeconds(text: string): number {
  const n = Number(text);
  return Math.min(60, Math.max(5, !n ? 15 : n));
}
