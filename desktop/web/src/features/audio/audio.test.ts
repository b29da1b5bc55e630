import { describe, expect, it } from 'vitest';
import {
  meterPercent,
  modelDownloadError,
  modelProgressText,
  obsPill,
  obsPort,
  sortObsInputs,
} from './audio';

describe('audio', () => {
  it.each([
    [-100, 0],
    [-60, 0],
    [-30, 50],
    [-15, 75],
    [0, 100],
    [6, 100],
    [null, 0],
  ])('a level of %s dB fills %s %% of the meter', (db, pct) => {
    expect(meterPercent(db)).toBe(pct);
  });

  it.each([
    [null, ''],
    [{ received: 37_000_000, total: 148_000_000, done: false }, ' · 25%'],
    [{ received: 52_400_000, total: 0, done: false }, ' · 52 MB'],
    [{ received: 52_600_000, total: null, done: false }, ' · 53 MB'],
    [{ received: 148_000_000, total: 148_000_000, done: true }, ' · 148 MB'],
  ])('download progress %o reads "%s"', (p, text) => {
    expect(modelProgressText(p)).toBe(text);
  });

  it.each([
    ['resolve: Host not found (non-authoritative), try again later', true],
    ['connect: Connection refused', true],
    ['operation timed out', true],
    ['https://example.test/ggml-base.en.bin: HTTP 404', false],
    ['no data dir', false],
  ])('a download that failed with "%s" is out of reach: %s', (m, offline) => {
    expect(modelDownloadError(m)).toBe(
      offline ? "Couldn't reach the download site. Check your connection and try again." : m,
    );
  });
});

describe('OBS', () => {
  it('sorts preferred kinds first, each group in locale order', () => {
    const list = [
      { name: 'b scene', kind: 'image_source' },
      { name: 'Zed capture', kind: 'game_capture' },
      { name: 'A scene', kind: 'image_source' },
      { name: 'a scene', kind: 'image_source' },
      { name: 'Mic', kind: 'pulse_input_capture' },
    ];
    expect(sortObsInputs(list).map((i) => i.name)).toEqual([
      'Mic',
      'Zed capture',
      'a scene',
      'A scene',
      'b scene',
    ]);
  });

  it.each([
    [{ connected: true, ducked: true }, false, 'pill-amber', 'ducking'],
    [{ connected: true, ducked: false }, false, 'pill-ok', 'connected'],
    [{ connected: false, ducked: false }, true, 'pill-risk', 'not connected'],
    [null, true, 'pill-risk', 'not connected'],
    [null, false, 'pill-mute', 'off'],
  ])('status %o with enabled %s shows %s "%s"', (obs, enabled, cls, text) => {
    expect(obsPill(obs && { obs_version: null, error: null, ...obs }, enabled)).toEqual({
      cls,
      text,
    });
  });

  it.each([
    ['', 4455],
    ['0', 4455],
    ['abc', 4455],
    ['4466', 4466],
  ])('port field "%s" saves %s', (t, n) => {
    expect(obsPort(t)).toBe(n);
  });
});
