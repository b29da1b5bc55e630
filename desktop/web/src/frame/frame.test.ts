import { describe, expect, it } from 'vitest';
import { builtInPartners, sidebarMode, storedPartners, validatePartners } from './frame';
import type { SessionSettings } from '../types';

describe('sidebar mode', () => {
  const s = (w: string, sp: string) =>
    ({ writer: { kind: w }, speaker: { kind: sp } }) as SessionSettings;
  it.each([
    [s('hosted', 'hosted'), 'Kestrelon Cloud'],
    [s('hosted', 'cartesia_byok'), 'Cloud + your keys'],
    [s('anthropic_byok', 'hosted'), 'Cloud + your keys'],
    [s('anthropic_byok', 'eleven_labs_byok'), 'Your keys'],
    [null, ''],
  ])('%#', (settings, mode) => expect(sidebarMode(settings)).toBe(mode));
});

describe('partner documents', () => {
  const ok = (i: number) => ({ id: `p${i}`, name: `P${i}`, url: `https://x${i}.example/` });
  it('keeps the first six elements, invalid ones included in the count', () => {
    expect(validatePartners({ partners: Array.from({ length: 8 }, (_, i) => ok(i)) })).toHaveLength(
      6,
    );
    expect(
      validatePartners({ partners: [{ id: 1 }, ...Array.from({ length: 6 }, (_, i) => ok(i))] }),
    ).toHaveLength(5);
  });
  it.each([
    [{ partners: 'no' }, 0],
    [{}, 0],
    [null, 0],
    [{ partners: [{ ...ok(1), url: 'http://plain.example/' }] }, 0],
    [{ partners: [{ ...ok(1), url: '/relative' }] }, 0],
    [{ partners: [{ ...ok(1), name: 5 }] }, 0],
    [{ partners: [ok(1), [1]] }, 1],
  ])('%j keeps %i', (doc, n) => expect(validatePartners(doc)).toHaveLength(n));
  it('cuts, normalises and defaults fields', () => {
    const [p] = validatePartners({
      partners: [
        {
          id: 'x'.repeat(50),
          name: 'n'.repeat(50),
          url: 'HTTPS://Example.COM',
          icon: 'rocket',
          affiliate: 'true',
          tagline: 't'.repeat(70),
          pitch: 'p'.repeat(250),
        },
      ],
    });
    expect(p.id).toHaveLength(40);
    expect(p.name).toHaveLength(40);
    expect(p.tagline).toHaveLength(60);
    expect(p.pitch).toHaveLength(200);
    expect(p.url).toBe('https://example.com/');
    expect(p.icon).toBe('link');
    expect(p.affiliate).toBe(false);
    const [q] = validatePartners({
      partners: [{ ...ok(1), icon: 'mic', affiliate: true, tagline: 3 }],
    });
    expect(q).toEqual({ ...ok(1), icon: 'mic', affiliate: true, tagline: '' });
  });
  it('falls back to the built-in list on bad or empty storage', () => {
    expect(storedPartners(() => null)).toBe(builtInPartners);
    expect(storedPartners(() => '{not json')).toBe(builtInPartners);
    expect(storedPartners(() => '{"partners":[]}')).toBe(builtInPartners);
    expect(
      storedPartners(() => {
        throw new Error('no storage');
      }),
    ).toBe(builtInPartners);
    expect(storedPartners(() => JSON.stringify({ partners: [ok(1)] }))[0].id).toBe('p1');
  });
});
