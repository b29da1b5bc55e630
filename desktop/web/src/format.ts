// The texts that the features write alike: times, sizes and a failure's text.

// Times, in the local calendar and on a 24-hour clock.

const clock = { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' } as const;

// One formatter for the feed's times: a web engine may build a new one (and its locale
// data, outside the script heap its collector watches) for every toLocaleTimeString call,
// and the feed shows hundreds of times.
let clockFormat: Intl.DateTimeFormat | null = null;

// A moment of the activity feed (milliseconds since the epoch) as a clock time.
export function clockTime(ms: number): string {
  clockFormat ??= new Intl.DateTimeFormat(undefined, clock);
  return clockFormat.format(ms);
}

// A moment in seconds since the epoch as a date and a clock time.
export function dateAndTime(unixSeconds: number): string {
  return new Date(unixSeconds * 1000).toLocaleString(undefined, {
    year: 'numeric',
    month: 'numeric',
    day: 'numeric',
    ...clock,
  });
}

// A moment in seconds since the epoch as its month and day.
export function monthAndDay(unixSeconds: number): string {
  return new Date(unixSeconds * 1000).toLocaleDateString(undefined, {
    month: 'short',
    day: 'numeric',
  });
}

// An ISO 8601 time as its date alone.
export function calendarDate(iso: string): string {
  return new Date(iso).toLocaleDateString();
}

// A count and its word, the word in the plural unless the count is one ("1 line", "2 lines").
export const counted = (n: number, word: string): string => `${n} ${n === 1 ? word : `${word}s`}`;

// Sizes. A file's and a download's are counted in binary units, a model's size in the
// decimal megabytes its host gives.

const KIB = 1024;
const MIB = 1_048_576;
const kilobytes = (bytes: number) => `${Math.round(bytes / KIB)} KB`;
const mebibytes = (bytes: number) => `${(bytes / MIB).toFixed(1)} MB`;

export function fileSize(bytes: number): string {
  if (bytes < KIB) return `${bytes} B`;
  return bytes < MIB ? kilobytes(bytes) : mebibytes(bytes);
}

// A download's progress: in KB up to a whole MiB, so that the first chunks show.
export function downloadSize(bytes: number): string {
  return bytes > MIB ? mebibytes(bytes) : kilobytes(bytes);
}

export const megabytes = (bytes: number): string => `${Math.round(bytes / 1_000_000)} MB`;

// Failures.

// A failure's own words: an Error's message, anything else as a string.
export const failureText = (e: unknown): string => (e instanceof Error ? e.message : String(e));

// "time out", "timeout", "timed out", "timedout".
export const TIMED_OUT = /timed? ?out/i;

// A host whose name did not resolve: its "not found" is of the host, not of a page on it.
export const HOST_UNKNOWN =
  /resolve|host not found|name or service not known|no address associated/i;

// A failure to reach a host at all: its name did not resolve, nothing answered in time, or
// the network is down.
export const unreachable = (m: string): boolean =>
  HOST_UNKNOWN.test(m) ||
  TIMED_OUT.test(m) ||
  /network|\bdns\b|connect|unreachable|no route/i.test(m);

// The variable that the program reads before the keyring, for each kind of key.
export const KEY_VARIABLES: Record<string, string> = {
  anthropic: 'ANTHROPIC_API_KEY',
  cartesia: 'CARTESIA_API_KEY',
  eleven_labs: 'ELEVENLABS_API_KEY',
  open_ai: 'OPENAI_API_KEY',
  obs: 'OBS_WEBSOCKET_PASSWORD',
  relay: 'KESTRELON_DEVICE_TOKEN',
  relay_restore: 'KESTRELON_RESTORE_KEY',
};

// What each kind of key is called in a sentence.
const KEY_NAMES: Record<string, string> = {
  anthropic: 'the Anthropic key',
  cartesia: 'the Cartesia key',
  eleven_labs: 'the ElevenLabs key',
  open_ai: 'the OpenAI key',
  obs: 'the OBS password',
  relay: 'the device token',
  relay_restore: 'the restore key',
};
const keyName = (kind: string) => KEY_NAMES[kind] ?? `the ${kind} key`;

// What a key's row says until the program has answered the first key read: the keyring
// may hold the key, so no field offers to store it again meanwhile.
export const keyReadingText = (kind: string): string =>
  `The keyring is still being read; whether ${keyName(kind)} is stored shows here once it answers.`;

// What a key's row says in place of its field while the keyring cannot tell whether it
// holds the key: it did not answer (Retry follows), or it is locked (Unlock follows, so
// that the row reads "The keyring is locked — Unlock").
export const keyringSilentText = (kind: string): string =>
  `The keyring did not answer — this ${kind === 'obs' ? 'password' : 'key'} may be stored. Start or unlock the keyring, then Retry`;
export const KEYRING_LOCKED = 'The keyring is locked — ';

// What a key's row says when asking the program for the stored keys failed before any
// answer came.
export const keysUnreadText = (failure: string): string =>
  `The stored keys could not be read (${failure}).`;

// What a pending key command waits for, as the page says it while the other key buttons
// wait their turn.
export const KEY_WAITS = {
  save: (kind: string) => `Saving ${keyName(kind)} in the keyring…`,
  remove: (kind: string) => `Removing ${keyName(kind)} from the keyring…`,
  retry: 'Reading the keyring again…',
  unlock: 'Waiting for the keyring to be unlocked (answer its prompt)…',
  signIn: "Signing in: storing this computer's device token…",
  signOut: 'Signing this device out…',
  rotate: 'Storing the new restore key…',
} as const;

// Why a keyring that refused cannot be read: the program's plain words (no keyring runs, no
// session bus to reach one on, or the keyring's own words), as a sentence.
export function keyringRefusal(reason: string | null | undefined): string {
  const words = reason?.trim();
  if (!words) return 'The keyring refused to be read.';
  const sentence = words[0].toUpperCase() + words.slice(1);
  return /[.!?]$/.test(sentence) ? sentence : `${sentence}.`;
}

// What a key row says while the keyring refuses: why, and the variable that gives the key
// before the keyring is asked.
export function keyRefusedText(kind: string, reason: string | null | undefined): string {
  const variable = KEY_VARIABLES[kind];
  const instead = variable
    ? ` Set ${variable} before starting Kestrelon (it is read before the keyring), or start a keyring and save ${keyName(kind)} here.`
    : ` Start a keyring and save ${keyName(kind)} here.`;
  return `${keyringRefusal(reason)}${instead}`;
}

// What a failed save or removal of a key tells the streamer: the keyring's own words and
// the two ways out (a keyring that answers, or the variable that is read before it).
export function keyFailureText(kind: string, e: unknown, removing = false): string {
  const what = kind === 'obs' ? 'password' : 'key';
  const head = removing ? `The ${what} was not removed` : `The ${what} was not saved`;
  const variable = KEY_VARIABLES[kind];
  const instead =
    variable && !removing
      ? `, or set ${variable} before starting Kestrelon (it is read before the keyring)`
      : '';
  const detail = failureText(e);
  // The length is the key's own fault: the keyring has no part in it.
  if (/too long/i.test(detail)) return `${head}: it is too long (more than 4096 bytes).`;
  const silent = /did not answer|no session bus/i.test(detail);
  return `${head}: the keyring ${silent ? 'did not answer' : 'refused it'} (${detail}). Start or unlock a keyring (e.g. gnome-keyring-daemon --unlock in this desktop session) and try again${instead}.`;
}
