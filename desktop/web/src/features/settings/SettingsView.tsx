import { lazy, Suspense, useState, type ReactNode } from 'react';
import { ExternalLink } from 'lucide-react';
import { keyRowState, useApp } from '../../store';
import { openPath, openUrl } from '../../commands';
import {
  BlurField,
  KeyRefused,
  KeyUnknown,
  KeyWaitNote,
  keyUnknown,
  PausedField,
  useKeyBusy,
  useKeyFailures,
  useKeyringAsk,
} from '../../controls';
import { builtInPartner } from '../../frame/frame';
import { keyFailureText } from '../../format';
import { KEY_ROWS, SPEAKER_CHIPS, anthropicWriter, clipSeconds, keyTooLong } from './settings';

// The panels come in scripts of their own when Settings is first opened; the key rows
// are drawn at once.
const StingerLibraryPanel = lazy(() =>
  import('./StingerLibraryPanel').then((m) => ({ default: m.StingerLibraryPanel })),
);

const CLOUD_TIP = 'Uses your Kestrelon Cloud account';

// The panels of other features that Settings shows: the hosted account's at the top,
// the updates' below the stinger library. Whoever assembles the views hands them in, so
// that each feature stays in its own folder.
export interface SettingsPanels {
  cloud: ReactNode;
  updates: ReactNode;
}

export function SettingsView({ panels }: { panels: SettingsPanels }) {
  const settings = useApp((s) => s.settings);
  const keys = useApp((s) => s.keys);
  const keysRead = useApp((s) => s.keysRead);
  const update = useApp((s) => s.update);
  if (!settings) return null;
  // Until the keys are read, an ElevenLabs key may well be stored.
  const elevenKey = !keysRead || keys.some((k) => k.kind === 'eleven_labs' && k.present);
  const writer = settings.writer;
  const speaker = settings.speaker;

  return (
    <div className="col gap-4" style={{ padding: 20, maxWidth: 760 }}>
      <div>
        <h1 className="h-title">Settings</h1>
        <p className="xs ink-3">Keys are stored in your OS keychain, never in a file.</p>
      </div>

      <Suspense fallback={null}>{panels.cloud}</Suspense>
      <KeysPanel />

      {!elevenKey && (
        <section
          className="panel p-4 col"
          style={{ borderColor: 'rgb(230 166 60 / 0.45)' }}
          data-testid="eleven-box"
        >
          <div style={{ fontWeight: 600 }}>Want the personas performed, not just read?</div>
          <p className="xs ink-2">{builtInPartner.pitch}</p>
          <p className="muted-note">{builtInPartner.disclosure}</p>
          <div>
            <button
              className="btn btn-amber btn-sm"
              onClick={() => void openUrl(builtInPartner.url).catch(() => {})}
            >
              Get {builtInPartner.name}
              <ExternalLink size={13} />
            </button>
          </div>
        </section>
      )}

      <div className="grid-2">
        <section className="panel p-4 col" data-testid="writer">
          <div className="label">Writer</div>
          <div className="row wrap" style={{ gap: 6 }}>
            <button
              className={`chip${writer.kind === 'anthropic_byok' ? ' on' : ''}`}
              aria-pressed={writer.kind === 'anthropic_byok'}
              onClick={() => void update({ writer: anthropicWriter(writer) })}
            >
              Anthropic (my key)
            </button>
            <button
              className={`chip${writer.kind === 'hosted' ? ' on' : ''}`}
              aria-pressed={writer.kind === 'hosted'}
              title={CLOUD_TIP}
              onClick={() => void update({ writer: { kind: 'hosted' } })}
            >
              Kestrelon Cloud
            </button>
          </div>
          {writer.kind === 'anthropic_byok' && (
            <PausedField
              className="field mono"
              aria-label="Writer model"
              spellCheck={false}
              value={writer.model ?? ''}
              onSave={(model) => void update({ writer: { kind: 'anthropic_byok', model } })}
            />
          )}
        </section>
        <section className="panel p-4 col" data-testid="speaker">
          <div className="row between">
            <span className="label">Speaker</span>
            <label className="row xs">
              <input
                type="checkbox"
                checked={settings.speaker_auto}
                onChange={(e) => void update({ speaker_auto: e.target.checked })}
              />
              Auto (ElevenLabs if key present)
            </label>
          </div>
          <div className="row wrap" style={{ gap: 6 }}>
            {SPEAKER_CHIPS.map((c) => (
              <button
                key={c.label}
                className={`chip${speaker.kind === c.speaker.kind ? ' on' : ''}`}
                aria-pressed={speaker.kind === c.speaker.kind}
                title={c.cloud ? CLOUD_TIP : undefined}
                onClick={() => void update({ speaker: c.speaker, speaker_auto: false })}
              >
                {c.label}
              </button>
            ))}
          </div>
          {speaker.kind !== 'hosted' && (
            <PausedField
              className="field mono"
              aria-label="Speaker model"
              spellCheck={false}
              value={speaker.model ?? ''}
              onSave={(model) =>
                void update({ speaker: { kind: speaker.kind, model }, speaker_auto: false })
              }
            />
          )}
        </section>
      </div>

      <Suspense fallback={null}>
        <StingerLibraryPanel />
        {panels.updates}
      </Suspense>
      <ClipsPanel />

      <section className="panel p-4 col" data-testid="disclosure">
        <div className="label">Disclosure</div>
        <label
          className={`row xs${settings.disclosure_badge ? '' : ' ink-3'}`}
          style={{ alignItems: 'flex-start' }}
        >
          <input
            type="checkbox"
            style={{ marginTop: 2 }}
            checked={settings.disclosure_badge}
            onChange={(e) => void update({ disclosure_badge: e.target.checked })}
          />
          <span>
            Show the “AI narrator” badge on the OBS overlay. Kick requires labeling AI content;
            YouTube and the EU AI Act may, depending on your content. Keeping it on is the safe
            default.
          </span>
        </label>
      </section>
    </div>
  );
}

function KeysPanel() {
  const keys = useApp((s) => s.keys);
  const keysRead = useApp((s) => s.keysRead);
  const setKey = useApp((s) => s.setKey);
  const clearKey = useApp((s) => s.clearKey);
  const busy = useKeyBusy();
  const [typed, setTyped] = useState<Record<string, string>>({});
  // The last failure of each row's command, shown under the row until the row's state
  // changes or a command of the row succeeds.
  const [failed, fail] = useKeyFailures();

  // A refused key stays typed, for another try.
  const save = async (kind: string) => {
    const value = typed[kind] ?? '';
    if (value === '' || busy) return;
    if (keyTooLong(value)) {
      fail(kind, keyFailureText(kind, 'the key is too long'));
      return;
    }
    try {
      await setKey(kind, value);
      setTyped((t) => ({ ...t, [kind]: '' }));
      fail(kind);
    } catch (e) {
      fail(kind, keyFailureText(kind, e));
    }
  };
  const clear = async (kind: string) => {
    if (busy) return;
    try {
      await clearKey(kind);
      fail(kind);
    } catch (e) {
      fail(kind, keyFailureText(kind, e, true));
    }
  };

  // Retry reads the keyring again; Unlock asks it to unlock (its own prompt) first. The
  // failure is shown under the row that asked.
  const askKeyring = useKeyringAsk();
  const ask = (kind: string) => async (unlock: boolean) => {
    if (!busy) fail(kind, await askKeyring(unlock));
  };

  return (
    <section className="panel p-4 col gap-3" data-testid="keys">
      <KeyWaitNote />
      {KEY_ROWS.map((row) => {
        const status = keys.find((k) => k.kind === row.kind);
        const state = keyRowState(status, keysRead);
        const value = typed[row.kind] ?? '';
        return (
          <div key={row.kind} className="col" style={{ gap: 6 }} data-key={row.kind}>
            <div className="row">
              <div style={{ width: 230, flex: 'none' }}>
                <div style={{ fontWeight: 700 }}>{row.label}</div>
                <div className="xs ink-3">{row.hint}</div>
              </div>
              {keyUnknown(state) ? (
                <KeyUnknown kind={row.kind} state={state} ask={ask(row.kind)} />
              ) : state === 'present' ? (
                <>
                  <span className="grow mono xs ink-2">{String(status?.preview ?? '')}</span>
                  <button
                    className="btn btn-sm btn-danger"
                    disabled={busy}
                    onClick={() => void clear(row.kind)}
                  >
                    Remove
                  </button>
                </>
              ) : (
                <>
                  <input
                    className="field mono"
                    type="password"
                    aria-label={`${row.label} key`}
                    placeholder="Paste API key"
                    value={value}
                    onChange={(e) => setTyped((t) => ({ ...t, [row.kind]: e.target.value }))}
                    onKeyDown={(e) => {
                      if (e.key === 'Enter') void save(row.kind);
                    }}
                  />
                  <button
                    className="btn btn-sm"
                    disabled={value === '' || busy}
                    onClick={() => void save(row.kind)}
                  >
                    Save
                  </button>
                </>
              )}
            </div>
            {state === 'refused' && (
              <KeyRefused kind={row.kind} reason={status?.reason} ask={ask(row.kind)} />
            )}
            {failed(row.kind) && (
              <div className="xs risk" role="alert" data-testid="key-error">
                {failed(row.kind)}
              </div>
            )}
          </div>
        );
      })}
    </section>
  );
}

function ClipsPanel() {
  const settings = useApp((s) => s.settings)!;
  const devices = useApp((s) => s.devices);
  const clips = useApp((s) => s.status?.clips ?? null);
  const update = useApp((s) => s.update);

  return (
    <section className="panel p-4 col gap-3" data-testid="clips">
      <div className="label">Clips</div>
      <p className="xs ink-2">
        After a line plays, “Save clip” on the session view (and automatically for paid viewer
        lines) writes a 9:16 clip:{' '}
        {settings.clip_bed_device
          ? `the last ${settings.clip_seconds} s of game audio, the narration, the caption and the trigger-page watermark.`
          : 'the narration, the caption and the trigger-page watermark. Choose a game-audio input below to add the game sound before the line.'}
      </p>
      <label className="row xs">
        <input
          type="checkbox"
          checked={settings.clip_auto_paid}
          onChange={(e) => void update({ clip_auto_paid: e.target.checked })}
        />
        Export a clip automatically for every paid viewer line
      </label>
      <label className="col" style={{ gap: 4 }}>
        <span className="xs ink-3">
          Game audio (an input that carries your game mix — the monitor of the output the game plays
          on, such as “Monitor of Built-in Audio”, or of a null sink)
        </span>
        <select
          className="field"
          aria-label="Game audio"
          value={settings.clip_bed_device}
          onChange={(e) => void update({ clip_bed_device: e.target.value })}
        >
          <option value="">None — clips carry the narration only</option>
          {devices.input.map((d) => (
            <option key={d.name} value={d.name}>
              {d.name}
            </option>
          ))}
        </select>
      </label>
      {clips?.bed_error && <div className="xs risk">{clips.bed_error}</div>}
      <label className="row xs">
        <span>Seconds before the line</span>
        <PausedField
          className="field mono"
          type="number"
          aria-label="Seconds before the line"
          min={5}
          max={60}
          style={{ width: 80 }}
          value={String(settings.clip_seconds)}
          onSave={(text) => {
            const n = clipSeconds(text);
            if (n !== settings.clip_seconds) void update({ clip_seconds: n });
          }}
        />
      </label>
      <div className="xs">
        ffmpeg (for MP4){' '}
        {clips?.ffmpeg ? (
          <span className="ok">
            found: <span className="mono">{clips.ffmpeg}</span>
          </span>
        ) : (
          <span className="warn">
            not found — clips are saved as WAV + caption until ffmpeg is installed or its path is
            set below
          </span>
        )}
      </div>
      <BlurField
        className="field mono"
        aria-label="ffmpeg path"
        placeholder="ffmpeg (on PATH) or /usr/bin/ffmpeg"
        spellCheck={false}
        value={settings.clip_ffmpeg}
        onSave={(text) => {
          const path = text.trim();
          if (path !== settings.clip_ffmpeg) void update({ clip_ffmpeg: path });
        }}
      />
      {clips?.dir && (
        <div className="xs ink-2">
          Clips folder: <span className="mono">{clips.dir}</span>{' '}
          <button
            className="btn-ghost"
            style={{
              border: 'none',
              background: 'none',
              padding: 0,
              color: 'var(--amber)',
              cursor: 'pointer',
              font: 'inherit',
            }}
            onClick={() => void openPath(clips.dir).catch(() => {})}
          >
            open
          </button>
        </div>
      )}
    </section>
  );
}
