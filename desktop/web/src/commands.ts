// The page's command object: one method per named command of the program, the three
// event subscriptions, and the opener operations. Views and the store call these; no
// view names a command itself.
import { invoke, listen, openPath, openUrl, revealItemInDir, type Unlisten } from './bridge';
import type {
  ActivityEntry,
  AudioDevices,
  Bindings,
  ContentCatalog,
  HotkeyStatus,
  KeyStatus,
  ModelProgress,
  Persona,
  SessionSettings,
  SessionStatus,
  SetKey,
  StingerSetList,
  VoiceCatalog,
  SetManifest,
  CloudStatus,
} from './types';

export const desktopCommands = {
  cloudStatus: () => invoke<CloudStatus>('cloud_status'),
  cloudRegister: () => invoke<CloudStatus>('cloud_register'),
  cloudRedeem: (restoreKey: string) => invoke<CloudStatus>('cloud_redeem', { restoreKey }),
  cloudEmailStart: (email: string) => invoke<null>('cloud_email_start', { email }),
  cloudEmailVerify: (email: string, code: string, marketingOptIn: boolean) =>
    invoke<CloudStatus>('cloud_email_verify', { email, code, marketingOptIn }),
  cloudUnlink: () => invoke<null>('cloud_unlink'),
  cloudRotateRestoreKey: () => invoke<string>('cloud_rotate_restore_key'),
  cloudDevices: () => invoke<unknown>('cloud_devices'),
  cloudRevokeDevice: (deviceId: string) => invoke<null>('cloud_revoke_device', { deviceId }),
  status: () => invoke<SessionStatus>('get_status'),
  settings: () => invoke<SessionSettings>('get_settings'),
  setSettings: (settings: SessionSettings) => invoke<SessionSettings>('set_settings', { settings }),
  content: () => invoke<ContentCatalog>('get_content'),
  devices: () => invoke<AudioDevices>('get_devices'),
  exportClip: (activityId: string | null = null) => invoke<unknown>('export_clip', { activityId }),
  trigger: (event: string, context: string | null = null, priority: string | null = null) =>
    invoke<null>('trigger', { event, context, priority }),
  mute: (seconds: number) => invoke<null>('mute', { seconds }),
  unmute: () => invoke<null>('unmute'),
  recentActivity: (count = 60) => invoke<ActivityEntry[]>('recent_activity', { count }),
  keyStatus: (refresh = false) =>
    invoke<KeyStatus[]>('get_key_status', refresh ? { refresh } : undefined),
  unlockKeyring: () => invoke<null>('unlock_keyring'),
  setKey: (kind: string, value: string) => invoke<null>('set_key', { kind, value }),
  clearKey: (kind: string) => invoke<null>('clear_key', { kind }),
  testOutput: () => invoke<null>('test_output'),
  hotkeys: () => invoke<Bindings>('get_hotkeys'),
  setHotkeys: (bindings: Bindings) => invoke<null>('set_hotkeys', { bindings }),
  hotkeyStatus: () => invoke<HotkeyStatus>('hotkey_status'),
  apiToken: () => invoke<string>('api_token'),
  apiUrl: () => invoke<string>('api_url'),
  getPersona: (id: string) => invoke<Persona>('get_persona', { id }),
  savePersona: (persona: Persona) => invoke<Persona>('save_persona', { persona }),
  deletePersona: (id: string) => invoke<null>('delete_persona', { id }),
  auditionPersona: (persona: Persona, situation: string) =>
    invoke<string>('audition_persona', { persona, situation }),
  obsInputs: () => invoke<{ name: string; kind: string }[]>('obs_inputs'),
  obsTest: () => invoke<string>('obs_test'),
  listAdapters: () => invoke<AdapterInfo[]>('list_adapters'),
  gsiCs2Cfg: () => invoke<string>('gsi_cs2_cfg'),
  gsiDota2Cfg: () => invoke<string>('gsi_dota2_cfg'),
  localSttInfo: () => invoke<unknown>('local_stt_info'),
  downloadSttModel: () => invoke<unknown>('download_stt_model'),
  deleteSttModel: () => invoke<null>('delete_stt_model'),
  listVoices: () => invoke<VoiceCatalog>('list_voices'),
  setPersonaVoice: (personaId: string, provider: string, voiceId: string | null) =>
    invoke<SessionSettings>('set_persona_voice', { personaId, provider, voiceId }),
  previewVoice: (personaId: string, provider: string, voiceId: string) =>
    invoke<string>('preview_voice', { personaId, provider, voiceId }),
  listStingerSets: () => invoke<StingerSetList>('list_stinger_sets'),
  deleteStingerSet: (key: SetKey) => invoke<null>('delete_stinger_set', { key }),
  renderStingers: (force: boolean) => invoke<SetManifest>('render_stingers', { force }),
};

export type DesktopCommands = typeof desktopCommands;

export interface AdapterInfo {
  id: string;
  name: string;
  kind: string;
  description: string;
  preset_id: string | null;
  setup: string;
  enabled: boolean;
  resolved: string | null;
  status: {
    id: string;
    running: boolean;
    file: string | null;
    lines_seen: number;
    events_fired: number;
    last_event: string | null;
    error: string | null;
  } | null;
  [key: string]: unknown;
}

export const onActivity = (fn: (e: ActivityEntry) => void): Promise<Unlisten> =>
  listen('activity', fn);
export const onHotkeys = (fn: (s: HotkeyStatus) => void): Promise<Unlisten> =>
  listen('hotkeys', fn);
// The program read the keyring by itself and what it knows of the keys changed.
export const onKeysChanged = (fn: () => void): Promise<Unlisten> => listen('keys_changed', fn);
export const onSttModelProgress = (fn: (p: ModelProgress) => void): Promise<Unlisten> =>
  listen('stt_model_progress', fn);

export { openUrl, openPath, revealItemInDir };
