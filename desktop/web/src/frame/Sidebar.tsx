import { useEffect, useState } from 'react';
import {
  AudioLines,
  ExternalLink,
  KeyRound,
  LayoutGrid,
  Link,
  Mic,
  Radio,
  Settings,
  Sparkles,
  Users,
  type LucideIcon,
} from 'lucide-react';
import { useApp } from '../store';
import { openUrl } from '../commands';
import { counted } from '../format';
import {
  AFFILIATE_NOTE,
  PARTNERS_STORAGE_KEY,
  PARTNERS_URL,
  sidebarMode,
  storedPartners,
  validatePartners,
  type PartnerEntry,
  type PartnerIcon,
} from './frame';
import type { ViewId } from '../types';

const NAV: { id: ViewId; label: string; icon: LucideIcon }[] = [
  { id: 'session', label: 'Session', icon: Radio },
  { id: 'personas', label: 'Personas', icon: Users },
  { id: 'triggers', label: 'Triggers', icon: KeyRound },
  { id: 'audio', label: 'Audio', icon: AudioLines },
  { id: 'settings', label: 'Settings', icon: Settings },
];

export const PARTNER_FETCH_TIMEOUT_MS = 5000;

export function Sidebar() {
  const view = useApp((s) => s.view);
  const settings = useApp((s) => s.settings);
  const setView = useApp((s) => s.setView);
  const mode = sidebarMode(settings);
  return (
    <aside className="sidebar">
      <div className="brand">
        <div className="brand-tile">
          <Mic size={16} color="#1a1207" />
        </div>
        <div>
          <div className="brand-name">Kestrelon</div>
          <div className="label" style={{ fontSize: 9.5 }}>
            {mode ? `Early access · ${mode}` : 'Early access'}
          </div>
        </div>
      </div>
      <nav className="nav">
        {NAV.map(({ id, label, icon: Icon }) => (
          <button
            key={id}
            className={`nav-item${view === id ? ' current' : ''}`}
            aria-current={view === id ? 'page' : undefined}
            onClick={() => setView(id)}
          >
            <Icon size={15} />
            {label}
          </button>
        ))}
      </nav>
      <div className="sidebar-bottom">
        <PartnerList />
        <StatusCard />
      </div>
    </aside>
  );
}

const PARTNER_ICONS: Record<PartnerIcon, LucideIcon> = {
  voice: Sparkles,
  audio: AudioLines,
  deck: LayoutGrid,
  mic: Mic,
  link: Link,
};

function readStorage(): string | null {
  return window.localStorage.getItem(PARTNERS_STORAGE_KEY);
}

export function PartnerList() {
  const keys = useApp((s) => s.keys);
  const keysRead = useApp((s) => s.keysRead);
  const [list, setList] = useState<PartnerEntry[]>(() => storedPartners(readStorage));
  useEffect(() => {
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), PARTNER_FETCH_TIMEOUT_MS);
    fetch(PARTNERS_URL, { cache: 'no-cache', signal: ctl.signal })
      .then(async (r) => {
        if (!r.ok) return;
        const found = validatePartners(JSON.parse(await r.text()));
        if (found.length === 0) return;
        setList(found);
        try {
          window.localStorage.setItem(PARTNERS_STORAGE_KEY, JSON.stringify({ partners: found }));
        } catch {
          /* a storage error leaves the shown list */
        }
      })
      .catch(() => {})
      .finally(() => clearTimeout(timer));
    return () => {
      clearTimeout(timer);
      ctl.abort();
    };
  }, []);
  if (list.length === 0) return null;
  // Until the keys are read it is not known whether the ElevenLabs key is missing.
  const elevenMissing = keysRead && !keys.some((k) => k.kind === 'eleven_labs' && k.present);
  return (
    <div className="col" style={{ gap: 4 }} data-testid="partners">
      <div className="label" style={{ fontSize: 9.5, padding: '0 6px' }}>
        Tools we use
      </div>
      {list.map((p) => {
        const Icon = PARTNER_ICONS[p.icon];
        const hot = p.id === 'elevenlabs' && elevenMissing;
        return (
          <button
            key={p.id}
            className="partner"
            title={p.affiliate ? `${p.url}\n${AFFILIATE_NOTE}` : p.url}
            onClick={() => void openUrl(p.url).catch(() => {})}
          >
            <span className={`partner-tile${hot ? ' hot' : ''}`} data-hot={hot}>
              <Icon size={13} />
            </span>
            <span className="grow">
              <span
                className="truncate"
                style={{ display: 'block', fontSize: 12.5, fontWeight: 500 }}
              >
                {p.name}
              </span>
              {p.tagline && (
                <span className="truncate ink-3" style={{ display: 'block', fontSize: 10.5 }}>
                  {p.tagline}
                </span>
              )}
            </span>
            <ExternalLink size={12} className="out" />
          </button>
        );
      })}
      {list.some((p) => p.affiliate) && (
        <div className="ink-3" style={{ fontSize: 9.5, padding: '0 6px' }} title={AFFILIATE_NOTE}>
          Affiliate links · no extra cost to you
        </div>
      )}
    </div>
  );
}

export function StatusCard() {
  const status = useApp((s) => s.status);
  const content = useApp((s) => s.content);
  const persona = content?.personas.find((p) => p.id === status?.persona_id);
  const state = status?.muted ? 'Muted' : status?.ready ? 'Ready' : 'Not ready';
  return (
    <div className="panel p-3 col" style={{ gap: 6 }} data-testid="status-card">
      <div className="row">
        {status?.speaking ? (
          <>
            <span className="onair-dot" />
            <span className="label">On air</span>
          </>
        ) : (
          <>
            <span
              className="dot"
              style={{ background: status?.ready ? 'var(--ok)' : 'var(--ink-3)' }}
            />
            <span className="label">{state}</span>
          </>
        )}
      </div>
      <div className="truncate" style={{ fontSize: 13, fontWeight: 600 }}>
        {persona?.name ?? '—'}
      </div>
      <div className="row between mono tnum ink-3" style={{ fontSize: 11 }}>
        <span>{counted(status?.lines_spoken ?? 0, 'line')}</span>
        <span>{status?.last_ttfa_ms == null ? '—' : `${status.last_ttfa_ms} ms`}</span>
      </div>
    </div>
  );
}
