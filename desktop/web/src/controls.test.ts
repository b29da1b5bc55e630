import { describe, expect, it } from 'vitest';
import { maskedToken } from './controls';

describe('token mask', () => {
  it.each([
    ['', 32],
    ['abc', 3],
    ['x'.repeat(64), 32],
  ])('%s', (t, n) => expect(maskedToken(t)).toBe('•'.repeat(n)));
});
