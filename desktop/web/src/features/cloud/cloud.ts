// Pure rules and texts of the hosted account panel.
import { KEY_WAITS, KEY_VARIABLES, keyringRefusal, TIMED_OUT } from '../../format';
import type { SessionSettings, ViewerStatus } from '../../types';

export type CloudAction =
  'refresh' | 'devices' | 'unlink' | 'revoke' | 'rotate' | 'register' | 'redeem';

// The actions that store or remove this computer's keys, with what they wait for.
export const KEY_ACTIONS: Partial<Record<CloudAction, string>> = {
  unlink: KEY_WAITS.signOut,
  rotate: KEY_WAITS.rotate,
  register: KEY_WAITS.signIn,
  redeem: KEY_WAITS.signIn,
};

// What the panel says in place of the sign-in while the keyring cannot tell whether this
// computer's device token and restore key are stored (`keyring` is not 'open'): a
// sign-in would replace them, so it waits for the keyring.
export function cloudKeyringText(keyring: string, reason: string | null | undefined): string {
  const held = 'Signing in waits until the keyring answers, so that it replaces nothing.';
  const mayHold =
    "this computer's Kestrelon Cloud device token and restore key may be stored in it.";
  if (keyring === 'locked')
    return `The keyring is locked — ${mayHold} Unlock it, or Retry. ${held}`;
  if (keyring === 'refused') {
    return (
      `${keyringRefusal(reason)} This computer's Kestrelon Cloud device token and restore key ` +
      `may be stored in it. ${held} Set ${KEY_VARIABLES.relay} (and ${KEY_VARIABLES.relay_restore}) ` +
      'before starting Kestrelon to give them, or start a keyring, then Retry.'
    );
  }
  return `The keyring did not answer — ${mayHold} Start or unlock the keyring, then Retry. ${held}`;
}

// Runs one action of the panel: one at a time, its failure shown, the status read again.
export type RunAction = (name: CloudAction, call: () => Promise<unknown>) => Promise<void>;

export const validEmail = (text: string): boolean => /^\S+@\S+\.\S+$/.test(text.trim());
export const validCode = (text: string): boolean => text.replace(/\D/g, '').length === 6;

const UNREACHABLE = "Couldn't reach Kestrelon Cloud. Check your connection.";
const unreachable = (low: string) =>
  ['dns', 'connect', 'error sending request'].some((w) => low.includes(w)) || TIMED_OUT.test(low);

const EMAIL_ERRORS: [string, string][] = [
  ['not configured', "Email sign-in isn't switched on yet."],
  ["code isn't right", "That code isn't right. Check the email and try again."],
  ['expired', 'That code has expired. Send a new one.'],
  ['too many wrong', 'Too many wrong codes. Send a new one.'],
  ['just sent', 'A code was just sent. Wait a minute before asking for another.'],
  ['temporary inbox', 'Please use a permanent email address, not a temporary inbox.'],
  ["doesn't look like an email", "That doesn't look like an email address."],
  [
    'belongs to another',
    'That email already has a Kestrelon account. Sign out of this device, then sign in with it.',
  ],
  ['too many', 'Too many attempts from this network. Try again in an hour.'],
];

export function emailErrorText(text: string): string {
  const low = text.toLowerCase();
  const hit = EMAIL_ERRORS.find(([w]) => low.includes(w));
  if (hit) return hit[1];
  if (unreachable(low)) return UNREACHABLE;
  return text.replace(/^[\s\S]*?status \d+:?\s*/, '');
}

export function accountErrorText(text: string): string {
  const low = text.toLowerCase();
  if (low.includes('restore key not recognised')) {
    return "That restore key isn't recognised. Check for typos — letters O/I and digits 0/1 are never used.";
  }
  if (low.includes('too many')) return 'Too many attempts from this network. Try again in an hour.';
  if (unreachable(low)) return UNREACHABLE;
  return text;
}

export function viewerStatusText(v: ViewerStatus): { cls: string; text: string } {
  if (v.connected) {
    const queued = v.inflight !== 0 ? ` · ${v.inflight} queued` : '';
    return {
      cls: 'ok',
      text: `${v.muted ? 'paused' : 'live'} · ${v.served} played · ${v.failed} refunded${queued}`,
    };
  }
  if (v.reconnecting) return { cls: 'warn', text: 'reconnecting…' };
  return { cls: 'risk', text: v.last_error ?? 'connecting…' };
}

// The save that leaving the channel field makes, or null when the channel did not change.
export function channelPatch(
  buffer: string,
  settings: Pick<SessionSettings, 'viewer_channel' | 'viewer_triggers'>,
): { viewer_channel: string; viewer_triggers: boolean } | null {
  const channel = buffer.trim().toLowerCase();
  if (channel === settings.viewer_channel) return null;
  return { viewer_channel: channel, viewer_triggers: !!settings.viewer_triggers && channel !== '' };
}
