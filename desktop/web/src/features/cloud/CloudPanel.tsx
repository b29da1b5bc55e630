// The hosted account panel: reads the account's status and runs its actions; what it
// shows is the body of a linked device or of one that is not.
import { useEffect, useRef, useState } from 'react';
import { useApp } from '../../store';
import { desktopCommands } from '../../commands';
import { failureText } from '../../format';
import type { CloudDevices, CloudStatus } from '../../types';
import { accountErrorText, type CloudAction, type RunAction } from './cloud';
import { LinkedAccount } from './LinkedAccount';
import { SignedOut, type SignInForm } from './SignedOut';

export function CloudPanel() {
  const refreshSettings = useApp((s) => s.refreshSettings);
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

  const run: RunAction = async (name, call) => {
    setAction(name);
    setError(null);
    try {
      await call();
      await reload();
    } catch (e) {
      if (shown.current) setError(accountErrorText(failureText(e)));
    }
    if (shown.current) setAction(null);
  };
  const fetchDevices = async () =>
    setDevices((await desktopCommands.cloudDevices()) as CloudDevices);

  let body;
  if (!status) {
    body = <div className="xs ink-3">{error ?? 'Checking…'}</div>;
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
      {body}
      {status && error && (
        <div className="xs risk" data-testid="cloud-error">
          {error}
        </div>
      )}
      {status && <div className="small ink-3">Relay: {status.relay}</div>}
    </section>
  );
}
