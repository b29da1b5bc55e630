import type { SkippedFile } from './types';

// The user's files that the program could not load, each with its reason, so that a
// persona or preset missing from a list is explained where the list is.
export function SkippedFiles({ what, files }: { what: string; files: SkippedFile[] | undefined }) {
  if (!files || files.length === 0) return null;
  return (
    <div className="col xs" style={{ gap: 4 }} data-testid={`skipped-${what}`}>
      <span className="warn">
        {files.length === 1
          ? `1 ${what} file was skipped:`
          : `${files.length} ${what} files were skipped:`}
      </span>
      {files.map((f) => (
        <span key={f.path} className="ink-3" title={f.path}>
          <span className="mono">{f.path.split('/').pop()}</span> — {f.reason}
        </span>
      ))}
    </div>
  );
}
