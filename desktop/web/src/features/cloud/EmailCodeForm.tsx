import { useState } from 'react';
import { useApp } from '../../store';
import { desktopCommands } from '../../commands';
import { useKeyBusy } from '../../controls';
import { failureText, KEY_WAITS } from '../../format';
import { emailErrorText, validCode, validEmail } from './cloud';

const linkButton = {
  border: 'none',
  background: 'none',
  padding: 0,
  color: 'var(--ink-2)',
  cursor: 'pointer',
  textDecoration: 'underline',
  font: 'inherit',
} as const;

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
  const keyCommand = useApp((s) => s.keyCommand);
  // Signing in stores this computer's keys, a key command: it waits for any other. Adding
  // an address stores nothing.
  const keyBusy = useKeyBusy() && mode === 'signin';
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
    if (!validCode(code) || step !== null || keyBusy) return;
    setStep('verify');
    setError(null);
    try {
      const verified = () => desktopCommands.cloudEmailVerify(address, code, optIn);
      await (mode === 'signin' ? keyCommand(KEY_WAITS.signIn, verified) : verified());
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
              disabled={!validCode(code) || step !== null || keyBusy}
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
