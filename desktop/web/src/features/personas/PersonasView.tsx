import { useEffect, useState } from 'react';
import { Check, Copy, Pencil, Play, Plus, RotateCw } from 'lucide-react';
import { useApp } from '../../store';
import {
  activeVoiceProvider,
  categoryPill,
  shownVoices,
  validVoiceId,
  voiceOverride,
} from './personas';
import { PersonaSheetEditor, type EditorMode } from './editor/PersonaSheetEditor';
import { SkippedFiles } from '../../SkippedFiles';
import type { PersonaCard } from '../../types';

type Provider = 'elevenlabs' | 'cartesia';

interface EditorState {
  mode: EditorMode;
  base: PersonaCard | null;
}

function useWide() {
  const [wide, setWide] = useState(() => window.innerWidth >= 1280);
  useEffect(() => {
    const on = () => setWide(window.innerWidth >= 1280);
    window.addEventListener('resize', on);
    return () => window.removeEventListener('resize', on);
  }, []);
  return wide;
}

export function PersonasView() {
  const content = useApp((s) => s.content);
  const settings = useApp((s) => s.settings);
  const status = useApp((s) => s.status);
  const keys = useApp((s) => s.keys);
  const update = useApp((s) => s.update);
  const [pickerId, setPickerId] = useState<string | null>(null);
  const [editor, setEditor] = useState<EditorState | null>(null);
  const wide = useWide();

  if (!content || !settings) return null;
  const provider = activeVoiceProvider(status);
  const hasKey = (kind: string) => keys.some((k) => k.kind === kind && k.present);
  const anyKey = hasKey('eleven_labs') || hasKey('cartesia');
  const pickerPersona = pickerId ? content.personas.find((p) => p.id === pickerId) : undefined;
  const panel = editor ? 'editor' : pickerPersona ? 'picker' : null;
  const cols = panel ? (wide ? 2 : 1) : wide ? 3 : 2;

  const openEditor = (mode: EditorMode, base: PersonaCard | null) => {
    setPickerId(null);
    setEditor({ mode, base });
  };

  return (
    <div className="p-4 col gap-4" style={{ padding: 20 }}>
      <div className="row between">
        <div>
          <h1 className="h-title">Personas</h1>
          <p className="xs ink-3">
            Six original commentators with designed voices. Build your own with “New persona”, or
            remix one of these.
          </p>
        </div>
        <button className="btn btn-amber" onClick={() => openEditor('new', null)}>
          <Plus size={14} />
          New persona
        </button>
      </div>
      <SkippedFiles what="persona" files={content.skipped?.personas} />
      <div className={`personas-grid${panel ? ' with-panel' : ''}`}>
        <div
          style={{
            display: 'grid',
            gridTemplateColumns: `repeat(${cols}, minmax(0, 1fr))`,
            gap: 12,
          }}
        >
          {content.personas.map((p) => {
            const active = settings.persona_id === p.id;
            const override = voiceOverride(settings, p.id, provider);
            const own = provider === 'elevenlabs' ? p.has_elevenlabs_voice : p.has_cartesia_voice;
            return (
              <div
                key={p.id}
                role="button"
                tabIndex={0}
                data-persona={p.id}
                className="panel p-4 col"
                style={{ cursor: 'pointer', borderColor: active ? 'var(--amber)' : undefined }}
                onClick={() => void update({ persona_id: p.id })}
                onKeyDown={(e) => {
                  if (e.key === 'Enter' && e.target === e.currentTarget)
                    void update({ persona_id: p.id });
                }}
              >
                <div className="row between" style={{ alignItems: 'flex-start' }}>
                  <div className="grow">
                    <div style={{ fontWeight: 700 }}>{p.name}</div>
                    <div className="xs ink-2">{p.tagline}</div>
                  </div>
                  {active && (
                    <span
                      className="dot"
                      style={{
                        width: 18,
                        height: 18,
                        background: 'var(--amber)',
                        display: 'flex',
                        alignItems: 'center',
                        justifyContent: 'center',
                      }}
                    >
                      <Check size={12} color="#1a1207" aria-label="Active" />
                    </span>
                  )}
                </div>
                <div className="row wrap" style={{ gap: 6 }}>
                  {p.origin === 'user' && <span className="pill pill-amber">yours</span>}
                  {p.origin === 'override' && <span className="pill pill-amber">edited</span>}
                  {p.family_safe && <span className="pill pill-mute">family safe</span>}
                  {override ? (
                    <span className="pill pill-ok">your voice</span>
                  ) : own ? (
                    <span className="pill pill-ok">voice bound</span>
                  ) : (
                    <span className="pill pill-risk">no voice yet</span>
                  )}
                </div>
                {p.samples.slice(0, 2).map((s, i) => (
                  <p key={i} className="xs ink-2" style={{ fontStyle: 'italic' }}>
                    “{s}”
                  </p>
                ))}
                <div
                  className="row"
                  onClick={(e) => e.stopPropagation()}
                  onKeyDown={(e) => e.stopPropagation()}
                >
                  <button
                    className="btn btn-sm"
                    disabled={!anyKey}
                    title={
                      anyKey
                        ? 'Choose a voice from your provider account'
                        : 'Add an ElevenLabs or Cartesia key in Settings'
                    }
                    onClick={() => {
                      setEditor(null);
                      setPickerId(p.id);
                    }}
                  >
                    {override ? 'Change voice' : 'Choose voice'}
                  </button>
                  <button
                    className="btn btn-sm btn-ghost"
                    title={p.origin === 'bundled' ? 'Edit (saves as your own remix)' : 'Edit'}
                    onClick={() => openEditor('edit', p)}
                  >
                    <Pencil size={13} />
                    Edit
                  </button>
                  <button
                    className="btn btn-sm btn-ghost"
                    title="Start a new persona from this one"
                    aria-label="Duplicate"
                    onClick={() => openEditor('duplicate', p)}
                  >
                    <Copy size={13} />
                  </button>
                </div>
              </div>
            );
          })}
        </div>
        {panel === 'picker' && pickerPersona && (
          <VoicePicker persona={pickerPersona} onClose={() => setPickerId(null)} />
        )}
        {panel === 'editor' && editor && (
          <PersonaSheetEditor
            key={`${editor.mode}:${editor.base?.id ?? ''}`}
            mode={editor.mode}
            base={editor.base}
            onClose={() => setEditor(null)}
          />
        )}
      </div>
    </div>
  );
}

const ID_PLACEHOLDER: Record<Provider, string> = {
  elevenlabs: 'e.g. z7i51AlFqQJ8JzM16o7e',
  cartesia: 'e.g. b24f41fd-00a3-4cd8-992a-a0c9f13f3ef1',
};
const ID_NOTE: Record<Provider, string> = {
  elevenlabs:
    "Any voice from the ElevenLabs library works by ID once it's added to your account (Voice Library → Add).",
  cartesia: 'Cartesia library voices work by ID directly.',
};

export function VoicePicker({ persona, onClose }: { persona: PersonaCard; onClose: () => void }) {
  const status = useApp((s) => s.status);
  const keys = useApp((s) => s.keys);
  const voices = useApp((s) => s.voices);
  const loading = useApp((s) => s.voicesLoading);
  const settings = useApp((s) => s.settings);
  const refreshVoices = useApp((s) => s.refreshVoices);
  const setPersonaVoice = useApp((s) => s.setPersonaVoice);
  const previewVoice = useApp((s) => s.previewVoice);
  const [tab, setTab] = useState<Provider>(
    status?.speaker === 'cartesia' ? 'cartesia' : 'elevenlabs',
  );
  const [search, setSearch] = useState('');
  const [idText, setIdText] = useState('');
  const [previewing, setPreviewing] = useState<string | null>(null);

  const has: Record<Provider, boolean> = {
    elevenlabs: keys.some((k) => k.kind === 'eleven_labs' && k.present),
    cartesia: keys.some((k) => k.kind === 'cartesia' && k.present),
  };
  const other: Provider = tab === 'elevenlabs' ? 'cartesia' : 'elevenlabs';
  useEffect(() => {
    if (!has[tab] && has[other]) setTab(other);
  }, [tab, has.elevenlabs, has.cartesia]);
  useEffect(() => {
    if (!voices && !loading) void refreshVoices();
  }, [voices, loading]);

  const list = shownVoices(voices?.[tab] ?? [], search);
  const override = voiceOverride(settings, persona.id, tab);
  const idValid = validVoiceId(tab, idText);
  const preview = async (id: string) => {
    setPreviewing(id);
    try {
      await previewVoice(persona.id, tab, id);
    } finally {
      setPreviewing(null);
    }
  };
  const ownDefault =
    tab === 'elevenlabs' ? persona.has_elevenlabs_voice : persona.has_cartesia_voice;

  return (
    <div
      className="panel col side-panel"
      style={{ maxHeight: 520, gap: 0 }}
      data-testid="voice-picker"
    >
      <div className="p-3 col" style={{ gap: 8, borderBottom: '1px solid var(--line)' }}>
        <div className="row between">
          <div>
            <div className="label">Voice for</div>
            <div style={{ fontWeight: 700 }}>{persona.name}</div>
          </div>
          <button className="btn btn-sm" onClick={onClose}>
            Done
          </button>
        </div>
        <div className="row">
          {(['elevenlabs', 'cartesia'] as Provider[]).map((p) => (
            <button
              key={p}
              className={`chip${tab === p ? ' on' : ''}`}
              disabled={!has[p]}
              title={
                has[p]
                  ? undefined
                  : `Add ${p === 'elevenlabs' ? 'an ElevenLabs' : 'a Cartesia'} key in Settings`
              }
              onClick={() => setTab(p)}
            >
              {p === 'elevenlabs' ? 'ElevenLabs' : 'Cartesia'}
            </button>
          ))}
        </div>
        <div className="row">
          <input
            className="field"
            placeholder="Search your voices…"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
          <button
            className="btn btn-sm"
            title="Reload from provider"
            aria-label="Reload from provider"
            disabled={loading}
            onClick={() => void refreshVoices()}
          >
            <RotateCw size={13} className={loading ? 'spin' : undefined} />
          </button>
        </div>
      </div>
      <div className="p-3 col" style={{ overflowY: 'auto', minHeight: 0 }}>
        {!has.elevenlabs && !has.cartesia && (
          <p className="xs warn-text ink-2">
            Add an ElevenLabs or Cartesia key in Settings to choose from your own voices.
          </p>
        )}
        {loading && <p className="xs ink-3">Loading voices…</p>}
        {!loading && list.length === 0 && (has.elevenlabs || has.cartesia) && (
          <p className="xs ink-3">No voices match.</p>
        )}
        <div className="panel p-3 col" style={{ background: 'var(--panel-2)', gap: 6 }}>
          <div className="label">Or use a voice ID</div>
          <div className="row">
            <input
              className="field mono"
              spellCheck={false}
              aria-label="Voice ID"
              placeholder={ID_PLACEHOLDER[tab]}
              value={idText}
              onChange={(e) => setIdText(e.target.value)}
            />
            <button
              className="btn btn-sm"
              title="Preview"
              aria-label="Preview"
              disabled={!idValid || previewing !== null}
              onClick={() => void preview(idText.trim())}
            >
              <Play size={13} className={previewing === idText.trim() ? 'pulse' : undefined} />
            </button>
            <button
              className="btn btn-sm"
              title="Use this voice"
              aria-label="Use this voice"
              disabled={!idValid}
              onClick={() => {
                void setPersonaVoice(persona.id, tab, idText.trim());
                setIdText('');
              }}
            >
              <Check size={13} />
            </button>
          </div>
          {override && !list.some((v) => v.id === override) && (
            <div className="row xs" data-testid="in-use">
              In use: <span className="mono">{override}</span>{' '}
              <span className="pill pill-amber">by ID</span>
            </div>
          )}
          <p className="muted-note">{ID_NOTE[tab]}</p>
        </div>
        <VoiceRow
          name="Persona default"
          meta={ownDefault ? 'Voice shipped with this persona' : 'No default voice bound yet'}
          active={!override}
          onPick={() => void setPersonaVoice(persona.id, tab, null)}
        />
        {list.map((v) => (
          <VoiceRow
            key={v.id}
            name={v.name}
            pill={v.category ? categoryPill(v.category) : undefined}
            meta={v.description}
            active={override === v.id}
            previewing={previewing === v.id}
            onPick={() => void setPersonaVoice(persona.id, tab, v.id)}
            onPreview={() => void preview(v.id)}
          />
        ))}
      </div>
      <p className="muted-note p-3" style={{ borderTop: '1px solid var(--line)' }}>
        Voices from your own account are used under your provider agreement. Don't assign voices
        that imitate a real person — the personas are fictional characters, and sound-alikes can get
        a stream taken down.
      </p>
    </div>
  );
}

function VoiceRow(props: {
  name: string;
  meta: string;
  pill?: string;
  active: boolean;
  previewing?: boolean;
  onPick: () => void;
  onPreview?: () => void;
}) {
  return (
    <div
      className="row"
      data-voice-row={props.name}
      data-active={props.active}
      style={{
        padding: '6px 8px',
        borderRadius: 7,
        background: props.active ? 'var(--amber-soft)' : undefined,
        cursor: 'pointer',
      }}
      onClick={props.onPick}
    >
      <div className="grow">
        <div className="row" style={{ gap: 6 }}>
          <span className={props.active ? 'amber-ink' : undefined} style={{ fontWeight: 600 }}>
            {props.name}
          </span>
          {props.pill && <span className="pill pill-mute">{props.pill}</span>}
          {props.active && <span className="pill pill-amber">in use</span>}
        </div>
        <div className="truncate xs ink-3">{props.meta}</div>
      </div>
      {props.onPreview && (
        <button
          className="btn btn-sm btn-ghost"
          title="Play a sample line in this persona's style"
          aria-label="Play a sample line in this persona's style"
          disabled={props.previewing}
          onClick={(e) => {
            e.stopPropagation();
            props.onPreview!();
          }}
        >
          <Play size={13} className={props.previewing ? 'pulse' : undefined} />
        </button>
      )}
    </div>
  );
}
