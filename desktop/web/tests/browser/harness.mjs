// The shared set-up of the browser tests: the system's Chromium, the built page served
// under the program's content-security policy, and the command double in place of the
// program.
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, existsSync } from 'node:fs';
import { dirname, join, extname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { doubleScript, fixture, launchChromium } from './fixture.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const dist = join(here, '..', '..', 'dist');
export const shots = process.env.KESTRELON_SHOTS_DIR || join(here, 'shots');
// A secure origin, as the program's own scheme is, so that the clipboard works.
export const ORIGIN = 'https://kestrelon.test';
// The policy the program sends with the page.
const POLICY =
  "default-src 'self'; connect-src 'self' https://kestrelon.app http://127.0.0.1:3847; " +
  "img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:";
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

let browser;
before(async () => {
  assert.ok(existsSync(join(dist, 'index.html')), 'build the page first (npm run build)');
  mkdirSync(shots, { recursive: true });
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
});

// Opens the page with the double; `partners` answers the partner list's refresh (null:
// no answer), `setup` changes the fixture, `clock` installs Playwright's clock first,
// `viewport` is the window's size (the program's default window).
export async function open({
  partners = null,
  setup = (f) => f,
  clock = false,
  permissions = [],
  viewport = { width: 1180, height: 760 },
} = {}) {
  const context = await browser.newContext({ viewport });
  if (permissions.length) await context.grantPermissions(permissions, { origin: ORIGIN });
  const page = await context.newPage();
  page.setDefaultTimeout(5000);
  // Loading the page starts a renderer and fetches every file: on a loaded machine with
  // several browsers at once that alone has taken over 5 s.
  page.setDefaultNavigationTimeout(20000);
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    // The partner refresh that the test leaves unanswered fails to load: that is expected.
    if (m.type() === 'error' && !m.text().includes('net::ERR_FAILED')) errors.push(m.text());
  });
  await page.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.origin === ORIGIN) {
      const file = join(dist, url.pathname === '/' ? 'index.html' : url.pathname);
      if (!existsSync(file)) return route.fulfill({ status: 404, body: '' });
      return route.fulfill({
        status: 200,
        headers: {
          'content-type': types[extname(file)] || 'application/octet-stream',
          'content-security-policy': POLICY,
        },
        body: readFileSync(file),
      });
    }
    if (url.href === 'https://kestrelon.app/partners.json' && partners !== null) {
      return route.fulfill({
        status: 200,
        contentType: 'application/json',
        body: JSON.stringify(partners),
      });
    }
    return route.abort();
  });
  await page.addInitScript(doubleScript(setup(fixture())));
  if (clock) await page.clock.install({ time: Date.UTC(2026, 0, 1, 12, 0, 5) });
  await page.goto(`${ORIGIN}/`);
  await page.getByText('Now narrating').waitFor();
  return { page, context, errors };
}

// The installed clock runs on with real time until it is paused: a test that counts the
// polls in a stretch of time pauses it first (a jump of 1 s, then only the test moves it),
// so that a slow run sees no poll of its own.
export async function pauseClock(page) {
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
}

export const calls = (page, name) =>
  page.evaluate((n) => window.__double.calls.filter((c) => c.name === n).map((c) => c.args), name);

// Opens the page as `open` does and goes to the view whose navigation label and heading
// are `name`.
export async function openView(name, options = {}) {
  const o = await open(options);
  await o.page.locator('aside.sidebar').getByRole('button', { name }).click();
  await o.page.getByRole('heading', { name }).waitFor();
  return o;
}
