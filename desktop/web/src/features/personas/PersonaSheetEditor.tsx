import { useEffect, useState, type ReactNode } from 'react';
import { Loader2, Play, Plus, Save, Trash2, X } from 'lucide-react';
import { calendarDate, failureText } from '../../format';
import { useApp } from '../../store';
import { desktopCommands } from '../../commands';
import { refusedPhrase, slug } from './personas';
import type { Persona, PersonaCard } from '../../types';

export type EditorMode = 'new' | 'edit' | 'duplicate';

export const DELIVERY_TAGS = [
  '[whispers]',
  '[excited]',
  '[softly]',
  '[dramatically]',
  '[gasps]',
  '[laughs]',
  '[sighs]',
  '[with wonder]',
  '[deadpan]',
  '[shouting]',
];

export const AUDITION_SITUATIONS: [string, string][] = [
  ['Big play', 'The player just pulled off a huge, unlikely play and won the fight.'],
  ['Disaster', 'The player fell off a ledge and died to nothing at all.'],
  ['Quiet moment', 'Nothing is happening. The player is wandering and sorting inventory.'],
  ['Clutch', 'One versus three, low health, and the player is about to make a move.'],
  ['Victory', 'The match just ended in a win after a long, tense game.'],
];

export function blankSheet(): Persona {
  return {
    id: '',
    name: '',
    tagline: '',
    role: 'You are ',
    tone: [''],
    vocabulary: [],
    never: ['reference real people, teams or brands'],
    samples: [''],
    favourite_tags: [],
    family_safe: false,
    voice: { cartesia: null, elevenlabs: null, design_brief: '' },
    temperature: 0.9,
    rights: null,
  };
}

export function duplicateSheet(p: Persona): Persona {
  return {
    ...p,
    id: slug(`${p.id}-2`),
    name: `${p.name} (copy)`,
    voice: { ...p.voice, cartesia: null, elevenlabs: null },
  };
}

interface Props {
  mode: EditorMode;
  base: PersonaCard | null;
  onClose: () => void;
}

export function PersonaSheetEditor({ mode, base, onClose }: Props) {
  const content = useApp((s) => s.content);
  const status = useApp((s) => s.status);
  const refreshContent = useApp((s) => s.refreshContent);
  const [sheet, setSheet] = useState<Persona | null>(mode === 'new' ? blankSheet() : null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [auditioning, setAuditioning] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [audition, setAudition] = useState(AUDITION_SITUATIONS[0][1]);
  const [line, setLine] = useState<string | null>(null);
  const [phrase, setPhrase] = useState<string | null>(null);
  const [ticked, setTicked] = useState(false);
  const [grantor, setGrantor] = useState('');

  useEffect(() => {
    if (mode === 'new' || !base) return;
    let live = true;
    desktopCommands.getPersona(base.id).then(
      (p) => live && setSheet(mode === 'duplicate' ? duplicateSheet(p) : p),
      (e) => live && setLoadError(failureText(e)),
    );
    return () => {
      live = false;
    };
  }, []);

  const set = (patch: Partial<Persona>) => setSheet((s) => (s ? { ...s, ...patch } : s));
  const refused = (e: unknown) => {
    const t = failureText(e);
    const p = refusedPhrase(t);
    if (p !== null) {
      setPhrase(p);
      setTicked(false);
    } else setError(t);
  };

  const save = async (s: Persona) => {
    setSaving(true);
    setError(null);
    try {
      await desktopCommands.savePersona(s);
      await refreshContent();
      onClose();
    } catch (e) {
      refused(e);
    } finally {
      setSaving(false);
    }
  };

  const hear = async (s: Persona) => {
    setAuditioning(true);
    setError(null);
    setLine(null);
    try {
      setLine(await desktopCommands.auditionPersona(s, audition));
    } catch (e) {
      refused(e);
    } finally {
      setAuditioning(false);
    }
  };

  const remove = async (id: string) => {
    setError(null);
    try {
      await desktopCommands.deletePersona(id);
      await refreshContent();
      onClose();
    } catch (e) {
      setError(failureText(e));
    }
  };

  const title =
    mode === 'new'
      ? 'New persona'
      : mode === 'duplicate'
        ? 'Duplicate persona'
        : base?.origin === 'bundled'
          ? 'Edit (saves as your override)'
          : 'Edit persona';
  const isOverride = base?.origin === 'override';
  const canDelete = mode === 'edit' && base && base.origin !== 'bundled';

  const speaker = status?.speaker ?? null;
  const voiceReady = sheet
    ? speaker === 'elevenlabs'
      ? !!sheet.voice.elevenlabs
      : !!sheet.voice.cartesia
    : false;
  const existing =
    sheet && mode !== 'edit' ? content?.personas.find((p) => p.id === sheet.id) : undefined;
  const tags = sheet
    ? [...DELIVERY_TAGS, ...sheet.favourite_tags.filter((t) => !DELIVERY_TAGS.includes(t))]
    : [];
  const temperature = sheet?.temperature ?? 0.9;

  return (
    <div
      className="panel col side-panel"
      style={{ maxHeight: 'calc(100vh - 120px)', gap: 0 }}
      data-testid="persona-editor"
    >
      <div className="p-3 row between" style={{ borderBottom: '1px solid var(--line)' }}>
        <div className="grow">
          <div style={{ fontWeight: 700 }}>{title}</div>
          <div className="xs ink-3 truncate">{sheet?.name || 'Untitled'}</div>
        </div>
        <button className="btn btn-sm btn-ghost" onClick={onClose}>
          <X size={14} />
          Close
        </button>
      </div>

      <div className="p-3 col gap-3" style={{ overflowY: 'auto', minHeight: 0 }}>
        {!sheet && (
          <p className={loadError ? 'xs risk' : 'xs ink-3'}>{loadError ?? 'Loading sheet…'}</p>
        )}
        {sheet && (
          <>
            {error && (
              <div
                className="banner"
                style={{ borderRadius: 7, border: '1px solid rgb(239 109 95 / 0.4)' }}
                data-testid="editor-error"
              >
                {error}
              </div>
            )}
            {phrase !== null && (
              <div
                className="panel p-3 col"
                style={{ background: 'var(--amber-soft)', borderColor: 'rgb(230 166 60 / 0.45)' }}
                data-testid="rights-prompt"
              >
                <p className="xs">
                  This persona mentions “{phrase}”, which may refer to a real person or their voice.
                </p>
                <p className="xs ink-2">
                  That's fine if you have permission, for example a voice actor you hired or a
                  licensed voice. Kestrelon doesn't check this; you're responsible for having the
                  rights. Otherwise, reword the sheet so it describes an original character.
                </p>
                <label className="row xs">
                  <input
                    type="checkbox"
                    checked={ticked}
                    onChange={(e) => setTicked(e.target.checked)}
                  />
                  I have the written permission or licence needed to use this person's name, voice
                  or likeness.
                </label>
                <input
                  className="field"
                  placeholder="Who granted it (optional): name, agency, licence reference"
                  value={grantor}
                  onChange={(e) => setGrantor(e.target.value)}
                />
                <div className="row">
                  <button
                    className="btn btn-amber btn-sm"
                    disabled={!ticked || saving}
                    onClick={() => {
                      const s = {
                        ...sheet,
                        rights: { confirmed_at: new Date().toISOString(), holder: grantor.trim() },
                      };
                      setSheet(s);
                      setPhrase(null);
                      void save(s);
                    }}
                  >
                    Confirm and save
                  </button>
                  <button className="btn btn-ghost btn-sm" onClick={() => setPhrase(null)}>
                    Edit the sheet instead
                  </button>
                </div>
              </div>
            )}
            {sheet.rights && phrase === null && (
              <div className="row xs ink-2" data-testid="rights-line">
                <span className="grow">
                  Rights confirmed {calendarDate(sheet.rights.confirmed_at)}
                  {sheet.rights.holder ? ` · ${sheet.rights.holder}` : ''}
                </span>
                <button className="btn btn-ghost btn-sm" onClick={() => set({ rights: null })}>
                  Remove
                </button>
              </div>
            )}
            <div style={{ display: 'grid', gridTemplateColumns: '1fr 180px', gap: 10 }}>
              <Field label="Name">
                <input
                  className="field"
                  aria-label="Name"
                  placeholder="The Naturalist"
                  value={sheet.name}
                  onChange={(e) => {
                    const name = e.target.value;
                    set(mode !== 'edit' && sheet.id === '' ? { name, id: slug(name) } : { name });
                  }}
                />
              </Field>
              <Field label="Id" hint={mode === 'edit' ? 'fixed' : 'file name'}>
                <input
                  className="field mono"
                  aria-label="Id"
                  placeholder="the-naturalist"
                  disabled={mode === 'edit'}
                  value={sheet.id}
                  onChange={(e) => set({ id: slug(e.target.value) })}
                />
              </Field>
            </div>
            {existing && (
              <p className="xs warn" data-testid="id-warning">
                {existing.origin === 'bundled'
                  ? 'This id belongs to a bundled persona; saving creates your own override of it.'
                  : 'A persona with this id already exists — saving will replace it.'}
              </p>
            )}
            <Field label="Tagline" hint="one line for the picker">
              <input
                className="field"
                aria-label="Tagline"
                value={sheet.tagline}
                onChange={(e) => set({ tagline: e.target.value })}
              />
            </Field>
            <Field
              label="Role"
              hint="who they are and how they talk — a character, never a real person"
            >
              <textarea
                className="field"
                aria-label="Role"
                rows={3}
                value={sheet.role}
                onChange={(e) => set({ role: e.target.value })}
              />
            </Field>
            <ListField
              label="Tone rules"
              placeholder="Warm, curious, gently amused but never cruel"
              items={sheet.tone}
              onChange={(tone) => set({ tone })}
            />
            <ListField
              label="Sample lines"
              hint="few-shot examples; tags in brackets are performed by expressive voices"
              placeholder="[softly] One wonders what the creature was thinking."
              items={sheet.samples}
              onChange={(samples) => set({ samples })}
            />
            <ListField
              label="Vocabulary"
              hint="words to rotate through"
              placeholder="specimen"
              items={sheet.vocabulary}
              perRow={3}
              onChange={(vocabulary) => set({ vocabulary })}
            />
            <ListField
              label="Never"
              placeholder="break the fourth wall"
              items={sheet.never}
              onChange={(never) => set({ never })}
            />
            <Field label="Favourite delivery tags">
              <div className="row wrap" style={{ gap: 6 }}>
                {tags.map((t) => {
                  const on = sheet.favourite_tags.includes(t);
                  return (
                    <button
                      key={t}
                      className={`chip mono${on ? ' on' : ''}`}
                      aria-pressed={on}
                      onClick={() =>
                        set({
                          favourite_tags: on
                            ? sheet.favourite_tags.filter((x) => x !== t)
                            : [...sheet.favourite_tags, t],
                        })
                      }
                    >
                      {t}
                    </button>
                  );
                })}
              </div>
            </Field>
            <div className="grid-2">
              <Field label="Family safe">
                <label className="row xs">
                  <input
                    type="checkbox"
                    checked={sheet.family_safe}
                    onChange={(e) => set({ family_safe: e.target.checked })}
                  />
                  No profanity, ever
                </label>
              </Field>
              <Field label={`Creativity ${temperature.toFixed(2)}`}>
                <input
                  type="range"
                  aria-label="Creativity"
                  min={0.3}
                  max={1.3}
                  step={0.05}
                  value={temperature}
                  onChange={(e) => set({ temperature: Number(e.target.value) })}
                />
              </Field>
            </div>
            <Field
              label="Voice design brief"
              hint="describe the voice you want — age, energy, register. Never name a person."
            >
              <textarea
                className="field"
                aria-label="Voice design brief"
                rows={2}
                value={sheet.voice.design_brief}
                onChange={(e) => set({ voice: { ...sheet.voice, design_brief: e.target.value } })}
              />
            </Field>
            <div className="grid-2">
              <Field
                label="ElevenLabs voice id"
                hint="optional; or pick one from Personas › Choose voice after saving"
              >
                <input
                  className="field mono"
                  aria-label="ElevenLabs voice id"
                  spellCheck={false}
                  value={sheet.voice.elevenlabs ?? ''}
                  onChange={(e) =>
                    set({ voice: { ...sheet.voice, elevenlabs: e.target.value || null } })
                  }
                />
              </Field>
              <Field label="Cartesia voice id">
                <input
                  className="field mono"
                  aria-label="Cartesia voice id"
                  spellCheck={false}
                  value={sheet.voice.cartesia ?? ''}
                  onChange={(e) =>
                    set({ voice: { ...sheet.voice, cartesia: e.target.value || null } })
                  }
                />
              </Field>
            </div>
            <div
              className="panel p-3 col"
              style={{ background: 'var(--panel-2)' }}
              data-testid="audition"
            >
              <div className="label">Audition</div>
              <div className="row wrap" style={{ gap: 6 }}>
                {AUDITION_SITUATIONS.map(([label, t]) => (
                  <button
                    key={label}
                    className={`chip${audition === t ? ' on' : ''}`}
                    aria-pressed={audition === t}
                    onClick={() => setAudition(t)}
                  >
                    {label}
                  </button>
                ))}
              </div>
              <div className="row">
                <input
                  className="field"
                  aria-label="Audition text"
                  value={audition}
                  onChange={(e) => setAudition(e.target.value)}
                />
                <button
                  className="btn btn-amber"
                  disabled={auditioning || !voiceReady}
                  title={
                    voiceReady
                      ? 'Write one line and play it'
                      : 'Set a voice id for the active speaker first'
                  }
                  onClick={() => void hear(sheet)}
                >
                  {auditioning ? <Loader2 size={14} className="spin" /> : <Play size={14} />}
                  Hear a line
                </button>
              </div>
              {!voiceReady && (
                <p className="xs warn">
                  Audition needs a voice id for {speaker ?? 'the active speaker'}.
                </p>
              )}
              {line !== null && (
                <p className="xs" style={{ fontStyle: 'italic' }} data-testid="audition-line">
                  “{line}”
                </p>
              )}
            </div>
          </>
        )}
      </div>

      <div className="p-3 row" style={{ borderTop: '1px solid var(--line)' }}>
        {canDelete && sheet && !confirmDelete && (
          <button
            className="btn btn-sm btn-ghost btn-danger"
            onClick={() => setConfirmDelete(true)}
          >
            <Trash2 size={13} />
            {isOverride ? 'Reset to bundled' : 'Delete'}
          </button>
        )}
        {canDelete && sheet && confirmDelete && (
          <>
            <button className="btn btn-sm btn-danger" onClick={() => void remove(sheet.id)}>
              {isOverride ? 'Delete override (restore bundled)' : 'Delete persona'}
            </button>
            <button className="btn btn-sm btn-ghost" onClick={() => setConfirmDelete(false)}>
              Keep
            </button>
          </>
        )}
        <p className="muted-note grow">
          Saved sheets live in your app data folder as JSON — share them or back them up freely.
        </p>
        <button
          className="btn btn-amber"
          disabled={!sheet || saving || !sheet.id || !sheet.name}
          onClick={() => sheet && void save(sheet)}
        >
          {saving ? <Loader2 size={14} className="spin" /> : <Save size={14} />}
          Save
        </button>
      </div>
    </div>
  );
}

function Field({ label, hint, children }: { label: string; hint?: string; children: ReactNode }) {
  return (
    <div className="col" style={{ gap: 4 }}>
      <div className="row" style={{ gap: 6, alignItems: 'baseline' }}>
        <span
          className="label"
          style={{
            textTransform: 'none',
            fontVariant: 'small-caps',
            letterSpacing: '0.06em',
            fontSize: 12,
            whiteSpace: 'nowrap',
          }}
        >
          {label}
        </span>
        {hint && (
          <span className="ink-3" style={{ fontSize: 10.5 }}>
            {hint}
          </span>
        )}
      </div>
      {children}
    </div>
  );
}

function ListField(props: {
  label: string;
  hint?: string;
  placeholder: string;
  items: string[];
  perRow?: number;
  onChange: (items: string[]) => void;
}) {
  const { items, onChange } = props;
  return (
    <Field label={props.label} hint={props.hint}>
      <div
        style={{
          display: 'grid',
          gridTemplateColumns: `repeat(${props.perRow ?? 1}, minmax(0, 1fr))`,
          gap: 6,
        }}
        data-list={props.label}
      >
        {items.map((item, i) => (
          <div key={i} className="row" style={{ gap: 4 }}>
            <input
              className="field"
              placeholder={props.placeholder}
              value={item}
              onChange={(e) => onChange(items.map((x, j) => (j === i ? e.target.value : x)))}
            />
            <button
              className="btn btn-sm btn-ghost"
              aria-label="Remove"
              onClick={() => onChange(items.filter((_, j) => j !== i))}
            >
              <X size={13} />
            </button>
          </div>
        ))}
      </div>
      <div>
        <button className="btn btn-sm btn-ghost" onClick={() => onChange([...items, ''])}>
          <Plus size={13} />
          Add
        </button>
      </div>
    </Field>
  );
}
