import { describe, expect, it } from 'vitest';
import {
  adapterDetail,
  adapterStatePill,
  hotkeyPill,
  presetEventIds,
  unknownEventTip,
} from './triggers';

describe('hotkey status pill', () => {
  it.each([
    [{ running: true, count: 3, unsupported: 'Wayland' }, 'pill-warn', 'unsupported: Wayland'],
    [{ running: true, count: 3, unsupported: null }, 'pill-ok', '3 bound'],
    [{ running: false, count: 3, unsupported: null }, 'pill-risk', 'helper not running'],
    [null, 'pill-risk', 'helper not running'],
  ])('%j', (s, cls, text) => expect(hotkeyPill(s)).toEqual({ cls, text }));
});

describe('preset events', () => {
  it('lists the ids without custom, in catalog order', () => {
    expect(presetEventIds({ id: 'p', name: 'P', events: { a: {}, custom: {}, b: {} } })).toEqual([
      'a',
      'b',
    ]);
    expect(presetEventIds(undefined)).toEqual([]);
    expect(unknownEventTip('kill', undefined)).toBe(
      `"kill" isn't an event in the current preset — it will be narrated as a generic moment. Pick one from the list to use the preset's tuned prompt.`,
    );
  });
});

describe('adapter rows', () => {
  const status = (over = {}) => ({
    file: null,
    lines_seen: 0,
    events_fired: 0,
    last_event: null,
    error: null,
    ...over,
  });
  it.each([
    [{ kind: 'log', setup: 's', status: status({ file: '/f.log' }) }, 'live'],
    [{ kind: 'gsi_cs2', setup: 's', status: status() }, 'waiting for game'],
    [{ kind: 'log', setup: 's', resolved: '/f.log', status: null }, 'watching'],
    [{ kind: 'log', setup: 's', resolved: null, status: null }, 'log not found'],
  ])('state pill %#', (a, text) => expect(adapterStatePill(a).text).toBe(text));

  it.each([
    [{ kind: 'log', setup: 'x', status: status({ error: 'gone', file: '/f' }) }, { error: 'gone' }],
    [
      {
        kind: 'gsi_dota2',
        setup: 'x',
        status: status({
          file: 'ann on Pudge',
          lines_seen: 4,
          events_fired: 2,
          last_event: 'kill',
        }),
      },
      { prefix: 'Feed from ', file: 'ann on Pudge', rest: ' · 4 updates · 2 moments · last: kill' },
    ],
    [
      { kind: 'log', setup: 'x', status: status({ file: '/f.log', lines_seen: 9 }) },
      { prefix: '', file: '/f.log', rest: ' · 9 lines · 0 moments' },
    ],
    [
      { kind: 'lol_live', setup: 'x', status: null },
      { text: 'Waiting for a League match to start.' },
    ],
    [
      { kind: 'gsi_cs2', setup: 'x', status: status() },
      { text: 'No updates yet. Install the config below and start a match.' },
    ],
    [
      { kind: 'log', setup: 'Run the game once.', status: null },
      { text: 'Looking for the log. Run the game once.' },
    ],
  ])('detail %#', (a, d) => expect(adapterDetail(a)).toEqual(d));
});
