// Controls that save settings without flooding the program: a slider saves when it is
// released, a typed field after a short pause (and when it loses focus).
import { useEffect, useRef, useState, type InputHTMLAttributes } from 'react';

export const TYPING_PAUSE_MS = 600;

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

type TextProps = Omit<InputHTMLAttributes<HTMLInputElement>, 'value' | 'onChange'> & {
  value: string;
  onCommit: (value: string) => void;
  pauseMs?: number;
};

// A text field with a local buffer: trimmed and saved after a pause in typing or on
// blur, and only when it differs from the stored value.
export function CommitText({ value, onCommit, pauseMs = TYPING_PAUSE_MS, onBlur, ...rest }: TextProps) {
  const [draft, setDraft] = useState(value);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const latest = useRef({ value, onCommit });
  latest.current = { value, onCommit };
  useEffect(() => setDraft(value), [value]);
  const flush = (text: string) => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    const t = text.trim();
    if (t !== latest.current.value) latest.current.onCommit(t);
  };
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  return (
    <input
      {...rest}
      className={rest.className ?? 'field'}
      value={draft}
      onChange={(e) => {
        const text = e.target.value;
        setDraft(text);
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => flush(text), pauseMs);
      }}
      onBlur={(e) => {
        flush(e.target.value);
        onBlur?.(e);
      }}
    />
  );
}
