import { useEffect, useRef, useState } from 'react';
import { appVersion, relaunch } from './updater';
import {
  progressPercent,
  runCheck,
  runInstall,
  updateStatusText,
  type UpdateState,
} from './updates';

export function UpdatesPanel() {
  const [state, setState] = useState<UpdateState>({ kind: 'idle' });
  const [version, setVersion] = useState('');
  // Replies that arrive after the panel left the screen change nothing.
  const shown = useRef(true);
  const set = (s: UpdateState) => {
    if (shown.current) setState(s);
  };
  useEffect(() => {
    shown.current = true;
    appVersion().then(
      (v) => shown.current && setVersion(v),
      () => shown.current && setVersion('dev'),
    );
    return () => {
      shown.current = false;
    };
  }, []);

  const running = state.kind === 'checking' || state.kind === 'downloading';
  return (
    <section className="panel p-4 col gap-3" data-testid="updates">
      <div className="row between">
        <span className="label">Updates</span>
        <span className="mono ink-3" style={{ fontSize: 11 }} data-testid="app-version">
          v{version}
        </span>
      </div>
      <div className="row">
        {state.kind === 'available' ? (
          <button
            className="btn btn-amber btn-sm"
            onClick={() => void runInstall(state.update, set)}
          >
            Install {state.update.version}
          </button>
        ) : state.kind === 'ready' ? (
          <button className="btn btn-amber btn-sm" onClick={() => void relaunch().catch(() => {})}>
            Restart to finish
          </button>
        ) : (
          <button className="btn btn-sm" disabled={running} onClick={() => void runCheck(set)}>
            {state.kind === 'checking' ? 'Checking…' : 'Check for updates'}
          </button>
        )}
        <span
          className="xs"
          style={{ color: state.kind === 'error' ? '#f3a59b' : 'var(--ink-2)' }}
          data-testid="update-status"
        >
          {updateStatusText(state)}
        </span>
      </div>
      {state.kind === 'downloading' && (
        <div
          style={{
            height: 6,
            width: '100%',
            borderRadius: 3,
            background: 'var(--line)',
            overflow: 'hidden',
          }}
        >
          <div
            data-testid="update-bar"
            style={{
              height: '100%',
              background: 'var(--amber)',
              transition: 'width 0.2s',
              width: `${progressPercent(state.received, state.total)}%`,
            }}
          />
        </div>
      )}
      {state.kind === 'available' && state.update.body !== '' && (
        <pre
          className="mono ink-2"
          style={{
            fontSize: 11,
            background: 'var(--panel-2)',
            padding: 12,
            borderRadius: 7,
            margin: 0,
            whiteSpace: 'pre-wrap',
            maxHeight: 160,
            overflowY: 'auto',
            userSelect: 'text',
          }}
          data-testid="release-notes"
        >
          {state.update.body}
        </pre>
      )}
      <p className="ink-3" style={{ fontSize: 11 }}>
        Updates are signed and verified before they're applied. Only a release folder is updated in
        place; any other copy keeps the verified package in the data folder's updates folder.
      </p>
    </section>
  );
}
