import { describe, expect, it } from 'vitest';
import {
  categoryPill,
  refusedPhrase,
  shownVoices,
  slug,
  typedSlug,
  validPersonaId,
  validVoiceId,
  voiceOverride,
} from './personas';
import { blankSheet, duplicateSheet } from './editor/sheet';
import type { SessionSettings } from '../../types';

describe('id slug', () => {
  it.each([
    ['The Naturalist!', 'the-naturalist'],
    ['- Grim  Reaper -', 'grim-reaper'],
    ['Café Noir', 'caf-noir'],
    ['a'.repeat(50), 'a'.repeat(40)],
    ['the-naturalist-', 'the-naturalist'],
    ['ab', 'ab'],
    [`${'a'.repeat(39)} b`, `${'a'.repeat(39)}-`],
  ])('%s -> %s', (text, id) => expect(slug(text)).toBe(id));

  // As typed: a hyphen stays, and nothing past an id's 40 characters is taken.
  it.each([
    ['my ', 'my-'],
    ['- Grim', '-grim'],
    ['a'.repeat(45), 'a'.repeat(40)],
    [`${'a'.repeat(39)} b`, `${'a'.repeat(39)}-`],
  ])('typed %s -> %s', (text, id) => expect(typedSlug(text)).toBe(id));

  // The program's rule for a persona id.
  it.each([
    ['ab', true],
    ['a-', true],
    ['a'.repeat(40), true],
    ['a'.repeat(41), false],
    ['a', false],
    ['-', false],
    ['-ab', false],
    ['', false],
    ['a_b', false],
    ['Ab', false],
  ])('id %s is valid: %s', (id, valid) => expect(validPersonaId(id)).toBe(valid));
});

describe('voice ids', () => {
  it.each([
    ['elevenlabs', 'a'.repeat(14), false],
    ['elevenlabs', 'a'.repeat(15), true],
    ['elevenlabs', `  ${'A1'.repeat(20)}  `, true],
    ['elevenlabs', 'a'.repeat(41), false],
    ['elevenlabs', 'abcdefghij-klmnop', false],
    ['cartesia', 'B24F41FD-00A3-4CD8-992A-A0C9F13F3EF1', true],
    ['cartesia', 'b24f41fd-00a3-4cd8-992a-a0c9f13f3ef', false],
    ['cartesia', '-'.repeat(36), true],
    ['cartesia', 'g'.repeat(36), false],
  ] as const)('%s %s -> %s', (provider, id, ok) => expect(validVoiceId(provider, id)).toBe(ok));
});

describe('voice list', () => {
  const v = (name: string, category: string, description = '') => ({
    id: name,
    name,
    category,
    description,
  });
  const list = [
    v('Zed', 'premade', 'deep'),
    v('Amy', 'premade'),
    v('Mine', 'cloned'),
    v('Bob', 'generated'),
  ];
  it('puts own voices first, then sorts by name', () => {
    expect(shownVoices(list, '').map((x) => x.name)).toEqual(['Bob', 'Mine', 'Amy', 'Zed']);
  });
  it('searches name, description and raw category', () => {
    expect(shownVoices(list, ' PREMADE ').map((x) => x.name)).toEqual(['Amy', 'Zed']);
    expect(shownVoices(list, 'deep').map((x) => x.name)).toEqual(['Zed']);
    expect(shownVoices(list, 'library')).toEqual([]);
  });
  it.each([
    ['premade', 'library'],
    ['professional', 'pro clone'],
    ['cloned', 'your clone'],
    ['generated', 'designed'],
    ['library', 'library'],
    ['custom', 'yours'],
    ['shared', 'shared'],
    ['famous', 'famous'],
  ])('pill of %s is %s', (c, p) => expect(categoryPill(c)).toBe(p));
  it('reads only non-empty overrides', () => {
    const s = {
      voice_overrides: { a: { elevenlabs: 'x', cartesia: '', design_brief: '' } },
    } as unknown as SessionSettings;
    expect(voiceOverride(s, 'a', 'elevenlabs')).toBe('x');
    expect(voiceOverride(s, 'a', 'cartesia')).toBeNull();
    expect(voiceOverride(s, 'b', 'cartesia')).toBeNull();
  });
});

describe('persona sheets', () => {
  it('duplicates under a new id without voice ids', () => {
    const base = {
      ...blankSheet(),
      id: 'the-naturalist',
      name: 'The Naturalist',
      voice: { cartesia: 'c', elevenlabs: 'e', design_brief: 'old, warm' },
    };
    const d = duplicateSheet(base);
    expect(d.id).toBe('the-naturalist-2');
    expect(d.name).toBe('The Naturalist (copy)');
    expect(d.voice).toEqual({ cartesia: null, elevenlabs: null, design_brief: 'old, warm' });
  });
  it('recognises the guard refusal and nothing else', () => {
    expect(
      refusedPhrase(
        `persona 'x' mentions "sound like Someone" — which may refer to a real person or their voice; confirm you hold the rights to use it`,
      ),
    ).toBe('sound like Someone');
    expect(refusedPhrase('name is required')).toBeNull();
  });
});
