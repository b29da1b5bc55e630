import { memo, useEffect, useRef, useState } from 'react';
import { Film, MicOff, Send, Zap } from 'lucide-react';
import { useApp } from '../../store';
import { desktopCommands, revealItemInDir } from '../../commands';
import { CommitSlider } from '../../controls';
import { clockTime, failureText } from '../../format';
import { SkippedFiles } from '../../SkippedFiles';
import type { ActivityEntry } from '../../types';
import {
  activityPillClass,
  canClip,
  lastLine,
  liveHeaderText,
  momentGroups,
  pillText,
  rowTiming,
  timingLine,
  toggleSituation,
} from './session';

export const SAY_NOW_TEXT = 'The player pressed the button that demands commentary right now.';

export function SessionView() {
  const settings = useApp((s) => s.settings);
  const content = useApp((s) => s.content);
  const status = useApp((s) => s.status);
  const update = useApp((s) => s.update);
  const trigger = useApp((s) => s.trigger);
  const sayNow = useApp((s) => s.sayNow);
  const toggleMute = useApp((s) => s.toggleMute);
  const [moment, setMoment] = useState('');

  if (!settings || !content) return <div className="center-note">Starting session…</div>;

  const persona = content.personas.find((p) => p.id === settings.persona_id);
  const preset = content.presets.find((p) => p.id === settings.preset_id);
  const muted = !!status?.muted;
  const narrate = () => {
    const text = moment.trim();
    if (!text) return;
    void trigger('custom', text);
    setMoment('');
  };

  return (
    <div className="session">
      <div className="session-main">
        <section className="panel p-4 row gap-4 session-head" data-testid="now-narrating">
          <div className="grow">
            <div className="label">Now narrating</div>
            <div className="row" style={{ alignItems: 'baseline', gap: 10 }}>
              <span className="persona-big" data-testid="persona-name">
                {persona?.name ?? settings.persona_id}
              </span>
              <span className="truncate ink-2 tagline">{persona?.tagline}</span>
            </div>
          </div>
          <div className="session-head-buttons">
            <button
              className={`btn${muted ? ' btn-amber' : ''}`}
              title="Ctrl+Shift+F9"
              onClick={() => void toggleMute().catch(() => {})}
            >
              <MicOff size={14} />
              {muted ? 'Unmute' : 'Mute 5 min'}
            </button>
            <button
              className="btn btn-amber"
              title="Ctrl+Shift+F12"
              onClick={() => void sayNow(SAY_NOW_TEXT)}
            >
              <Zap size={14} />
              Say something now
            </button>
          </div>
        </section>

        <div className="session-pickers">
          <section className="panel p-4 col gap-3">
            <label className="col" style={{ gap: 4 }}>
              <span className="label">Persona</span>
              <select
                className="field"
                aria-label="Persona"
                value={settings.persona_id}
                onChange={(e) => void update({ persona_id: e.target.value })}
              >
                {content.personas.map((p) => (
                  <option key={p.id} value={p.id}>
                    {p.name}
                  </option>
                ))}
              </select>
            </label>
            <label className="col" style={{ gap: 4 }}>
              <span className="label">Game preset</span>
              <select
                className="field"
                aria-label="Game preset"
                value={settings.preset_id}
                onChange={(e) => void update({ preset_id: e.target.value })}
              >
                {content.presets.map((p) => (
                  <option key={p.id} value={p.id}>
                    {p.name}
                  </option>
                ))}
              </select>
            </label>
            <SkippedFiles what="preset" files={content.skipped?.presets} />
            <p className="muted-note">{content.notice}</p>
          </section>

          <section className="panel p-4 col gap-3">
            <div className="col" style={{ gap: 6 }}>
              <span className="label">Vibe</span>
              <div className="row wrap" style={{ gap: 6 }}>
                {content.vibes.map((v) => (
                  <button
                    key={v.id}
                    className={`chip${settings.vibe === v.id ? ' on' : ''}`}
                    aria-pressed={settings.vibe === v.id}
                    onClick={() => void update({ vibe: v.id })}
                  >
                    {v.label}
                  </button>
                ))}
              </div>
            </div>
            <div className="col" style={{ gap: 6 }}>
              <span className="label">Situation</span>
              <div className="row wrap" style={{ gap: 6 }}>
                {content.situations.map((s) => {
                  const on = settings.situations.includes(s.id);
                  return (
                    <button
                      key={s.id}
                      className={`chip${on ? ' on' : ''}`}
                      aria-pressed={on}
                      onClick={() =>
                        void update({ situations: toggleSituation(settings.situations, s.id) })
                      }
                    >
                      {s.label}
                    </button>
                  );
                })}
              </div>
            </div>
            <div className="row gap-3">
              <span className="label" style={{ minWidth: 84 }}>
                Chattiness
              </span>
              <CommitSlider
                label="Chattiness"
                min={0}
                max={100}
                value={Math.round(settings.chattiness * 100)}
                render={(n) => `${n}%`}
                onCommit={(n) => void update({ chattiness: n / 100 })}
              />
            </div>
            <label className="row xs">
              <input
                type="checkbox"
                checked={settings.family_safe}
                onChange={(e) => void update({ family_safe: e.target.checked })}
              />
              Family-stream safe
            </label>
          </section>
        </div>

        <section className="panel p-4 col gap-3" data-testid="moments">
          <div>
            <div className="h-title" style={{ fontSize: 14 }}>
              Moments · {preset?.name ?? ''}
            </div>
            <div className="muted-note">
              Click to narrate. High-priority moments jump the queue.
            </div>
          </div>
          {momentGroups(preset).map((g) => (
            <div key={g.name} className="col" style={{ gap: 6 }} data-group={g.name}>
              <div className="label">{g.name}</div>
              <div className="row wrap" style={{ gap: 6 }}>
                {g.events.map(({ id, def }) => (
                  <button
                    key={id}
                    className={`btn btn-sm${def.priority === 'high' ? ' moment-high' : ''}`}
                    title={def.description ?? id}
                    data-event={id}
                    onClick={() => void trigger(id)}
                  >
                    {def.label ?? id}
                  </button>
                ))}
              </div>
            </div>
          ))}
          <div className="row">
            <input
              className="field"
              aria-label="Moment"
              placeholder="Describe the moment… e.g. “fell off the crane while emoting”"
              value={moment}
              onChange={(e) => setMoment(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') narrate();
              }}
            />
            <button className="btn btn-amber" disabled={moment.trim() === ''} onClick={narrate}>
              <Send size={14} />
              Narrate
            </button>
          </div>
        </section>
      </div>

      <aside className="session-live">
        <div className="row between" style={{ padding: '14px 16px 8px' }}>
          <span className="label">Live</span>
          <span className="mono tnum ink-3 small" data-testid="live-header">
            {liveHeaderText(status)}
          </span>
        </div>
        <ActivityFeed />
      </aside>
    </div>
  );
}

export function ActivityFeed() {
  const activity = useApp((s) => s.activity);
  const status = useApp((s) => s.status);
  const [saving, setSaving] = useState(false);
  const [clipError, setClipError] = useState<string | null>(null);
  const listRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = listRef.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [activity.length]);

  const last = lastLine(activity);
  const saveClip = async (id: string) => {
    setSaving(true);
    setClipError(null);
    try {
      await desktopCommands.exportClip(id);
    } catch (e) {
      setClipError(failureText(e));
    } finally {
      setSaving(false);
    }
  };

  return (
    <>
      {last && (
        <div
          className="panel p-3 col"
          style={{ margin: '0 16px 10px', gap: 6 }}
          data-testid="last-line"
        >
          <div className="label">Last line</div>
          <div style={{ userSelect: 'text' }}>{last.caption ?? last.message}</div>
          {last.requested_by && (
            <div className="xs amber-ink">Requested by {last.requested_by}</div>
          )}
          {canClip(last, status) && (
            <div className="row">
              <button
                className="btn btn-sm"
                disabled={saving}
                onClick={() => void saveClip(last.id)}
              >
                <Film size={13} />
                {saving ? 'Saving…' : 'Save clip'}
              </button>
              {clipError && <span className="xs risk">{clipError}</span>}
            </div>
          )}
          {last.timing && <div className="mono tnum small ink-3">{timingLine(last.timing)}</div>}
        </div>
      )}
      <div className="feed" ref={listRef} data-testid="feed">
        {activity.length === 0 && (
          <div className="ink-3 xs" style={{ padding: '12px 0' }}>
            Waiting for the first moment…
          </div>
        )}
        {activity.map((e) => (
          <FeedRow key={e.id} entry={e} />
        ))}
      </div>
    </>
  );
}

// An entry never changes once shown: a new one draws its own row and leaves the others
// alone, instead of the whole feed drawing again for every entry.
const FeedRow = memo(function FeedRow({ entry: e }: { entry: ActivityEntry }) {
  return (
    <div className="feed-row" data-kind={e.kind}>
      <span className="mono tnum small ink-3">{clockTime(e.at_ms)}</span>
      <span>
        <span className={`pill ${activityPillClass(e.kind)}`}>{pillText(e)}</span>
      </span>
      <span className="row" style={{ minWidth: 0, gap: 6 }}>
        <span
          className={`truncate xs${e.kind === 'error' ? ' risk' : ''}`}
          title={e.path ?? e.message}
        >
          {e.message}
        </span>
        {e.kind === 'clip' && e.path && (
          <button
            className="btn btn-ghost btn-sm"
            style={{ padding: '0 4px' }}
            onClick={() => void revealItemInDir(e.path!).catch(() => {})}
          >
            Show
          </button>
        )}
      </span>
      <span className="mono tnum small ink-3">{rowTiming(e.timing)}</span>
    </div>
  );
});
