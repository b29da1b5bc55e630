import { useEffect, useState } from 'react';
import { Download, Loader2, RefreshCw, Trash2, Volume2 } from 'lucide-react';
import { useApp } from '../../store';
import { desktopCommands, onSttModelProgress } from '../../commands';
import { CommitSlider } from '../../controls';
import { failureText, megabytes } from '../../format';
import {
  modelDownloadError,
  STT_CHIPS,
  inputDeviceText,
  meterPercent,
  modelProgressText,
  outputDeviceText,
} from './audio';
import type { LocalSttInfo, ModelProgress } from '../../types';
import { ObsDuckingPanel } from './ObsDuckingPanel';

export function AudioView() {
  const settings = useApp((s) => s.settings);
  const devices = useApp((s) => s.devices);
  const status = useApp((s) => s.status);
  const update = useApp((s) => s.update);
  const refreshDevices = useApp((s) => s.refreshDevices);
  const [playing, setPlaying] = useState(false);

  if (!settings) return null;

  const testTone = async () => {
    setPlaying(true);
    try {
      await desktopCommands.testOutput();
    } catch {
      /* the button comes back */
    } finally {
      setPlaying(false);
    }
  };
  const audio = status?.audio;
  const sttKind = settings.stt?.kind;

  return (
    <div className="col gap-4" style={{ padding: 20, maxWidth: 760 }}>
      <div>
        <h1 className="h-title">Audio</h1>
        <p className="xs ink-3">
          Send narration to headphones, or into a virtual cable so it reaches Discord, in-game voice
          chat, or OBS.
        </p>
      </div>

      <section className="panel p-4 col gap-3" data-testid="output">
        <div className="row between">
          <div className="label">Output device</div>
          <button
            className="btn btn-sm btn-ghost"
            onClick={() => void refreshDevices().catch(() => {})}
          >
            <RefreshCw size={13} />
            Rescan
          </button>
        </div>
        <select
          className="field"
          aria-label="Output device"
          value={settings.output_device}
          onChange={(e) => void update({ output_device: e.target.value })}
        >
          <option value="">System default</option>
          {devices.output.map((d) => (
            <option key={d.name} value={d.name}>
              {outputDeviceText(d)}
            </option>
          ))}
        </select>
        <div className="row gap-3">
          <Volume2 size={15} className="ink-3" style={{ flex: 'none' }} />
          <CommitSlider
            label="Volume"
            min={0}
            max={100}
            value={settings.volume}
            render={(n) => String(n)}
            onCommit={(n) => void update({ volume: n })}
          />
          <button className="btn btn-sm" disabled={playing} onClick={() => void testTone()}>
            {playing ? 'Playing…' : 'Test tone'}
          </button>
        </div>
        {audio && (
          <div className="mono small ink-3 row" style={{ gap: 14 }} data-testid="output-status">
            <span>{audio.device}</span>
            <span>{audio.sample_rate} Hz</span>
            <span>{audio.channels} ch</span>
            <span>{audio.underruns} underruns</span>
          </div>
        )}
      </section>

      <section className="panel p-4 col gap-3" data-testid="mic">
        <div className="label">Microphone (callouts)</div>
        <select
          className="field"
          aria-label="Input device"
          value={settings.input_device}
          onChange={(e) => void update({ input_device: e.target.value })}
        >
          <option value="">System default</option>
          {devices.input.map((d) => (
            <option key={d.name} value={d.name}>
              {inputDeviceText(d)}
            </option>
          ))}
        </select>
        <label className="row xs">
          <input
            type="checkbox"
            checked={settings.mic_enabled}
            onChange={(e) => void update({ mic_enabled: e.target.checked })}
          />
          Listen for callouts (“got him”, “oh nice”, “he's low” → instant moments)
        </label>
        {settings.mic_enabled && (
          <>
            <MicMeter />
            <div className="row wrap" style={{ gap: 6 }} data-testid="stt">
              <span className="label" style={{ marginRight: 4 }}>
                Speech-to-text
              </span>
              {STT_CHIPS.map((c) => (
                <button
                  key={c.id}
                  className={`chip${sttKind === c.id ? ' on' : ''}`}
                  aria-pressed={sttKind === c.id}
                  onClick={() => void update({ stt: { kind: c.id } })}
                >
                  {c.label}
                </button>
              ))}
              <span className="grow" />
              <span className="xs ink-3">
                {status?.transcriber ? `using ${status.transcriber}` : 'no STT key set'}
              </span>
            </div>
            <LocalModelBox />
            <label className="row xs">
              <input
                type="checkbox"
                checked={settings.mic_ignore_while_speaking}
                onChange={(e) => void update({ mic_ignore_while_speaking: e.target.checked })}
              />
              Ignore the mic while the narrator is talking (prevents feedback on speaker setups)
            </label>
          </>
        )}
        <p className="muted-note">
          Utterances are cut at pauses and turned into text by the local model or by the STT
          provider on your key (Cartesia, OpenAI or ElevenLabs). On Auto the local model is used
          once it is installed, else the first provider with a key. Adapters can still POST text to{' '}
          <span className="mono">/transcript</span>.
        </p>
      </section>

      <section className="panel p-4 col" data-testid="routing">
        <div className="label">Routing into voice chat</div>
        <ol
          className="xs ink-2"
          style={{ margin: 0, paddingLeft: 18, display: 'flex', flexDirection: 'column', gap: 4 }}
        >
          <li>
            Make a virtual cable: on Linux a null sink, with PipeWire or PulseAudio alike —{' '}
            <span className="mono">pactl load-module module-null-sink sink_name=kestrelon</span>.
          </li>
          <li>Set Kestrelon's output device to that sink above (Rescan if it is not listed).</li>
          <li>
            In Discord or the game, pick the sink's monitor (“Monitor of kestrelon”) as the
            microphone. To send your mic along, loop it into the sink:{' '}
            <span className="mono">
              pactl load-module module-loopback source=YOUR_MIC sink=kestrelon
            </span>
            .
          </li>
          <li>
            To hear it yourself, loop the monitor to your headphones:{' '}
            <span className="mono">pactl load-module module-loopback source=kestrelon.monitor</span>
            .
          </li>
        </ol>
      </section>

      <ObsDuckingPanel />
    </div>
  );
}

export function MicMeter() {
  const mic = useApp((s) => s.status?.mic ?? null);
  if (!mic)
    return (
      <div className="xs ink-3" data-testid="mic-meter">
        Starting mic…
      </div>
    );
  if (mic.error) {
    return (
      <div
        className="xs risk"
        data-testid="mic-meter"
        style={{ background: 'var(--risk-soft)', borderRadius: 7, padding: '6px 10px' }}
      >
        {mic.error}
      </div>
    );
  }
  const pct = meterPercent(mic.level_db);
  return (
    <div className="row xs" data-testid="mic-meter">
      <span style={{ color: mic.listening ? 'var(--ok)' : 'var(--ink-3)' }}>●</span>
      <span className="truncate ink-2">{mic.device || '…'}</span>
      <div
        style={{
          width: 160,
          height: 8,
          borderRadius: 4,
          background: 'var(--line)',
          flex: 'none',
          overflow: 'hidden',
        }}
      >
        <div
          data-testid="mic-level"
          style={{
            width: `${pct}%`,
            height: '100%',
            background: mic.speaking ? 'var(--ok)' : 'var(--amber)',
            transition: 'width 120ms linear',
          }}
        />
      </div>
      <span className="mono tnum ink-3">{Math.round(mic.level_db ?? -100)} dB</span>
      <span className="pill pill-mute">{mic.heard} heard</span>
    </div>
  );
}

export function LocalModelBox() {
  const refreshStatus = useApp((s) => s.refreshStatus);
  const [info, setInfo] = useState<LocalSttInfo | null>(null);
  const [progress, setProgress] = useState<ModelProgress | null>(null);
  const [downloading, setDownloading] = useState(false);

  const fetchInfo = () =>
    desktopCommands.localSttInfo().then(
      (r) => setInfo(r as LocalSttInfo),
      () => {},
    );

  useEffect(() => {
    let live = true;
    let stop: (() => void) | null = null;
    void fetchInfo();
    onSttModelProgress((p) => {
      if (!live) return;
      setProgress(p);
      if (p.done) void fetchInfo();
    }).then(
      (un) => (live ? (stop = un) : un()),
      () => {},
    );
    return () => {
      live = false;
      stop?.();
    };
  }, []);

  if (!info) return null;

  const download = async () => {
    setDownloading(true);
    setProgress({ received: 0, total: null, done: false, error: null });
    try {
      await desktopCommands.downloadSttModel();
      void refreshStatus();
    } catch (e) {
      setProgress({
        received: 0,
        total: null,
        done: true,
        error: failureText(e),
      });
    }
    setDownloading(false);
    void fetchInfo();
  };
  const remove = async () => {
    try {
      await desktopCommands.deleteSttModel();
      await refreshStatus();
    } catch {
      /* nothing shown */
    }
    void fetchInfo();
  };

  return (
    <div className="col" style={{ gap: 4 }} data-testid="local-model">
      <div className="row xs">
        {info.model_present ? (
          <>
            <span className="ok">●</span>
            <span className="grow ink-2">
              Local model ready (<span className="mono">{info.model_file}</span>) — free, offline,
              private.
            </span>
            <button
              className="btn btn-sm btn-ghost"
              title="Delete the model file"
              aria-label="Delete the model file"
              onClick={() => void remove()}
            >
              <Trash2 size={13} />
            </button>
          </>
        ) : downloading ? (
          <>
            <Loader2 size={13} className="spin" />
            <span className="ink-2">
              Downloading {info.model_file}
              {modelProgressText(progress)}
            </span>
          </>
        ) : (
          <>
            <button className="btn btn-sm" onClick={() => void download()}>
              <Download size={13} />
              Download local model ({megabytes(info.approx_bytes)})
            </button>
            <span className="ink-3">
              whisper.cpp base.en from Hugging Face. Once installed, Auto prefers it over cloud STT.
            </span>
          </>
        )}
      </div>
      {progress?.error && (
        <div className="xs risk" data-testid="model-error">
          {modelDownloadError(progress.error)}
        </div>
      )}
    </div>
  );
}
