// The page's single store of shared view state and the actions that change the
// program's state through the command object.
import { createStore, type StoreApi } from 'zustand/vanilla';
import { useStore } from 'zustand';
import {
  desktopCommands,
  onActivity,
  onHotkeys,
  onKeysChanged,
  type DesktopCommands,
} from './commands';
import type { Unlisten } from './bridge';
import { failureText, KEY_WAITS } from './format';
import type {
  ActivityEntry,
  AudioDevices,
  Binding,
  CloudStatus,
  ContentCatalog,
  HotkeyStatus,
  KeyStatus,
  SessionSettings,
  SessionStatus,
  SetManifest,
  StingerSetList,
  ViewId,
  VoiceCatalog,
} from './types';

export const ACTIVITY_CAP = 200;
export const STATUS_POLL_MS = 1500;
export const CLOUD_POLL_MS = 300_000;
export const MUTE_SECONDS = 300;

export interface AppState {
  view: ViewId;
  status: SessionStatus | null;
  settings: SessionSettings | null;
  content: ContentCatalog | null;
  devices: AudioDevices;
  activity: ActivityEntry[];
  keys: KeyStatus[];
  hotkeys: Binding[];
  hotkeyStatus: HotkeyStatus | null;
  voices: VoiceCatalog | null;
  voicesLoading: boolean;
  stingerSets: StingerSetList | null;
  stingerBusy: boolean;
  error: string | null;
  cloud: CloudStatus | null;
  // Whether `keys` holds an answer of the program's key read yet: until then the keyring
  // is still being read and no row may say that a key is missing.
  keysRead: boolean;
  // Why the key read failed while no answer has come yet (null: none failed).
  keysFailure: string | null;
  // What the key command under way waits for (null: none). One may wait long on the
  // keyring (an unlock prompt): while one is pending the other key buttons wait, and the
  // page says for what.
  keyWait: string | null;
}

export interface AppActions {
  setView(view: ViewId): void;
  boot(): Promise<void>;
  refreshCloud(): Promise<void>;
  refreshSettings(): Promise<void>;
  refreshStatus(): Promise<void>;
  refreshDevices(): Promise<void>;
  refreshContent(): Promise<void>;
  // `fresh`: the program reads the keyring again first.
  refreshKeys(fresh?: boolean): Promise<void>;
  unlockKeyring(): Promise<void>;
  refreshHotkeys(): Promise<void>;
  update(patch: Partial<SessionSettings>): Promise<void>;
  trigger(event: string, context?: string | null): Promise<void>;
  sayNow(text: string): Promise<void>;
  toggleMute(): Promise<void>;
  setKey(kind: string, value: string): Promise<void>;
  clearKey(kind: string): Promise<void>;
  saveHotkeys(bindings: Binding[]): Promise<void>;
  refreshVoices(): Promise<void>;
  setPersonaVoice(personaId: string, provider: string, voiceId: string | null): Promise<void>;
  previewVoice(personaId: string, provider: string, voiceId: string): Promise<void>;
  refreshStingerSets(): Promise<void>;
  deleteStingerSet(set: SetManifest): Promise<void>;
  renderStingers(force: boolean): Promise<void>;
  dismissError(): void;
  // Runs a key command (`what`: what it waits for) with keyWait set until it ends.
  keyCommand<T>(what: string, call: () => Promise<T>): Promise<T>;
}

export type AppStore = AppState & AppActions;

export interface StoreDeps {
  commands: DesktopCommands;
  onActivity: typeof onActivity;
  onHotkeys: typeof onHotkeys;
  // The keyring read again by the program itself (absent: the rows follow only the reads
  // the page asks for).
  onKeysChanged?: typeof onKeysChanged;
  // Registers the window's focus handler.
  onFocus: (fn: () => void) => void;
}

export function initialState(): AppState {
  return {
    view: 'session',
    status: null,
    settings: null,
    content: null,
    devices: { output: [], input: [] },
    activity: [],
    keys: [],
    hotkeys: [],
    hotkeyStatus: null,
    voices: null,
    voicesLoading: false,
    stingerSets: null,
    stingerBusy: false,
    error: null,
    cloud: null,
    keysRead: false,
    keysFailure: null,
    keyWait: null,
  };
}

// The newest `ACTIVITY_CAP` entries after appending one.
export function appendActivity(list: ActivityEntry[], entry: ActivityEntry): ActivityEntry[] {
  return [...list.slice(-(ACTIVITY_CAP - 1)), entry];
}

// The recent history followed by the entries that arrived as events while it was asked
// for, each once, the newest `ACTIVITY_CAP` of them. An event that the history already
// holds was published before the history was read; every other one is newer than it.
export function mergeActivity(history: ActivityEntry[], live: ActivityEntry[]): ActivityEntry[] {
  const known = new Set(history.map((e) => e.id));
  return [...history, ...live.filter((e) => !known.has(e.id))].slice(-ACTIVITY_CAP);
}

// Each device's "back" entry and the start of the loss it ends.
const RECOVERIES: [back: string, lost: string][] = [
  ['Microphone back: ', 'Microphone lost: '],
  ['Clip bed back: ', 'Clip bed lost: '],
  ['Output back: ', 'Audio: output lost: '],
];

// Whether a status entry tells that the loss which the banner shows is over.
export function endsLoss(banner: string | null, entry: ActivityEntry): boolean {
  if (banner === null || entry.kind !== 'status') return false;
  return RECOVERIES.some(
    ([back, lost]) => entry.message.startsWith(back) && banner.startsWith(lost),
  );
}

type Learnt = Partial<Pick<AppState, 'status' | 'keys' | 'keysRead'>>;

// Whether an answer tells that the session's keys are read: the keyring answered, or the
// writer and the speaker are both built.
const keysCame = (s: Learnt): boolean =>
  (!!s.keysRead && !!s.keys?.length && s.keys.every((k) => (k.keyring ?? 'open') === 'open')) ||
  (!!s.status?.writer && !!s.status?.speaker);

// The starts of the session's words for a moment or an audition that had no key to use,
// each with the answer of the program that tells it is over: the role built, or the keys
// read.
const KEY_STORIES: [start: string, over: (s: Learnt) => boolean][] = [
  ['no writer configured', (s) => !!s.status?.writer],
  ['no speaker configured', (s) => !!s.status?.speaker],
  ['the keys are still being read from the keyring', keysCame],
  ['the keyring did not answer', keysCame],
  ['the keyring is locked', keysCame],
];

// Whether an answer of the program ends the story of a missing key that the banner tells.
export function endsKeyStory(banner: string | null, answer: Learnt): boolean {
  if (banner === null) return false;
  const told = banner.toLowerCase();
  return KEY_STORIES.some(([start, over]) => told.startsWith(start) && over(answer));
}

// What a key's row shows: the stored key, the field for a new one, or, when the keyring
// could not tell, why it could not. A kind not present is absent only when the keyring
// answered; otherwise it may well be stored. A keyring that refuses (none runs, or it
// answers with an error) keeps the field: the row says why and names the variable. Until
// the program has answered the key read at all (`read` false), the keyring is still
// being read.
export type KeyRowState = 'reading' | 'present' | 'absent' | 'locked' | 'silent' | 'refused';

export function keyRowState(status: KeyStatus | undefined, read = true): KeyRowState {
  if (!read) return 'reading';
  if (status?.present) return 'present';
  const keyring = status?.keyring ?? 'open';
  if (keyring === 'open') return 'absent';
  if (keyring === 'refused') return 'refused';
  return keyring === 'locked' ? 'locked' : 'silent';
}

// The row state of a kind in the store's keys.
export const keyStateOf = (s: Pick<AppState, 'keys' | 'keysRead'>, kind: string): KeyRowState =>
  keyRowState(
    s.keys.find((k) => k.kind === kind),
    s.keysRead,
  );

// A key's state as its row shows it: the failure text of a key command explains the state
// it was seen in, and goes once the state differs (a later Retry, an unlock elsewhere).
export function keySeen(s: Pick<AppState, 'keys' | 'keysRead'>, kind: string): string {
  if (!s.keysRead) return 'unread';
  const k = s.keys.find((x) => x.kind === kind);
  return JSON.stringify([
    k?.present ?? false,
    k?.preview ?? null,
    k?.keyring ?? 'open',
    k?.reason ?? null,
  ]);
}

export interface KeyFailure {
  text: string;
  seen: string;
}

export const keyFailure = (
  s: Pick<AppState, 'keys' | 'keysRead'>,
  kind: string,
  text: string,
): KeyFailure => ({ text, seen: keySeen(s, kind) });

// The failure's text while the key's state is still the one it was seen in.
export const keyFailureShown = (
  f: KeyFailure | undefined,
  s: Pick<AppState, 'keys' | 'keysRead'>,
  kind: string,
): string | undefined => (f && f.seen === keySeen(s, kind) ? f.text : undefined);

const defaultDeps = (): StoreDeps => ({
  commands: desktopCommands,
  onActivity,
  onHotkeys,
  onKeysChanged,
  onFocus: (fn) => {
    if (typeof window !== 'undefined') window.addEventListener('focus', fn);
  },
});

export function createAppStore(deps: StoreDeps = defaultDeps()): StoreApi<AppStore> {
  const c = deps.commands;
  let booted = false;
  // How many times the banner has changed: an answer asked for before the banner came
  // may be older than what it tells.
  let banners = 0;

  const store = createStore<AppStore>()((set, get) => {
    const fail = (e: unknown) => set({ error: failureText(e) });
    // Takes in an answer of the program asked for when `banners` was `asked` (`changed`
    // false: it equals what is shown). A banner of a missing key goes once an answer asked
    // for after it shows the key's story over, as a device's loss goes with its "back";
    // each answer tells only of what it holds.
    const learn = (asked: number, answer: Learnt & Partial<AppState>, changed = true) => {
      if (changed) set(answer);
      if (asked === banners && endsKeyStory(get().error, answer)) set({ error: null });
    };

    // The key commands under way, oldest first: the newest one's wait is shown, and the
    // wait ends with the last of them.
    const keyPending: { what: string }[] = [];
    const keyCommand = async <T>(what: string, call: () => Promise<T>): Promise<T> => {
      const mine = { what };
      keyPending.push(mine);
      set({ keyWait: what });
      try {
        return await call();
      } finally {
        keyPending.splice(keyPending.indexOf(mine), 1);
        set({ keyWait: keyPending[keyPending.length - 1]?.what ?? null });
      }
    };

    // Hotkey status events seen so far.
    let hotkeyEvents = 0;
    const onHotkeyStatus = (status: HotkeyStatus) => {
      hotkeyEvents += 1;
      set({ hotkeyStatus: status });
    };
    const onEntry = (entry: ActivityEntry) => {
      set({ activity: appendActivity(get().activity, entry) });
      if (entry.kind === 'error') set({ error: entry.message });
      // A line that speaks shows the failure before it no longer holds, and so does a
      // device that is back after the loss shown.
      else if ((entry.kind === 'spoke' && get().error !== null) || endsLoss(get().error, entry))
        set({ error: null });
      if (['spoke', 'speaking', 'config', 'status'].includes(entry.kind))
        void get().refreshStatus();
      if (entry.kind === 'config' && /stinger/i.test(entry.message))
        void get().refreshStingerSets();
    };

    // The rows show a key read that the program made by itself as soon as it has made it.
    const keysChanged = () => {
      get()
        .refreshKeys()
        .catch(() => {});
    };

    const readStatus = async () => {
      const asked = banners;
      try {
        const status = await c.status();
        // An unchanged status keeps its object, so nothing that shows it draws again.
        learn(asked, { status }, JSON.stringify(status) !== JSON.stringify(get().status));
      } catch {
        /* the last status stays on screen */
      }
    };

    // One status request at a time, and at most one waiting behind it: every refresh asked
    // for while one waits joins it, since its answer is as new as any of theirs would be. A
    // slow program thus sees no pile of requests from the poll and the activity events.
    let statusRunning: Promise<void> | null = null;
    let statusWaiting: Promise<void> | null = null;
    const startStatus = (): Promise<void> => {
      const run: Promise<void> = readStatus().finally(() => {
        if (statusRunning === run) statusRunning = null;
      });
      statusRunning = run;
      return run;
    };
    const refreshStatus = (): Promise<void> => {
      if (statusWaiting) return statusWaiting;
      if (!statusRunning) return startStatus();
      statusWaiting = statusRunning.then(() => {
        statusWaiting = null;
        return startStatus();
      });
      return statusWaiting;
    };

    return {
      ...initialState(),

      setView: (view) => set({ view }),

      boot: async () => {
        if (booted) return;
        booted = true;
        // Subscribed before anything is waited for: an entry published while the page
        // loads (the key read may take seconds) still reaches the feed and the banner.
        let refused: unknown = null;
        let subscribed = true;
        try {
          await deps.onActivity(onEntry);
          // The daemon's state, too, may change while the keys are read.
          await deps.onHotkeys(onHotkeyStatus);
          // So may the keys: a keyring that answers late is read again by the program.
          await deps.onKeysChanged?.(keysChanged);
        } catch (e) {
          refused = e;
          subscribed = false;
        }
        let loaded = false;
        try {
          const [status, settings, content, history] = await Promise.all([
            c.status(),
            c.settings(),
            c.content(),
            c.recentActivity(80),
          ]);
          const activity = mergeActivity(history.slice(-80), get().activity);
          set({ status, settings, content, activity });
          loaded = true;
        } catch (e) {
          fail(e);
        }
        if (loaded) {
          const results = await Promise.allSettled([
            get().refreshDevices(),
            get().refreshKeys(),
            get().refreshHotkeys(),
          ]);
          const bad = results.find((r): r is PromiseRejectedResult => r.status === 'rejected');
          if (bad) fail(bad.reason);
        }
        if (!subscribed) {
          fail(refused);
          return;
        }
        setInterval(() => void get().refreshStatus(), STATUS_POLL_MS);
        void get().refreshCloud();
        setInterval(() => void get().refreshCloud(), CLOUD_POLL_MS);
        deps.onFocus(() => void get().refreshCloud());
      },

      refreshCloud: async () => {
        try {
          set({ cloud: await c.cloudStatus() });
        } catch {
          /* the last hosted status stays */
        }
      },

      refreshSettings: async () => {
        const asked = banners;
        try {
          const [status, settings, keys] = await Promise.all([
            c.status(),
            c.settings(),
            c.keyStatus(),
          ]);
          learn(asked, { status, settings, keys, keysRead: true, keysFailure: null });
        } catch {
          /* nothing written */
        }
      },

      refreshStatus,

      refreshDevices: async () => set({ devices: await c.devices() }),

      refreshContent: async () => {
        try {
          const [content, settings] = await Promise.all([c.content(), c.settings()]);
          set({ content, settings });
        } catch (e) {
          fail(e);
        }
      },

      refreshKeys: async (fresh = false) => {
        const read = async () => {
          const asked = banners;
          try {
            learn(asked, { keys: await c.keyStatus(fresh), keysRead: true, keysFailure: null });
          } catch (e) {
            if (!get().keysRead) set({ keysFailure: failureText(e) });
            throw e;
          }
        };
        // Reading the keyring again is a key command; the cached answer is not.
        return fresh ? keyCommand(KEY_WAITS.retry, read) : read();
      },

      unlockKeyring: () =>
        keyCommand(KEY_WAITS.unlock, async () => {
          try {
            await c.unlockKeyring();
          } finally {
            await get().refreshKeys();
          }
        }),

      refreshHotkeys: async () => {
        const asked = hotkeyEvents;
        const [bindings, hotkeyStatus] = await Promise.all([c.hotkeys(), c.hotkeyStatus()]);
        // A status event that came while the reply was on its way may be the newer word.
        if (hotkeyEvents === asked) set({ hotkeys: bindings.bindings, hotkeyStatus });
        else set({ hotkeys: bindings.bindings });
      },

      update: async (patch) => {
        const old = get().settings;
        if (!old) return;
        const next = { ...old, ...patch } as SessionSettings;
        set({ settings: next });
        try {
          const saved = await c.setSettings(next);
          // The failure shown may have been of the settings just changed: the next one
          // that still holds shows again.
          set({ settings: saved, error: null });
          void get().refreshStatus();
          if (patch.preset_id !== undefined && patch.preset_id !== old.preset_id) {
            void get()
              .refreshHotkeys()
              .catch(() => {});
          }
        } catch (e) {
          fail(e);
          // The program holds what it stored: read that back rather than restoring a
          // snapshot that a later successful update may have made stale.
          try {
            set({ settings: await c.settings() });
          } catch {
            if (get().settings === next) set({ settings: old });
          }
        }
      },

      trigger: async (event, context = null) => {
        try {
          await c.trigger(event, context ?? null, null);
        } catch (e) {
          fail(e);
        }
      },

      sayNow: async (text) => {
        try {
          await c.trigger('custom', text, 'urgent');
        } catch (e) {
          fail(e);
        }
      },

      toggleMute: async () => {
        if (get().status?.muted) await c.unmute();
        else await c.mute(MUTE_SECONDS);
        await get().refreshStatus();
      },

      setKey: (kind, value) =>
        keyCommand(KEY_WAITS.save(kind), async () => {
          await c.setKey(kind, value);
          set({ error: null });
          await Promise.all([get().refreshKeys(), get().refreshStatus()]);
          void get().refreshVoices();
        }),

      clearKey: (kind) =>
        keyCommand(KEY_WAITS.remove(kind), async () => {
          await c.clearKey(kind);
          set({ error: null });
          await Promise.all([get().refreshKeys(), get().refreshStatus()]);
        }),

      saveHotkeys: async (bindings) => {
        await c.setHotkeys({ bindings });
        await get().refreshHotkeys();
      },

      refreshVoices: async () => {
        set({ voicesLoading: true });
        try {
          const voices = await c.listVoices();
          set({ voices });
          if (voices.errors && voices.errors.length > 0) set({ error: voices.errors.join(' · ') });
        } catch (e) {
          fail(e);
        } finally {
          set({ voicesLoading: false });
        }
      },

      setPersonaVoice: async (personaId, provider, voiceId) => {
        try {
          set({ settings: await c.setPersonaVoice(personaId, provider, voiceId) });
        } catch (e) {
          fail(e);
        }
      },

      previewVoice: async (personaId, provider, voiceId) => {
        try {
          await c.previewVoice(personaId, provider, voiceId);
        } catch (e) {
          fail(e);
        }
      },

      refreshStingerSets: async () => {
        try {
          set({ stingerSets: await c.listStingerSets() });
        } catch (e) {
          fail(e);
        }
      },

      deleteStingerSet: async (s) => {
        try {
          await c.deleteStingerSet({
            provider: s.provider,
            voice_id: s.voice_id,
            persona_id: s.persona_id,
            preset_id: s.preset_id,
          });
        } catch (e) {
          fail(e);
        }
        await get().refreshStingerSets();
      },

      renderStingers: async (force) => {
        set({ stingerBusy: true });
        try {
          await c.renderStingers(force);
        } catch (e) {
          fail(e);
        }
        set({ stingerBusy: false });
        await get().refreshStingerSets();
      },

      dismissError: () => set({ error: null }),

      keyCommand,
    };
  });
  store.subscribe((now, before) => {
    if (now.error !== before.error) banners += 1;
  });
  return store;
}

export const appStore = createAppStore();

export function useApp<T>(selector: (s: AppStore) => T): T {
  return useStore(appStore, selector);
}
