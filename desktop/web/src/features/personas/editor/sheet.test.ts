import { describe, expect, it } from 'vitest';
import {
  blankSheet,
  editorReducer,
  idSavable,
  initialEditor,
  type EditorJob,
  type EditorState,
} from './sheet';

const refusal =
  'persona \'x\' mentions "Ann Example" — which may refer to a real person or their voice; confirm you hold the rights to use it';

describe('editor reducer', () => {
  it.each<[EditorJob, string, string | null, string | null]>([
    ['save', refusal, 'Ann Example', null],
    ['audition', refusal, 'Ann Example', null],
    ['delete', refusal, null, refusal],
    ['save', 'disk full', null, 'disk full'],
  ])('a failed %s of "%s" opens the prompt for %s and shows %s', (job, text, phrase, error) => {
    const ticked = { ...initialEditor('new'), ticked: true };
    const next = editorReducer(ticked, { type: 'failed', job, error: text });
    expect(next.phrase).toBe(phrase);
    expect(next.error).toBe(error);
    expect(next.ticked).toBe(phrase === null);
  });

  it('a start clears the last failure, and an audition its last line, until the end', () => {
    const before = { ...initialEditor('new'), error: 'old', line: 'old line' };
    const saving = editorReducer(before, { type: 'start', job: 'save' });
    expect(saving).toMatchObject({ saving: true, error: null, line: 'old line' });
    expect(editorReducer(saving, { type: 'end', job: 'save' }).saving).toBe(false);
    const hearing = editorReducer(before, { type: 'start', job: 'audition' });
    expect(hearing).toMatchObject({ auditioning: true, error: null, line: null });
    expect(editorReducer(hearing, { type: 'end', job: 'audition' }).auditioning).toBe(false);
  });

  it('a new id follows the name typed letter by letter until the id is typed', () => {
    const typed = (state: EditorState, text: string, type: 'name' | 'id') =>
      [...text].reduce(
        (st, _, i) =>
          editorReducer(
            st,
            type === 'name'
              ? { type, name: text.slice(0, i + 1) }
              : { type, id: text.slice(0, i + 1) },
          ),
        state,
      );
    const named = typed(initialEditor('new'), 'Zed Caster', 'name');
    expect(named.sheet).toMatchObject({ name: 'Zed Caster', id: 'zed-caster' });
    // A dash typed into the id stays until the field is left.
    const id = typed(named, 'zed-', 'id');
    expect(id.sheet?.id).toBe('zed-');
    expect(typed(id, 'Zed Caster!', 'name').sheet?.id).toBe('zed-');
    const left = editorReducer(typed(id, 'zed-c ', 'id'), { type: 'idDone' });
    expect(left.sheet?.id).toBe('zed-c');
    // An id emptied by the streamer follows the name again.
    const emptied = editorReducer(left, { type: 'id', id: '' });
    expect(editorReducer(emptied, { type: 'name', name: 'Ada Bot' }).sheet?.id).toBe('ada-bot');
    // A duplicate keeps its id while the name changes.
    const dup = editorReducer(initialEditor('duplicate'), {
      type: 'loaded',
      sheet: { ...blankSheet(), id: 'ranger-2', name: 'Ranger (copy)' },
    });
    expect(editorReducer(dup, { type: 'name', name: 'Ranger II' }).sheet?.id).toBe('ranger-2');
  });

  it('takes a typed id up to 40 characters', () => {
    const typed = editorReducer(initialEditor('new'), { type: 'id', id: 'a'.repeat(45) });
    expect(typed.sheet?.id).toBe('a'.repeat(40));
  });

  // Save waits for an id that the program takes as it is saved: a new sheet's slug, an
  // edited sheet's own id.
  it.each([
    ['new', '-', false],
    ['new', '--', false],
    ['new', 'a', false],
    ['new', 'a-', false],
    ['new', '-ab-', true],
    ['new', 'a'.repeat(40), true],
    ['edit', 'a-', true],
    ['duplicate', 'ranger-2', true],
  ] as const)('a %s sheet with id "%s" can be saved: %s', (mode, id, savable) => {
    expect(idSavable(mode, id)).toBe(savable);
  });

  it('edits the loaded sheet only', () => {
    const loading = initialEditor('edit');
    expect(editorReducer(loading, { type: 'edit', patch: { name: 'A' } })).toBe(loading);
    const loaded = editorReducer(loading, { type: 'loaded', sheet: blankSheet() });
    expect(editorReducer(loaded, { type: 'edit', patch: { name: 'A' } }).sheet?.name).toBe('A');
    expect(initialEditor('new').sheet).toEqual(blankSheet());
  });
});
