// Pure helpers of the frame and the views.
import type {
  ActivityEntry,
  EventDef,
  PresetSummary,
  SessionSettings,
  SessionStatus,
} from './types';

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

export function formatClockTime(ms: number): string {
  return new Date(ms).toLocaleTimeString(undefined, {
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
    hourCycle: 'h23',
  });
}

// The sidebar's mode: how many of the writer and speaker are hosted.
export function sidebarMode(settings: SessionSettings | null): string {
  if (!settings) return '';
  const hosted = [settings.writer?.kind, settings.speaker?.kind].filter(
    (k) => k === 'hosted',
  ).length;
  return hosted === 2 ? 'Kestrelon Cloud' : hosted === 0 ? 'Your keys' : 'Cloud + your keys';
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

// The voice provider of the active speaker: ElevenLabs only when the status says so.
export function activeVoiceProvider(status: SessionStatus | null): 'elevenlabs' | 'cartesia' {
  return status?.speaker === 'elevenlabs' ? 'elevenlabs' : 'cartesia';
}

// Partner list.

export type PartnerIcon = 'voice' | 'audio' | 'deck' | 'mic' | 'link';

export interface PartnerEntry {
  id: string;
  name: string;
  tagline: string;
  url: string;
  icon: PartnerIcon;
  affiliate: boolean;
  pitch?: string;
}

export const PRODUCT_SITE = 'https://kestrelon.app';
export const PARTNERS_URL = `${PRODUCT_SITE}/partners.json`;
export const PARTNERS_STORAGE_KEY = 'kestrelon.partners.v1';
export const AFFILIATE_NOTE =
  "Affiliate links: Kestrelon may earn a commission if you sign up or subscribe. It doesn't change your price.";

export const builtInPartner = {
  id: 'elevenlabs',
  name: 'ElevenLabs',
  tagline: 'Expressive AI voices · free tier',
  url: 'https://elevenlabs.io/?from=kestrelon',
  icon: 'voice' as PartnerIcon,
  disclosure:
    'Affiliate link: Kestrelon earns a commission if you subscribe. It does not change your price.',
  pitch:
    'Performs delivery tags like [whispers] and [with wonder]. Best expressiveness; used for your own key only.',
};

export const builtInPartners: PartnerEntry[] = [
  {
    id: builtInPartner.id,
    name: builtInPartner.name,
    tagline: builtInPartner.tagline,
    url: builtInPartner.url,
    icon: builtInPartner.icon,
    affiliate: true,
    pitch: builtInPartner.pitch,
  },
];

const ICONS: PartnerIcon[] = ['voice', 'audio', 'deck', 'mic', 'link'];

export function validatePartners(doc: unknown): PartnerEntry[] {
  const list = (doc as { partners?: unknown } | null)?.partners;
  if (!Array.isArray(list)) return [];
  const out: PartnerEntry[] = [];
  for (const el of list.slice(0, 6)) {
    if (!el || typeof el !== 'object' || Array.isArray(el)) continue;
    const e = el as Record<string, unknown>;
    if (typeof e.id !== 'string' || typeof e.name !== 'string' || typeof e.url !== 'string')
      continue;
    let url: URL;
    try {
      url = new URL(e.url);
    } catch {
      continue;
    }
    if (url.protocol !== 'https:') continue;
    const p: PartnerEntry = {
      id: e.id.slice(0, 40),
      name: e.name.slice(0, 40),
      tagline: typeof e.tagline === 'string' ? e.tagline.slice(0, 60) : '',
      url: url.href,
      icon: ICONS.includes(e.icon as PartnerIcon) ? (e.icon as PartnerIcon) : 'link',
      affiliate: e.affiliate === true,
    };
    if (typeof e.pitch === 'string') p.pitch = e.pitch.slice(0, 200);
    out.push(p);
  }
  return out;
}

export function storedPartners(read: () => string | null): PartnerEntry[] {
  try {
    const text = read();
    if (text) {
      const list = validatePartners(JSON.parse(text));
      if (list.length > 0) return list;
    }
  } catch {
    /* the built-in list */
  }
  return builtInPartners;
}

// Voice picker.

export const CATEGORY_PILLS: Record<string, string> = {
  premade: 'library',
  professional: 'pro clone',
  cloned: 'your clone',
  generated: 'designed',
  library: 'library',
  custom: 'yours',
  shared: 'shared',
};

export const categoryPill = (category: string): string => CATEGORY_PILLS[category] ?? category;

const OWN_CATEGORIES = ['cloned', 'custom', 'generated', 'professional'];

export function shownVoices<T extends { name: string; description: string; category: string }>(
  voices: T[],
  search: string,
): T[] {
  const q = search.trim().toLowerCase();
  const hit = (v: T) => !q || `${v.name} ${v.description} ${v.category}`.toLowerCase().includes(q);
  const own = (v: T) => (OWN_CATEGORIES.includes(v.category) ? 0 : 1);
  return voices.filter(hit).sort((a, b) => own(a) - own(b) || a.name.localeCompare(b.name));
}

export function validVoiceId(provider: 'elevenlabs' | 'cartesia', text: string): boolean {
  const id = text.trim();
  return provider === 'elevenlabs'
    ? /^[A-Za-z0-9]{15,40}$/.test(id)
    : /^[0-9A-Fa-f-]{36}$/.test(id);
}

// The non-empty override id of a persona for a provider, if any.
export function voiceOverride(
  settings: SessionSettings | null,
  personaId: string,
  provider: 'elevenlabs' | 'cartesia',
): string | null {
  const id = settings?.voice_overrides?.[personaId]?.[provider];
  return id ? id : null;
}

// Persona sheets.

export function slug(text: string): string {
  return text
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 40);
}

export const GUARD_REFUSAL =
  /^persona '.*' mentions "(.*)" — which may refer to a real person or their voice; confirm you hold the rights to use it$/s;

// The phrase that the program's impersonation guard named, when a failure is its refusal.
export function refusedPhrase(text: string): string | null {
  const m = GUARD_REFUSAL.exec(text);
  return m ? m[1] : null;
}

// Triggers view.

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

export function maskedToken(token: string): string {
  return '•'.repeat(token.length === 0 ? 32 : Math.min(token.length, 32));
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
      rest: ` · ${s.lines_seen ?? 0} ${log ? 'lines' : 'updates'} · ${s.events_fired ?? 0} moments${last}`,
    };
  }
  if (a.kind === 'lol_live') return { text: 'Waiting for a League match to start.' };
  if (a.kind !== 'log')
    return { text: 'No updates yet. Install the config below and start a match.' };
  return { text: `Looking for the log. ${a.setup}` };
}
