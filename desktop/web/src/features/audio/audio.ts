// Pure rules and texts of the audio view and its OBS ducking panel.
import { megabytes, unreachable } from '../../format';
import type { AudioDeviceInfo, ObsInput, ObsStatus } from '../../types';

export const STT_CHIPS: { id: string; label: string }[] = [
  { id: 'auto', label: 'Auto' },
  { id: 'cartesia', label: 'Cartesia Ink' },
  { id: 'open_ai', label: 'OpenAI' },
  { id: 'eleven_labs', label: 'ElevenLabs Scribe' },
  { id: 'local', label: 'Local (offline)' },
];

export function outputDeviceText(d: AudioDeviceInfo): string {
  return `${d.name} · ${d.sample_rate} Hz · ${d.channels}ch${d.is_default ? ' · default' : ''}`;
}

export function inputDeviceText(d: AudioDeviceInfo): string {
  return `${d.name} · ${d.sample_rate} Hz${d.is_default ? ' · default' : ''}`;
}

// The width of the microphone level bar in per cent: -60 dB and below is empty, 0 dB full.
export function meterPercent(levelDb: number | null | undefined): number {
  if (levelDb === null || levelDb === undefined || !Number.isFinite(levelDb)) return 0;
  return Math.min(100, Math.max(0, ((levelDb + 60) / 60) * 100));
}

export interface ModelProgressLike {
  received: number;
  total: number | null;
  done: boolean;
}

// What follows "Downloading {file}" in the local model box.
// A failed model download: an unreachable site in plain words, any other failure in its own.
export function modelDownloadError(m: string): string {
  return unreachable(m)
    ? "Couldn't reach the download site. Check your connection and try again."
    : m;
}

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
