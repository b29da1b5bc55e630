// The hosted account panel's body while this device is not linked: sign-in by email, an
// account without one, or linking by a restore key.
import { useState } from 'react';
import { desktopCommands } from '../../commands';
import { RevealButton, useKeyBusy } from '../../controls';
import type { CloudAction, RunAction } from './cloud';
import { EmailCodeForm } from './EmailCodeForm';

// What the signed-out body shows besides the email form. The panel keeps it, so that it
// stays as it was across a sign-in and a sign-out.
export interface SignInForm {
  offerRegister: boolean;
  restoreRow: boolean;
  restoreInput: string;
}

export function SignedOut({
  action,
  run,
  reload,
  form,
  setForm,
}: {
  action: CloudAction | null;
  run: RunAction;
  reload: () => Promise<void>;
  form: SignInForm;
  setForm: (patch: Partial<SignInForm>) => void;
}) {
  const { offerRegister, restoreRow, restoreInput } = form;
  // A sign-in stores this computer's keys: it waits for any other key command too.
  const keyBusy = useKeyBusy();
  const busy = action !== null || keyBusy;
  const redeem = () => {
    if (restoreInput.trim() !== '' && !busy)
      void run('redeem', () => desktopCommands.cloudRedeem(restoreInput));
  };
  return (
    <>
      <p className="xs ink-2">
        Narration without API keys. Enter your email to start a Kestrelon Cloud account, or to sign
        in to the one you already have.
      </p>
      <div style={{ maxWidth: 420 }}>
        <EmailCodeForm
          mode="signin"
          onNotConfigured={() => setForm({ offerRegister: true })}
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
        <button
          className="btn btn-sm btn-ghost"
          onClick={() => setForm({ restoreRow: !restoreRow })}
        >
          I have a restore key
        </button>
      </div>
      {restoreRow && (
        <div className="row" data-testid="restore-row">
          <SecretInput
            label="Restore key"
            placeholder="KS-XXXX-XXXX-XXXX-XXXX"
            value={restoreInput}
            onChange={(restoreInput) => setForm({ restoreInput })}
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
