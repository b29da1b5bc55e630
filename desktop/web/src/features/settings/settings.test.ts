import { describe, expect, it } from 'vitest';
import { anthropicWriter, clipSeconds, keyTooLong } from './settings';
import { keyFailureText, keyRefusedText } from '../../format';

describe('settings', () => {
  it.each([
    ['', 15],
    ['0', 15],
    ['x', 15],
    ['3', 5],
    ['90', 60],
    ['30', 30],
  ])('clip seconds "%s" save %s', (t, n) => {
    expect(clipSeconds(t)).toBe(n);
  });

  it('the Anthropic chip keeps a typed model and puts the default back otherwise', () => {
    expect(anthropicWriter({ kind: 'anthropic_byok', model: 'claude-x' })).toEqual({
      kind: 'anthropic_byok',
      model: 'claude-x',
    });
    expect(anthropicWriter({ kind: 'anthropic_byok', model: '' })).toEqual({
      kind: 'anthropic_byok',
      model: 'claude-haiku-4-5',
    });
    expect(anthropicWriter({ kind: 'hosted' })).toEqual({
      kind: 'anthropic_byok',
      model: 'claude-haiku-4-5',
    });
  });

  // A refusing keyring keeps the field: the row says why in plain words and names the
  // variable that gives the key before the keyring is asked.
  it.each([
    [
      'anthropic',
      'there is no session bus to reach a keyring on (Cannot autolaunch D-Bus without X11 $DISPLAY)',
      'There is no session bus to reach a keyring on (Cannot autolaunch D-Bus without X11 $DISPLAY). ' +
        'Set ANTHROPIC_API_KEY before starting Kestrelon (it is read before the keyring), or start a keyring and save the Anthropic key here.',
    ],
    [
      'open_ai',
      'no keyring (Secret Service) runs in this desktop session',
      'No keyring (Secret Service) runs in this desktop session. ' +
        'Set OPENAI_API_KEY before starting Kestrelon (it is read before the keyring), or start a keyring and save the OpenAI key here.',
    ],
    [
      'cartesia',
      'the keyring refused: Access denied.',
      'The keyring refused: Access denied. ' +
        'Set CARTESIA_API_KEY before starting Kestrelon (it is read before the keyring), or start a keyring and save the Cartesia key here.',
    ],
    [
      'eleven_labs',
      null,
      'The keyring refused to be read. ' +
        'Set ELEVENLABS_API_KEY before starting Kestrelon (it is read before the keyring), or start a keyring and save the ElevenLabs key here.',
    ],
  ])('a refused %s row with the reason %j', (kind, reason, text) => {
    expect(keyRefusedText(kind, reason)).toBe(text);
  });

  it('a key over 4096 bytes after trimming is refused for its length, not the keyring', () => {
    expect(keyTooLong(` ${'k'.repeat(4096)} `)).toBe(false);
    expect(keyTooLong('é'.repeat(2049))).toBe(true);
    expect(keyFailureText('anthropic', 'the key is too long (more than 4096 bytes)')).toBe(
      'The key was not saved: it is too long (more than 4096 bytes).',
    );
  });
});
