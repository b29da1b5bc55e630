import { afterEach, describe, expect, it } from 'vitest';
import { kUpdateProgressEvent, setBridge, type Bridge } from '../../bridge';
import { checkUpdate, type UpdateEvent } from './updater';

// A program whose install sends the given progress events, then answers.
function program(found: unknown, events: unknown[], fail?: string) {
  const listeners = new Set<(p: unknown) => void>();
  const installs: string[] = [];
  const bridge = {
    listen: async (event: string, fn: (p: unknown) => void) => {
      if (event !== kUpdateProgressEvent) throw new Error(event);
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    updateCheck: async () => found,
    updateInstall: async (version: string) => {
      installs.push(version);
      for (const e of events) for (const fn of [...listeners]) fn(e);
      if (fail) throw fail;
    },
  } as unknown as Bridge;
  setBridge(bridge);
  return { installs, listeners };
}

describe('updater', () => {
  afterEach(() => setBridge(null));

  it('reads a found update and nothing found', async () => {
    program(null, []);
    expect(await checkUpdate({ timeout: 15000 })).toBeNull();
    program({ version: '0.2.0', date: '', body: null }, []);
    const u = await checkUpdate({ timeout: 15000 });
    expect([u?.version, u?.date, u?.body]).toEqual(['0.2.0', null, '']);
  });

  it.each([
    [
      'the program reports every step',
      [
        { event: 'Started', data: { contentLength: 10 } },
        { event: 'Progress', data: { chunkLength: 4 } },
        { event: 'Progress', data: { chunkLength: 6 } },
        { event: 'Finished' },
      ],
      ['Started:10', 'Progress:4', 'Progress:6', 'Finished'],
    ],
    [
      'a missing start and end are made up, a repeated one and junk dropped',
      [
        { event: 'Progress', data: { chunkLength: 4 } },
        { event: 'Started', data: { contentLength: 10 } },
        'junk',
      ],
      ['Started:null', 'Progress:4', 'Finished'],
    ],
    [
      'nothing after the end',
      [
        { event: 'Started' },
        { event: 'Finished' },
        { event: 'Progress', data: { chunkLength: 1 } },
      ],
      ['Started:undefined', 'Finished'],
    ],
  ])('%s', async (_name, events, seen) => {
    const p = program({ version: '0.2.0', date: '2026-01-02T03:04:05Z', body: 'notes' }, events);
    const u = await checkUpdate({ timeout: 15000 });
    const got: string[] = [];
    await u!.downloadAndInstall((e: UpdateEvent) =>
      got.push(
        e.event === 'Finished'
          ? e.event
          : `${e.event}:${e.event === 'Started' ? e.data?.contentLength : e.data?.chunkLength}`,
      ),
    );
    expect(got).toEqual(seen);
    expect(p.installs).toEqual(['0.2.0']);
    expect(p.listeners.size).toBe(0);
  });

  it('a failed install fails with the program text and stops listening', async () => {
    const p = program({ version: '0.2.0' }, [{ event: 'Started' }], 'signature does not verify');
    const u = await checkUpdate({ timeout: 15000 });
    await expect(u!.downloadAndInstall(() => {})).rejects.toBe('signature does not verify');
    expect(p.listeners.size).toBe(0);
  });

  it('a program without the updater says so', async () => {
    setBridge({} as Bridge);
    await expect(checkUpdate({ timeout: 1 })).rejects.toMatch(/not built/);
  });
});
