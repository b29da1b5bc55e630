import { describe, expect, it } from 'vitest';
import {
  activityPillClass,
  builtInPartners,
  formatClockTime,
  lastLine,
  liveHeaderText,
  momentGroups,
  pillText,
  rowTiming,
  sidebarMode,
  storedPartners,
  timingLine,
  toggleSituation,
  validatePartners,
  canClip,
} from './helpers';
import { setKeyText } from './commands';
import type { ActivityEntry, PresetSummary, SessionSettings, SessionStatus } from './types';

const entry = (kind: string, extra: Partial<ActivityEntry> = {}): ActivityEntry => ({
  id: `${kind}-${Math.random()}`,
  at_ms: 0,
  kind,
  message: kind,
  ...extra,
});

describe('activity pills', () => {
  it.each([
    ['spoke', 'pill-ok'],
    ['speaking', 'pill-ok'],
    ['clip', 'pill-ok'],
    ['heard', 'pill-ok'],
    ['line', 'pill-amber'],
    ['stinger', 'pill-amber'],
    ['error', 'pill-risk'],
    ['skipped', 'pill-warn'],
    ['status', 'pill-mute'],
    ['trigger', 'pill-mute'],
    ['writing', 'pill-mute'],
    ['config', 'pill-mute'],
  ])('%s -> %s', (kind, cls) => expect(activityPillClass(kind)).toBe(cls));

  it('names a viewer trigger "viewer" and other entries by kind', () => {
    expect(pillText(entry('trigger', { requested_by: 'ann' }))).toBe('viewer');
    expect(pillText(entry('trigger'))).toBe('trigger');
    expect(pillText(entry('spoke', { requested_by: 'ann' }))).toBe('spoke');
  });
});

describe('clock time', () => {
  it('writes two digits on a 24-hour clock', () => {
    const t = new Date(2024, 0, 2, 13, 5, 9).getTime();
    const text = formatClockTime(t);
    expect(text).toMatch(/13.05.09/);
    expect(text).not.toMatch(/AM|PM/i);
    expect(formatClockTime(new Date(2024, 0, 2, 0, 0, 1).getTime())).toMatch(/00.00.01/);
  });
});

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

describe('moment groups', () => {
  const preset = (events: PresetSummary['events']): PresetSummary => ({
    id: 'p',
    name: 'P',
    events,
  });
  it('puts ungrouped events first, orders listed groups, drops custom', () => {
    const g = momentGroups(
      preset({
        a_env: { group: 'environment' },
        b_mood: { group: 'mood' },
        c_plain: {},
        custom: { group: 'custom' },
        d_social: { group: 'social' },
        e_weird: { group: 'zzz' },
        f_plain: {},
      }),
    );
    expect(g.map((x) => x.name)).toEqual(['other', 'zzz', 'social', 'mood', 'environment']);
    expect(g[0].events.map((e) => e.id)).toEqual(['c_plain', 'f_plain']);
    expect(g.flatMap((x) => x.events).some((e) => e.id === 'custom')).toBe(false);
  });
  it('gives a preset without groups one group other', () => {
    expect(momentGroups(preset({ x: {}, y: {} })).map((x) => x.name)).toEqual(['other']);
    expect(momentGroups(undefined)).toEqual([]);
  });
});

describe('live header and last line', () => {
  const st = (pending: number, queued: number | null) =>
    ({
      pending,
      audio: queued === null ? null : { queued_ms: queued },
    }) as unknown as SessionStatus;
  it.each([
    [null, 'no output'],
    [st(0, null), 'no output'],
    [st(2, 480), '2 queued · 480 ms buffered'],
    [st(0, 0), '0 ms buffered'],
  ])('%#', (s, text) => expect(liveHeaderText(s)).toBe(text));

  it('takes the newest spoke or line entry; only spoke entries still available clip', () => {
    const spoke = entry('spoke');
    const line = entry('line');
    const status = { clips: { available: [spoke.id, line.id] } } as unknown as SessionStatus;
    expect(lastLine([spoke, entry('status')])).toBe(spoke);
    expect(lastLine([spoke, line, entry('error')])).toBe(line);
    expect(lastLine([entry('status')])).toBeUndefined();
    expect(canClip(line, status)).toBe(false);
    expect(canClip(spoke, status)).toBe(true);
    expect(canClip(spoke, { clips: { available: [] } } as unknown as SessionStatus)).toBe(false);
  });

  it('writes timings with dashes and picks the row timing', () => {
    expect(timingLine({ ttfa_ms: 300, total_ms: 900 })).toBe('ttft — · ttfa 300 · total 900 ms');
    expect(timingLine({ ttft_ms: 100, ttfa_ms: 300, total_ms: null })).toBe(
      'ttft 100 · ttfa 300 · total — ms',
    );
    expect(rowTiming({ total_ms: 0, ttfa_ms: 350 })).toBe('350ms');
    expect(rowTiming({ total_ms: 1200, ttfa_ms: 350 })).toBe('1200ms');
    expect(rowTiming({ total_ms: 0, ttfa_ms: 0 })).toBe('');
    expect(rowTiming(undefined)).toBe('');
  });

  it('toggles situations in click order', () => {
    expect(toggleSituation(['solo', 'duo', 'squad'], 'duo')).toEqual(['solo', 'squad']);
    expect(toggleSituation(['squad'], 'solo')).toEqual(['squad', 'solo']);
  });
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

describe('set key text', () => {
  it('joins the four fields, a slash in a voice id left as it is', () => {
    expect(
      setKeyText({ provider: 'cartesia', voice_id: 'a/b', persona_id: 'p', preset_id: 'q' }),
    ).toBe('cartesia/a/b/p/q');
  });
});
