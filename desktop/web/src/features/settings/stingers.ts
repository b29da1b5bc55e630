// Pure rules and texts of the stinger library panel.
import { counted, fileSize } from '../../format';
import { keyStateOf, type AppState, type KeyRowState } from '../../store';
import type {
  SessionSettings,
  SetKey,
  SetManifest,
  StingerSetList,
  VoiceCatalog,
} from '../../types';

// A stinger set's name as the set list's `current` and `rendering` keys write it.
export function setKeyText(k: SetKey): string {
  return [k.provider, k.voice_id, k.persona_id, k.preset_id].join('/');
}

export function stingerHeader(sets: SetManifest[]): string {
  const n = sets.length;
  const total = sets.reduce((sum, s) => sum + (s.bytes ?? 0), 0);
  return `Instant reactions rendered once per voice × persona × game, then reused. ${counted(n, 'set')} · ${fileSize(total)}`;
}

export function voiceName(voices: VoiceCatalog | null, id: string): string {
  const v = [...(voices?.elevenlabs ?? []), ...(voices?.cartesia ?? [])].find((x) => x.id === id);
  return v ? v.name : `${id.slice(0, 8)}…`;
}

// The name a speaker's sets are labelled with ('hosted': the hosted service).
export function speakerLabel(provider: string): string {
  if (provider === 'elevenlabs') return 'ElevenLabs';
  if (provider === 'cartesia') return 'Cartesia';
  if (provider === 'hosted') return 'Kestrelon Cloud';
  return provider;
}

// The keys a speaker choice is built with: the hosted service's device token, a provider's
// key, or, chosen automatically, either provider's.
export function speakerKeyKinds(
  settings: Pick<SessionSettings, 'speaker' | 'speaker_auto'>,
): string[] {
  if (settings.speaker_auto) return ['eleven_labs', 'cartesia'];
  if (settings.speaker.kind === 'hosted') return ['relay'];
  return settings.speaker.kind === 'eleven_labs_byok' ? ['eleven_labs'] : ['cartesia'];
}

// What the keyring tells of the speaker's key: stored when any of its kinds is, absent
// only when every kind is known to be, else what keeps the keyring from telling.
export function speakerKeyState(
  s: Pick<AppState, 'keys' | 'keysRead'>,
  settings: Pick<SessionSettings, 'speaker' | 'speaker_auto'>,
): KeyRowState {
  const states = speakerKeyKinds(settings).map((kind) => keyStateOf(s, kind));
  if (states.includes('present')) return 'present';
  return states.find((state) => state !== 'absent') ?? 'absent';
}

// What the current setup is made of: the active speaker's name (null: none is set up),
// the persona's name, and what the keyring tells of the speaker's key.
export interface StingerSetup {
  speaker: string | null;
  persona: string;
  key: KeyRowState;
}

// Why no speaker is set up, by what the keyring tells of its key: a key is missing only
// when the keyring said so.
const NO_SPEAKER: Record<KeyRowState, string> = {
  absent: 'Add a speaker key to render stingers.',
  reading:
    'The keyring is still being read; whether a speaker key is stored shows here once it answers.',
  silent:
    'The keyring did not answer — a speaker key may be stored. Start or unlock the keyring, then Retry above.',
  locked: 'The keyring is locked — unlock it above to use the speaker key it may hold.',
  refused: 'The keyring could not be read, so the speaker key is unknown: see the keys above.',
  present: 'The speaker key is stored; the speaker is not set up yet.',
};

export function stingerStateText(
  list: StingerSetList | null,
  currentSet: SetManifest | undefined,
  setup: StingerSetup,
): string {
  const current = list?.current ?? null;
  if (current !== null && (list?.rendering ?? []).includes(current))
    return 'Rendering for the current setup…';
  if (currentSet) return `Current setup ready: ${counted(currentSet.clips, 'clip')}`;
  if (current !== null) return 'No set for the current setup yet.';
  if (setup.speaker === null) return NO_SPEAKER[setup.key];
  // The speaker is there: what the setup lacks is its voice for this persona.
  return `${setup.persona} has no ${speakerLabel(setup.speaker)} voice: choose one in Personas to render stingers.`;
}
