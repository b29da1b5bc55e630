// A slider that saves when it is released, not at every step of a drag, so that a drag
// sends one settings change instead of dozens.
import { useEffect, useRef, useState } from 'react';

interface SliderProps {
  value: number;
  min: number;
  max: number;
  step?: number;
  onCommit: (value: number) => void;
  label?: string;
  render?: (value: number) => string;
}

export function CommitSlider({ value, min, max, step = 1, onCommit, label, render }: SliderProps) {
  const [draft, setDraft] = useState(value);
  const ref = useRef<HTMLInputElement>(null);
  const commit = useRef(onCommit);
  commit.current = onCommit;
  const shown = useRef(value);
  useEffect(() => {
    setDraft(value);
    shown.current = value;
  }, [value]);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    // The native change event fires once, when the user lets go (or per key step).
    const onChange = () => {
      const v = Number(el.value);
      if (v !== shown.current) {
        shown.current = v;
        commit.current(v);
      }
    };
    el.addEventListener('change', onChange);
    return () => el.removeEventListener('change', onChange);
  }, []);
  return (
    <>
      <input
        ref={ref}
        type="range"
        aria-label={label}
        min={min}
        max={max}
        step={step}
        value={draft}
        onChange={(e) => setDraft(Number(e.target.value))}
      />
      {render && <span className="tnum mono xs ink-2" style={{ minWidth: 40, textAlign: 'right' }}>{render(draft)}</span>}
    </>
  );
}
