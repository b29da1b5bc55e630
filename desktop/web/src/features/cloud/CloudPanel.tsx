// The hosted account panel: reads the account's status and runs its actions; what it
// shows is the body of a linked device, of one that is not, or, while the keyring cannot
// tell whether this computer's token is stored, the keyring's state.
import { useEffect, useRef, useState } from 'react';
import { useApp } from '../../store';
import { desktopCommands } from '../../commands';
import { KeyUnread, KeyWaitNote, useKeyBusy, useKeyFailures, useKeyringAsk } from '../../controls';
import { failureText } from '../../format';
import type { CloudDevices, CloudStatus } from '../../types';
import {
  accountErrorText,
  cloudKeyringText,
  KEY_ACTIONS,
  type CloudAction,
  type RunAction,
} from './cloud';
import { LinkedAccount } from './LinkedAccount';
import { SignedOut, type SignInForm } from './SignedOut';

export function CloudPanel() {
  const refreshSettings = useApp((s) => s.refreshSettings);
  const keyCommand = useApp((s) => s.keyCommand);
  // What the store last heard of the keyring about the device token: when it changes (a
  // Retry or an unlock elsewhere), this panel's status may have changed too.
  const relayKey = useApp((s) => s.keys.find((k) => k.kind === 'relay'));
  const relayKeyring = relayKey?.keyring ?? null;
  const keysRead = useApp((s) => s.keysRead);
  // A failed Unlock or Retry of the keyring, shown while the token's state is the one it
  // failed in.
  const [keyringFailed, failKeyring] = useKeyFailures();
  const [status, setStatus] = useState<CloudStatus | null>(null);
  const [devices, setDevices] = useState<CloudDevices | null>(null);
  const [action, setAction] = useState<CloudAction | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [form, setForm] = useState<SignInForm>({
    offerRegister: false,
    restoreRow: false,
    restoreInput: '',
  });
  const shown = useRef(true);

  const loadStatus = async () => {
    try {
      const s = await desktopCommands.cloudStatus();
      if (shown.current) setStatus(s);
    } catch (e) {
      if (shown.current) setError(failureText(e));
    }
  };
  const reload = async () => {
    await loadStatus();
    await refreshSettings();
  };
  useEffect(() => {
    shown.current = true;
    void loadStatus();
    return () => {
      shown.current = false;
    };
  }, []);
  const seenKeyring = useRef(relayKeyring);
  useEffect(() => {
    if (seenKeyring.current === relayKeyring) return;
    seenKeyring.current = relayKeyring;
    void loadStatus();
  }, [relayKeyring]);

  // An action that stores or removes this computer's keys is a key command: the other key
  // buttons wait for it.
  const run: RunAction = async (name, call) => {
    setAction(name);
    setError(null);
    const wait = KEY_ACTIONS[name];
    try {
      await (wait ? keyCommand(wait, call) : call());
      await reload();
    } catch (e) {
      if (shown.current) setError(accountErrorText(failureText(e)));
    }
    if (shown.current) setAction(null);
  };
  const fetchDevices = async () =>
    setDevices((await desktopCommands.cloudDevices()) as CloudDevices);

  let body;
  if (!status && !error && !keysRead) {
    // The account's status waits for the keyring's first answer: a token may be stored.
    body = <KeyUnread kind="relay" />;
  } else if (!status) {
    body = <div className="xs ink-3">{error ?? 'Checking…'}</div>;
  } else if (!status.linked && (status.keyring ?? 'open') !== 'open') {
    body = (
      <KeyringUnknown
        keyring={status.keyring ?? 'open'}
        reason={relayKey?.reason}
        after={(failure) => {
          failKeyring('relay', failure);
          return loadStatus();
        }}
      />
    );
  } else if (status.linked && status.entitlement) {
    body = (
      <LinkedAccount
        account={status.entitlement}
        status={status}
        devices={devices}
        action={action}
        run={run}
        fetchDevices={fetchDevices}
        reload={reload}
      />
    );
  } else if (status.linked) {
    body = (
      <div className="xs warn">
        Linked, but the relay couldn't be reached{status.error ? `: ${status.error}` : ''}.
      </div>
    );
  } else {
    body = (
      <SignedOut
        action={action}
        run={run}
        reload={reload}
        form={form}
        setForm={(patch) => setForm((f) => ({ ...f, ...patch }))}
      />
    );
  }

  return (
    <section className="panel p-4 col gap-3" data-testid="cloud">
      <div className="label">Kestrelon Cloud</div>
      <KeyWaitNote />
      {body}
      {status && (error ?? keyringFailed('relay')) && (
        <div className="xs risk" data-testid="cloud-error">
          {error ?? keyringFailed('relay')}
        </div>
      )}
      {status && <div className="small ink-3">Relay: {status.relay}</div>}
    </section>
  );
}

// In place of the sign-in while the keyring cannot tell whether this computer's token and
// restore key are stored: what the keyring said, and the ways to ask it again.
function KeyringUnknown({
  keyring,
  reason,
  after,
}: {
  keyring: string;
  reason: string | null | undefined;
  after: (failure: string | null) => Promise<void>;
}) {
  const busy = useKeyBusy();
  const askKeyring = useKeyringAsk();
  const ask = async (unlock: boolean) => {
    if (!busy) await after(await askKeyring(unlock));
  };
  return (
    <div className="col" style={{ gap: 8 }} data-testid="cloud-keyring">
      <p className="xs ink-2">{cloudKeyringText(keyring, reason)}</p>
      <div className="row">
        {keyring === 'locked' && (
          <button className="btn btn-sm" disabled={busy} onClick={() => void ask(true)}>
            Unlock
          </button>
        )}
        <button className="btn btn-sm" disabled={busy} onClick={() => void ask(false)}>
          Retry
        </button>
      </div>
    </div>
  );
}
