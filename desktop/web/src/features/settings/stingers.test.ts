import { describe, expect, it } from 'vitest';
import {
  setKeyText,
  speakerKeyState,
  speakerLabel,
  stingerHeader,
  stingerStateText,
  voiceName,
} from './stingers';
import type { KeyStatus, SetManifest, StingerSetList, Tier, VoiceCatalog } from '../../types';

const set = (over: Partial<SetManifest>): SetManifest => ({
  provider: 'cartesia',
  voice_id: 'v1',
  persona_id: 'ranger',
  preset_id: 'fort',
  model: 'sonic',
  rendered_at: 0,
  clips: 9,
  bytes: 0,
  events: [],
  ...over,
});

describe('stinger library', () => {
  it('counts sets and their size in the header', () => {
    expect(stingerHeader([])).toMatch(/ 0 sets · 0 B$/);
    expect(stingerHeader([set({ bytes: 1536 })])).toMatch(/ 1 set · 2 KB$/);
    expect(stingerHeader([set({ bytes: 1024 }), set({ bytes: 1024 })])).toMatch(/ 2 sets · 2 KB$/);
  });

  it('names a voice from either catalog list, else by the start of its id', () => {
    const voices = {
      elevenlabs: [{ id: 'el1', name: 'Ada' }],
      cartesia: [{ id: 'c1', name: 'Bo' }],
      errors: [],
    } as unknown as VoiceCatalog;
    expect(voiceName(voices, 'c1')).toBe('Bo');
    expect(voiceName(voices, 'el1')).toBe('Ada');
    expect(voiceName(null, '0123456789abcdef')).toBe('01234567…');
  });

  it('states the current setup, rendering first', () => {
    const list = (over: Partial<StingerSetList>): StingerSetList => ({
      sets: [],
      current: null,
      rendering: [],
      root: '',
      ...over,
    });
    const cur = set({ clips: 12 });
    const key = 'cartesia/v1/ranger/fort';
    const none = { speaker: null, persona: 'Ranger', key: 'absent' as const };
    expect(stingerStateText(list({ current: key, rendering: [key] }), cur, none)).toBe(
      'Rendering for the current setup…',
    );
    expect(stingerStateText(list({ current: key }), cur, none)).toBe(
      'Current setup ready: 12 clips',
    );
    expect(stingerStateText(list({ current: key }), undefined, none)).toBe(
      'No set for the current setup yet.',
    );
    expect(stingerStateText(list({ sets: [cur] }), undefined, none)).toBe(
      'Add a speaker key to render stingers.',
    );
    expect(stingerStateText(null, undefined, none)).toBe('Add a speaker key to render stingers.');
  });

  it.each([
    ['cartesia', 'Ranger has no Cartesia voice: choose one in Personas to render stingers.'],
    ['elevenlabs', 'Ranger has no ElevenLabs voice: choose one in Personas to render stingers.'],
    ['hosted', 'Ranger has no Kestrelon Cloud voice: choose one in Personas to render stingers.'],
  ])('with a %s speaker and no set key, names the missing voice', (speaker, text) => {
    const list = { sets: [], current: null, rendering: [], root: '' };
    expect(stingerStateText(list, undefined, { speaker, persona: 'Ranger', key: 'present' })).toBe(
      text,
    );
  });

  // No speaker is set up and the keyring is asked what it holds of the speaker's key: a key
  // is missing only when it answered without one.
  it.each([
    // speaker choice, auto, keys (null: not read yet), state, text
    [{ kind: 'cartesia_byok' }, false, [], 'absent', 'Add a speaker key to render stingers.'],
    [{ kind: 'cartesia_byok' }, false, null, 'reading', /^The keyring is still being read;/],
    [
      { kind: 'eleven_labs_byok' },
      false,
      [{ kind: 'eleven_labs', present: false, keyring: 'no_answer' }],
      'silent',
      'The keyring did not answer — a speaker key may be stored. Start or unlock the keyring, then Retry above.',
    ],
    [
      { kind: 'cartesia_byok' },
      true,
      [{ kind: 'cartesia', present: false, keyring: 'locked' }],
      'locked',
      /^The keyring is locked — unlock it above/,
    ],
    [
      { kind: 'cartesia_byok' },
      false,
      [{ kind: 'cartesia', present: false, keyring: 'refused' }],
      'refused',
      /^The keyring could not be read/,
    ],
    // The Cloud speaker's key is the device token; an automatic choice takes either key.
    [
      { kind: 'hosted' },
      false,
      [{ kind: 'relay', present: true }],
      'present',
      'The speaker key is stored; the speaker is not set up yet.',
    ],
    [{ kind: 'hosted' }, false, [{ kind: 'cartesia', present: true }], 'absent', /^Add/],
    [{ kind: 'cartesia_byok' }, true, [{ kind: 'eleven_labs', present: true }], 'present', /^The/],
  ] as [Tier, boolean, KeyStatus[] | null, string, string | RegExp][])(
    'speaker %j (auto %s) with keys %j: %s',
    (speaker, speaker_auto, keys, state, text) => {
      const key = speakerKeyState(
        { keys: keys ?? [], keysRead: keys !== null },
        { speaker, speaker_auto },
      );
      expect(key).toBe(state);
      expect(stingerStateText(null, undefined, { speaker: null, persona: 'Ranger', key })).toMatch(
        text,
      );
    },
  );

  it('labels sets by their speaker, the hosted one by the service', () => {
    expect(['elevenlabs', 'cartesia', 'hosted'].map(speakerLabel)).toEqual([
      'ElevenLabs',
      'Cartesia',
      'Kestrelon Cloud',
    ]);
  });
});

describe('set key text', () => {
  it('joins the four fields, a slash in a voice id left as it is', () => {
    expect(
      setKeyText({ provider: 'cartesia', voice_id: 'a/b', persona_id: 'p', preset_id: 'q' }),
    ).toBe('cartesia/a/b/p/q');
  });
});
