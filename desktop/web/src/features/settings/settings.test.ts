import { describe, expect, it } from 'vitest';
import { anthropicWriter, clipSeconds } from './settings';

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
});
