import { describe, expect, it } from 'vitest';
import {
  accountErrorText,
  anthropicWriter,
  lastSeenText,
  channelPatch,
  clipSeconds,
  emailErrorText,
  megabytes,
  meterPercent,
  modelProgressText,
  obsPill,
  obsPort,
  sortObsInputs,
  stingerDate,
  stingerHeader,
  stingerSize,
  stingerStateText,
  updateErrorText,
  updateSize,
  validCode,
  validEmail,
  viewerStatusText,
  voiceName,
} from './panelText';
import type { SetManifest, StingerSetList, ViewerStatus, VoiceCatalog } from './types';

describe('audio', () => {
  it.each([
    [-100, 0],
    [-60, 0],
    [-30, 50],
    [-15, 75],
    [0, 100],
    [6, 100],
    [null, 0],
  ])('a level of %s dB fills %s %% of the meter', (db, pct) => {
    expect(meterPercent(db)).toBe(pct);
  });

  it.each([
    [null, ''],
    [{ received: 37_000_000, total: 148_000_000, done: false }, ' · 25%'],
    [{ received: 52_400_000, total: 0, done: false }, ' · 52 MB'],
    [{ received: 52_600_000, total: null, done: false }, ' · 53 MB'],
    [{ received: 148_000_000, total: 148_000_000, done: true }, ' · 148 MB'],
  ])('download progress %o reads "%s"', (p, text) => {
    expect(modelProgressText(p)).toBe(text);
  });

  it('writes model sizes in whole megabytes of a million bytes', () => {
    expect(megabytes(148_000_000)).toBe('148 MB');
    expect(megabytes(499_999)).toBe('0 MB');
  });
});

describe('OBS', () => {
  it('sorts preferred kinds first, each group in locale order', () => {
    const list = [
      { name: 'b scene', kind: 'image_source' },
      { name: 'Zed capture', kind: 'game_capture' },
      { name: 'A scene', kind: 'image_source' },
      { name: 'a scene', kind: 'image_source' },
      { name: 'Mic', kind: 'pulse_input_capture' },
    ];
    expect(sortObsInputs(list).map((i) => i.name)).toEqual([
      'Mic',
      'Zed capture',
      'a scene',
      'A scene',
      'b scene',
    ]);
  });

  it.each([
    [{ connected: true, ducked: true }, false, 'pill-amber', 'ducking'],
    [{ connected: true, ducked: false }, false, 'pill-ok', 'connected'],
    [{ connected: false, ducked: false }, true, 'pill-risk', 'not connected'],
    [null, true, 'pill-risk', 'not connected'],
    [null, false, 'pill-mute', 'off'],
  ])('status %o with enabled %s shows %s "%s"', (obs, enabled, cls, text) => {
    expect(obsPill(obs && { obs_version: null, error: null, ...obs }, enabled)).toEqual({
      cls,
      text,
    });
  });

  it.each([
    ['', 4455],
    ['0', 4455],
    ['abc', 4455],
    ['4466', 4466],
  ])('port field "%s" saves %s', (t, n) => {
    expect(obsPort(t)).toBe(n);
  });
});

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
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '2 KB'],
    [1_048_575, '1024 KB'],
    [1_048_576, '1.0 MB'],
    [5_500_000, '5.2 MB'],
  ])('%s bytes read %s', (n, text) => expect(stingerSize(n)).toBe(text));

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
    expect(stingerStateText(list({ current: key, rendering: [key] }), cur)).toBe(
      'Rendering for the current setup…',
    );
    expect(stingerStateText(list({ current: key }), cur)).toBe('Current setup ready: 12 clips');
    expect(stingerStateText(list({ current: key }), undefined)).toBe(
      'No set for the current setup yet.',
    );
    expect(stingerStateText(list({ sets: [cur] }), undefined)).toBe(
      'Add a speaker key to render stingers.',
    );
    expect(stingerStateText(null, undefined)).toBe('Add a speaker key to render stingers.');
  });

  it('dates a set by month and day', () => {
    expect(stingerDate(Date.UTC(2026, 4, 1, 12) / 1000)).toMatch(/May 1|1 May/);
  });
});

describe('updates', () => {
  it.each([
    [1_048_577, '1.0 MB'],
    [1_048_576, '1024 KB'],
    [1536, '2 KB'],
    [0, '0 KB'],
    [10_485_760, '10.0 MB'],
  ])('%s bytes read %s', (n, text) => expect(updateSize(n)).toBe(text));

  it.each([
    ['HTTP 404', 'No update feed found at kestrelon.app. Try again later.'],
    ['feed Not Found and network down', 'No update feed found at kestrelon.app. Try again later.'],
    ['Signature mismatch', 'The update failed signature verification and was not applied.'],
    ['could not VERIFY package', 'The update failed signature verification and was not applied.'],
    ['bad pubkey', 'The update failed signature verification and was not applied.'],
    ['request timed out', "Couldn't reach kestrelon.app. Check your connection and try again."],
    ['Time out', "Couldn't reach kestrelon.app. Check your connection and try again."],
    ['timeout', "Couldn't reach kestrelon.app. Check your connection and try again."],
    ['dns lookup failed', "Couldn't reach kestrelon.app. Check your connection and try again."],
    ['could not connect', "Couldn't reach kestrelon.app. Check your connection and try again."],
    ['disk full', 'Update check failed: disk full'],
  ])('"%s" reads "%s"', (m, text) => {
    expect(updateErrorText(m)).toBe(text);
    expect(updateErrorText(new Error(m))).toBe(text);
  });
});

describe('hosted account', () => {
  it.each([
    ['ann@example.com', true],
    ['  ann@example.com ', true],
    ['a@b.c', true],
    ['ann@example', false],
    ['ann example@x.com', false],
    ['@x.com', false],
    ['ann@.com', false],
    ['ann@..com', true],
    ['', false],
  ])('address "%s" valid: %s', (t, ok) => expect(validEmail(t)).toBe(ok));

  it.each([
    ['123456', true],
    ['123 456', true],
    ['12345', false],
    ['1234567', false],
    ['12-34-56', true],
  ])('code "%s" valid: %s', (t, ok) => expect(validCode(t)).toBe(ok));

  it.each([
    ['provider returned 503: email sign-in not configured', "Email sign-in isn't switched on yet."],
    [
      "provider returned 401: that code isn't right",
      "That code isn't right. Check the email and try again.",
    ],
    ['code EXPIRED', 'That code has expired. Send a new one.'],
    ['too many wrong codes', 'Too many wrong codes. Send a new one.'],
    ['a code was just sent', 'A code was just sent. Wait a minute before asking for another.'],
    ['temporary inbox refused', 'Please use a permanent email address, not a temporary inbox.'],
    ["that doesn't look like an email", "That doesn't look like an email address."],
    [
      'email belongs to another account',
      'That email already has a Kestrelon account. Sign out of this device, then sign in with it.',
    ],
    ['too many requests', 'Too many attempts from this network. Try again in an hour.'],
    ['error sending request for url', "Couldn't reach Kestrelon Cloud. Check your connection."],
    ['operation timed out', "Couldn't reach Kestrelon Cloud. Check your connection."],
    ['relay answered status 500:   boom', 'boom'],
    ['status 500 boom', 'boom'],
    ['no status here', 'no status here'],
  ])('email failure "%s" reads "%s"', (t, text) => expect(emailErrorText(t)).toBe(text));

  it.each([
    [
      'provider returned 404: restore key not recognised',
      "That restore key isn't recognised. Check for typos — letters O/I and digits 0/1 are never used.",
    ],
    ['Too Many attempts', 'Too many attempts from this network. Try again in an hour.'],
    ['dns error', "Couldn't reach Kestrelon Cloud. Check your connection."],
    ['relay answered status 500: boom', 'relay answered status 500: boom'],
  ])('account failure "%s" reads "%s"', (t, text) => expect(accountErrorText(t)).toBe(text));

  it('writes a last sighting on a 24-hour clock with seconds', () => {
    const at = new Date(2026, 0, 1, 13, 5, 9).getTime() / 1000;
    expect(lastSeenText(at)).toMatch(/13:05:09/);
    expect(lastSeenText(at)).not.toMatch(/AM|PM/);
  });

  const viewer = (over: Partial<ViewerStatus>): ViewerStatus => ({
    channel: 'ann',
    connected: false,
    reconnecting: false,
    muted: false,
    inflight: 0,
    served: 0,
    failed: 0,
    last_error: null,
    ...over,
  });
  it.each([
    [{ connected: true, served: 4, failed: 1 }, 'ok', 'live · 4 played · 1 refunded'],
    [
      { connected: true, muted: true, inflight: 2 },
      'ok',
      'paused · 0 played · 0 refunded · 2 queued',
    ],
    [{ reconnecting: true }, 'warn', 'reconnecting…'],
    [{ last_error: 'channel not bound' }, 'risk', 'channel not bound'],
    [{}, 'risk', 'connecting…'],
  ])('viewer %o shows %s "%s"', (over, cls, text) =>
    expect(viewerStatusText(viewer(over))).toEqual({ cls, text }),
  );

  it.each([
    [
      '  AnnPlays ',
      { viewer_channel: 'ann', viewer_triggers: true },
      { viewer_channel: 'annplays', viewer_triggers: true },
    ],
    [
      '',
      { viewer_channel: 'ann', viewer_triggers: true },
      { viewer_channel: '', viewer_triggers: false },
    ],
    ['ANN ', { viewer_channel: 'ann', viewer_triggers: true }, null],
    [
      'bob',
      { viewer_channel: 'ann', viewer_triggers: false },
      { viewer_channel: 'bob', viewer_triggers: false },
    ],
  ])('channel "%s" over %o saves %o', (buffer, s, patch) =>
    expect(channelPatch(buffer, s)).toEqual(patch),
  );
});
