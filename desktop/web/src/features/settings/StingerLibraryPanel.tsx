import { useEffect, useState } from 'react';
import { Loader2, Trash2, Zap } from 'lucide-react';
import { counted, fileSize, monthAndDay } from '../../format';
import { ReloadButton } from '../../controls';
import { useApp } from '../../store';
import {
  setKeyText,
  speakerKeyState,
  speakerLabel,
  stingerHeader,
  stingerStateText,
  voiceName,
} from './stingers';

export const STINGER_POLL_MS = 2000;

export function StingerLibraryPanel() {
  const settings = useApp((s) => s.settings);
  const speaker = useApp((s) => s.status?.speaker ?? null);
  const content = useApp((s) => s.content);
  const voices = useApp((s) => s.voices);
  const keys = useApp((s) => s.keys);
  const keysRead = useApp((s) => s.keysRead);
  const list = useApp((s) => s.stingerSets);
  const busy = useApp((s) => s.stingerBusy);
  const update = useApp((s) => s.update);
  const refresh = useApp((s) => s.refreshStingerSets);
  const render = useApp((s) => s.renderStingers);
  const remove = useApp((s) => s.deleteStingerSet);
  const [confirming, setConfirming] = useState<string | null>(null);

  // The current setup may change with the persona, the preset, the speaker choice and
  // voice overrides that every settings reply from the program brings anew, or the speaker
  // that the program builds once its key is read.
  const loaded = settings !== null;
  useEffect(() => {
    if (loaded) void refresh();
  }, [
    loaded,
    settings?.persona_id,
    settings?.preset_id,
    settings?.speaker,
    settings?.voice_overrides,
    speaker,
  ]);
  const polling = (list?.rendering ?? []).length > 0;
  useEffect(() => {
    if (!polling) return;
    const t = setInterval(() => void refresh(), STINGER_POLL_MS);
    return () => clearInterval(t);
  }, [polling]);

  if (!settings) return null;

  const sets = list?.sets ?? [];
  const current = list?.current ?? null;
  const rendering = list?.rendering ?? [];
  const currentSet = current === null ? undefined : sets.find((s) => setKeyText(s) === current);
  const currentRendering = current !== null && rendering.includes(current);
  const personaName = (id: string) => content?.personas.find((p) => p.id === id)?.name ?? id;
  const presetName = (id: string) => content?.presets.find((p) => p.id === id)?.name ?? id;
  const root = list?.root ? list.root : 'the app data folder';

  return (
    <section className="panel p-4 col gap-3" data-testid="stingers">
      <div className="row between" style={{ alignItems: 'flex-start' }}>
        <div>
          <div className="label">Stinger library</div>
          <p className="xs ink-3" data-testid="stinger-header">
            {stingerHeader(sets)}
          </p>
        </div>
        <ReloadButton onClick={() => void refresh()} />
      </div>
      <label
        className={`row xs${settings.stingers_auto ? '' : ' ink-3'}`}
        style={{ alignItems: 'flex-start' }}
      >
        <input
          type="checkbox"
          style={{ marginTop: 2 }}
          checked={settings.stingers_auto}
          onChange={(e) => void update({ stingers_auto: e.target.checked })}
        />
        <span>
          Render a set automatically the first time a new voice, persona or game combination is
          used. A set is {settings.stinger_count} short lines per high-priority event — a few cents
          of provider credit, spent once.
        </span>
      </label>
      <div
        className="row"
        style={{ background: 'var(--panel-2)', borderRadius: 7, padding: '8px 10px' }}
        data-testid="stinger-state"
      >
        <Zap size={14} style={{ color: currentSet ? 'var(--ok)' : 'var(--ink-3)', flex: 'none' }} />
        <span className="grow xs">
          {stingerStateText(list, currentSet, {
            speaker,
            persona: personaName(settings.persona_id),
            key: speakerKeyState({ keys, keysRead }, settings),
          })}
        </span>
        <button
          className="btn btn-sm"
          disabled={current === null || currentRendering || busy}
          onClick={() => void render(!!currentSet)}
        >
          {(currentRendering || busy) && <Loader2 size={13} className="spin" />}
          {currentSet ? 'Re-render' : 'Render now'}
        </button>
      </div>
      {sets.length > 0 && (
        <div className="col" style={{ gap: 2 }}>
          {sets.map((s) => {
            const key = setKeyText(s);
            const inUse = key === current;
            const busyRow = rendering.includes(key);
            return (
              <div
                key={key}
                data-set={key}
                className="row"
                style={{
                  padding: '6px 8px',
                  borderRadius: 7,
                  background: inUse ? 'var(--amber-soft)' : undefined,
                }}
              >
                <div className="grow col" style={{ gap: 1 }}>
                  <div className="row xs" style={{ gap: 6 }}>
                    <strong>{personaName(s.persona_id)}</strong>
                    <span className="ink-3">·</span>
                    <span>{presetName(s.preset_id)}</span>
                    {inUse && <span className="pill pill-amber">in use</span>}
                    {busyRow && <span className="pill pill-mute">rendering</span>}
                  </div>
                  <div className="truncate small ink-3">
                    {speakerLabel(s.provider)} · {voiceName(voices, s.voice_id)} ·{' '}
                    {counted(s.clips, 'clip')} over {counted((s.events ?? []).length, 'event')} ·{' '}
                    {fileSize(s.bytes)} · {monthAndDay(s.rendered_at)}
                  </div>
                </div>
                {confirming === key ? (
                  <>
                    <button
                      className="btn btn-sm btn-danger"
                      onClick={() =>
                        void remove(s).finally(() => setConfirming((c) => (c === key ? null : c)))
                      }
                    >
                      Delete
                    </button>
                    <button className="btn btn-sm btn-ghost" onClick={() => setConfirming(null)}>
                      Keep
                    </button>
                  </>
                ) : (
                  <button
                    className="btn btn-sm btn-ghost"
                    aria-label="Delete set"
                    title="Delete set"
                    disabled={busyRow}
                    onClick={() => setConfirming(key)}
                  >
                    <Trash2 size={13} />
                  </button>
                )}
              </div>
            );
          })}
        </div>
      )}
      <p className="muted-note">
        Stored in {root}. Deleting a set means it renders again on next use if auto-render is on.
      </p>
    </section>
  );
}
