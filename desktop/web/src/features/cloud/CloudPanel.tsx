import { useEffect, useRef, useState } from 'react';
import { Copy, Eye, EyeOff, RefreshCw } from 'lucide-react';
import { useApp } from '../../store';
import { desktopCommands } from '../../commands';
import { BlurField, useCopy } from '../../controls';
import { dateAndTime, failureText } from '../../format';
import { PRODUCT_HOST } from '../../product';
import {
  accountErrorText,
  channelPatch,
  emailErrorText,
  validCode,
  validEmail,
  viewerStatusText,
} from './cloud';
import { maskedToken } from '../../controls';
import type { CloudDevices, CloudStatus } from '../../types';

export const RESTORE_COPIED_MS = 1500;

type Action = 'refresh' | 'devices' | 'unlink' | 'revoke' | 'rotate' | 'register' | 'redeem';

const linkButton = {
  border: 'none',
  background: 'none',
  padding: 0,
  color: 'var(--ink-2)',
  cursor: 'pointer',
  textDecoration: 'underline',
  font: 'inherit',
} as const;

export function CloudPanel() {
  const settings = useApp((s) => s.settings);
  const refreshSettings = useApp((s) => s.refreshSettings);
  const [status, setStatus] = useState<CloudStatus | null>(null);
  const [devices, setDevices] = useState<CloudDevices | null>(null);
  const [action, setAction] = useState<Action | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [offerRegister, setOfferRegister] = useState(false);
  const [restoreRow, setRestoreRow] = useState(false);
  const [restoreInput, setRestoreInput] = useState('');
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

  const run = async (name: Action, call: () => Promise<unknown>) => {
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
  const busy = action !== null;
  const redeem = () => {
    if (restoreInput.trim() !== '' && !busy)
      void run('redeem', () => desktopCommands.cloudRedeem(restoreInput));
  };

  let body;
  if (!status) {
    body = <div className="xs ink-3">{error ?? 'Checking…'}</div>;
  } else if (status.linked && status.entitlement) {
    const account = status.entitlement;
    body = (
      <>
        {!account.hosted_ready && (
          <div
            className="xs warn"
            style={{ background: 'var(--warn-soft)', borderRadius: 7, padding: '8px 10px' }}
          >
            The relay is up but its provider keys aren't configured yet — hosted narration will fail
            until they are.
          </div>
        )}
        {account.email ? (
          <div className="xs">
            Signed in as <strong>{account.email}</strong>
          </div>
        ) : (
          <div
            className="col"
            style={{ background: 'var(--panel-2)', borderRadius: 7, padding: 12 }}
            data-testid="add-email"
          >
            <div style={{ fontWeight: 600 }}>
              {account.email_required ? 'Add your email to keep this account' : 'Add your email'}
            </div>
            <p className="xs ink-2">
              It lets you sign in on another PC or after a reinstall with a code, without the
              restore key.
            </p>
            <div style={{ maxWidth: 420 }}>
              <EmailCodeForm mode="attach" onDone={reload} />
            </div>
          </div>
        )}
        <div className="row">
          <button
            className="btn btn-sm"
            disabled={busy}
            onClick={() => void run('refresh', async () => {})}
          >
            <RefreshCw size={13} className={action === 'refresh' ? 'spin' : undefined} />
            Refresh
          </button>
          <button
            className="btn btn-sm"
            disabled={busy}
            onClick={() => void run('devices', fetchDevices)}
          >
            Devices ({account.devices})
          </button>
          <button
            className="btn btn-sm btn-danger"
            disabled={busy}
            onClick={() => void run('unlink', () => desktopCommands.cloudUnlink())}
          >
            Sign out this device
          </button>
        </div>
        {devices && (
          <div
            className="col"
            style={{ border: '1px solid var(--line)', borderRadius: 7, gap: 0 }}
            data-testid="devices"
          >
            {devices.devices.map((d) => (
              <div
                key={d.id}
                className="row"
                style={{ padding: '8px 10px', borderBottom: '1px solid var(--line)' }}
                data-device={d.id}
              >
                <div className="grow">
                  <div className="xs">
                    <strong>{d.name}</strong>
                    {d.id === devices.this_device && <span className="ink-3"> this device</span>}
                  </div>
                  <div className="small ink-3">last seen {dateAndTime(d.last_seen_at)}</div>
                </div>
                {d.id !== devices.this_device && (
                  <button
                    className="btn btn-sm btn-danger"
                    onClick={() =>
                      void run('revoke', async () => {
                        await desktopCommands.cloudRevokeDevice(d.id);
                        await fetchDevices();
                      })
                    }
                  >
                    Remove
                  </button>
                )}
              </div>
            ))}
          </div>
        )}
        {settings && <ViewerTriggers />}
        <RestoreKey
          restoreKey={status.restore_key}
          busy={busy}
          onRotate={() => void run('rotate', () => desktopCommands.cloudRotateRestoreKey())}
        />
      </>
    );
  } else if (status.linked) {
    body = (
      <div className="xs warn">
        Linked, but the relay couldn't be reached{status.error ? `: ${status.error}` : ''}.
      </div>
    );
  } else {
    body = (
      <>
        <p className="xs ink-2">
          Narration without API keys. Enter your email to start a Kestrelon Cloud account, or to
          sign in to the one you already have.
        </p>
        <div style={{ maxWidth: 420 }}>
          <EmailCodeForm
            mode="signin"
            onNotConfigured={() => setOfferRegister(true)}
            onDone={reload}
          />
        </div>
        <div className="row">
          {offerRegister && (
            <button
              className="btn btn-sm"
              disabled={busy}
              onClick={() => void run('register', () => desktopCommands.cloudRegister())}
            >
              {action === 'register' ? 'Creating…' : 'Continue without email'}
            </button>
          )}
          <button className="btn btn-sm btn-ghost" onClick={() => setRestoreRow(!restoreRow)}>
            I have a restore key
          </button>
        </div>
        {restoreRow && (
          <div className="row" data-testid="restore-row">
            <SecretInput
              label="Restore key"
              placeholder="KS-XXXX-XXXX-XXXX-XXXX"
              value={restoreInput}
              onChange={setRestoreInput}
              onEnter={redeem}
            />
            <button
              className="btn btn-sm"
              disabled={restoreInput.trim() === '' || busy}
              onClick={redeem}
            >
              {action === 'redeem' ? 'Linking…' : 'Link'}
            </button>
          </div>
        )}
      </>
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

// A secret's field: masked until revealed, as the API token is.
function SecretInput({
  label,
  placeholder,
  value,
  onChange,
  onEnter,
}: {
  label: string;
  placeholder: string;
  value: string;
  onChange: (v: string) => void;
  onEnter: () => void;
}) {
  const [reveal, setReveal] = useState(false);
  return (
    <>
      <input
        className="field mono"
        type={reveal ? 'text' : 'password'}
        aria-label={label}
        placeholder={placeholder}
        spellCheck={false}
        autoComplete="off"
        value={value}
        onChange={(e) => onChange(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') onEnter();
        }}
      />
      <RevealButton reveal={reveal} onToggle={() => setReveal(!reveal)} />
    </>
  );
}

function RevealButton({ reveal, onToggle }: { reveal: boolean; onToggle: () => void }) {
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

function RestoreKey({
  restoreKey,
  busy,
  onRotate,
}: {
  restoreKey: string | null;
  busy: boolean;
  onRotate: () => void;
}) {
  const [copied, copyText] = useCopy(RESTORE_COPIED_MS);
  const [reveal, setReveal] = useState(false);
  const copy = async () => {
    if (restoreKey) await copyText(restoreKey);
  };
  return (
    <div className="col" style={{ gap: 6 }} data-testid="restore-key">
      <div className="row between">
        <span className="xs" style={{ fontWeight: 600 }}>
          Restore key
        </span>
        <div className="row">
          {restoreKey && <RevealButton reveal={reveal} onToggle={() => setReveal(!reveal)} />}
          <button className="btn btn-sm" disabled={!restoreKey} onClick={() => void copy()}>
            <Copy size={13} />
            {copied ? 'Copied' : 'Copy'}
          </button>
          <button className="btn btn-sm" disabled={busy} onClick={onRotate}>
            New key
          </button>
        </div>
      </div>
      <div
        className="mono xs"
        data-testid="restore-value"
        style={{ userSelect: reveal ? 'text' : 'none' }}
      >
        {restoreKey
          ? reveal
            ? restoreKey
            : maskedToken(restoreKey)
          : '— not on this device; generate a new one —'}
      </div>
      <p className="muted-note">
        Save this somewhere safe. It links another PC or gets you back in after a reinstall if you
        can't reach your email. "New key" replaces it and invalidates the old one.
      </p>
    </div>
  );
}

function ViewerTriggers() {
  const settings = useApp((s) => s.settings)!;
  const viewer = useApp((s) => s.status?.viewer ?? null);
  const update = useApp((s) => s.update);
  const on = settings.viewer_triggers;
  const blank = settings.viewer_channel.trim() === '';
  const shownStatus = viewer ? viewerStatusText(viewer) : null;
  return (
    <div
      className="col"
      style={{ background: 'var(--panel-2)', borderRadius: 7, padding: 12 }}
      data-testid="viewer"
    >
      <label className="row xs" style={{ alignItems: 'flex-start' }}>
        <input
          type="checkbox"
          aria-label="Viewer triggers"
          style={{ marginTop: 2 }}
          checked={on}
          disabled={blank && !on}
          onChange={(e) => void update({ viewer_triggers: e.target.checked })}
        />
        <span>
          <strong>Viewer triggers</strong>
          <span className="ink-3">
            {' '}
            Viewers can pay for a line on {PRODUCT_HOST}/t/&lt;channel&gt;. Paid lines play at high
            priority with the viewer's name on the overlay; a line that doesn't play is refunded
            automatically.
          </span>
        </span>
      </label>
      <div className="row xs">
        <span>Channel</span>
        <BlurField
          className="field mono"
          aria-label="Channel"
          placeholder="your channel slug"
          spellCheck={false}
          blurOnEnter
          style={{ maxWidth: 220 }}
          value={settings.viewer_channel}
          onSave={(buffer) => {
            const patch = channelPatch(buffer, settings);
            if (patch) void update(patch);
          }}
        />
        {shownStatus && (
          <span className={`small ${shownStatus.cls}`} data-testid="viewer-status">
            {shownStatus.text}
          </span>
        )}
      </div>
      <p className="muted-note">The channel must be bound to this account on the relay</p>
    </div>
  );
}

// The two-step sign-in by a code sent to an address, for signing in or adding an address.
export function EmailCodeForm({
  mode,
  onNotConfigured,
  onDone,
}: {
  mode: 'signin' | 'attach';
  onNotConfigured?: () => void;
  onDone: () => Promise<void>;
}) {
  const [email, setEmail] = useState('');
  const [code, setCode] = useState('');
  const [sent, setSent] = useState(false);
  const [optIn, setOptIn] = useState(false);
  const [step, setStep] = useState<'send' | 'verify' | null>(null);
  const [error, setError] = useState<string | null>(null);
  const address = email.trim();

  const send = async () => {
    if (!validEmail(email) || step !== null) return;
    setStep('send');
    setError(null);
    try {
      await desktopCommands.cloudEmailStart(address);
      setSent(true);
      setCode('');
    } catch (e) {
      const text = failureText(e);
      if (mode === 'signin' && text.toLowerCase().includes('not configured')) onNotConfigured?.();
      setError(emailErrorText(text));
    }
    setStep(null);
  };
  const verify = async () => {
    if (!validCode(code) || step !== null) return;
    setStep('verify');
    setError(null);
    try {
      await desktopCommands.cloudEmailVerify(address, code, optIn);
      await onDone();
    } catch (e) {
      setError(emailErrorText(failureText(e)));
    }
    setStep(null);
  };

  return (
    <div className="col" data-testid={`email-${mode}`}>
      {!sent ? (
        <div className="row">
          <input
            className="field"
            type="email"
            aria-label="Email"
            autoComplete="email"
            spellCheck={false}
            placeholder="you@example.com"
            value={email}
            onChange={(e) => setEmail(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') void send();
            }}
          />
          <button
            className="btn btn-amber btn-sm"
            disabled={!validEmail(email) || step !== null}
            onClick={() => void send()}
          >
            {step === 'send' ? 'Sending…' : 'Send code'}
          </button>
        </div>
      ) : (
        <>
          <p className="xs ink-2">
            We sent a 6-digit code to <strong>{address}</strong>. It expires in 15 minutes.
          </p>
          <div className="row">
            <input
              className="field mono"
              aria-label="Code"
              inputMode="numeric"
              autoComplete="one-time-code"
              maxLength={7}
              placeholder="000000"
              autoFocus
              style={{ letterSpacing: '0.4em' }}
              value={code}
              onChange={(e) => setCode(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') void verify();
              }}
            />
            <button
              className="btn btn-amber btn-sm"
              disabled={!validCode(code) || step !== null}
              onClick={() => void verify()}
            >
              {step === 'verify' ? 'Checking…' : mode === 'signin' ? 'Continue' : 'Add email'}
            </button>
          </div>
          <label className="row xs">
            <input type="checkbox" checked={optIn} onChange={(e) => setOptIn(e.target.checked)} />
            Email me Kestrelon news and offers. Optional; unsubscribe any time.
          </label>
          <div className="row xs">
            <button style={linkButton} disabled={step !== null} onClick={() => void send()}>
              Send again
            </button>
            <button
              style={linkButton}
              disabled={step !== null}
              onClick={() => {
                setSent(false);
                setError(null);
              }}
            >
              Use a different email
            </button>
          </div>
        </>
      )}
      {error && (
        <div className="xs risk" data-testid="email-error">
          {error}
        </div>
      )}
    </div>
  );
}
