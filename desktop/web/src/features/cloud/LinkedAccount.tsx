// The hosted account panel's body while this device is linked: the account's address,
// its devices, viewer triggers and the restore key.
import { useState } from 'react';
import { Copy, RefreshCw } from 'lucide-react';
import { useApp } from '../../store';
import { desktopCommands } from '../../commands';
import { BlurField, maskedToken, RevealButton, useCopy, useKeyBusy } from '../../controls';
import { dateAndTime } from '../../format';
import { PRODUCT_HOST } from '../../product';
import type { CloudAccount, CloudDevices, CloudStatus } from '../../types';
import { channelPatch, viewerStatusText, type CloudAction, type RunAction } from './cloud';
import { EmailCodeForm } from './EmailCodeForm';

export const RESTORE_COPIED_MS = 1500;

export function LinkedAccount({
  account,
  status,
  devices,
  action,
  run,
  fetchDevices,
  reload,
}: {
  account: CloudAccount;
  status: CloudStatus;
  devices: CloudDevices | null;
  action: CloudAction | null;
  run: RunAction;
  fetchDevices: () => Promise<void>;
  reload: () => Promise<void>;
}) {
  const settings = useApp((s) => s.settings);
  const busy = action !== null;
  // Signing out and a new restore key change what the keyring holds: they wait for any
  // other key command.
  const keyWaiting = useKeyBusy();
  const keyBusy = busy || keyWaiting;
  return (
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
            It lets you sign in on another PC or after a reinstall with a code, without the restore
            key.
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
          disabled={keyBusy}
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
        busy={keyBusy}
        onRotate={() => void run('rotate', () => desktopCommands.cloudRotateRestoreKey())}
      />
    </>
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
