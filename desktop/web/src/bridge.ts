// The one place where the page meets the program. The program installs
// `window.__KESTRELON__` before the page's script runs; tests put a double in its place
// (either the same global, or `setBridge`).

export type Unlisten = () => void;

export interface Bridge {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  openUrl(url: string): Promise<void>;
  openPath(path: string): Promise<void>;
  revealItemInDir(paths: string | string[]): Promise<void>;
  version(): Promise<string>;
  restart(): Promise<void>;
  // The program's updater (see updater.ts). The check resolves with the found update or
  // null; the install downloads, verifies and installs the update of the last check and
  // reports its progress as the event kUpdateProgressEvent.
  updateCheck?(timeoutMs: number): Promise<unknown>;
  updateInstall?(version: string): Promise<void>;
}

export const kUpdateProgressEvent = 'kestrelon://update-progress';

declare global {
  interface Window {
    __KESTRELON__?: Bridge;
  }
}

let override: Bridge | null = null;

export function setBridge(bridge: Bridge | null): void {
  override = bridge;
}

function bridge(): Bridge {
  const b = override ?? (typeof window !== 'undefined' ? window.__KESTRELON__ : undefined);
  if (!b) throw new Error('the program bridge is not available');
  return b;
}

// Runs one bridge operation. A failure reaches the caller as the program's error text,
// unchanged; a missing bridge, or one that throws, as a rejected promise too.
function call<T>(op: (b: Bridge) => Promise<T>): Promise<T> {
  try {
    return op(bridge());
  } catch (e) {
    return Promise.reject(e instanceof Error ? e.message : e);
  }
}

export function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return call((b) => b.invoke(name, args) as Promise<T>);
}

export function listen<T = unknown>(
  event: string,
  handler: (payload: T) => void,
): Promise<Unlisten> {
  return call((b) => b.listen(event, handler as (payload: unknown) => void));
}

export const openUrl = (url: string) => call((b) => b.openUrl(url));
export const openPath = (path: string) => call((b) => b.openPath(path));
export const revealItemInDir = (path: string) => call((b) => b.revealItemInDir([path]));
export const appVersion = () => call((b) => b.version());
export const restartApp = () => call((b) => b.restart());
export const updateCheck = (timeoutMs: number) =>
  call((b) =>
    b.updateCheck ? b.updateCheck(timeoutMs) : Promise.reject('the updater is not built yet'),
  );
export const updateInstall = (version: string) =>
  call((b) =>
    b.updateInstall ? b.updateInstall(version) : Promise.reject('the updater is not built yet'),
  );
