// The views that held the most controls, at the window's default size and at the smallest
// size it allows: no control covers another, no button's text or the persona's name is
// cut, no picker is narrower than its choice, and nothing is cut off at the side.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { open, shots } from './harness.mjs';

const SIZES = [
  { width: 900, height: 600 },
  { width: 1180, height: 760 },
];

// The faults of the layout under `root`, as readable lines (none: it fits).
function layoutFaults(root) {
  const scope = document.querySelector(root);
  // The part of the element that shows: its box within every box that clips it (a control
  // scrolled out of its area shows nothing).
  const visible = (el) => {
    const r = el.getBoundingClientRect();
    let box = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    for (let up = el.parentElement; up && up !== document.body; up = up.parentElement) {
      const st = getComputedStyle(up);
      if (st.overflowX === 'visible' && st.overflowY === 'visible') continue;
      const c = up.getBoundingClientRect();
      box = {
        left: Math.max(box.left, c.left),
        top: Math.max(box.top, c.top),
        right: Math.min(box.right, c.right),
        bottom: Math.min(box.bottom, c.bottom),
      };
    }
    return box;
  };
  const shown = (el) => {
    const v = visible(el);
    return (
      v.right - v.left > 0 && v.bottom - v.top > 0 && getComputedStyle(el).visibility !== 'hidden'
    );
  };
  const name = (el) =>
    `${el.tagName.toLowerCase()} "${(el.getAttribute('aria-label') || el.textContent || el.getAttribute('placeholder') || '').trim().slice(0, 40)}"`;
  const controls = [
    ...scope.querySelectorAll('button, select, input, textarea, [data-testid="persona-name"]'),
  ].filter(shown);
  const faults = [];
  const canvas = document.createElement('canvas').getContext('2d');
  for (const el of controls) {
    const r = el.getBoundingClientRect();
    const style = getComputedStyle(el);
    if (
      el.matches('button, [data-testid="persona-name"]') &&
      (el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1)
    ) {
      faults.push(`${name(el)}: its text is cut`);
    }
    if (el.tagName === 'SELECT' && el.selectedOptions[0]) {
      canvas.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      const need =
        canvas.measureText(el.selectedOptions[0].text).width +
        parseFloat(style.paddingLeft) +
        parseFloat(style.paddingRight);
      if (el.clientWidth < need)
        faults.push(
          `${name(el)}: ${Math.round(el.clientWidth)} px for a choice of ${Math.round(need)} px`,
        );
    }
    if (el.matches('input:not([type=checkbox]):not([type=range]), textarea') && r.width < 80) {
      faults.push(`${name(el)}: only ${Math.round(r.width)} px wide`);
    }
    // Cut off at the side by a box that clips (scrolling down is fine, sideways is not).
    for (let up = el.parentElement; up && up !== document.body; up = up.parentElement) {
      const o = getComputedStyle(up).overflowX;
      if (o === 'visible') continue;
      const box = up.getBoundingClientRect();
      if (r.left < box.left - 1 || r.right > box.right + 1)
        faults.push(`${name(el)}: cut at the side`);
      break;
    }
    if (r.right > window.innerWidth + 1) faults.push(`${name(el)}: past the window's edge`);
  }
  for (let i = 0; i < controls.length; i++) {
    for (let j = i + 1; j < controls.length; j++) {
      const [a, b] = [controls[i], controls[j]];
      if (a.contains(b) || b.contains(a)) continue;
      const p = visible(a);
      const q = visible(b);
      const w = Math.min(p.right, q.right) - Math.max(p.left, q.left);
      const h = Math.min(p.bottom, q.bottom) - Math.max(p.top, q.top);
      if (w > 1 && h > 1) faults.push(`${name(a)} and ${name(b)} overlap`);
    }
  }
  return faults;
}

// A longer name than the fixture's, as the built-in personas have.
const longNames = (f) => {
  f.content.personas[0].name = 'The Midnight Park Ranger';
  f.content.personas[0].tagline = 'Calm, dry nature documentary about the lobby';
  return f;
};

describe('layout at the default and the smallest window', () => {
  for (const viewport of SIZES) {
    const size = `${viewport.width}×${viewport.height}`;

    test(`the session view fits at ${size}`, async () => {
      const { page, context, errors } = await open({ viewport, setup: longNames });
      await page.getByTestId('persona-name').getByText('The Midnight Park Ranger').waitFor();
      await page.getByTestId('feed').locator('.feed-row').first().waitFor();
      await page.screenshot({ path: join(shots, `session-${size}.png`) });
      assert.deepEqual(await page.evaluate(layoutFaults, '.main'), []);
      assert.deepEqual(errors, []);
      await context.close();
    });

    test(`the persona editor fits at ${size}`, async () => {
      const { page, context } = await open({ viewport, setup: longNames });
      await page.locator('aside.sidebar').getByRole('button', { name: 'Personas' }).click();
      await page.getByRole('button', { name: 'New persona' }).click();
      const editor = page.getByTestId('persona-editor');
      await editor.getByLabel('Name', { exact: true }).waitFor();
      await page.screenshot({ path: join(shots, `persona-editor-${size}.png`) });
      assert.deepEqual(await page.evaluate(layoutFaults, '.main'), []);
      // One scroll area at the smallest size: the editor is not boxed in beside the cards.
      if (viewport.width < 1180) {
        const box = await editor.evaluate((el) => ({
          height: el.scrollHeight,
          shown: el.clientHeight,
        }));
        assert.ok(
          box.height <= box.shown + 1,
          `the editor scrolls on its own: ${JSON.stringify(box)}`,
        );
      }
      await context.close();
    });
  }
});
