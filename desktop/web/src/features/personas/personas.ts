// Pure helpers of the personas view: the voice picker and the persona sheets.
import type { SessionSettings, SessionStatus } from '../../types';

// The voice provider of the active speaker: ElevenLabs only when the status says so.
export function activeVoiceProvider(status: SessionStatus | null): 'elevenlabs' | 'cartesia' {
  return status?.speaker === 'elevenlabs' ? 'elevenlabs' : 'cartesia';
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

// The most characters a persona id has.
export const MAX_ID = 40;

// Lower case, and a hyphen for every run of other characters.
const hyphenated = (text: string): string => text.toLowerCase().replace(/[^a-z0-9]+/g, '-');

export function slug(text: string): string {
  return hyphenated(text)
    .replace(/^-+|-+$/g, '')
    .slice(0, MAX_ID);
}

// The id as it is typed: hyphenated but not yet trimmed, so that a hyphen can be typed
// before the next word, and no longer than an id can be (what is typed past that is not
// taken). The slug is made when the field is left or the sheet saved.
export function typedSlug(text: string): string {
  return hyphenated(text).slice(0, MAX_ID);
}

// The ids the program takes for a persona: 2 to 40 lower-case letters, digits or dashes,
// not starting with a dash.
export const validPersonaId = (id: string): boolean => /^[a-z0-9][a-z0-9-]{1,39}$/.test(id);

// Why Save waits, shown while the program would refuse the id as it is saved.
export const PERSONA_ID_RULE = 'The id needs 2–40 lowercase letters, digits or dashes.';

export const GUARD_REFUSAL =
  /^persona '.*' mentions "(.*)" — which may refer to a real person or their voice; confirm you hold the rights to use it$/s;

// The phrase that the program's impersonation guard named, when a failure is its refusal.
export function refusedPhrase(text: string): string | null {
  const m = GUARD_REFUSAL.exec(text);
  return m ? m[1] : null;
}
