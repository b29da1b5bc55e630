import { useRef, useState } from 'react';
import { Loader2, Plug, RefreshCw } from 'lucide-react';
import { keyStateOf, useApp } from '../../store';
import { desktopCommands } from '../../commands';
import {
  CommitSlider,
  KeyRefused,
  KeyUnknown,
  KeyWaitNote,
  keyUnknown,
  PausedField,
  useKeyBusy,
  useKeyFailures,
  useKeyringAsk,
} from '../../controls';
import { failureText, keyFailureText } from '../../format';
import { obsPill, obsPort, sortObsInputs, toggleName } from './audio';
import type { ObsInput, ObsSettings } from '../../types';

export function ObsDuckingPanel() {
  const settings = useApp((s) => s.settings);
  const obsStatus = useApp((s) => s.status?.obs ?? null);
  // The password's row follows the key rows' rule: no field while the keyring cannot tell
  // whether it holds a password, since saving one would replace what it may hold.
  const keyState = useApp((s) => keyStateOf(s, 'obs'));
  const keyReason = useApp((s) => s.keys.find((k) => k.kind === 'obs')?.reason);
  const update = useApp((s) => s.update);
  const setKey = useApp((s) => s.setKey);
  const clearKey = useApp((s) => s.clearKey);
  // Another key command under way: the password's buttons wait for it.
  const keyBusy = useKeyBusy();
  const [inputs, setInputs] = useState<ObsInput[] | null>(null);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [password, setPassword] = useState('');
  // A failed save or removal of the password, shown while the password's state is the
  // one it failed in.
  const [keyFailed, failKey] = useKeyFailures();
  const askKeyring = useKeyringAsk();
  // The sliders' labels follow a drag before it is saved.
  const [moving, setMoving] = useState<{ duck_db?: number; hold_ms?: number }>({});
  // The last settings save that this panel began: "Connect" waits for it, so that the test
  // reaches the host and port that the fields show.
  const saving = useRef<Promise<void>>(Promise.resolve());

  // The panel's one line says the newest outcome: a new action clears the last one.
  const clearLine = () => {
    setMessage(null);
    failKey('obs');
  };
  // Unlock or Retry: the failure is the panel's line.
  const askAgain = async (unlock: boolean) => {
    if (keyBusy) return;
    clearLine();
    failKey('obs', await askKeyring(unlock));
  };

  if (!settings) return null;
  const obs = settings.obs;
  const save = (patch: Partial<ObsSettings>) => {
    saving.current = update({ obs: { ...obs, ...patch } });
  };
  const stored = keyState === 'present';
  const pill = obsPill(obsStatus, obs.enabled);

  // A failed fetch replaces the message with its text; the last list stays.
  const fetchInputs = async () => {
    setBusy(true);
    try {
      setInputs(sortObsInputs(await desktopCommands.obsInputs()));
    } catch (e) {
      setMessage(failureText(e));
    }
    setBusy(false);
  };
  // Saves a typed password; on failure the message says why and the password stays typed.
  // One typed before the keyring stopped telling what it holds is not shown, nor saved.
  const storePassword = async (): Promise<boolean> => {
    if (password === '' || keyUnknown(keyState)) return true;
    if (keyBusy) return false;
    try {
      await setKey('obs', password);
      setPassword('');
      return true;
    } catch (e) {
      failKey('obs', keyFailureText('obs', e));
      return false;
    }
  };
  // Tests what the fields show: the host and port saved as they are typed (leaving a field
  // saves it), and a typed password saved first, as "Save" would.
  const connect = async () => {
    clearLine();
    setBusy(true);
    try {
      await saving.current;
      if (!(await storePassword())) {
        setBusy(false);
        return;
      }
      const version = await desktopCommands.obsTest();
      setMessage(`Connected · obs-websocket ${version}`);
      await fetchInputs();
    } catch (e) {
      setMessage(failureText(e));
    }
    setBusy(false);
  };
  const savePassword = async () => {
    clearLine();
    await storePassword();
  };
  const clearPassword = async () => {
    if (keyBusy) return;
    clearLine();
    try {
      await clearKey('obs');
    } catch (e) {
      failKey('obs', keyFailureText('obs', e, true));
    }
  };

  const line = message ?? keyFailed('obs') ?? obsStatus?.error ?? null;

  return (
    <section className="panel p-4 col gap-3" data-testid="obs">
      <div className="row between" style={{ alignItems: 'flex-start' }}>
        <div>
          <div className="label">OBS ducking</div>
          <p className="xs ink-3">
            Pull game and music down while the narrator talks, back up when done. Needs
            obs-websocket (built into OBS 28+).
          </p>
        </div>
        <span className={`pill ${pill.cls}`} data-testid="obs-pill">
          {pill.text}
        </span>
      </div>
      <label className={`row xs${obs.enabled ? '' : ' ink-2'}`}>
        <input
          type="checkbox"
          checked={obs.enabled}
          onChange={(e) => save({ enabled: e.target.checked })}
        />
        Duck OBS inputs while speaking
      </label>
      <div className="row">
        <PausedField
          className="field mono"
          aria-label="OBS host"
          placeholder="127.0.0.1"
          spellCheck={false}
          value={obs.host}
          onSave={(host) => save({ host })}
        />
        <PausedField
          className="field mono"
          aria-label="OBS port"
          type="number"
          style={{ width: 90, flex: 'none' }}
          value={String(obs.port)}
          onSave={(text) => {
            const port = obsPort(text);
            if (port !== obs.port) save({ port });
          }}
        />
      </div>
      <div className="row">
        {keyUnknown(keyState) ? (
          <KeyUnknown kind="obs" state={keyState} ask={(unlock) => void askAgain(unlock)} />
        ) : (
          <>
            <input
              className="field mono"
              type="password"
              aria-label="OBS password"
              placeholder={
                stored
                  ? 'Password saved in keychain'
                  : 'Server password (Tools › WebSocket Server Settings)'
              }
              value={password}
              onChange={(e) => setPassword(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') void savePassword();
              }}
            />
            {password !== '' ? (
              <button className="btn btn-sm" disabled={keyBusy} onClick={() => void savePassword()}>
                Save
              </button>
            ) : stored ? (
              <button
                className="btn btn-sm btn-ghost"
                disabled={keyBusy}
                onClick={() => void clearPassword()}
              >
                Clear
              </button>
            ) : null}
          </>
        )}
        {/* With a password typed, Connect saves it first: a key command too. */}
        <button
          className="btn btn-sm"
          disabled={busy || (keyBusy && password !== '')}
          onClick={() => void connect()}
        >
          {busy ? <Loader2 size={13} className="spin" /> : <Plug size={13} />}
          Connect
        </button>
      </div>
      {keyState === 'refused' && (
        <KeyRefused kind="obs" reason={keyReason} ask={(unlock) => void askAgain(unlock)} />
      )}
      <KeyWaitNote />
      {line && (
        <div
          className={`xs ${line.startsWith('Connected') ? 'ok' : 'risk'}`}
          data-testid="obs-message"
        >
          {line}
        </div>
      )}
      <div className="row between">
        <span className="label">Inputs to duck</span>
        <button
          className="btn btn-sm btn-ghost"
          title="Reload from OBS"
          aria-label="Reload from OBS"
          disabled={busy}
          onClick={() => {
            clearLine();
            void fetchInputs();
          }}
        >
          <RefreshCw size={13} />
        </button>
      </div>
      {inputs ? (
        <div
          style={{ display: 'grid', gridTemplateColumns: '1fr 1fr', gap: 6 }}
          data-testid="obs-inputs"
        >
          {inputs.map((i) => (
            <label key={i.name} className="row xs" style={{ minWidth: 0 }} data-input={i.name}>
              <input
                type="checkbox"
                checked={obs.inputs.includes(i.name)}
                onChange={() => save({ inputs: toggleName(obs.inputs, i.name) })}
              />
              <span className="truncate">{i.name}</span>
              <span className="pill pill-mute">{i.kind.replace(/_/g, ' ')}</span>
            </label>
          ))}
        </div>
      ) : obs.inputs.length > 0 ? (
        <div className="xs ink-2" data-testid="obs-saved">
          {obs.inputs.join(' · ')}
        </div>
      ) : (
        <div className="xs ink-3">Connect to list your OBS inputs.</div>
      )}
      <div className="grid-2">
        <label className="col" style={{ gap: 4 }}>
          <span className="xs ink-2">Duck by {Math.round(moving.duck_db ?? obs.duck_db)} dB</span>
          <CommitSlider
            label="Duck by"
            min={3}
            max={30}
            step={1}
            value={obs.duck_db}
            onMove={(duck_db) => setMoving({ duck_db })}
            onCommit={(duck_db) => {
              setMoving({});
              save({ duck_db });
            }}
          />
        </label>
        <label className="col" style={{ gap: 4 }}>
          <span className="xs ink-2">Hold {moving.hold_ms ?? obs.hold_ms} ms after a line</span>
          <CommitSlider
            label="Hold"
            min={0}
            max={3000}
            step={100}
            value={obs.hold_ms}
            onMove={(hold_ms) => setMoving({ hold_ms })}
            onCommit={(hold_ms) => {
              setMoving({});
              save({ hold_ms });
            }}
          />
        </label>
      </div>
    </section>
  );
}
