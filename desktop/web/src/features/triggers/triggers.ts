// Pure helpers of the triggers view: hotkeys and game adapters.
import { counted } from '../../format';
import type { PresetSummary } from '../../types';

export function presetEventIds(preset: PresetSummary | undefined): string[] {
  return preset ? Object.keys(preset.events ?? {}).filter((id) => id !== 'custom') : [];
}

export function unknownEventTip(event: string, presetName: string | undefined): string {
  return `"${event}" isn't an event in the ${presetName ?? 'current'} preset — it will be narrated as a generic moment. Pick one from the list to use the preset's tuned prompt.`;
}

export function hotkeyPill(
  s: { running: boolean; count: number; unsupported: string | null } | null,
): {
  cls: string;
  text: string;
} {
  if (s?.unsupported) return { cls: 'pill-warn', text: `unsupported: ${s.unsupported}` };
  if (s?.running) return { cls: 'pill-ok', text: `${s.count} bound` };
  return { cls: 'pill-risk', text: 'helper not running' };
}

// The mute seconds of a typed text: a whole positive number, else null.
export function muteSeconds(text: string): number | null {
  if (!/^\d+$/.test(text.trim())) return null;
  const n = Number(text);
  return n > 0 && Number.isSafeInteger(n) ? n : null;
}

export interface AdapterLike {
  kind: string;
  setup: string;
  resolved?: string | null;
  status?: {
    file?: string | null;
    lines_seen?: number;
    events_fired?: number;
    last_event?: string | null;
    error?: string | null;
  } | null;
}

export function adapterStatePill(a: AdapterLike): { cls: string; text: string } {
  if (a.status?.file) return { cls: 'pill-ok', text: 'live' };
  if (a.kind !== 'log') return { cls: 'pill-warn', text: 'waiting for game' };
  if (a.resolved) return { cls: 'pill-warn', text: 'watching' };
  return { cls: 'pill-warn', text: 'log not found' };
}

export interface AdapterDetail {
  error?: string;
  prefix?: string;
  file?: string;
  rest?: string;
  text?: string;
}

export function adapterDetail(a: AdapterLike): AdapterDetail {
  const s = a.status;
  if (s?.error) return { error: s.error };
  if (s?.file) {
    const log = a.kind === 'log';
    const last = s.last_event ? ` · last: ${s.last_event}` : '';
    return {
      prefix: log ? '' : 'Feed from ',
      file: s.file,
      rest: ` · ${counted(s.lines_seen ?? 0, log ? 'line' : 'update')} · ${counted(s.events_fired ?? 0, 'moment')}${last}`,
    };
  }
  if (a.kind === 'lol_live') return { text: 'Waiting for a League match to start.' };
  if (a.kind !== 'log')
    return { text: 'No updates yet. Install the config below and start a match.' };
  return { text: `Looking for the log. ${a.setup}` };
}
