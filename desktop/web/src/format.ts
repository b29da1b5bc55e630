// Texts that several features write alike.

export const failureText = (e: unknown): string => (e instanceof Error ? e.message : String(e));

// "time out", "timeout", "timed out", "timedout".
export const TIMED_OUT = /timed? ?out/i;

// The variable that the program reads before the keyring, for each kind of key.
export const KEY_VARIABLES: Record<string, string> = {
  anthropic: 'ANTHROPIC_API_KEY',
  cartesia: 'CARTESIA_API_KEY',
  eleven_labs: 'ELEVENLABS_API_KEY',
  open_ai: 'OPENAI_API_KEY',
  obs: 'OBS_WEBSOCKET_PASSWORD',
};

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
  const silent = /did not answer|no session bus/i.test(detail);
  return `${head}: the keyring ${silent ? 'did not answer' : 'refused it'} (${detail}). Start or unlock a keyring (e.g. gnome-keyring-daemon --unlock in this desktop session) and try again${instead}.`;
}
