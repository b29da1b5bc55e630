import { useEffect, useRef, useState } from 'react';
import { Copy, Plus, Trash2 } from 'lucide-react';
import { failureText } from '../../format';
import { useApp } from '../../store';
import { desktopCommands, type AdapterInfo } from '../../commands';
import { maskedToken, ReloadButton, RevealButton, useCopy } from '../../controls';
import {
  adapterDetail,
  adapterStatePill,
  hotkeyPill,
  muteSeconds,
  presetEventIds,
  unknownEventTip,
} from './triggers';
import type { Binding } from '../../types';

export const ACTIONS = ['trigger', 'custom', 'say_now', 'toggle_mute'];
export const COPIED_MS = 1500;
export const GSI_COPIED_MS = 4000;
export const ADAPTER_POLL_MS = 3000;

// The requests that trigger, mute and read the co-host, at the local API's address, each
// one as it can be sent: the token where the API asks for it, and the content type that a
// JSON body needs.
export function apiExamples(base: string): string {
  return `GET  ${base}/trigger?event=kill&token=TOKEN
GET  ${base}/trigger?event=custom
       &context=fell+off+a+cliff&token=TOKEN
POST ${base}/trigger
     Authorization: Bearer TOKEN
     Content-Type: application/json
     {"event":"headshot","priority":"high"}
POST ${base}/mute?token=TOKEN
     Content-Type: application/json
     {"seconds":300}
GET  ${base}/events   (SSE feed, open)
GET  ${base}/overlay  (OBS captions, open)`;
}

// The local API's address as the program reports it (with the port it really listens
// on), or the reason it has none.
function useApiUrl(): { url: string | null; error: string | null } {
  const [found, setFound] = useState<{ url: string | null; error: string | null }>({
    url: null,
    error: null,
  });
  useEffect(() => {
    desktopCommands.apiUrl().then(
      (url) => setFound({ url, error: null }),
      (e) => setFound({ url: null, error: failureText(e) }),
    );
  }, []);
  return found;
}

export function TriggersView() {
  const hotkeys = useApp((s) => s.hotkeys);
  const hotkeyStatus = useApp((s) => s.hotkeyStatus);
  const content = useApp((s) => s.content);
  const settings = useApp((s) => s.settings);
  const saveHotkeys = useApp((s) => s.saveHotkeys);
  const api = useApiUrl();
  const [rows, setRows] = useState<Binding[]>(hotkeys);
  const [dirty, setDirty] = useState(false);
  // Why the program refused the last save; cleared by the next edit or a save that succeeds.
  const [refusal, setRefusal] = useState<string | null>(null);
  useEffect(() => {
    if (!dirty) setRows(hotkeys);
  }, [hotkeys, dirty]);

  const preset = content?.presets.find((p) => p.id === settings?.preset_id);
  const events = presetEventIds(preset);
  const pill = hotkeyPill(hotkeyStatus);
  const edit = (next: Binding[]) => {
    setRows(next);
    setDirty(true);
    setRefusal(null);
  };
  const change = (i: number, patch: Binding) =>
    edit(rows.map((r, j) => (j === i ? { ...r, ...patch } : r)));

  const save = async () => {
    try {
      await saveHotkeys(rows);
      setDirty(false);
      setRefusal(null);
    } catch (e) {
      // The rows stay as edited, for another try.
      setRefusal(`Not saved: ${failureText(e)}`);
    }
  };

  return (
    <div className="split-view">
      <div className="split-main col gap-4">
        <section className="panel p-4 col gap-3" data-testid="hotkeys">
          <div className="row between wrap">
            <div>
              <h1 className="h-title">Hotkeys</h1>
              <p className="xs ink-3">
                Handled by a separate helper process so a focused game can't swallow them.
              </p>
            </div>
            <div className="row">
              <span className={`pill ${pill.cls}`} data-testid="hotkey-pill">
                {pill.text}
              </span>
              <button
                className="btn btn-sm"
                onClick={() =>
                  edit([
                    ...rows,
                    { keys: 'Ctrl+Shift+F6', action: 'trigger', event: events[0] ?? 'kill' },
                  ])
                }
              >
                <Plus size={13} />
                Add
              </button>
              <button
                className="btn btn-sm btn-amber"
                disabled={!dirty}
                onClick={() => void save()}
              >
                Save &amp; restart helper
              </button>
            </div>
          </div>
          {refusal && (
            <div className="xs risk" role="alert" data-testid="hotkey-refusal">
              {refusal}
            </div>
          )}
          {hotkeyStatus?.last_error && (
            <div className="banner" style={{ borderRadius: 7 }} data-testid="hotkey-error">
              {hotkeyStatus.last_error}
            </div>
          )}
          <div className="col" style={{ gap: 6 }}>
            {rows.length === 0 && (
              <p className="xs ink-3">No hotkeys. Add one, or use Stream Deck / webhooks.</p>
            )}
            {rows.map((r, i) => {
              const action = String(r.action ?? '');
              const event = typeof r.event === 'string' ? r.event : '';
              const unknown = event !== '' && !events.includes(event);
              return (
                <div
                  key={i}
                  data-row={i}
                  style={{
                    display: 'grid',
                    gridTemplateColumns: '160px 130px minmax(0, 1fr) auto',
                    gap: 8,
                    alignItems: 'center',
                  }}
                >
                  <input
                    className="field mono"
                    aria-label="Keys"
                    spellCheck={false}
                    value={String(r.keys ?? '')}
                    onChange={(e) => change(i, { keys: e.target.value })}
                  />
                  <select
                    className="field"
                    aria-label="Action"
                    value={action}
                    onChange={(e) => {
                      const a = e.target.value;
                      change(
                        i,
                        a === 'trigger' && typeof r.event !== 'string'
                          ? { action: a, event: events[0] ?? 'kill' }
                          : { action: a },
                      );
                    }}
                  >
                    {ACTIONS.map((a) => (
                      <option key={a} value={a}>
                        {a.replace('_', ' ')}
                      </option>
                    ))}
                  </select>
                  {action === 'trigger' && (
                    <select
                      className={`field${unknown ? ' warn' : ''}`}
                      aria-label="Event"
                      value={event}
                      title={unknown ? unknownEventTip(event, preset?.name) : undefined}
                      onChange={(e) => change(i, { event: e.target.value })}
                    >
                      {unknown && <option value={event}>{event} (not in this preset)</option>}
                      {events.map((id) => (
                        <option key={id} value={id}>
                          {id}
                        </option>
                      ))}
                    </select>
                  )}
                  {(action === 'custom' || action === 'say_now') && (
                    <input
                      className="field"
                      aria-label="Context"
                      placeholder="Context to narrate"
                      value={String(r.context ?? '')}
                      onChange={(e) => change(i, { context: e.target.value })}
                    />
                  )}
                  {action === 'toggle_mute' && (
                    <input
                      className="field"
                      aria-label="Seconds"
                      type="number"
                      min={10}
                      max={3600}
                      step={1}
                      value={typeof r.seconds === 'number' ? r.seconds : 300}
                      onChange={(e) => {
                        // Only whole positive numbers are taken; anything else shows the last one.
                        const n = muteSeconds(e.target.value);
                        if (n !== null) change(i, { seconds: n });
                      }}
                    />
                  )}
                  {!ACTIONS.includes(action) && <span />}
                  <button
                    className="btn btn-sm btn-ghost"
                    aria-label="Remove"
                    onClick={() => edit(rows.filter((_, j) => j !== i))}
                  >
                    <Trash2 size={13} />
                  </button>
                </div>
              );
            })}
          </div>
          <p className="muted-note">
            Key syntax: <span className="mono">Ctrl+Shift+F1</span>,{' '}
            <span className="mono">Alt+K</span>, <span className="mono">Super+Shift+M</span>. Keys
            are watched on the X server: under X11 they work in every window; under Wayland only
            keys typed into X11 windows (such as games run through Xwayland) are seen — there, use
            the webhook or a Stream Deck.
          </p>
        </section>
        <AdaptersPanel />
      </div>
      <div className="split-side col gap-4">
        <TokenPanel />
        <section className="panel p-4 col">
          <div className="label">Stream Deck &amp; webhooks</div>
          <p className="xs ink-2">
            Any HTTP action can trigger a moment. Add the token as a query param or bearer header.
          </p>
          {api.url ? (
            <pre
              className="mono ink-2"
              data-testid="api-examples"
              style={{
                fontSize: 10.5,
                background: 'var(--panel-2)',
                padding: 10,
                borderRadius: 7,
                margin: 0,
                overflowX: 'auto',
                userSelect: 'text',
              }}
            >
              {apiExamples(api.url)}
            </pre>
          ) : (
            api.error && (
              <p className="xs risk" data-testid="api-error">
                {api.error}
              </p>
            )
          )}
          <p className="xs ink-3" data-testid="stream-deck">
            Stream Deck, or any button tool: give a button an action that sends an HTTP request in
            the background, with the first address above, one of this preset's event names in place
            of <span className="mono">kill</span> and the API token in place of{' '}
            <span className="mono">TOKEN</span>. This preset's events:{' '}
            <span className="mono">{events.join(', ') || '—'}</span>.
          </p>
        </section>
        <section className="panel p-4 col">
          <div className="label">OBS overlay</div>
          <p className="xs ink-2" data-testid="overlay-url">
            Add a Browser Source pointing at{' '}
            <span className="mono">{api.url ? `${api.url}/overlay` : '…'}</span> (1920×1080). It
            shows captions for each line and the AI-narrator badge while the disclosure setting is
            on.
          </p>
        </section>
      </div>
    </div>
  );
}

function TokenPanel() {
  const [token, setToken] = useState('');
  const [reveal, setReveal] = useState(false);
  const [copied, copyText] = useCopy(COPIED_MS);
  useEffect(() => {
    desktopCommands.apiToken().then(setToken, () => {});
  }, []);
  const copy = () => copyText(token);
  return (
    <section className="panel p-4 col" data-testid="token">
      <div className="label">API token</div>
      <p className="xs ink-2">
        Anything that fires the narrator over HTTP sends this. Reads (status, overlay) need nothing.
      </p>
      <div className="row">
        <input
          className="field mono"
          readOnly
          aria-label="API token"
          value={reveal ? token : maskedToken(token)}
        />
        <RevealButton reveal={reveal} onToggle={() => setReveal(!reveal)} />
        <button className="btn btn-sm" title="Copy" aria-label="Copy" onClick={() => void copy()}>
          <Copy size={13} />
        </button>
      </div>
      {copied && <p className="xs ok">Copied.</p>}
      <p className="muted-note">
        A Stream Deck button or webhook sends it with each request. Stored in the data folder as
        api_token.
      </p>
    </section>
  );
}

const GSI_COPIED: Record<string, string> = {
  gsi_cs2: 'Copied. Save it as gamestate_integration_kestrelon.cfg in game/csgo/cfg/.',
  gsi_dota2:
    'Copied. Save it as gamestate_integration_kestrelon.cfg in game/dota/cfg/gamestate_integration/ and add -gamestateintegration to the launch options.',
};

// The game-state kinds whose configuration file the streamer copies into the game.
const GSI_KINDS = ['gsi_cs2', 'gsi_dota2'];
const gameName = (kind: string) => (kind === 'gsi_dota2' ? 'Dota 2' : 'CS2');

export function AdaptersPanel() {
  const settings = useApp((s) => s.settings);
  const content = useApp((s) => s.content);
  const update = useApp((s) => s.update);
  const [list, setList] = useState<AdapterInfo[]>([]);
  // Each game's configuration text, read as soon as its row shows: the web view lets a
  // click write to the clipboard only at once, not after waiting for the program.
  const [configs, setConfigs] = useState<Record<string, { text?: string; error?: string }>>({});
  const [copiedKind, setCopiedKind] = useState<Record<string, boolean>>({});
  const [copyError, setCopyError] = useState<Record<string, string>>({});
  const copyTimers = useRef<Record<string, ReturnType<typeof setTimeout>>>({});
  const loaded = settings !== null;
  const enabledKey = JSON.stringify(settings?.adapters ?? []);
  const load = () => desktopCommands.listAdapters().then(setList, () => {});
  const shownKinds = [
    ...new Set(list.filter((a) => a.enabled && GSI_KINDS.includes(a.kind)).map((a) => a.kind)),
  ];
  const missingKey = shownKinds.filter((k) => configs[k]?.text === undefined).join(',');

  useEffect(() => {
    if (!loaded) return;
    void load();
    const t = setInterval(() => void load(), ADAPTER_POLL_MS);
    return () => clearInterval(t);
  }, [loaded, enabledKey]);
  // A text the program could not give (its local API is not listening) is asked again with
  // each refresh of the list.
  const asking = useRef(new Set<string>());
  useEffect(() => {
    for (const kind of shownKinds.filter((k) => configs[k]?.text === undefined)) {
      if (asking.current.has(kind)) continue;
      asking.current.add(kind);
      const read =
        kind === 'gsi_dota2' ? desktopCommands.gsiDota2Cfg() : desktopCommands.gsiCs2Cfg();
      read
        .then(
          (text) => setConfigs((c) => ({ ...c, [kind]: { text } })),
          (e) => setConfigs((c) => ({ ...c, [kind]: { error: failureText(e) } })),
        )
        .finally(() => asking.current.delete(kind));
    }
  }, [missingKey, list]);
  useEffect(() => () => Object.values(copyTimers.current).forEach(clearTimeout), []);

  if (!settings) return null;

  const toggle = (id: string) => {
    const ids = settings.adapters ?? [];
    void update({ adapters: ids.includes(id) ? ids.filter((x) => x !== id) : [...ids, id] });
  };
  // Called straight from the click, so that the write still counts as the user's.
  const copyConfig = (kind: string) => {
    const text = configs[kind]?.text;
    if (text === undefined) return;
    navigator.clipboard.writeText(text).then(
      () => {
        setCopyError((m) => ({ ...m, [kind]: '' }));
        setCopiedKind((m) => ({ ...m, [kind]: true }));
        clearTimeout(copyTimers.current[kind]);
        copyTimers.current[kind] = setTimeout(
          () => setCopiedKind((m) => ({ ...m, [kind]: false })),
          GSI_COPIED_MS,
        );
      },
      (e) => {
        setCopiedKind((m) => ({ ...m, [kind]: false }));
        setCopyError((m) => ({
          ...m,
          [kind]: `Not copied (${failureText(e).replace(/\.$/, '')}). Select the text below and copy it instead.`,
        }));
      },
    );
  };

  return (
    <section className="panel p-4 col gap-3" data-testid="adapters">
      <div className="row between">
        <div>
          <div className="h-title" style={{ fontSize: 14 }}>
            Game adapters
          </div>
          <p className="xs ink-3">
            Let the game fire moments itself — from its log file or its state feed.
          </p>
        </div>
        <ReloadButton onClick={() => void load()} />
      </div>
      {list.length === 0 && <p className="xs ink-3">No adapters found.</p>}
      {list.map((a) => {
        const state = a.enabled ? adapterStatePill(a) : null;
        const detail = a.enabled ? adapterDetail(a) : null;
        const presetName = a.preset_id
          ? (content?.presets.find((p) => p.id === a.preset_id)?.name ?? a.preset_id)
          : null;
        const gsi = a.kind === 'gsi_cs2' || a.kind === 'gsi_dota2';
        return (
          <div key={a.id} className="row" style={{ alignItems: 'flex-start' }} data-adapter={a.id}>
            <input
              type="checkbox"
              aria-label={a.name}
              checked={a.enabled}
              onChange={() => toggle(a.id)}
              style={{ marginTop: 3 }}
            />
            <div className="grow col" style={{ gap: 2 }}>
              <div className="row wrap" style={{ gap: 6 }}>
                <strong>{a.name}</strong>
                {presetName && <span className="pill pill-mute">{presetName}</span>}
                {state && (
                  <span className={`pill ${state.cls}`} data-testid="adapter-state">
                    {state.text}
                  </span>
                )}
                {a.status?.error && <span className="pill pill-risk">error</span>}
              </div>
              <div className="xs ink-3">{a.description}</div>
              {detail && (
                <div className="xs ink-2" data-testid="adapter-detail">
                  {detail.error ? (
                    <span className="risk">{detail.error}</span>
                  ) : detail.file ? (
                    <>
                      {detail.prefix}
                      <span className="mono">{detail.file}</span>
                      {detail.rest}
                    </>
                  ) : (
                    detail.text
                  )}
                  {gsi && (
                    <GsiConfig
                      kind={a.kind}
                      setup={a.setup}
                      config={configs[a.kind]}
                      copied={!!copiedKind[a.kind]}
                      error={copyError[a.kind] || null}
                      onCopy={() => copyConfig(a.kind)}
                    />
                  )}
                </div>
              )}
            </div>
          </div>
        );
      })}
      <p className="muted-note" data-testid="adapters-note">
        Adapters are JSON files: the built-in ones in <span className="mono">content/adapters</span>{' '}
        beside the program, your own in <span className="mono">content/adapters</span> in the data
        folder (normally{' '}
        <span className="mono">~/.local/share/com.fernhollow.kestrelon/content/adapters</span>). How
        to write one for another game: <span className="mono">content/adapters/README.md</span>{' '}
        beside the program.
      </p>
    </section>
  );
}

// A game's configuration file: the copy button, the row's own message, and the text itself
// in a box the streamer can select from.
function GsiConfig(props: {
  kind: string;
  setup: string;
  config: { text?: string; error?: string } | undefined;
  copied: boolean;
  error: string | null;
  onCopy: () => void;
}) {
  const { kind, setup, config, copied, error } = props;
  const game = gameName(kind);
  return (
    <div className="col" style={{ gap: 4, marginTop: 4 }} data-testid={`config-${kind}`}>
      <div className="row wrap" style={{ gap: 8 }}>
        <button className="btn btn-sm" disabled={config?.text === undefined} onClick={props.onCopy}>
          <Copy size={13} /> Copy {game} config
        </button>
        {error ? (
          <span className="risk" data-testid="copy-message">
            {error}
          </span>
        ) : (
          <span className={copied ? 'ok' : 'ink-3'} data-testid="copy-message">
            {copied ? GSI_COPIED[kind] : setup}
          </span>
        )}
      </div>
      {config?.error && <span className="risk">{config.error}</span>}
      {config?.text !== undefined && (
        <textarea
          className="field mono"
          readOnly
          aria-label={`${game} config`}
          spellCheck={false}
          rows={6}
          value={config.text}
          onFocus={(e) => e.currentTarget.select()}
          style={{ fontSize: 10.5, resize: 'vertical', whiteSpace: 'pre', overflowX: 'auto' }}
        />
      )}
    </div>
  );
}
