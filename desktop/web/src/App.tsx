import { lazy, Suspense, useEffect, type ReactNode } from 'react';
import { X } from 'lucide-react';
import { appStore, useApp } from './store';
import { Sidebar } from './frame/Sidebar';
import { SessionView } from './features/session/SessionView';
import { SettingsView } from './features/settings/SettingsView';
import type { ViewId } from './types';

// The session view is the first one drawn; the other views (the persona editor among
// them) come in their own scripts when first opened. Settings is drawn at once (its key
// rows answer even while the keyring is slow), its panels on demand.
const PersonasView = lazy(() =>
  import('./features/personas/PersonasView').then((m) => ({ default: m.PersonasView })),
);
const TriggersView = lazy(() =>
  import('./features/triggers/TriggersView').then((m) => ({ default: m.TriggersView })),
);
const AudioView = lazy(() =>
  import('./features/audio/AudioView').then((m) => ({ default: m.AudioView })),
);
// Settings shows these two features' panels; they come in when Settings is first opened.
const CloudPanel = lazy(() =>
  import('./features/cloud/CloudPanel').then((m) => ({ default: m.CloudPanel })),
);
const UpdatesPanel = lazy(() =>
  import('./features/updates/UpdatesPanel').then((m) => ({ default: m.UpdatesPanel })),
);

function ErrorBanner() {
  const error = useApp((s) => s.error);
  const dismiss = useApp((s) => s.dismissError);
  if (error === null) return null;
  return (
    <div className="banner banner-top" role="alert" data-testid="error-banner">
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
  settings: () => <SettingsView panels={{ cloud: <CloudPanel />, updates: <UpdatesPanel /> }} />,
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
          <Suspense fallback={null}>{views[view]()}</Suspense>
        </div>
      </div>
    </div>
  );
}
