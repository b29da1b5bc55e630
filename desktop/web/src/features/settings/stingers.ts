// Pure texts of the stinger library panel.
import { fileSize } from '../../format';
import type { SetKey, SetManifest, StingerSetList, VoiceCatalog } from '../../types';

// A stinger set's name as the set list's `current` and `rendering` keys write it.
export function setKeyText(k: SetKey): string {
  return [k.provider, k.voice_id, k.persona_id, k.preset_id].join('/');
}

export function stingerHeader(sets: SetManifest[]): string {
  const n = sets.length;
  const total = sets.reduce((sum, s) => sum + (s.bytes ?? 0), 0);
  return `Instant reactions rendered once per voice × persona × game, then reused. ${n} set${n === 1 ? '' : 's'} · ${fileSize(total)}`;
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
