import { useEffect, type ReactNode } from 'react';
import { X } from 'lucide-react';
import { appStore, useApp } from './store';
import { Sidebar } from './frame/Sidebar';
import { SessionView } from './features/session/SessionView';
import { PersonasView } from './features/personas/PersonasView';
import { TriggersView } from './features/triggers/TriggersView';
import { AudioView } from './features/audio/AudioView';
import { SettingsView } from './features/settings/SettingsView';
import type { ViewId } from './types';

function ErrorBanner() {
  const error = useApp((s) => s.error);
  const dismiss = useApp((s) => s.dismissError);
  if (error === null) return null;
  return (
    <div className="banner banner-over" role="alert" data-testid="error-banner">
      <span className="truncate" title={error}>
        {error}
      </span>
      <button className="btn btn-ghost btn-sm" aria-label="Dismiss" onClick={dismiss}>
        <X size={14} />
      </button>
    </div>
  );
}

const views: Record<ViewId, () => ReactNode> = {
  session: () => <SessionView />,
  personas: () => <PersonasView />,
  triggers: () => <TriggersView />,
  audio: () => <AudioView />,
  settings: () => <SettingsView />,
};

export function App() {
  const view = useApp((s) => s.view);
  useEffect(() => {
    void appStore.getState().boot();
  }, []);
  return (
    <div className="app">
      <Sidebar />
      <div className="main">
        <ErrorBanner />
        <div className="view-area" key={view}>
          {views[view]()}
        </div>
      </div>
    </div>
  );
}
