// Records as the program sends them (snake_case keys kept).

export type ViewId = 'session' | 'personas' | 'triggers' | 'audio' | 'settings';

export type ActivityKind =
  | 'status' | 'trigger' | 'writing' | 'line' | 'speaking' | 'spoke'
  | 'skipped' | 'stinger' | 'error' | 'config' | 'heard' | 'clip';

export interface Timing {
  ttft_ms?: number | null;
  ttfa_ms?: number | null;
  total_ms?: number | null;
}

export interface ActivityEntry {
  id: string;
  at_ms: number;
  kind: ActivityKind | string;
  message: string;
  caption?: string;
  event?: string;
  persona_id?: string;
  timing?: Timing;
  requested_by?: string;
  request_id?: string;
  path?: string;
}

export interface AudioStatus {
  device: string;
  sample_rate: number;
  channels: number;
  queued_frames: number;
  queued_ms: number;
  underruns: number;
  is_playing: boolean;
}

export interface ClipsStatus {
  dir: string;
  ffmpeg: string | null;
  bed_device: string | null;
  bed_error: string | null;
  available: string[];
}

export interface SessionStatus {
  ready: boolean;
  speaking: boolean;
  pending: number;
  muted: boolean;
  persona_id: string;
  preset_id: string;
  writer: string | null;
  speaker: string | null;
  audio: AudioStatus | null;
  lines_spoken: number;
  last_ttfa_ms: number | null;
  transcriber: string | null;
  mic: unknown;
  obs: unknown;
  viewer: unknown;
  clips: ClipsStatus;
}

export interface Tier {
  kind: string;
  model?: string;
}

export interface VoiceBinding {
  cartesia: string | null;
  elevenlabs: string | null;
  design_brief: string;
}

export interface SessionSettings {
  persona_id: string;
  preset_id: string;
  vibe: string;
  situations: string[];
  family_safe: boolean;
  chattiness: number;
  writer: Tier;
  speaker: Tier;
  voice_overrides: Record<string, VoiceBinding>;
  adapters: string[];
  [key: string]: unknown;
}

export interface EventDef {
  label?: string;
  description?: string;
  priority?: string;
  group?: string;
}

export interface PresetSummary {
  id: string;
  name: string;
  description?: string;
  player_term?: string;
  events: Record<string, EventDef>;
}

export interface PersonaCard {
  id: string;
  name: string;
  tagline: string;
  origin: 'bundled' | 'user' | 'override' | string;
  family_safe: boolean;
  samples: string[];
  favourite_tags: string[];
  has_elevenlabs_voice: boolean;
  has_cartesia_voice: boolean;
}

export interface LabelledOption {
  id: string;
  label: string;
}

export interface ContentCatalog {
  personas: PersonaCard[];
  presets: PresetSummary[];
  vibes: LabelledOption[];
  situations: LabelledOption[];
  notice: string;
}

export interface AudioDeviceInfo {
  name: string;
  is_default: boolean;
  channels: number;
  sample_rate: number;
}

export interface AudioDevices {
  output: AudioDeviceInfo[];
  input: AudioDeviceInfo[];
}

export interface KeyStatus {
  kind: string;
  present: boolean;
  [key: string]: unknown;
}

export interface Binding {
  [key: string]: unknown;
}

export interface Bindings {
  bindings: Binding[];
}

export interface HotkeyStatus {
  running: boolean;
  count: number;
  unsupported: string | null;
  last_error: string | null;
}

export interface VoiceEntry {
  id: string;
  name: string;
  provider: 'elevenlabs' | 'cartesia';
  category: string;
  description: string;
  preview_url: string | null;
}

export interface VoiceCatalog {
  elevenlabs: VoiceEntry[];
  cartesia: VoiceEntry[];
  errors: string[];
}

export interface SetKey {
  provider: string;
  voice_id: string;
  persona_id: string;
  preset_id: string;
}

export interface SetManifest extends SetKey {
  model: string;
  rendered_at: number;
  clips: number;
  bytes: number;
  events: string[];
}

export interface StingerSetList {
  sets: SetManifest[];
  current: string | null;
  rendering: string[];
  root: string;
}

export interface ModelProgress {
  received: number;
  total: number | null;
  done: boolean;
  error: string | null;
}

export type CloudStatus = Record<string, unknown>;

export interface Persona {
  id: string;
  name: string;
  tagline: string;
  role: string;
  tone: string[];
  vocabulary: string[];
  never: string[];
  samples: string[];
  favourite_tags: string[];
  family_safe: boolean;
  voice: VoiceBinding;
  temperature: number | null;
  rights: { confirmed_at: string; holder: string } | null;
}
