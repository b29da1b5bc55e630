// Pure rules and texts of the audio, settings and account views and their panels.
import { PRODUCT_SITE } from './helpers';
import type {
  AudioDeviceInfo,
  ObsInput,
  ObsStatus,
  SessionSettings,
  SetManifest,
  StingerSetList,
  Tier,
  ViewerStatus,
  VoiceCatalog,
} from './types';

export const PRODUCT_HOST = new URL(PRODUCT_SITE).host;

const failureText = (e: unknown): string => (e instanceof Error ? e.message : String(e));

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

// "time out", "timeout", "timed out", "timedout".
const TIMED_OUT = /timed? ?out/i;

// Audio view.

export const STT_CHIPS: { id: string; label: string }[] = [
  { id: 'auto', label: 'Auto' },
  { id: 'cartesia', label: 'Cartesia Ink' },
  { id: 'open_ai', label: 'OpenAI' },
  { id: 'eleven_labs', label: 'ElevenLabs Scribe' },
  { id: 'local', label: 'Local (offline)' },
];

export const megabytes = (bytes: number): string => `${Math.round(bytes / 1_000_000)} MB`;

export function outputDeviceText(d: AudioDeviceInfo): string {
  return `${d.name} · ${d.sample_rate} Hz · ${d.channels}ch${d.is_default ? ' · default' : ''}`;
}

export function inputDeviceText(d: AudioDeviceInfo): string {
  return `${d.name} · ${d.sample_rate} Hz${d.is_default ? ' · default' : ''}`;
}

// The width of the microphone level bar in per cent: -60 dB and below is empty, 0 dB full.
export function meterPercent(levelDb: number | null | undefined): number {
  if (levelDb === null || levelDb === undefined || !Number.isFinite(levelDb)) return 0;
  return clamp(((levelDb + 60) / 60) * 100, 0, 100);
}

export interface ModelProgressLike {
  received: number;
  total: number | null;
  done: boolean;
}

// What follows "Downloading {file}" in the local model box.
export function modelProgressText(p: ModelProgressLike | null): string {
  if (!p) return '';
  if (!p.done && p.total) return ` · ${Math.round((p.received / p.total) * 100)}%`;
  return ` · ${megabytes(p.received)}`;
}

// OBS ducking panel.

export const PREFERRED_OBS_KINDS = [
  'wasapi_output_capture',
  'wasapi_input_capture',
  'coreaudio_output_capture',
  'coreaudio_input_capture',
  'pulse_output_capture',
  'pulse_input_capture',
  'ffmpeg_source',
  'vlc_source',
  'browser_source',
  'game_capture',
  'window_capture',
  'monitor_capture',
  'dshow_input',
  'av_capture_input',
  'wasapi_process_output_capture',
];

export function sortObsInputs(list: ObsInput[]): ObsInput[] {
  const rank = (i: ObsInput) => (PREFERRED_OBS_KINDS.includes(i.kind) ? 0 : 1);
  return [...list].sort((a, b) => rank(a) - rank(b) || a.name.localeCompare(b.name));
}

export function obsPill(
  obs: ObsStatus | null | undefined,
  enabled: boolean,
): { cls: string; text: string } {
  if (obs?.connected && obs.ducked) return { cls: 'pill-amber', text: 'ducking' };
  if (obs?.connected) return { cls: 'pill-ok', text: 'connected' };
  if (enabled) return { cls: 'pill-risk', text: 'not connected' };
  return { cls: 'pill-mute', text: 'off' };
}

export function obsPort(text: string): number {
  const n = Number(text);
  return !n ? 4455 : n;
}

// Adds the name when it is missing, removes it when present.
export function toggleName(list: string[], name: string): string[] {
  return list.includes(name) ? list.filter((n) => n !== name) : [...list, name];
}

// Settings view.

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

// The variable that the program reads before the keyring, for each kind of key.
export const KEY_VARIABLES: Record<string, string> = {
  anthropic: 'ANTHROPIC_API_KEY',
  cartesia: 'CARTESIA_API_KEY',
  eleven_labs: 'ELEVENLABS_API_KEY',
  open_ai: 'OPENAI_API_KEY',
  obs: 'OBS_WEBSOCKET_PASSWORD',
};

// What a failed save or removal of a key tells the streamer: the keyring's own words and
// the two ways out (a keyring that answers, or the variable that is read before it).
export function keyFailureText(kind: string, e: unknown, removing = false): string {
  const what = kind === 'obs' ? 'password' : 'key';
  const head = removing ? `The ${what} was not removed` : `The ${what} was not saved`;
  const variable = KEY_VARIABLES[kind];
  const instead =
    variable && !removing
      ? `, or set ${variable} before starting Kestrelon (it is read before the keyring)`
      : '';
  const detail = failureText(e);
  const silent = /did not answer|no session bus/i.test(detail);
  return `${head}: the keyring ${silent ? 'did not answer' : 'refused it'} (${detail}). Start or unlock a keyring (e.g. gnome-keyring-daemon --unlock in this desktop session) and try again${instead}.`;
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
  return clamp(!n ? 15 : n, 5, 60);
}

// Stinger library panel.

export function stingerSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1_048_576) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}

export function stingerDate(unixSeconds: number): string {
  return new Date(unixSeconds * 1000).toLocaleDateString(undefined, {
    month: 'short',
    day: 'numeric',
  });
}

export function stingerHeader(sets: SetManifest[]): string {
  const n = sets.length;
  const total = sets.reduce((sum, s) => sum + (s.bytes ?? 0), 0);
  return `Instant reactions rendered once per voice × persona × game, then reused. ${n} set${n === 1 ? '' : 's'} · ${stingerSize(total)}`;
}

export function voiceName(voices: VoiceCatalog | null, id: string): string {
  const v = [...(voices?.elevenlabs ?? []), ...(voices?.cartesia ?? [])].find((x) => x.id === id);
  return v ? v.name : `${id.slice(0, 8)}…`;
}

export function stingerStateText(
  list: StingerSetList | null,
  currentSet: SetManifest | undefined,
): string {
  const current = list?.current ?? null;
  if (current !== null && (list?.rendering ?? []).includes(current))
    return 'Rendering for the current setup…';
  if (currentSet) return `Current setup ready: ${currentSet.clips} clips`;
  if (current !== null) return 'No set for the current setup yet.';
  return 'Add a speaker key to render stingers.';
}

// Updates panel.

export function updateSize(bytes: number): string {
  if (bytes > 1_048_576) return `${(bytes / 1_048_576).toFixed(1)} MB`;
  return `${Math.round(bytes / 1024)} KB`;
}

export function updateErrorText(e: unknown): string {
  const m = failureText(e);
  const low = m.toLowerCase();
  if (low.includes('404') || low.includes('not found'))
    return `No update feed found at ${PRODUCT_HOST}. Try again later.`;
  if (['signature', 'verify', 'pubkey'].some((w) => low.includes(w))) {
    return 'The update failed signature verification and was not applied.';
  }
  if (TIMED_OUT.test(m) || ['network', 'dns', 'connect'].some((w) => low.includes(w))) {
    return `Couldn't reach ${PRODUCT_HOST}. Check your connection and try again.`;
  }
  return `Update check failed: ${m}`;
}

// Hosted account panel.

export const validEmail = (text: string): boolean => /^\S+@\S+\.\S+$/.test(text.trim());
export const validCode = (text: string): boolean => text.replace(/\D/g, '').length === 6;

const UNREACHABLE = "Couldn't reach Kestrelon Cloud. Check your connection.";
const unreachable = (low: string) =>
  ['dns', 'connect', 'error sending request'].some((w) => low.includes(w)) || TIMED_OUT.test(low);

const EMAIL_ERRORS: [string, string][] = [
  ['not configured', "Email sign-in isn't switched on yet."],
  ["code isn't right", "That code isn't right. Check the email and try again."],
  ['expired', 'That code has expired. Send a new one.'],
  ['too many wrong', 'Too many wrong codes. Send a new one.'],
  ['just sent', 'A code was just sent. Wait a minute before asking for another.'],
  ['temporary inbox', 'Please use a permanent email address, not a temporary inbox.'],
  ["doesn't look like an email", "That doesn't look like an email address."],
  [
    'belongs to another',
    'That email already has a Kestrelon account. Sign out of this device, then sign in with it.',
  ],
  ['too many', 'Too many attempts from this network. Try again in an hour.'],
];

export function emailErrorText(text: string): string {
  const low = text.toLowerCase();
  const hit = EMAIL_ERRORS.find(([w]) => low.includes(w));
  if (hit) return hit[1];
  if (unreachable(low)) return UNREACHABLE;
  return text.replace(/^[\s\S]*?status \d+:?\s*/, '');
}

export function accountErrorText(text: string): string {
  const low = text.toLowerCase();
  if (low.includes('restore key not recognised')) {
    return "That restore key isn't recognised. Check for typos — letters O/I and digits 0/1 are never used.";
  }
  if (low.includes('too many')) return 'Too many attempts from this network. Try again in an hour.';
  if (unreachable(low)) return UNREACHABLE;
  return text;
}

// A device's last sighting as a local date and a 24-hour time with seconds.
export function lastSeenText(unixSeconds: number): string {
  return new Date(unixSeconds * 1000).toLocaleString(undefined, {
    year: 'numeric',
    month: 'numeric',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
    hourCycle: 'h23',
  });
}

export function viewerStatusText(v: ViewerStatus): { cls: string; text: string } {
  if (v.connected) {
    const queued = v.inflight !== 0 ? ` · ${v.inflight} queued` : '';
    return {
      cls: 'ok',
      text: `${v.muted ? 'paused' : 'live'} · ${v.served} played · ${v.failed} refunded${queued}`,
    };
  }
  if (v.reconnecting) return { cls: 'warn', text: 'reconnecting…' };
  return { cls: 'risk', text: v.last_error ?? 'connecting…' };
}

// The save that leaving the channel field makes, or null when the channel did not change.
export function channelPatch(
  buffer: string,
  settings: Pick<SessionSettings, 'viewer_channel' | 'viewer_triggers'>,
): { viewer_channel: string; viewer_triggers: boolean } | null {
  const channel = buffer.trim().toLowerCase();
  if (channel === settings.viewer_channel) return null;
  return { viewer_channel: channel, viewer_triggers: !!settings.viewer_triggers && channel !== '' };
}
