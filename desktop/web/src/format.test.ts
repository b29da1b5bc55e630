import { describe, expect, it } from 'vitest';
import {
  clockTime,
  dateAndTime,
  downloadSize,
  failureText,
  fileSize,
  megabytes,
  monthAndDay,
} from './format';

describe('times', () => {
  it('writes two digits on a 24-hour clock', () => {
    const t = new Date(2024, 0, 2, 13, 5, 9).getTime();
    const text = clockTime(t);
    expect(text).toMatch(/13.05.09/);
    expect(text).not.toMatch(/AM|PM/i);
    expect(clockTime(new Date(2024, 0, 2, 0, 0, 1).getTime())).toMatch(/00.00.01/);
  });

  it('writes a last sighting on a 24-hour clock with seconds', () => {
    const at = new Date(2026, 0, 1, 13, 5, 9).getTime() / 1000;
    expect(dateAndTime(at)).toMatch(/13:05:09/);
    expect(dateAndTime(at)).not.toMatch(/AM|PM/);
  });

  it('dates a set by month and day', () => {
    expect(monthAndDay(Date.UTC(2026, 4, 1, 12) / 1000)).toMatch(/May 1|1 May/);
  });
});

describe('sizes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '2 KB'],
    [1_048_575, '1024 KB'],
    [1_048_576, '1.0 MB'],
    [5_500_000, '5.2 MB'],
  ])('a file of %s bytes reads %s', (n, text) => expect(fileSize(n)).toBe(text));

  it.each([
    [1_048_577, '1.0 MB'],
    [1_048_576, '1024 KB'],
    [1536, '2 KB'],
    [0, '0 KB'],
    [10_485_760, '10.0 MB'],
  ])('a download of %s bytes reads %s', (n, text) => expect(downloadSize(n)).toBe(text));

  it('writes model sizes in whole megabytes of a million bytes', () => {
    expect(megabytes(148_000_000)).toBe('148 MB');
    expect(megabytes(499_999)).toBe('0 MB');
  });
});

describe('failure text', () => {
  it.each([
    [new Error('boom'), 'boom'],
    ['plain words', 'plain words'],
    [404, '404'],
    [null, 'null'],
  ])('%o reads "%s"', (e, text) => expect(failureText(e)).toBe(text));
});
