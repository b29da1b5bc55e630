// Pure helpers of the session view: the moments, the live feed and the last line.
import type { ActivityEntry, EventDef, PresetSummary, SessionStatus } from '../../types';

export function activityPillClass(kind: string): string {
  switch (kind) {
    case 'spoke':
    case 'speaking':
    case 'clip':
    case 'heard':
      return 'pill-ok';
    case 'line':
    case 'stinger':
      return 'pill-amber';
    case 'error':
      return 'pill-risk';
    case 'skipped':
      return 'pill-warn';
    default:
      return 'pill-mute';
  }
}

export const MOMENT_GROUP_ORDER = [
  'combat',
  'offense',
  'defense',
  'loot',
  'movement',
  'social',
  'mood',
  'environment',
  'custom',
];

export interface MomentGroup {
  name: string;
  events: { id: string; def: EventDef }[];
}

export function momentGroups(preset: PresetSummary | undefined): MomentGroup[] {
  if (!preset) return [];
  const groups: MomentGroup[] = [];
  for (const [id, def] of Object.entries(preset.events ?? {})) {
    if (id === 'custom') continue;
    const name = def?.group ?? 'other';
    let g = groups.find((x) => x.name === name);
    if (!g) groups.push((g = { name, events: [] }));
    g.events.push({ id, def: def ?? {} });
  }
  const pos = (n: string) => MOMENT_GROUP_ORDER.indexOf(n);
  // Array.prototype.sort is stable.
  return groups.sort((a, b) => pos(a.name) - pos(b.name));
}

export function liveHeaderText(status: SessionStatus | null): string {
  const pending = status?.pending ?? 0;
  const head = pending > 0 ? `${pending} queued · ` : '';
  return head + (status?.audio ? `${status.audio.queued_ms} ms buffered` : 'no output');
}

export function lastLine(activity: ActivityEntry[]): ActivityEntry | undefined {
  for (let i = activity.length - 1; i >= 0; i--) {
    const k = activity[i].kind;
    if (k === 'spoke' || k === 'line') return activity[i];
  }
  return undefined;
}

export function canClip(entry: ActivityEntry, status: SessionStatus | null): boolean {
  return entry.kind === 'spoke' && !!status?.clips?.available?.includes(entry.id);
}

const dash = (v: number | null | undefined) => (v === null || v === undefined ? '—' : String(v));

export function timingLine(t: ActivityEntry['timing']): string {
  if (!t) return '';
  return `ttft ${dash(t.ttft_ms)} · ttfa ${dash(t.ttfa_ms)} · total ${dash(t.total_ms)} ms`;
}

export function rowTiming(t: ActivityEntry['timing']): string {
  if (t?.total_ms) return `${t.total_ms}ms`;
  if (t?.ttfa_ms) return `${t.ttfa_ms}ms`;
  return '';
}

export function pillText(entry: ActivityEntry): string {
  return entry.kind === 'trigger' && entry.requested_by ? 'viewer' : entry.kind;
}

// Situation chips toggle: remove the id when on, append it when off.
export function toggleSituation(list: string[], id: string): string[] {
  return list.includes(id) ? list.filter((x) => x !== id) : [...list, id];
}
