import { describe, expect, it } from 'vitest';
import {
  activityPillClass,
  lastLine,
  liveHeaderText,
  momentGroups,
  pillText,
  rowTiming,
  timingLine,
  toggleSituation,
  canClip,
} from './session';
import type { ActivityEntry, PresetSummary, SessionStatus } from '../../types';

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
