// The editor's labelled field and its list of one-line fields.
import type { ReactNode } from 'react';
import { Plus, X } from 'lucide-react';

export function Field({
  label,
  hint,
  children,
}: {
  label: string;
  hint?: string;
  children: ReactNode;
}) {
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

export function ListField(props: {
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
