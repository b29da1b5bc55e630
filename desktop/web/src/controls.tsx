// Controls that several views share. Three save settings without flooding the program
// with changes: a slider that saves when it is released, a text field that saves after a
// pause in typing, and one that saves when it loses focus. The others copy to the
// clipboard, show a secret hidden, and ask the keyring again.
import { useEffect, useRef, useState, type InputHTMLAttributes } from 'react';
import { Eye, EyeOff, Loader2, RefreshCw } from 'lucide-react';
import {
  appStore,
  keyFailure,
  keyFailureShown,
  useApp,
  type KeyFailure,
  type KeyRowState,
} from './store';
import {
  failureText,
  KEYRING_LOCKED,
  keyReadingText,
  keyRefusedText,
  keyringSilentText,
  keysUnreadText,
} from './format';

// A clipboard copy confirmed for `ms`: `copied` is true from a successful copy until then;
// a failed copy shows nothing.
export function useCopy(ms: number): [boolean, (text: string) => Promise<void>] {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = async (text: string) => {
    try {
      await navigator.clipboard.writeText(text);
      setCopied(true);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), ms);
    } catch {
      /* nothing shown */
    }
  };
  return [copied, copy];
}

// A secret as its field shows it while hidden: one dot a character, at most 32, and 32
// while there is none yet.
export function maskedToken(token: string): string {
  return '•'.repeat(token.length === 0 ? 32 : Math.min(token.length, 32));
}

// Shows or hides a secret's field.
export function RevealButton({ reveal, onToggle }: { reveal: boolean; onToggle: () => void }) {
  return (
    <button
      className="btn btn-sm"
      title={reveal ? 'Hide' : 'Show'}
      aria-label={reveal ? 'Hide' : 'Show'}
      onClick={onToggle}
    >
      {reveal ? <EyeOff size={13} /> : <Eye size={13} />}
    </button>
  );
}

// Whether a key command is under way: every key button waits for it.
export const useKeyBusy = (): boolean => useApp((s) => s.keyWait !== null);

// What the key command under way waits for, shown where key buttons wait for it.
export function KeyWaitNote() {
  const wait = useApp((s) => s.keyWait);
  if (wait === null) return null;
  return (
    <div className="row xs ink-2" role="status" data-testid="key-wait">
      <Loader2 size={12} className="spin" />
      {wait}
    </div>
  );
}

// Unlock (the keyring's own prompt) or Retry (read it again), for a keyring that could not
// tell what it holds: the failure's words, or null once it answered.
export function useKeyringAsk(): (unlock: boolean) => Promise<string | null> {
  const unlockKeyring = useApp((s) => s.unlockKeyring);
  const refreshKeys = useApp((s) => s.refreshKeys);
  return async (unlock) => {
    try {
      if (unlock) await unlockKeyring();
      else await refreshKeys(true);
      return null;
    } catch (e) {
      return failureText(e);
    }
  };
}

// The failure texts of key commands by kind: `shown(kind)` gives a kind's text while its
// state is still the one the failure was seen in; `fail(kind)` without a text drops it.
export function useKeyFailures(): [
  (kind: string) => string | undefined,
  (kind: string, text?: string | null) => void,
] {
  const keys = useApp((s) => s.keys);
  const keysRead = useApp((s) => s.keysRead);
  const [failed, setFailed] = useState<Record<string, KeyFailure | undefined>>({});
  const shown = (kind: string) => keyFailureShown(failed[kind], { keys, keysRead }, kind);
  // Seen in the store's state of now: the command that failed may have read the keys again.
  const fail = (kind: string, text?: string | null) =>
    setFailed((f) => ({
      ...f,
      [kind]: text == null ? undefined : keyFailure(appStore.getState(), kind, text),
    }));
  return [shown, fail];
}

// In place of a key's field until the program has answered the first key read: the
// keyring is still being read (a stored key must not look missing meanwhile), or asking
// failed, and Retry asks again.
export function KeyUnread({ kind }: { kind: string }) {
  const failure = useApp((s) => s.keysFailure);
  const refreshKeys = useApp((s) => s.refreshKeys);
  const busy = useKeyBusy();
  return (
    <span className="grow row xs ink-2" data-testid="keys-unread">
      {failure === null && <Loader2 size={12} className="spin" />}
      <span className="grow">
        {failure === null ? keyReadingText(kind) : keysUnreadText(failure)}
      </span>
      {failure !== null && (
        <button
          className="btn btn-sm"
          disabled={busy}
          onClick={() => void refreshKeys(true).catch(() => {})}
        >
          Retry
        </button>
      )}
    </span>
  );
}

// Whether a key's row stands without its field: the keyring cannot tell yet whether it
// holds the key, and a field would offer to replace what may be stored.
export const keyUnknown = (state: KeyRowState): boolean =>
  state === 'reading' || state === 'locked' || state === 'silent';

// In place of a key's field while `keyUnknown(state)`: the keyring is still being read, or
// it is locked (Unlock: its own prompt) or did not answer; Retry reads it again. `ask`
// unlocks or reads again and shows its failure under the row.
export function KeyUnknown({
  kind,
  state,
  ask,
}: {
  kind: string;
  state: KeyRowState;
  ask: (unlock: boolean) => void;
}) {
  const busy = useKeyBusy();
  if (state === 'reading') return <KeyUnread kind={kind} />;
  return (
    <>
      <span className="grow xs ink-2" data-testid="keyring-state">
        {state === 'locked' ? KEYRING_LOCKED : keyringSilentText(kind)}
        {state === 'locked' && (
          <button className="btn btn-sm" disabled={busy} onClick={() => ask(true)}>
            Unlock
          </button>
        )}
      </span>
      <button className="btn btn-sm" disabled={busy} onClick={() => ask(false)}>
        Retry
      </button>
    </>
  );
}

// Under a key's row while the keyring refuses (the field stays): why, the variable that
// gives the key instead, and Retry.
export function KeyRefused({
  kind,
  reason,
  ask,
}: {
  kind: string;
  reason: string | null | undefined;
  ask: (unlock: boolean) => void;
}) {
  const busy = useKeyBusy();
  return (
    <div className="row xs ink-2" data-testid="keyring-refused">
      <span className="grow">{keyRefusedText(kind, reason)}</span>
      <button className="btn btn-sm" disabled={busy} onClick={() => ask(false)}>
        Retry
      </button>
    </div>
  );
}

export function ReloadButton({ onClick }: { onClick: () => void }) {
  return (
    <button className="btn btn-sm btn-ghost" title="Reload" aria-label="Reload" onClick={onClick}>
      <RefreshCw size={13} />
    </button>
  );
}

// How long typing must rest before a typed setting is saved.
export const TYPING_PAUSE_MS = 500;

type FieldProps = Omit<InputHTMLAttributes<HTMLInputElement>, 'value' | 'onChange' | 'onBlur'> & {
  value: string;
  onSave: (text: string) => void;
};

// Shows what is typed and saves it once typing rests for TYPING_PAUSE_MS, or at once when
// the field loses focus; a text equal to the saved value is not sent. Once the field loses
// focus it shows the saved value again. A field that leaves the screen without losing
// focus first (the setting it edits went away) drops what it had not saved yet.
export function PausedField({ value, onSave, ...rest }: FieldProps) {
  const [draft, setDraft] = useState<string | null>(null);
  const pending = useRef<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  const latest = useRef({ value, onSave });
  latest.current = { value, onSave };
  const flush = () => {
    clearTimeout(timer.current);
    const text = pending.current;
    pending.current = null;
    if (text !== null && text !== latest.current.value) latest.current.onSave(text);
  };
  useEffect(() => () => clearTimeout(timer.current), []);
  return (
    <input
      {...rest}
      value={draft ?? value}
      onChange={(e) => {
        setDraft(e.target.value);
        pending.current = e.target.value;
        clearTimeout(timer.current);
        timer.current = setTimeout(flush, TYPING_PAUSE_MS);
      }}
      onBlur={() => {
        flush();
        setDraft(null);
      }}
    />
  );
}

// Shows the saved value until the first keystroke, then its own buffer; leaving the field
// hands the buffer to `onSave` (which decides whether it differs) and drops it.
export function BlurField({
  value,
  onSave,
  blurOnEnter = false,
  ...rest
}: FieldProps & { blurOnEnter?: boolean }) {
  const [draft, setDraft] = useState<string | null>(null);
  return (
    <input
      {...rest}
      value={draft ?? value}
      onChange={(e) => setDraft(e.target.value)}
      onKeyDown={(e) => {
        if (blurOnEnter && e.key === 'Enter') e.currentTarget.blur();
      }}
      onBlur={() => {
        if (draft !== null) onSave(draft);
        setDraft(null);
      }}
    />
  );
}

// A slider that saves when it is released, not at every step of a drag, so that a drag
// sends one settings change instead of dozens.

interface SliderProps {
  value: number;
  min: number;
  max: number;
  step?: number;
  onCommit: (value: number) => void;
  label?: string;
  render?: (value: number) => string;
  // Sees every step while the slider moves, before the value is saved.
  onMove?: (value: number) => void;
}

export function CommitSlider({
  value,
  min,
  max,
  step = 1,
  onCommit,
  label,
  render,
  onMove,
}: SliderProps) {
  const [draft, setDraft] = useState(value);
  const ref = useRef<HTMLInputElement>(null);
  const commit = useRef(onCommit);
  commit.current = onCommit;
  const shown = useRef(value);
  useEffect(() => {
    setDraft(value);
    shown.current = value;
  }, [value]);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    // The native change event fires once, when the user lets go (or per key step).
    const onChange = () => {
      const v = Number(el.value);
      if (v !== shown.current) {
        shown.current = v;
        commit.current(v);
      }
    };
    el.addEventListener('change', onChange);
    return () => el.removeEventListener('change', onChange);
  }, []);
  return (
    <>
      <input
        ref={ref}
        type="range"
        aria-label={label}
        min={min}
        max={max}
        step={step}
        value={draft}
        onChange={(e) => {
          setDraft(Number(e.target.value));
          onMove?.(Number(e.target.value));
        }}
      />
      {render && (
        <span className="tnum mono xs ink-2" style={{ minWidth: 40, textAlign: 'right' }}>
          {render(draft)}
        </span>
      )}
    </>
  );
}
