// The persona sheet editor's state: the sheet being edited and what the editor shows
// around it, changed only through one reducer so that each step of a save, an audition
// or a deletion moves all of it at once.
import { refusedPhrase, slug, typedSlug, validPersonaId } from '../personas';
import type { Persona } from '../../../types';

export type EditorMode = 'new' | 'edit' | 'duplicate';

export const DELIVERY_TAGS = [
  '[whispers]',
  '[excited]',
  '[softly]',
  '[dramatically]',
  '[gasps]',
  '[laughs]',
  '[sighs]',
  '[with wonder]',
  '[deadpan]',
  '[shouting]',
];

export const AUDITION_SITUATIONS: [string, string][] = [
  ['Big play', 'The player just pulled off a huge, unlikely play and won the fight.'],
  ['Disaster', 'The player fell off a ledge and died to nothing at all.'],
  ['Quiet moment', 'Nothing is happening. The player is wandering and sorting inventory.'],
  ['Clutch', 'One versus three, low health, and the player is about to make a move.'],
  ['Victory', 'The match just ended in a win after a long, tense game.'],
];

export function blankSheet(): Persona {
  return {
    id: '',
    name: '',
    tagline: '',
    role: 'You are ',
    tone: [''],
    vocabulary: [],
    never: ['reference real people, teams or brands'],
    samples: [''],
    favourite_tags: [],
    family_safe: false,
    voice: { cartesia: null, elevenlabs: null, design_brief: '' },
    temperature: 0.9,
    rights: null,
  };
}

export function duplicateSheet(p: Persona): Persona {
  return {
    ...p,
    id: slug(`${p.id}-2`),
    name: `${p.name} (copy)`,
    voice: { ...p.voice, cartesia: null, elevenlabs: null },
  };
}

// The id a sheet is saved with: its slug, also when Save is pressed without leaving the id
// field; an edited sheet keeps its own.
export const savedId = (mode: EditorMode, id: string): string => (mode === 'edit' ? id : slug(id));

// Whether the program would take the sheet's id as it is saved.
export const idSavable = (mode: EditorMode, id: string): boolean =>
  validPersonaId(savedId(mode, id));

export interface EditorState {
  // null until a sheet that is edited or duplicated has loaded.
  sheet: Persona | null;
  loadError: string | null;
  saving: boolean;
  auditioning: boolean;
  confirmDelete: boolean;
  error: string | null;
  audition: string;
  line: string | null;
  // The phrase that the impersonation guard named: the rights prompt is open while set.
  phrase: string | null;
  ticked: boolean;
  grantor: string;
  // The id follows the name (as its slug) until the streamer types into the id.
  idFollows: boolean;
}

// What the editor shows around the sheet that a click or a keystroke sets directly.
export type EditorShown = Partial<
  Pick<EditorState, 'audition' | 'confirmDelete' | 'phrase' | 'ticked' | 'grantor'>
>;

export type EditorJob = 'save' | 'audition' | 'delete';

export type EditorAction =
  | { type: 'loaded'; sheet: Persona }
  | { type: 'loadFailed'; error: string }
  | { type: 'edit'; patch: Partial<Persona> }
  // The name typed; the id typed; the id field left (or the sheet about to be saved).
  | { type: 'name'; name: string }
  | { type: 'id'; id: string }
  | { type: 'idDone' }
  | { type: 'show'; patch: EditorShown }
  | { type: 'start'; job: EditorJob }
  | { type: 'end'; job: EditorJob }
  | { type: 'heard'; line: string }
  // A save's or an audition's failure may be the guard's refusal, which opens the rights
  // prompt; a deletion's failure is only shown.
  | { type: 'failed'; job: EditorJob; error: string };

export function initialEditor(mode: EditorMode): EditorState {
  return {
    sheet: mode === 'new' ? blankSheet() : null,
    loadError: null,
    saving: false,
    auditioning: false,
    confirmDelete: false,
    error: null,
    audition: AUDITION_SITUATIONS[0][1],
    line: null,
    phrase: null,
    ticked: false,
    grantor: '',
    idFollows: mode === 'new',
  };
}

export function editorReducer(state: EditorState, action: EditorAction): EditorState {
  switch (action.type) {
    case 'loaded':
      return { ...state, sheet: action.sheet };
    case 'loadFailed':
      return { ...state, loadError: action.error };
    case 'edit':
      return state.sheet ? { ...state, sheet: { ...state.sheet, ...action.patch } } : state;
    case 'name': {
      if (!state.sheet) return state;
      // A name typed while the id is empty makes the id follow it again.
      const follows = state.idFollows || state.sheet.id === '';
      const patch = follows ? { name: action.name, id: slug(action.name) } : { name: action.name };
      return { ...state, idFollows: follows, sheet: { ...state.sheet, ...patch } };
    }
    case 'id':
      return state.sheet
        ? { ...state, idFollows: false, sheet: { ...state.sheet, id: typedSlug(action.id) } }
        : state;
    case 'idDone':
      return state.sheet && state.sheet.id !== slug(state.sheet.id)
        ? { ...state, sheet: { ...state.sheet, id: slug(state.sheet.id) } }
        : state;
    case 'show':
      return { ...state, ...action.patch };
    case 'start':
      if (action.job === 'save') return { ...state, saving: true, error: null };
      if (action.job === 'audition')
        return { ...state, auditioning: true, error: null, line: null };
      return { ...state, error: null };
    case 'end':
      if (action.job === 'save') return { ...state, saving: false };
      if (action.job === 'audition') return { ...state, auditioning: false };
      return state;
    case 'heard':
      return { ...state, line: action.line };
    case 'failed': {
      const phrase = action.job === 'delete' ? null : refusedPhrase(action.error);
      return phrase !== null
        ? { ...state, phrase, ticked: false }
        : { ...state, error: action.error };
    }
  }
}
