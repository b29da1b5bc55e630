// The sections of the persona sheet editor, top to bottom. Each edits the sheet through
// `set`, a patch of the sheet's fields; the name and the id of a sheet that is not yet
// saved go through the editor's own steps, since the id follows the name.
import { Loader2, Play } from 'lucide-react';
import { calendarDate } from '../../../format';
import type { Persona, PersonaCard } from '../../../types';
import { Field, ListField } from './fields';
import { PERSONA_ID_RULE } from '../personas';
import {
  AUDITION_SITUATIONS,
  DELIVERY_TAGS,
  idSavable,
  type EditorMode,
  type EditorState,
} from './sheet';

type SetSheet = (patch: Partial<Persona>) => void;

// Asks for the rights to what the impersonation guard named before the sheet is saved.
export function RightsPrompt({
  state,
  onTick,
  onGrantor,
  onConfirm,
  onDismiss,
}: {
  state: Pick<EditorState, 'phrase' | 'ticked' | 'grantor' | 'saving'>;
  onTick: (ticked: boolean) => void;
  onGrantor: (text: string) => void;
  onConfirm: () => void;
  onDismiss: () => void;
}) {
  return (
    <div
      className="panel p-3 col"
      style={{ background: 'var(--amber-soft)', borderColor: 'rgb(230 166 60 / 0.45)' }}
      data-testid="rights-prompt"
    >
      <p className="xs">
        This persona mentions “{state.phrase}”, which may refer to a real person or their voice.
      </p>
      <p className="xs ink-2">
        That's fine if you have permission, for example a voice actor you hired or a licensed voice.
        Kestrelon doesn't check this; you're responsible for having the rights. Otherwise, reword
        the sheet so it describes an original character.
      </p>
      <label className="row xs">
        <input type="checkbox" checked={state.ticked} onChange={(e) => onTick(e.target.checked)} />I
        have the written permission or licence needed to use this person's name, voice or likeness.
      </label>
      <input
        className="field"
        placeholder="Who granted it (optional): name, agency, licence reference"
        value={state.grantor}
        onChange={(e) => onGrantor(e.target.value)}
      />
      <div className="row">
        <button
          className="btn btn-amber btn-sm"
          disabled={!state.ticked || state.saving}
          onClick={onConfirm}
        >
          Confirm and save
        </button>
        <button className="btn btn-ghost btn-sm" onClick={onDismiss}>
          Edit the sheet instead
        </button>
      </div>
    </div>
  );
}

export function RightsLine({
  rights,
  onRemove,
}: {
  rights: NonNullable<Persona['rights']>;
  onRemove: () => void;
}) {
  return (
    <div className="row xs ink-2" data-testid="rights-line">
      <span className="grow">
        Rights confirmed {calendarDate(rights.confirmed_at)}
        {rights.holder ? ` · ${rights.holder}` : ''}
      </span>
      <button className="btn btn-ghost btn-sm" onClick={onRemove}>
        Remove
      </button>
    </div>
  );
}

// Name, id, tagline and role. A new sheet's id follows its name until the id is typed.
export function IdentitySection({
  sheet,
  mode,
  existing,
  set,
  onName,
  onId,
  onIdDone,
}: {
  sheet: Persona;
  mode: EditorMode;
  existing: PersonaCard | undefined;
  set: SetSheet;
  onName: (name: string) => void;
  onId: (id: string) => void;
  onIdDone: () => void;
}) {
  return (
    <>
      <div style={{ display: 'grid', gridTemplateColumns: '1fr 180px', gap: 10 }}>
        <Field label="Name">
          <input
            className="field"
            aria-label="Name"
            placeholder="The Naturalist"
            value={sheet.name}
            onChange={(e) =>
              mode === 'edit' ? set({ name: e.target.value }) : onName(e.target.value)
            }
          />
        </Field>
        <Field label="Id" hint={mode === 'edit' ? 'fixed' : 'file name'}>
          <input
            className="field mono"
            aria-label="Id"
            placeholder="the-naturalist"
            disabled={mode === 'edit'}
            value={sheet.id}
            onChange={(e) => onId(e.target.value)}
            onBlur={onIdDone}
          />
        </Field>
      </div>
      {sheet.id !== '' && !idSavable(mode, sheet.id) && (
        <p className="xs warn" data-testid="id-refused">
          {PERSONA_ID_RULE}
        </p>
      )}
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
      <Field label="Role" hint="who they are and how they talk — a character, never a real person">
        <textarea
          className="field"
          aria-label="Role"
          rows={3}
          value={sheet.role}
          onChange={(e) => set({ role: e.target.value })}
        />
      </Field>
    </>
  );
}

// How the character writes: its rules, samples, words, delivery tags, safety and creativity.
export function WritingSection({ sheet, set }: { sheet: Persona; set: SetSheet }) {
  const tags = [
    ...DELIVERY_TAGS,
    ...sheet.favourite_tags.filter((t) => !DELIVERY_TAGS.includes(t)),
  ];
  const temperature = sheet.temperature ?? 0.9;
  return (
    <>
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
    </>
  );
}

// The voice: the brief it is designed from and the ids of each provider's voice.
export function VoiceSection({ sheet, set }: { sheet: Persona; set: SetSheet }) {
  const voice = (patch: Partial<Persona['voice']>) => set({ voice: { ...sheet.voice, ...patch } });
  return (
    <>
      <Field
        label="Voice design brief"
        hint="describe the voice you want — age, energy, register. Never name a person."
      >
        <textarea
          className="field"
          aria-label="Voice design brief"
          rows={2}
          value={sheet.voice.design_brief}
          onChange={(e) => voice({ design_brief: e.target.value })}
        />
      </Field>
      <div className="grid-2">
        <VoiceIdField
          label="ElevenLabs voice id"
          hint="optional; or pick one from Personas › Choose voice after saving"
          value={sheet.voice.elevenlabs}
          onChange={(elevenlabs) => voice({ elevenlabs })}
        />
        <VoiceIdField
          label="Cartesia voice id"
          value={sheet.voice.cartesia}
          onChange={(cartesia) => voice({ cartesia })}
        />
      </div>
    </>
  );
}

// An emptied id field clears the id.
function VoiceIdField(props: {
  label: string;
  hint?: string;
  value: string | null;
  onChange: (id: string | null) => void;
}) {
  return (
    <Field label={props.label} hint={props.hint}>
      <input
        className="field mono"
        aria-label={props.label}
        spellCheck={false}
        value={props.value ?? ''}
        onChange={(e) => props.onChange(e.target.value || null)}
      />
    </Field>
  );
}

// One line written and played for a chosen situation, with the sheet as it stands.
export function AuditionSection({
  state,
  voiceReady,
  speaker,
  onSituation,
  onHear,
}: {
  state: Pick<EditorState, 'audition' | 'auditioning' | 'line'>;
  voiceReady: boolean;
  speaker: string | null;
  onSituation: (text: string) => void;
  onHear: () => void;
}) {
  const { audition, auditioning, line } = state;
  return (
    <div className="panel p-3 col" style={{ background: 'var(--panel-2)' }} data-testid="audition">
      <div className="label">Audition</div>
      <div className="row wrap" style={{ gap: 6 }}>
        {AUDITION_SITUATIONS.map(([label, t]) => (
          <button
            key={label}
            className={`chip${audition === t ? ' on' : ''}`}
            aria-pressed={audition === t}
            onClick={() => onSituation(t)}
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
          onChange={(e) => onSituation(e.target.value)}
        />
        <button
          className="btn btn-amber"
          disabled={auditioning || !voiceReady}
          title={
            voiceReady
              ? 'Write one line and play it'
              : 'Set a voice id for the active speaker first'
          }
          onClick={onHear}
        >
          {auditioning ? <Loader2 size={14} className="spin" /> : <Play size={14} />}
          Hear a line
        </button>
      </div>
      {!voiceReady && (
        <p className="xs warn">Audition needs a voice id for {speaker ?? 'the active speaker'}.</p>
      )}
      {line !== null && (
        <p className="xs" style={{ fontStyle: 'italic' }} data-testid="audition-line">
          “{line}”
        </p>
      )}
    </div>
  );
}
