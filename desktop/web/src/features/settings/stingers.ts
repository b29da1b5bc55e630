// Pure texts of the stinger library panel.
import { counted, fileSize } from '../../format';
import type { SetKey, SetManifest, StingerSetList, VoiceCatalog } from '../../types';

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

// What the current setup is made of: the active speaker's name (null: none is set up)
// and the persona's name.
export interface StingerSetup {
  speaker: string | null;
  persona: string;
}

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
  if (setup.speaker === null) return 'Add a speaker key to render stingers.';
  // The speaker is there: what the setup lacks is its voice for this persona.
  return `${setup.persona} has no ${speakerLabel(setup.speaker)} voice: choose one in Personas to render stingers.`;
}
