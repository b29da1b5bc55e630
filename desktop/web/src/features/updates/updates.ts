// The Updates panel's states, the check and install that move between them, and their texts.
import { downloadSize, failureText, HOST_UNKNOWN, unreachable } from '../../format';
import { PRODUCT_HOST } from '../../product';
import { checkUpdate, type FoundUpdate } from './updater';

export const UPDATE_CHECK_TIMEOUT_MS = 15000;

export function updateErrorText(e: unknown): string {
  const m = failureText(e);
  const low = m.toLowerCase();
  const noReach = `Couldn't reach ${PRODUCT_HOST}. Check your connection and try again.`;
  // A host that could not even be named says nothing about a feed on it.
  if (HOST_UNKNOWN.test(m)) return noReach;
  if (low.includes('404') || low.includes('not found'))
    return `No update feed found at ${PRODUCT_HOST}. Try again later.`;
  if (['signature', 'verify', 'pubkey'].some((w) => low.includes(w))) {
    return 'The update failed signature verification and was not applied.';
  }
  if (unreachable(m)) return noReach;
  return `Update check failed: ${m}`;
}

export type UpdateState =
  | { kind: 'idle' }
  | { kind: 'checking' }
  | { kind: 'current' }
  | { kind: 'available'; update: FoundUpdate }
  | { kind: 'downloading'; update: FoundUpdate; received: number; total: number | null }
  | { kind: 'ready' }
  | { kind: 'error'; message: string };

export async function runCheck(set: (s: UpdateState) => void): Promise<void> {
  set({ kind: 'checking' });
  try {
    const update = await checkUpdate({ timeout: UPDATE_CHECK_TIMEOUT_MS });
    set(update ? { kind: 'available', update } : { kind: 'current' });
  } catch (e) {
    set({ kind: 'error', message: updateErrorText(e) });
  }
}

export async function runInstall(
  update: FoundUpdate,
  set: (s: UpdateState) => void,
): Promise<void> {
  let received = 0;
  let total: number | null = null;
  set({ kind: 'downloading', update, received, total });
  try {
    await update.downloadAndInstall((e) => {
      if (e.event === 'Started') total = e.data?.contentLength ?? null;
      else if (e.event === 'Progress') received += e.data?.chunkLength ?? 0;
      set({ kind: 'downloading', update, received, total });
    });
    set({ kind: 'ready' });
  } catch (e) {
    set({ kind: 'error', message: updateErrorText(e) });
  }
}

export function updateStatusText(s: UpdateState): string {
  switch (s.kind) {
    case 'idle':
      return '';
    case 'checking':
      return 'Looking for a newer release…';
    case 'current':
      return "You're on the latest version.";
    case 'available':
      return `${s.update.version} is available${s.update.date ? ` (${s.update.date.slice(0, 10)})` : ''}.`;
    case 'downloading':
      return `Downloading… ${downloadSize(s.received)}${s.total ? ` / ${downloadSize(s.total)}` : ''}`;
    case 'ready':
      return 'Downloaded. Restart Kestrelon to switch to the new version.';
    case 'error':
      return s.message;
  }
}

// The progress bar's fill in per cent: the received share, or 30 while no total is known.
export function progressPercent(received: number, total: number | null): number {
  return total ? Math.min(100, (received / total) * 100) : 30;
}
