import { describe, expect, it } from 'vitest';
import {
  accountErrorText,
  channelPatch,
  emailErrorText,
  validCode,
  validEmail,
  viewerStatusText,
} from './cloud';
import type { ViewerStatus } from '../../types';

describe('hosted account', () => {
  it.each([
    ['ann@example.com', true],
    ['  ann@example.com ', true],
    ['a@b.c', true],
    ['ann@example', false],
    ['ann example@x.com', false],
    ['@x.com', false],
    ['ann@.com', false],
    ['ann@..com', true],
    ['', false],
  ])('address "%s" valid: %s', (t, ok) => expect(validEmail(t)).toBe(ok));

  it.each([
    ['123456', true],
    ['123 456', true],
    ['12345', false],
    ['1234567', false],
    ['12-34-56', true],
  ])('code "%s" valid: %s', (t, ok) => expect(validCode(t)).toBe(ok));

  it.each([
    ['provider returned 503: email sign-in not configured', "Email sign-in isn't switched on yet."],
    [
      "provider returned 401: that code isn't right",
      "That code isn't right. Check the email and try again.",
    ],
    ['code EXPIRED', 'That code has expired. Send a new one.'],
    ['too many wrong codes', 'Too many wrong codes. Send a new one.'],
    ['a code was just sent', 'A code was just sent. Wait a minute before asking for another.'],
    ['temporary inbox refused', 'Please use a permanent email address, not a temporary inbox.'],
    ["that doesn't look like an email", "That doesn't look like an email address."],
    [
      'email belongs to another account',
      'That email already has a Kestrelon account. Sign out of this device, then sign in with it.',
    ],
    ['too many requests', 'Too many attempts from this network. Try again in an hour.'],
    ['error sending request for url', "Couldn't reach Kestrelon Cloud. Check your connection."],
    ['operation timed out', "Couldn't reach Kestrelon Cloud. Check your connection."],
    ['relay answered status 500:   boom', 'boom'],
    ['status 500 boom', 'boom'],
    ['no status here', 'no status here'],
  ])('email failure "%s" reads "%s"', (t, text) => expect(emailErrorText(t)).toBe(text));

  it.each([
    [
      'provider returned 404: restore key not recognised',
      "That restore key isn't recognised. Check for typos — letters O/I and digits 0/1 are never used.",
    ],
    ['Too Many attempts', 'Too many attempts from this network. Try again in an hour.'],
    ['dns error', "Couldn't reach Kestrelon Cloud. Check your connection."],
    ['relay answered status 500: boom', 'relay answered status 500: boom'],
  ])('account failure "%s" reads "%s"', (t, text) => expect(accountErrorText(t)).toBe(text));

  const viewer = (over: Partial<ViewerStatus>): ViewerStatus => ({
    channel: 'ann',
    connected: false,
    reconnecting: false,
    muted: false,
    inflight: 0,
    served: 0,
    failed: 0,
    last_error: null,
    ...over,
  });
  it.each([
    [{ connected: true, served: 4, failed: 1 }, 'ok', 'live · 4 played · 1 refunded'],
    [
      { connected: true, muted: true, inflight: 2 },
      'ok',
      'paused · 0 played · 0 refunded · 2 queued',
    ],
    [{ reconnecting: true }, 'warn', 'reconnecting…'],
    [{ last_error: 'channel not bound' }, 'risk', 'channel not bound'],
    [{}, 'risk', 'connecting…'],
  ])('viewer %o shows %s "%s"', (over, cls, text) =>
    expect(viewerStatusText(viewer(over))).toEqual({ cls, text }),
  );

  it.each([
    [
      '  AnnPlays ',
      { viewer_channel: 'ann', viewer_triggers: true },
      { viewer_channel: 'annplays', viewer_triggers: true },
    ],
    [
      '',
      { viewer_channel: 'ann', viewer_triggers: true },
      { viewer_channel: '', viewer_triggers: false },
    ],
    ['ANN ', { viewer_channel: 'ann', viewer_triggers: true }, null],
    [
      'bob',
      { viewer_channel: 'ann', viewer_triggers: false },
      { viewer_channel: 'bob', viewer_triggers: false },
    ],
  ])('channel "%s" over %o saves %o', (buffer, s, patch) =>
    expect(channelPatch(buffer, s)).toEqual(patch),
  );
});
