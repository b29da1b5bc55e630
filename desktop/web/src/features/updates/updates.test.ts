import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FoundUpdate, UpdateEvent } from './updater';

vi.mock('./updater', () => ({ checkUpdate: vi.fn() }));
const { checkUpdate } = await import('./updater');
const { progressPercent, runCheck, runInstall, updateErrorText, updateStatusText } =
  await import('./updates');
type State = Parameters<Parameters<typeof runCheck>[0]>[0];

const found = (over: Partial<FoundUpdate> = {}): FoundUpdate => ({
  version: '0.2.0',
  date: null,
  body: '',
  downloadAndInstall: vi.fn(async () => {}),
  ...over,
});

function recorder() {
  const states: State[] = [];
  return { states, set: (s: State) => states.push(s), texts: () => states.map(updateStatusText) };
}

beforeEach(() => vi.mocked(checkUpdate).mockReset());

describe('check', () => {
  it('asks with a 15 s time-out and ends current, available or in a mapped error', async () => {
    const r = recorder();
    vi.mocked(checkUpdate).mockResolvedValueOnce(null);
    await runCheck(r.set);
    expect(checkUpdate).toHaveBeenCalledWith({ timeout: 15000 });
    vi.mocked(checkUpdate).mockResolvedValueOnce(found({ date: '2026-03-04T10:00:00Z' }));
    await runCheck(r.set);
    vi.mocked(checkUpdate).mockResolvedValueOnce(found());
    await runCheck(r.set);
    vi.mocked(checkUpdate).mockRejectedValueOnce(new Error('feed Not Found; network down'));
    await runCheck(r.set);
    vi.mocked(checkUpdate).mockRejectedValueOnce('operation timed out');
    await runCheck(r.set);
    expect(r.texts()).toEqual([
      'Looking for a newer release…',
      "You're on the latest version.",
      'Looking for a newer release…',
      '0.2.0 is available (2026-03-04).',
      'Looking for a newer release…',
      '0.2.0 is available.',
      'Looking for a newer release…',
      'No update feed found at kestrelon.app. Try again later.',
      'Looking for a newer release…',
      "Couldn't reach kestrelon.app. Check your connection and try again.",
    ]);
  });
});

describe('install', () => {
  const installing = (events: UpdateEvent[], fail?: unknown) =>
    found({
      downloadAndInstall: vi.fn(async (on: (e: UpdateEvent) => void) => {
        for (const e of events) on(e);
        if (fail !== undefined) throw fail;
      }),
    });

  it('counts the chunks against the announced length and ends ready', async () => {
    const r = recorder();
    await runInstall(
      installing([
        { event: 'Started', data: { contentLength: 2_097_152 } },
        { event: 'Progress', data: { chunkLength: 1_048_576 } },
        { event: 'Progress', data: { chunkLength: 1_048_576 } },
        { event: 'Finished' },
      ]),
      r.set,
    );
    expect(r.texts()).toEqual([
      'Downloading… 0 KB',
      'Downloading… 0 KB / 2.0 MB',
      'Downloading… 1024 KB / 2.0 MB',
      'Downloading… 2.0 MB / 2.0 MB',
      'Downloading… 2.0 MB / 2.0 MB',
      'Downloaded. Restart Kestrelon to switch to the new version.',
    ]);
    expect(r.states[r.states.length - 1]).toEqual({ kind: 'ready' });
  });

  it('without a length shows the received size only; a bad signature ends in its text', async () => {
    const r = recorder();
    await runInstall(
      installing(
        [
          { event: 'Started', data: {} },
          { event: 'Progress', data: { chunkLength: 1536 } },
        ],
        'signature verification failed',
      ),
      r.set,
    );
    expect(r.texts()).toEqual([
      'Downloading… 0 KB',
      'Downloading… 0 KB',
      'Downloading… 2 KB',
      'The update failed signature verification and was not applied.',
    ]);
  });

  it.each([
    [10, null, 30],
    [10, 0, 30],
    [50, 200, 25],
    [300, 200, 100],
  ])('%s of %s bytes fills %s %%', (received, total, pct) => {
    expect(progressPercent(received, total)).toBe(pct);
  });
});

describe('texts', () => {
  it.each([
    ['HTTP 404', 'No update feed found at kestrelon.app. Try again later.'],
    ['feed Not Found and network down', 'No update feed found at kestrelon.app. Try again later.'],
    ['Signature mismatch', 'The update failed signature verification and was not applied.'],
    ['could not VERIFY package', 'The update failed signature verification and was not applied.'],
    ['bad pubkey', 'The update failed signature verification and was not applied.'],
    ['request timed out', "Couldn't reach kestrelon.app. Check your connection and try again."],
    ['Time out', "Couldn't reach kestrelon.app. Check your connection and try again."],
    ['timeout', "Couldn't reach kestrelon.app. Check your connection and try again."],
    ['dns lookup failed', "Couldn't reach kestrelon.app. Check your connection and try again."],
    ['could not connect', "Couldn't reach kestrelon.app. Check your connection and try again."],
    // A host that is not found is out of reach, not a missing feed.
    [
      'resolve: Host not found (non-authoritative), try again later',
      "Couldn't reach kestrelon.app. Check your connection and try again.",
    ],
    [
      'getaddrinfo: Name or service not known',
      "Couldn't reach kestrelon.app. Check your connection and try again.",
    ],
    ['disk full', 'Update check failed: disk full'],
  ])('"%s" reads "%s"', (m, text) => {
    expect(updateErrorText(m)).toBe(text);
    expect(updateErrorText(new Error(m))).toBe(text);
  });
});
