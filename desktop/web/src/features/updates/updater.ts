// The program's updater as the Updates panel sees it. The program checks the feed,
// downloads the package, verifies its signature and installs it; this module only asks it
// to and passes its progress on.
import {
  appVersion as bridgeVersion,
  kUpdateProgressEvent,
  listen,
  restartApp,
  updateCheck,
  updateInstall,
  type Unlisten,
} from '../../bridge';

export interface UpdateEvent {
  event: 'Started' | 'Progress' | 'Finished';
  data?: { contentLength?: number | null; chunkLength?: number };
}

export interface FoundUpdate {
  version: string;
  date: string | null;
  body: string;
  // Downloads, verifies the signature and installs; the handler sees one Started (with the
  // content length, may be absent), one Progress per received chunk, one Finished.
  downloadAndInstall(onEvent: (e: UpdateEvent) => void): Promise<void>;
}

interface FeedEntry {
  version: string;
  date?: string | null;
  body?: string | null;
}

function isUpdateEvent(value: unknown): value is UpdateEvent {
  if (typeof value !== 'object' || value === null) return false;
  const e = (value as { event?: unknown }).event;
  return e === 'Started' || e === 'Progress' || e === 'Finished';
}

// Runs one install and turns the program's progress events into the handler's calls: one
// Started, the Progress events, one Finished, whatever the program's own events were.
async function downloadAndInstall(
  version: string,
  onEvent: (e: UpdateEvent) => void,
): Promise<void> {
  let started = false;
  let finished = false;
  let stop: Unlisten | null = null;
  const deliver = (e: UpdateEvent) => {
    if (finished) return;
    if (e.event === 'Started') {
      if (started) return;
      started = true;
    } else if (!started) {
      started = true;
      onEvent({ event: 'Started', data: { contentLength: null } });
    }
    if (e.event === 'Finished') finished = true;
    onEvent(e);
  };
  stop = await listen<unknown>(kUpdateProgressEvent, (payload) => {
    if (isUpdateEvent(payload)) deliver(payload);
  });
  try {
    await updateInstall(version);
    deliver({ event: 'Finished' });
  } finally {
    stop();
  }
}

// The updater check with its time-out; null when the running version is the newest.
export async function checkUpdate(options: { timeout: number }): Promise<FoundUpdate | null> {
  const found = (await updateCheck(options.timeout)) as FeedEntry | null;
  if (found === null || found === undefined) return null;
  const version = String(found.version);
  return {
    version,
    date: typeof found.date === 'string' && found.date !== '' ? found.date : null,
    body: typeof found.body === 'string' ? found.body : '',
    downloadAndInstall: (onEvent) => downloadAndInstall(version, onEvent),
  };
}

export function appVersion(): Promise<string> {
  return bridgeVersion();
}

export function relaunch(): Promise<void> {
  return restartApp();
}
