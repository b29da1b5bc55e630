// The persona sheet editor: loads the sheet, lays out its sections, and saves, auditions
// and deletes it through the program.
import { useEffect, useReducer } from 'react';
import { Loader2, Save, Trash2, X } from 'lucide-react';
import { failureText } from '../../../format';
import { useApp } from '../../../store';
import { desktopCommands } from '../../../commands';
import type { Persona, PersonaCard } from '../../../types';
import { slug } from '../personas';
import {
  AuditionSection,
  IdentitySection,
  RightsLine,
  RightsPrompt,
  VoiceSection,
  WritingSection,
} from './sections';
import {
  duplicateSheet,
  editorReducer,
  idSavable,
  initialEditor,
  savedId,
  type EditorJob,
  type EditorShown,
  type EditorMode,
} from './sheet';

export type { EditorMode } from './sheet';

interface Props {
  mode: EditorMode;
  base: PersonaCard | null;
  onClose: () => void;
}

export function PersonaSheetEditor({ mode, base, onClose }: Props) {
  const content = useApp((s) => s.content);
  const status = useApp((s) => s.status);
  const refreshContent = useApp((s) => s.refreshContent);
  const [state, dispatch] = useReducer(editorReducer, mode, initialEditor);
  const { sheet, saving, confirmDelete, error, phrase } = state;

  useEffect(() => {
    if (mode === 'new' || !base) return;
    let live = true;
    desktopCommands.getPersona(base.id).then(
      (p) =>
        live && dispatch({ type: 'loaded', sheet: mode === 'duplicate' ? duplicateSheet(p) : p }),
      (e) => live && dispatch({ type: 'loadFailed', error: failureText(e) }),
    );
    return () => {
      live = false;
    };
  }, []);

  const set = (patch: Partial<Persona>) => dispatch({ type: 'edit', patch });
  const show = (patch: EditorShown) => dispatch({ type: 'show', patch });
  const run = async (job: EditorJob, work: () => Promise<void>) => {
    dispatch({ type: 'start', job });
    try {
      await work();
    } catch (e) {
      dispatch({ type: 'failed', job, error: failureText(e) });
    } finally {
      dispatch({ type: 'end', job });
    }
  };
  const save = (s: Persona) => {
    const saved = { ...s, id: savedId(mode, s.id) };
    if (mode !== 'edit') dispatch({ type: 'idDone' });
    return run('save', async () => {
      await desktopCommands.savePersona(saved);
      await refreshContent();
      onClose();
    });
  };
  const hear = (s: Persona) =>
    run('audition', async () => {
      dispatch({ type: 'heard', line: await desktopCommands.auditionPersona(s, state.audition) });
    });
  const remove = (id: string) =>
    run('delete', async () => {
      await desktopCommands.deletePersona(id);
      await refreshContent();
      onClose();
    });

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
    sheet && mode !== 'edit' ? content?.personas.find((p) => p.id === slug(sheet.id)) : undefined;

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
          <p className={state.loadError ? 'xs risk' : 'xs ink-3'}>
            {state.loadError ?? 'Loading sheet…'}
          </p>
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
              <RightsPrompt
                state={state}
                onTick={(ticked) => show({ ticked })}
                onGrantor={(grantor) => show({ grantor })}
                onConfirm={() => {
                  const rights = {
                    confirmed_at: new Date().toISOString(),
                    holder: state.grantor.trim(),
                  };
                  set({ rights });
                  show({ phrase: null });
                  void save({ ...sheet, rights });
                }}
                onDismiss={() => show({ phrase: null })}
              />
            )}
            {sheet.rights && phrase === null && (
              <RightsLine rights={sheet.rights} onRemove={() => set({ rights: null })} />
            )}
            <IdentitySection
              sheet={sheet}
              mode={mode}
              existing={existing}
              set={set}
              onName={(name) => dispatch({ type: 'name', name })}
              onId={(id) => dispatch({ type: 'id', id })}
              onIdDone={() => dispatch({ type: 'idDone' })}
            />
            <WritingSection sheet={sheet} set={set} />
            <VoiceSection sheet={sheet} set={set} />
            <AuditionSection
              state={state}
              voiceReady={voiceReady}
              speaker={speaker}
              onSituation={(audition) => show({ audition })}
              onHear={() => void hear(sheet)}
            />
          </>
        )}
      </div>

      <div className="p-3 row" style={{ borderTop: '1px solid var(--line)' }}>
        {canDelete && sheet && !confirmDelete && (
          <button
            className="btn btn-sm btn-ghost btn-danger"
            onClick={() => show({ confirmDelete: true })}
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
            <button className="btn btn-sm btn-ghost" onClick={() => show({ confirmDelete: false })}>
              Keep
            </button>
          </>
        )}
        <p className="muted-note grow">
          Saved sheets live in your app data folder as JSON — share them or back them up freely.
        </p>
        <button
          className="btn btn-amber"
          disabled={!sheet || saving || !idSavable(mode, sheet.id) || !sheet.name}
          onClick={() => sheet && void save(sheet)}
        >
          {saving ? <Loader2 size={14} className="spin" /> : <Save size={14} />}
          Save
        </button>
      </div>
    </div>
  );
}
