import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  createAppStore,
  keyFailure,
  keyFailureShown,
  keyRowState,
  mergeActivity,
  type AppStore,
  type StoreDeps,
} from './store';
import { desktopCommands } from './commands';
import { setBridge, type Bridge } from './bridge';
import type { ActivityEntry, HotkeyStatus, SessionSettings, SessionStatus } from './types';

const settings = (over: Partial<SessionSettings> = {}): SessionSettings =>
  ({
    persona_id: 'ranger',
    preset_id: 'fort',
    vibe: 'funny',
    situations: [],
    family_safe: false,
    chattiness: 1,
    writer: { kind: 'anthropic_byok' },
    speaker: { kind: 'cartesia_byok' },
    voice_overrides: {},
    adapters: [],
    ...over,
  }) as SessionSettings;
const status = (over: Partial<SessionStatus> = {}) =>
  ({ muted: false, pending: 0, ...over }) as SessionStatus;
const entry = (n: number, kind = 'status', message = `m${n}`): ActivityEntry => ({
  id: `e${n}`,
  at_ms: n,
  kind,
  message,
});

// A command object whose every method is a mock; the ones a test needs answer.
function double() {
  const c = Object.fromEntries(
    Object.keys(desktopCommands).map((k) => [k, vi.fn(async () => null)]),
  ) as unknown as Record<keyof typeof desktopCommands, ReturnType<typeof vi.fn>>;
  c.status.mockResolvedValue(status());
  c.settings.mockResolvedValue(settings());
  c.content.mockResolvedValue({ personas: [], presets: [], vibes: [], situations: [], notice: '' });
  c.recentActivity.mockResolvedValue([]);
  c.devices.mockResolvedValue({ output: [], input: [] });
  c.keyStatus.mockResolvedValue([]);
  c.hotkeys.mockResolvedValue({ bindings: [] });
  c.hotkeyStatus.mockResolvedValue({
    running: true,
    count: 0,
    unsupported: null,
    last_error: null,
  });
  c.setSettings.mockImplementation(async (s: SessionSettings) => s);
  return c;
}

function make(c = double()) {
  let activity: ((e: ActivityEntry) => void) | null = null;
  let focus: (() => void) | null = null;
  let hotkeys: ((s: HotkeyStatus) => void) | null = null;
  const deps: StoreDeps = {
    commands: c as unknown as StoreDeps['commands'],
    onActivity: vi.fn(async (fn) => {
      activity = fn;
      return () => {};
    }),
    onHotkeys: vi.fn(async (fn) => {
      hotkeys = fn;
      return () => {};
    }),
    onFocus: (fn) => {
      focus = fn;
    },
  };
  const store = createAppStore(deps);
  return {
    store,
    c,
    deps,
    emit: (e: ActivityEntry) => activity!(e),
    emitHotkeys: (s: HotkeyStatus) => hotkeys!(s),
    focus: () => focus!(),
  };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('boot', () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ['setInterval'] }));
  afterEach(() => vi.useRealTimers());

  it('loads, subscribes, polls status every 1500 ms and the hosted status on focus', async () => {
    const { store, c, focus } = make();
    await store.getState().boot();
    await store.getState().boot();
    expect(c.recentActivity).toHaveBeenCalledTimes(1);
    expect(c.recentActivity).toHaveBeenCalledWith(80);
    expect(store.getState().settings?.persona_id).toBe('ranger');
    expect(store.getState().hotkeyStatus?.running).toBe(true);
    const polls = c.status.mock.calls.length;
    vi.advanceTimersByTime(1500);
    await flush();
    vi.advanceTimersByTime(1500);
    expect(c.status.mock.calls.length).toBe(polls + 2);
    expect(c.cloudStatus).toHaveBeenCalledTimes(1);
    focus();
    vi.advanceTimersByTime(300_000);
    expect(c.cloudStatus).toHaveBeenCalledTimes(3);
  });

  it('keeps an unchanged status, so a hidden window does no work every poll', async () => {
    const { store, c } = make();
    await store.getState().boot();
    const first = store.getState().status;
    const seen = vi.fn();
    const stop = store.subscribe(seen);
    c.status.mockResolvedValue(status());
    await store.getState().refreshStatus();
    expect(store.getState().status).toBe(first);
    expect(seen).not.toHaveBeenCalled();
    c.status.mockResolvedValue(status({ muted: true }));
    await store.getState().refreshStatus();
    expect(store.getState().status?.muted).toBe(true);
    expect(seen).toHaveBeenCalledTimes(1);
    stop();
  });

  it('keeps one status request in flight and merges every later refresh into one queued', async () => {
    const { store, c } = make();
    const asked: Array<{ answer: (s: SessionStatus) => void; fail: (e: unknown) => void }> = [];
    c.status.mockImplementation(
      () => new Promise<SessionStatus>((answer, fail) => asked.push({ answer, fail })),
    );
    const refresh = () => store.getState().refreshStatus();
    const first = refresh();
    const queued = [1, 2, 3, 4].map(refresh);
    expect(asked).toHaveLength(1);
    expect(new Set(queued).size).toBe(1);
    let done = 0;
    void queued[0].then(() => done++);

    // A failed request still lets the queued one go, and the screen keeps the last status.
    asked[0].fail('busy');
    await first;
    await flush();
    expect(asked).toHaveLength(2);
    expect(store.getState().status).toBeNull();
    expect(done).toBe(0);
    const behind = refresh();
    expect(refresh()).toBe(behind);
    expect(behind).not.toBe(queued[0]);

    asked[1].answer(status({ pending: 2 }));
    await Promise.all(queued);
    expect(store.getState().status?.pending).toBe(2);
    await flush();
    expect(asked).toHaveLength(3);
    asked[2].answer(status({ pending: 3 }));
    await behind;
    expect(store.getState().status?.pending).toBe(3);
    expect(done).toBe(1);

    // Idle again: the next refresh asks at once.
    void refresh();
    expect(asked).toHaveLength(4);
  });

  it('shows a failed first load and still subscribes and polls', async () => {
    const c = double();
    c.content.mockRejectedValue('content folder missing');
    const { store, deps } = make(c);
    await store.getState().boot();
    expect(store.getState().error).toBe('content folder missing');
    expect(store.getState().settings).toBeNull();
    expect(c.devices).not.toHaveBeenCalled();
    expect(deps.onActivity).toHaveBeenCalled();
    const polls = c.status.mock.calls.length;
    vi.advanceTimersByTime(1500);
    expect(c.status.mock.calls.length).toBe(polls + 1);
  });

  it('misses no entry published while it loads, however long the key read takes', async () => {
    const c = double();
    let answerHistory!: (list: ActivityEntry[]) => void;
    c.recentActivity.mockImplementation(() => new Promise((r) => (answerHistory = r)));
    let answerKeys!: (keys: unknown[]) => void;
    c.keyStatus.mockImplementation(() => new Promise((r) => (answerKeys = r)));
    let answerHotkeys!: (s: HotkeyStatus) => void;
    c.hotkeyStatus.mockImplementation(() => new Promise((r) => (answerHotkeys = r)));
    const { store, emit, emitHotkeys } = make(c);
    const booting = store.getState().boot();
    await flush();
    // Published while the history is asked for: e2 is in it too, e3 came after it.
    emit(entry(2, 'trigger'));
    emit(entry(3, 'trigger'));
    answerHistory([entry(1), entry(2, 'trigger')]);
    await flush();
    expect(store.getState().keysRead).toBe(false);
    // Published while the keyring is still being read.
    emit(entry(4, 'error', 'no writer configured'));
    expect(store.getState().activity.map((e) => e.id)).toEqual(['e1', 'e2', 'e3', 'e4']);
    expect(store.getState().error).toBe('no writer configured');
    // The daemon's state changes while its reply is on its way: the event is the newer word.
    const idle = { running: true, count: 0, unsupported: null, last_error: null };
    emitHotkeys({ ...idle, running: false, last_error: 'hotkey daemon exited' });
    answerHotkeys(idle);
    answerKeys([{ kind: 'anthropic', present: true, preview: 'sk-ant…9f3a' }]);
    await booting;
    expect(store.getState().keysRead).toBe(true);
    expect(store.getState().hotkeyStatus).toMatchObject({ running: false });
    emit(entry(5));
    expect(store.getState().activity.map((e) => e.id)).toEqual(['e1', 'e2', 'e3', 'e4', 'e5']);
  });

  it('merges the history and the events once each, the newest 200', () => {
    const history = Array.from({ length: 80 }, (_, i) => entry(i));
    const live = Array.from({ length: 150 }, (_, i) => entry(i + 70));
    const merged = mergeActivity(history, live);
    expect(merged).toHaveLength(200);
    expect(merged[0].id).toBe('e20');
    expect(merged[199].id).toBe('e219');
    expect(new Set(merged.map((e) => e.id)).size).toBe(200);
  });

  it('a key read that fails before any answer says so, and a Retry that answers ends it', async () => {
    const c = double();
    c.keyStatus.mockRejectedValueOnce('bridge gone');
    const { store } = make(c);
    await store.getState().boot();
    expect(store.getState()).toMatchObject({ keysRead: false, keysFailure: 'bridge gone' });
    await store.getState().refreshKeys(true);
    expect(store.getState()).toMatchObject({ keysRead: true, keysFailure: null });
  });

  it('reads the keys again when the program says that what it knows of them changed', async () => {
    const c = double();
    const { store, deps } = make(c);
    let changed: (() => void) | null = null;
    deps.onKeysChanged = vi.fn(async (fn) => {
      changed = fn;
      return () => {};
    });
    c.keyStatus.mockResolvedValueOnce([
      { kind: 'anthropic', present: false, keyring: 'no_answer', reason: 'did not answer' },
    ]);
    await store.getState().boot();
    expect(store.getState().keys[0]).toMatchObject({ keyring: 'no_answer' });
    c.keyStatus.mockResolvedValueOnce([
      { kind: 'anthropic', present: true, preview: 'sk-ant…9f3a', keyring: 'open' },
    ]);
    changed!();
    await flush();
    expect(c.keyStatus).toHaveBeenLastCalledWith(false);
    expect(store.getState().keys[0]).toMatchObject({ present: true, keyring: 'open' });
  });

  it('stops at a refused subscription without starting timers', async () => {
    const { store, c, deps } = make();
    (deps.onActivity as ReturnType<typeof vi.fn>).mockRejectedValue('refused');
    await store.getState().boot();
    expect(store.getState().error).toBe('refused');
    const polls = c.status.mock.calls.length;
    vi.advanceTimersByTime(5000);
    expect(c.status.mock.calls.length).toBe(polls);
    expect(c.cloudStatus).not.toHaveBeenCalled();
  });
});

describe('activity events', () => {
  it('keeps the newest 200 entries', async () => {
    const { store, emit } = make();
    await store.getState().boot();
    for (let i = 0; i < 201; i++) emit(entry(i, 'writing'));
    const list = store.getState().activity;
    expect(list).toHaveLength(200);
    expect(list[0].id).toBe('e1');
    expect(list[199].id).toBe('e200');
  });

  it.each([
    // kind, message, status refreshed, stinger sets refreshed, banner after it
    ['config', 'Loaded 4 stingers for this voice', true, true, 'older error'],
    ['config', 'Writer: hosted', true, false, 'older error'],
    ['error', 'Stinger render failed', false, false, 'Stinger render failed'],
    // A line that speaks: the failure before it no longer holds.
    ['spoke', 'hi', true, false, null],
    ['writing', 'x', false, false, 'older error'],
  ])('%s "%s"', async (kind, message, refreshesStatus, refreshesSets, banner) => {
    const { store, c, emit } = make();
    await store.getState().boot();
    store.setState({ error: 'older error' });
    c.status.mockClear();
    emit(entry(1, kind, message));
    expect(c.status.mock.calls.length > 0).toBe(refreshesStatus);
    expect(c.listStingerSets.mock.calls.length > 0).toBe(refreshesSets);
    expect(store.getState().error).toBe(banner);
  });

  it.each([
    ['a saved settings change', (s: AppStore) => s.update({ vibe: 'hype' })],
    ['a saved key', (s: AppStore) => s.setKey('anthropic', 'sk-ant-new')],
    ['a cleared key', (s: AppStore) => s.clearKey('anthropic')],
  ])('%s takes the banner away; a failed one keeps it', async (_, act) => {
    const { store, c } = make();
    c.listVoices.mockResolvedValue({ elevenlabs: [], cartesia: [], errors: [] });
    store.setState({ settings: settings(), error: 'ElevenLabs: 401 invalid key' });
    await act(store.getState());
    await flush();
    expect(store.getState().error).toBeNull();
    store.setState({ error: 'ElevenLabs: 401 invalid key' });
    c.setSettings.mockRejectedValueOnce('disk full');
    c.setKey.mockRejectedValueOnce('keyring locked');
    c.clearKey.mockRejectedValueOnce('keyring locked');
    await act(store.getState()).catch(() => {});
    expect(store.getState().error).not.toBeNull();
  });
});

describe('settings update', () => {
  it('does nothing before settings load', async () => {
    const { store, c } = make();
    await store.getState().update({ vibe: 'hype' });
    expect(c.setSettings).not.toHaveBeenCalled();
    expect(store.getState().settings).toBeNull();
  });

  it('shows the change at once and sends the whole record', async () => {
    const { store, c } = make();
    store.setState({ settings: settings() });
    const p = store.getState().update({ vibe: 'hype' });
    expect(store.getState().settings?.vibe).toBe('hype');
    await p;
    expect(c.setSettings).toHaveBeenCalledWith(settings({ vibe: 'hype' }));
    expect(c.hotkeys).not.toHaveBeenCalled();
  });

  it.each([
    ['fort', false],
    ['arena', true],
  ])('preset %s refreshes the bindings: %s', async (preset, refreshed) => {
    const { store, c } = make();
    store.setState({ settings: settings() });
    await store.getState().update({ preset_id: preset });
    await flush();
    expect(c.hotkeys.mock.calls.length > 0).toBe(refreshed);
  });

  it('re-reads the settings after a failed save', async () => {
    const c = double();
    c.setSettings.mockRejectedValue('no such preset');
    c.settings.mockResolvedValue(settings({ vibe: 'serious' }));
    const { store } = make(c);
    store.setState({ settings: settings() });
    await store.getState().update({ preset_id: 'gone' });
    expect(store.getState().error).toBe('no such preset');
    expect(store.getState().settings).toEqual(settings({ vibe: 'serious' }));
  });

  it('puts the shown settings back when the re-read fails too', async () => {
    const c = double();
    c.setSettings.mockRejectedValue('disk full');
    c.settings.mockRejectedValue('gone');
    const { store } = make(c);
    const before = settings();
    store.setState({ settings: before });
    await store.getState().update({ vibe: 'hype' });
    expect(store.getState().settings).toBe(before);
    expect(store.getState().error).toBe('disk full');
  });

  it('a failure after a later success keeps what the program stored', async () => {
    const c = double();
    let rejectFirst!: (e: unknown) => void;
    c.setSettings
      .mockImplementationOnce(() => new Promise((_, rej) => (rejectFirst = rej)))
      .mockImplementationOnce(async (s: SessionSettings) => s);
    c.settings.mockImplementation(async () => settings({ family_safe: true }));
    const { store } = make(c);
    store.setState({ settings: settings() });
    const first = store.getState().update({ vibe: 'hype' });
    await store.getState().update({ family_safe: true });
    rejectFirst('busy');
    await first;
    expect(store.getState().settings?.family_safe).toBe(true);
  });
});

describe('a device back after its loss', () => {
  it.each([
    // banner, entry, banner after it
    ['Microphone lost: Connection terminated', ['status', 'Microphone back: Desk Mic'], null],
    ['Clip bed lost: Connection terminated', ['status', 'Clip bed back: Game Audio'], null],
    [
      'Audio: output lost: Connection terminated',
      ['status', 'Output back: Speaker @ 48000 Hz'],
      null,
    ],
    // Another device's return, or another failure, leaves the banner.
    [
      'Microphone lost: Connection terminated',
      ['status', 'Clip bed back: Game Audio'],
      'Microphone lost: Connection terminated',
    ],
    ['no writer configured', ['status', 'Microphone back: Desk Mic'], 'no writer configured'],
    [
      'Microphone lost: Connection terminated',
      ['config', 'Microphone back: Desk Mic'],
      'Microphone lost: Connection terminated',
    ],
  ])('banner "%s" after %j: %s', async (banner, [kind, message], after) => {
    const { store, emit } = make();
    await store.getState().boot();
    store.setState({ error: banner });
    emit(entry(1, kind, message));
    expect(store.getState().error).toBe(after);
  });
});

describe("a missing key's banner", () => {
  const STILL_READING = 'the keys are still being read from the keyring: try again in a moment';
  const NO_WRITER = 'no writer configured (add an API key in Settings)';
  const NO_SPEAKER = 'no speaker configured (add an API key in Settings)';
  const SILENT =
    'the keyring did not answer within 5 s: start or unlock it, then Retry in Settings';
  const LOCKED = 'the keyring is locked: unlock it in Settings';
  const open = [{ kind: 'anthropic', present: true, preview: 'sk-ant…9f3a', keyring: 'open' }];
  const silent = [{ kind: 'anthropic', present: false, preview: null, keyring: 'no_answer' }];
  const built = status({ ready: true, writer: 'anthropic', speaker: 'cartesia' });
  const writerOnly = status({ writer: 'anthropic', speaker: null });

  // The session starts without its roles while the keyring is silent; a moment fails with
  // the banner, and then the page learns a status and a key read.
  const learnt = { built, none: status(), writerOnly };
  const keysLearnt = { open, silent };
  it.each([
    // banner, status learnt, keys learnt, whether the banner stays
    [STILL_READING, 'built', 'silent', false],
    [STILL_READING, 'none', 'open', false],
    [STILL_READING, 'none', 'silent', true],
    [SILENT, 'built', 'silent', false],
    [SILENT, 'none', 'open', false],
    [LOCKED, 'none', 'open', false],
    [LOCKED, 'writerOnly', 'silent', true],
    [NO_WRITER, 'writerOnly', 'open', false],
    [NO_WRITER, 'none', 'open', true],
    [NO_SPEAKER, 'writerOnly', 'open', true],
    [NO_SPEAKER, 'built', 'open', false],
    // Another failure is not a missing key's.
    ['ElevenLabs: 401 invalid key', 'built', 'open', true],
  ] as const)('"%s" after a status %s and keys %s: stays %s', async (banner, st, keys, stays) => {
    const c = double();
    c.keyStatus.mockResolvedValue(silent);
    const { store, emit } = make(c);
    await store.getState().boot();
    emit(entry(1, 'error', banner));
    c.status.mockResolvedValue(learnt[st]);
    c.keyStatus.mockResolvedValue(keysLearnt[keys]);
    await store.getState().refreshStatus();
    await store.getState().refreshKeys(true);
    expect(store.getState().error).toBe(stays ? banner : null);
  });

  it('goes after a Retry that built the writer, not by an answer asked for before it came', async () => {
    const c = double();
    c.keyStatus.mockResolvedValue(silent);
    const { store, emit } = make(c);
    await store.getState().boot();
    // A status asked for before the moment failed may be older than the failure.
    let answer!: (s: SessionStatus) => void;
    c.status.mockImplementationOnce(() => new Promise((r) => (answer = r)));
    const polled = store.getState().refreshStatus();
    emit(entry(1, 'error', NO_WRITER));
    answer(built);
    await polled;
    expect(store.getState().error).toBe(NO_WRITER);
    // Retry: the keyring answers, and the writer is built after it.
    c.keyStatus.mockResolvedValue(open);
    c.status.mockResolvedValue(status());
    await store.getState().refreshKeys(true);
    await store.getState().refreshStatus();
    expect(store.getState().error).toBe(NO_WRITER);
    c.status.mockResolvedValue(writerOnly);
    await store.getState().refreshStatus();
    expect(store.getState().error).toBeNull();
  });
});

describe('a key row', () => {
  // A kind not present is shown as absent only when the keyring answered.
  it.each([
    [{ kind: 'x', present: true, keyring: 'locked' }, 'present'],
    [{ kind: 'x', present: false, keyring: 'open' }, 'absent'],
    [{ kind: 'x', present: false }, 'absent'],
    [{ kind: 'x', present: false, keyring: 'locked' }, 'locked'],
    [{ kind: 'x', present: false, keyring: 'no_answer' }, 'silent'],
    [{ kind: 'x', present: false, keyring: 'refused' }, 'refused'],
    [undefined, 'absent'],
  ])('key row of %j is %s', (status, state) => {
    expect(keyRowState(status)).toBe(state);
  });
});

describe('a key row failure', () => {
  it('goes once the state it explains has changed', async () => {
    const locked = [{ kind: 'cartesia', present: false, preview: null, keyring: 'locked' }];
    const { store, c } = make();
    c.keyStatus.mockResolvedValue(locked);
    await store.getState().refreshKeys();
    c.unlockKeyring.mockRejectedValueOnce('The keyring was not unlocked: its prompt was dismissed');
    await store
      .getState()
      .unlockKeyring()
      .catch(() => {});
    const failed = keyFailure(store.getState(), 'cartesia', 'not unlocked');
    expect(keyFailureShown(failed, store.getState(), 'cartesia')).toBe('not unlocked');
    // A Retry that finds the keyring as it was keeps the text.
    await store.getState().refreshKeys(true);
    expect(keyFailureShown(failed, store.getState(), 'cartesia')).toBe('not unlocked');
    // One that finds it open with the key goes on without it.
    c.keyStatus.mockResolvedValue([
      { kind: 'cartesia', present: true, preview: 'ca-key…1234', keyring: 'open' },
    ]);
    await store.getState().refreshKeys(true);
    expect(keyFailureShown(failed, store.getState(), 'cartesia')).toBeUndefined();
  });
});

describe('other actions', () => {
  it.each([
    [true, 'unmute', []],
    [false, 'mute', [300]],
    [null, 'mute', [300]],
  ])('toggleMute with muted=%s calls %s', async (muted, name, args) => {
    const { store, c } = make();
    store.setState({ status: muted === null ? null : status({ muted }) });
    await store.getState().toggleMute();
    expect(c[name as 'mute']).toHaveBeenCalledWith(...args);
    expect(c.status).toHaveBeenCalled();
  });

  it('sends triggers with null priority and say-now as urgent, routing failures to the banner', async () => {
    const { store, c } = make();
    await store.getState().trigger('kill');
    expect(c.trigger).toHaveBeenCalledWith('kill', null, null);
    await store.getState().sayNow('now!');
    expect(c.trigger).toHaveBeenCalledWith('custom', 'now!', 'urgent');
    c.trigger.mockRejectedValueOnce('no such preset');
    await store.getState().trigger('kill', 'ctx');
    expect(store.getState().error).toBe('no such preset');
  });

  it('lists voices with a failed provider into the banner', async () => {
    const { store, c } = make();
    c.listVoices.mockResolvedValue({
      elevenlabs: [],
      cartesia: [{ id: 'v' }],
      errors: ['ElevenLabs: 401', 'x'],
    });
    await store.getState().refreshVoices();
    expect(store.getState().voices?.cartesia).toHaveLength(1);
    expect(store.getState().error).toBe('ElevenLabs: 401 · x');
    expect(store.getState().voicesLoading).toBe(false);
  });

  it('a failed set_key skips the refreshes and is passed on', async () => {
    const { store, c } = make();
    c.setKey.mockRejectedValue('keyring locked');
    await expect(store.getState().setKey('open_ai', 'k')).rejects.toBe('keyring locked');
    expect(c.keyStatus).not.toHaveBeenCalled();
    expect(c.listVoices).not.toHaveBeenCalled();
  });

  // Each key command says what it waits for while it is pending, also when it fails; a
  // read of the cached keys is none.
  it.each([
    [
      'setKey',
      (st: AppStore) => st.setKey('obs', 'pw'),
      'setKey',
      'Saving the OBS password in the keyring…',
    ],
    [
      'clearKey',
      (st: AppStore) => st.clearKey('cartesia'),
      'clearKey',
      'Removing the Cartesia key from the keyring…',
    ],
    ['Retry', (st: AppStore) => st.refreshKeys(true), 'keyStatus', 'Reading the keyring again…'],
    [
      'unlockKeyring',
      (st: AppStore) => st.unlockKeyring(),
      'unlockKeyring',
      'Waiting for the keyring to be unlocked (answer its prompt)…',
    ],
  ] as const)('%s waits with its text', async (_, act, command, text) => {
    for (const outcome of ['ok', 'refused']) {
      const { store, c } = make();
      let end!: (v: unknown) => void;
      let refuse!: (e: unknown) => void;
      c[command].mockImplementationOnce(
        () => new Promise((resolve, reject) => ((end = resolve), (refuse = reject))),
      );
      const pending = act(store.getState()).catch(() => {});
      expect(store.getState().keyWait).toBe(text);
      if (outcome === 'ok') end(command === 'keyStatus' ? [] : null);
      else refuse('keyring locked');
      await pending;
      expect(store.getState().keyWait).toBe(null);
    }
  });

  it('two key commands at once: the wait lasts until both have ended', async () => {
    const { store } = make();
    const ends: (() => void)[] = [];
    const held = (what: string) =>
      store.getState().keyCommand(what, () => new Promise<void>((r) => ends.push(r)));
    const first = held('first');
    const second = held('second');
    expect(store.getState().keyWait).toBe('second');
    ends[1]();
    await second;
    expect(store.getState().keyWait).toBe('first');
    ends[0]();
    await first;
    expect(store.getState().keyWait).toBe(null);
  });

  it('a cached key read waits for nothing', async () => {
    const { store } = make();
    const read = store.getState().refreshKeys();
    expect(store.getState().keyWait).toBe(null);
    await read;
  });

  it('saves hotkeys wrapped once and deletes a stinger set by its key alone', async () => {
    const { store, c } = make();
    await store.getState().saveHotkeys([{ keys: 'F1' }]);
    expect(c.setHotkeys).toHaveBeenCalledWith({ bindings: [{ keys: 'F1' }] });
    c.deleteStingerSet.mockRejectedValue('busy');
    await store.getState().deleteStingerSet({
      provider: 'c',
      voice_id: 'v',
      persona_id: 'p',
      preset_id: 'q',
      model: 'm',
      rendered_at: 1,
      clips: 2,
      bytes: 3,
      events: [],
    });
    expect(c.deleteStingerSet).toHaveBeenCalledWith({
      provider: 'c',
      voice_id: 'v',
      persona_id: 'p',
      preset_id: 'q',
    });
    expect(c.listStingerSets).toHaveBeenCalled();
    expect(store.getState().error).toBe('busy');
  });
});

describe('command layer', () => {
  afterEach(() => setBridge(null));
  it('fills the defaults and wraps arguments as the program reads them', async () => {
    const calls: [string, unknown][] = [];
    setBridge({
      invoke: async (n, a) => {
        calls.push([n, a]);
        return null;
      },
    } as Bridge);
    await desktopCommands.trigger('kill');
    await desktopCommands.recentActivity();
    await desktopCommands.exportClip();
    await desktopCommands.setHotkeys({ bindings: [] });
    await desktopCommands.setPersonaVoice('p', 'cartesia', null);
    expect(calls).toEqual([
      ['trigger', { event: 'kill', context: null, priority: null }],
      ['recent_activity', { count: 60 }],
      ['export_clip', { activityId: null }],
      ['set_hotkeys', { bindings: { bindings: [] } }],
      ['set_persona_voice', { personaId: 'p', provider: 'cartesia', voiceId: null }],
    ]);
  });
  it('passes the error text on unchanged', async () => {
    setBridge({ invoke: () => Promise.reject('Command nope not found') } as unknown as Bridge);
    await expect(desktopCommands.status()).rejects.toBe('Command nope not found');
  });
});
