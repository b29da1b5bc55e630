// Records as the program sends them (snake_case keys kept).

export type ViewId = 'session' | 'personas' | 'triggers' | 'audio' | 'settings';

export type ActivityKind =
  | 'status'
  | 'trigger'
  | 'writing'
  | 'line'
  | 'speaking'
  | 'spoke'
  | 'skipped'
  | 'stinger'
  | 'error'
  | 'config'
  | 'heard'
  | 'clip';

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

export interface MicStatus {
  device: string;
  listening: boolean;
  level_db: number | null;
  speaking: boolean;
  heard: number;
  error: string | null;
}

export interface ObsStatus {
  connected: boolean;
  obs_version: string | null;
  ducked: boolean;
  error: string | null;
}

export interface ViewerStatus {
  channel: string;
  connected: boolean;
  reconnecting: boolean;
  muted: boolean;
  inflight: number;
  served: number;
  failed: number;
  last_error: string | null;
}

export interface ObsSettings {
  enabled: boolean;
  host: string;
  port: number;
  inputs: string[];
  duck_db: number;
  hold_ms: number;
}

export interface ObsInput {
  name: string;
  kind: string;
}

export interface LocalSttInfo {
  available: boolean;
  model_present: boolean;
  model_file: string;
  model_path: string | null;
  approx_bytes: number;
}

export interface CloudAccount {
  account_id: string;
  devices: number;
  hosted_ready: boolean;
  relay: string;
  email: string | null;
  email_required: boolean;
}

export interface CloudDevice {
  id: string;
  name: string;
  last_seen_at: number;
}

export interface CloudDevices {
  devices: CloudDevice[];
  this_device: string;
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
  mic: MicStatus | null;
  obs: ObsStatus | null;
  viewer: ViewerStatus | null;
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
  volume: number;
  output_device: string;
  input_device: string;
  mic_enabled: boolean;
  stt: Tier;
  mic_ignore_while_speaking: boolean;
  speaker_auto: boolean;
  disclosure_badge: boolean;
  stingers_auto: boolean;
  stinger_count: number;
  obs: ObsSettings;
  viewer_triggers: boolean;
  viewer_channel: string;
  clip_bed_device: string;
  clip_auto_paid: boolean;
  clip_seconds: number;
  clip_ffmpeg: string;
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

// A file of the user's content folder that the program passed over, and why.
export interface SkippedFile {
  path: string;
  reason: string;
}

export interface ContentCatalog {
  personas: PersonaCard[];
  presets: PresetSummary[];
  vibes: LabelledOption[];
  situations: LabelledOption[];
  notice: string;
  // Only while some file was passed over.
  skipped?: { personas: SkippedFile[]; presets: SkippedFile[] };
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
  // What the keyring said at its last reading: 'open', 'locked', 'refused' or 'no_answer'.
  keyring?: string;
  // Why the keyring could not tell, in the program's plain words (null or absent: open).
  reason?: string | null;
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

export interface CloudStatus {
  relay: string;
  linked: boolean;
  restore_key: string | null;
  entitlement: CloudAccount | null;
  error: string | null;
  // 'open' when the program can tell whether this computer's device token and restore
  // key are stored; otherwise the keyring's state, and either may be stored unread.
  keyring?: string;
}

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
