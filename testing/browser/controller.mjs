// What the browser scripts share: the line protocol with the program that started them
// (a request on standard output, "ok" on standard input), the PASS/FAIL lines, and the
// system's Chromium launched headless.
import { chromium } from 'playwright-core';
import readline from 'node:readline';

const input = readline.createInterface({ input: process.stdin })[Symbol.asyncIterator]();

// Writes "<command> <arg>" (a string as it is, anything else as JSON; no arg: the command
// alone) and waits for the controller's "ok".
export async function ask(command, arg) {
  const line = arg === undefined ? command : `${command} ${typeof arg === 'string' ? arg : JSON.stringify(arg)}`;
  process.stdout.write(`${line}\n`);
  const { value, done } = await input.next();
  if (done || value !== 'ok') throw new Error(`controller answered ${done ? 'nothing' : value}`);
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let failures = 0;
export async function check(name, body) {
  try {
    await body();
    process.stdout.write(`PASS ${name}\n`);
  } catch (error) {
    failures += 1;
    process.stdout.write(`FAIL ${name}: ${String(error && error.message ? error.message : error).replace(/\n/g, ' ')}\n`);
  }
}
export const failed = () => failures;

export function launch() {
  return chromium.launch({
    executablePath: process.env.KESTRELON_CHROMIUM || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}
