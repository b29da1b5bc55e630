// The hosted account panel of the settings view: signing in by code or restore key, the
// signed-in account with its devices, restore key and viewer triggers.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { calls, open, shots } from './harness.mjs';

const RELAY = 'https://relay.kestrelon.app';
const account = (over = {}) => ({
  account_id: 'acc1',
  devices: 2,
  hosted_ready: true,
  relay: 'r',
  email: 'ann@example.com',
  email_required: false,
  ...over,
});
const signedIn = (over = {}) => ({
  relay: RELAY,
  linked: true,
  restore_key: 'KS-ABCD-EFGH-JKLM-NPQR',
  entitlement: account(over),
  error: null,
});

// Opens the settings view with `cloud` as the first account status and the handlers that
// `handlers` installs (a function run in the page) in place before the view opens.
async function openCloud({ cloud = null, handlers = null, setup = (f) => f, clock = false } = {}) {
  const o = await open({
    clock,
    permissions: ['clipboard-read', 'clipboard-write'],
    setup: (f) => {
      if (cloud) f.cloud = cloud;
      return setup(f);
    },
  });
  if (handlers) await o.page.evaluate(handlers);
  await o.page.locator('aside.sidebar').getByRole('button', { name: 'Settings' }).click();
  await o.page.getByRole('heading', { name: 'Settings' }).waitFor();
  return { ...o, panel: o.page.getByTestId('cloud') };
}

describe('signing in', () => {
  test('the code form: validity, a sign-in that is not switched on, a wrong code, then success', async () => {
    const { page, context, panel, errors } = await openCloud({
      handlers: () => {
        const d = window.__double;
        d.handlers = {
          cloud_email_start: ({ email }) => {
            if (email === 'first@example.com')
              throw 'provider returned 503: email sign-in not configured';
            return null;
          },
          cloud_email_verify: ({ code }) => {
            if (code === '111111') throw "provider returned 401: that code isn't right";
            d.state.cloud = {
              relay: 'https://relay.kestrelon.app',
              linked: true,
              restore_key: 'KS-1',
              entitlement: {
                account_id: 'a',
                devices: 1,
                hosted_ready: true,
                relay: 'r',
                email: 'ann@example.com',
                email_required: false,
              },
              error: null,
            };
            return d.state.cloud;
          },
        };
      },
    });
    await panel.getByText(/^Narration without API keys\./).waitFor();
    assert.match(await panel.innerText(), /Relay: https:\/\/relay\.kestrelon\.app/);
    assert.equal(await panel.getByRole('button', { name: 'Continue without email' }).count(), 0);
    const email = panel.getByLabel('Email');
    const send = panel.getByRole('button', { name: 'Send code' });
    for (const bad of ['ann@example', 'ann x@example.com', '']) {
      await email.fill(bad);
      assert.equal(await send.isDisabled(), true, bad);
    }
    await email.fill('first@example.com');
    await email.press('Enter');
    await panel
      .getByTestId('email-error')
      .getByText("Email sign-in isn't switched on yet.")
      .waitFor();
    await panel.getByRole('button', { name: 'Continue without email' }).waitFor();
    await email.fill('  ann@example.com ');
    await send.click();
    await panel
      .getByText('We sent a 6-digit code to ann@example.com. It expires in 15 minutes.')
      .waitFor();
    assert.deepEqual(
      (await calls(page, 'cloud_email_start')).map((c) => c.email),
      ['first@example.com', 'ann@example.com'],
    );
    assert.equal(await panel.getByTestId('email-error').count(), 0);
    const code = panel.getByLabel('Code');
    assert.equal(await code.evaluate((e) => e === document.activeElement), true);
    const go = panel.getByRole('button', { name: 'Continue', exact: true });
    await code.fill('12345');
    assert.equal(await go.isDisabled(), true);
    await code.fill('111111');
    await code.press('Enter');
    await panel.getByText("That code isn't right. Check the email and try again.").waitFor();
    // Back to step one keeps the address and clears the error.
    await panel.getByRole('button', { name: 'Use a different email' }).click();
    assert.equal(await email.inputValue(), 'ann@example.com');
    assert.equal(await panel.getByTestId('email-error').count(), 0);
    await send.click();
    await code.fill('123 456');
    await panel.getByLabel(/^Email me Kestrelon news/).check();
    await page.screenshot({ path: join(shots, 'cloud-signin.png') });
    const settingsBefore = (await calls(page, 'get_settings')).length;
    await go.click();
    await panel.getByText('Signed in as').waitFor();
    assert.deepEqual((await calls(page, 'cloud_email_verify')).at(-1), {
      email: 'ann@example.com',
      code: '123 456',
      marketingOptIn: true,
    });
    assert.ok(
      (await calls(page, 'get_settings')).length > settingsBefore,
      'the store reloads the settings',
    );
    assert.ok((await calls(page, 'get_key_status')).length >= 2);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a restore key is typed masked and linked; a register shows Creating… while it runs', async () => {
    const { page, context, panel } = await openCloud({
      handlers: () => {
        const d = window.__double;
        d.handlers = {
          cloud_email_start: () => {
            throw 'Email sign-in not configured';
          },
          cloud_redeem: ({ restoreKey }) => {
            if (restoreKey !== 'KS-GOOD') throw 'provider returned 404: restore key not recognised';
            return null;
          },
          cloud_register: () => new Promise((_, reject) => (d.endRegister = reject)),
        };
      },
    });
    await panel.getByRole('button', { name: 'I have a restore key' }).click();
    const row = panel.getByTestId('restore-row');
    const field = row.getByLabel('Restore key');
    const link = row.getByRole('button', { name: 'Link' });
    assert.equal(await field.getAttribute('type'), 'password');
    assert.equal(await field.getAttribute('placeholder'), 'KS-XXXX-XXXX-XXXX-XXXX');
    await field.fill('   ');
    assert.equal(await link.isDisabled(), true);
    await field.press('Enter');
    assert.equal((await calls(page, 'cloud_redeem')).length, 0);
    await field.fill(' KS-BAD ');
    await row.getByRole('button', { name: 'Show' }).click();
    assert.equal(await field.getAttribute('type'), 'text');
    await field.press('Enter');
    await panel
      .getByTestId('cloud-error')
      .getByText(
        "That restore key isn't recognised. Check for typos — letters O/I and digits 0/1 are never used.",
      )
      .waitFor();
    assert.deepEqual(await calls(page, 'cloud_redeem'), [{ restoreKey: ' KS-BAD ' }]);
    await panel.getByLabel('Email').fill('ann@example.com');
    await panel.getByRole('button', { name: 'Send code' }).click();
    const register = panel.getByRole('button', { name: 'Continue without email' });
    await register.click();
    await panel.getByRole('button', { name: 'Creating…' }).waitFor();
    assert.equal(await panel.getByTestId('cloud-error').count(), 0, 'an action clears the error');
    assert.equal(await link.isDisabled(), true);
    await page.evaluate(() =>
      window.__double.endRegister('provider returned 429: too many registrations'),
    );
    await panel
      .getByTestId('cloud-error')
      .getByText('Too many attempts from this network. Try again in an hour.')
      .waitFor();
    assert.equal(await link.isDisabled(), false);
    await context.close();
  });

  test('while the keyring cannot tell whether a token is stored, the panel says so in place of the sign-in', async () => {
    const unread = (keyring) => ({
      relay: RELAY,
      linked: false,
      restore_key: null,
      entitlement: null,
      error: null,
      keyring,
    });
    const { page, context, panel, errors } = await openCloud({
      cloud: unread('locked'),
      setup: (f) => {
        f.keys = ['relay', 'relay_restore'].map((kind) => ({
          kind,
          present: false,
          preview: null,
          keyring: 'locked',
          reason: 'Secret Service: the keyring is locked',
        }));
        return f;
      },
      handlers: () => {
        const d = window.__double;
        d.handlers = {
          unlock_keyring: () => {
            d.state.keys = d.state.keys.map((k) => ({ ...k, keyring: 'no_answer', reason: null }));
            d.state.cloud = { ...d.state.cloud, keyring: 'no_answer' };
            return null;
          },
        };
      },
    });
    const state = panel.getByTestId('cloud-keyring');
    assert.equal(
      await state.locator('p').innerText(),
      "The keyring is locked — this computer's Kestrelon Cloud device token and restore key may be " +
        'stored in it. Unlock it, or Retry. Signing in waits until the keyring answers, so that it replaces nothing.',
    );
    assert.equal(await panel.getByLabel('Email').count(), 0);
    assert.equal(await panel.getByRole('button', { name: 'I have a restore key' }).count(), 0);
    // Unlocking is answered, but the keyring then falls silent: Retry alone is offered.
    await state.getByRole('button', { name: 'Unlock' }).click();
    await state.getByText(/^The keyring did not answer — /).waitFor();
    assert.equal(await state.getByRole('button', { name: 'Unlock' }).count(), 0);
    // It refuses: its words and the variables that give the two keys.
    await page.evaluate(() => {
      const d = window.__double;
      d.state.keys = d.state.keys.map((k) => ({
        ...k,
        keyring: 'refused',
        reason:
          'there is no session bus to reach a keyring on (Cannot autolaunch D-Bus without X11 $DISPLAY)',
      }));
      d.state.cloud = { ...d.state.cloud, keyring: 'refused' };
    });
    await state.getByRole('button', { name: 'Retry' }).click();
    await state
      .getByText(
        'There is no session bus to reach a keyring on (Cannot autolaunch D-Bus without X11 $DISPLAY). ' +
          "This computer's Kestrelon Cloud device token and restore key may be stored in it. Signing in waits until the keyring answers, " +
          'so that it replaces nothing. Set KESTRELON_DEVICE_TOKEN (and KESTRELON_RESTORE_KEY) before starting Kestrelon to give them, ' +
          'or start a keyring, then Retry.',
      )
      .waitFor();
    // The keyring answers and holds no token: the sign-in comes back.
    await page.evaluate(() => {
      const d = window.__double;
      d.state.keys = d.state.keys.map((k) => ({ ...k, keyring: 'open', reason: null }));
      d.state.cloud = { ...d.state.cloud, keyring: 'open' };
    });
    await state.getByRole('button', { name: 'Retry' }).click();
    await panel.getByLabel('Email').waitFor();
    assert.equal(await panel.getByTestId('cloud-keyring').count(), 0);
    assert.equal((await calls(page, 'unlock_keyring')).length, 1);
    assert.equal((await calls(page, 'get_key_status')).filter((a) => a.refresh === true).length, 2);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a first status that fails stands in for Checking…; a linked device without a record says so', async () => {
    const { page, context, panel } = await openCloud({
      handlers: () => (window.__double.fail.cloud_status = 'the hosted service is not configured'),
    });
    await panel.getByText('the hosted service is not configured').waitFor();
    assert.equal(await panel.getByText('Relay:').count(), 0);
    await context.close();
    const second = await openCloud({
      cloud: {
        relay: RELAY,
        linked: true,
        restore_key: null,
        entitlement: null,
        error: 'relay timed out',
      },
    });
    await second.panel
      .getByText("Linked, but the relay couldn't be reached: relay timed out.")
      .waitFor();
    await second.context.close();
  });
});

describe('signed in', () => {
  test('devices, the masked restore key with copy and rotation, and signing out', async () => {
    const { page, context, panel } = await openCloud({
      clock: true,
      cloud: signedIn({ hosted_ready: false }),
      handlers: () => {
        const d = window.__double;
        d.state.devices = {
          devices: [
            { id: 'pc1', name: 'Stream PC', last_seen_at: 1767268800 },
            { id: 'lap', name: 'Laptop', last_seen_at: 1767200000 },
          ],
          this_device: 'pc1',
        };
        d.handlers = {
          cloud_devices: () => d.state.devices,
          cloud_revoke_device: ({ deviceId }) =>
            new Promise(
              (r) =>
                (d.endRevoke = () => {
                  d.state.devices.devices = d.state.devices.devices.filter(
                    (x) => x.id !== deviceId,
                  );
                  r(null);
                }),
            ),
          cloud_rotate_restore_key: () => (
            (d.state.cloud.restore_key = 'KS-NEWK-EYNE-WKEY-NEWK'),
            d.state.cloud.restore_key
          ),
          cloud_unlink: () => (
            (d.state.cloud = { ...d.state.cloud, linked: false, entitlement: null }),
            null
          ),
        };
      },
    });
    await panel.getByText('Signed in as ann@example.com').waitFor();
    await panel
      .getByText(
        "The relay is up but its provider keys aren't configured yet — hosted narration will fail until they are.",
      )
      .waitFor();
    // The restore key is masked until revealed.
    const key = panel.getByTestId('restore-key');
    assert.equal(await key.getByTestId('restore-value').innerText(), '•'.repeat(22));
    await key.getByRole('button', { name: 'Show' }).click();
    assert.equal(await key.getByTestId('restore-value').innerText(), 'KS-ABCD-EFGH-JKLM-NPQR');
    await key.getByRole('button', { name: 'Hide' }).click();
    await key.getByRole('button', { name: 'Copy' }).click();
    await key.getByRole('button', { name: 'Copied' }).waitFor();
    assert.equal(
      await page.evaluate(() => navigator.clipboard.readText()),
      'KS-ABCD-EFGH-JKLM-NPQR',
    );
    await page.clock.runFor(1600);
    await key.getByRole('button', { name: 'Copy' }).waitFor();
    assert.match(await key.innerText(), /"New key" replaces it and invalidates the old one\./);
    await key.getByRole('button', { name: 'New key' }).click();
    await key.getByRole('button', { name: 'Show' }).click();
    await key.getByText('KS-NEWK-EYNE-WKEY-NEWK').waitFor();
    // Devices: this one marked and without Remove; a removal holds the other buttons.
    await panel.getByRole('button', { name: 'Devices (2)' }).click();
    const list = panel.getByTestId('devices');
    await list.waitFor();
    const mine = list.locator('[data-device="pc1"]');
    assert.match(await mine.innerText(), /Stream PC[\s\S]*this device[\s\S]*last seen/);
    assert.equal(await mine.getByRole('button', { name: 'Remove' }).count(), 0);
    await list.locator('[data-device="lap"]').getByRole('button', { name: 'Remove' }).click();
    for (const name of ['Refresh', 'Devices (2)', 'Sign out this device', 'New key']) {
      assert.equal(await panel.getByRole('button', { name }).isDisabled(), true, name);
    }
    await page.evaluate(() => window.__double.endRevoke());
    await list.locator('[data-device="lap"]').waitFor({ state: 'detached' });
    assert.deepEqual(await calls(page, 'cloud_revoke_device'), [{ deviceId: 'lap' }]);
    assert.equal(await panel.getByRole('button', { name: 'Refresh' }).isDisabled(), false);
    await page.screenshot({ path: join(shots, 'cloud-account.png') });
    await panel.getByRole('button', { name: 'Sign out this device' }).click();
    await panel.getByText(/^Narration without API keys\./).waitFor();
    assert.equal((await calls(page, 'cloud_unlink')).length, 1);
    await context.close();
  });

  test('an account without an address offers the attach form; a missing key cannot be copied', async () => {
    const { panel, context } = await openCloud({
      cloud: { ...signedIn({ email: null, email_required: true }), restore_key: null },
    });
    const box = panel.getByTestId('add-email');
    await box.getByText('Add your email to keep this account').waitFor();
    await box.getByLabel('Email').fill('ann@example.com');
    await box.getByRole('button', { name: 'Send code' }).click();
    await box.getByRole('button', { name: 'Add email' }).waitFor();
    const key = panel.getByTestId('restore-key');
    assert.equal(
      await key.getByTestId('restore-value').innerText(),
      '— not on this device; generate a new one —',
    );
    assert.equal(await key.getByRole('button', { name: 'Copy' }).isDisabled(), true);
    await context.close();
  });

  test('viewer triggers need a channel; the channel saves trimmed and lower-cased; the status shows', async () => {
    const { page, panel, context } = await openCloud({
      clock: true,
      cloud: signedIn(),
      setup: (f) => {
        f.settings.viewer_channel = '';
        f.status.viewer = {
          channel: 'ann',
          connected: true,
          reconnecting: false,
          muted: false,
          inflight: 2,
          served: 5,
          failed: 1,
          last_error: null,
        };
        return f;
      },
    });
    const box = panel.getByTestId('viewer');
    const toggle = box.getByLabel('Viewer triggers');
    const channel = box.getByLabel('Channel');
    assert.equal(await toggle.isDisabled(), true);
    assert.equal(
      await box.getByTestId('viewer-status').innerText(),
      'live · 5 played · 1 refunded · 2 queued',
    );
    await channel.fill('  AnnPlays ');
    await channel.press('Enter');
    let saved = (await calls(page, 'set_settings')).at(-1).settings;
    assert.deepEqual([saved.viewer_channel, saved.viewer_triggers], ['annplays', false]);
    assert.equal(await channel.inputValue(), 'annplays');
    await toggle.check();
    assert.equal((await calls(page, 'set_settings')).at(-1).settings.viewer_triggers, true);
    await channel.fill('ANNPLAYS');
    await channel.press('Enter');
    assert.equal((await calls(page, 'set_settings')).length, 2, 'the same channel saves nothing');
    await channel.fill('');
    await channel.blur();
    saved = (await calls(page, 'set_settings')).at(-1).settings;
    assert.deepEqual([saved.viewer_channel, saved.viewer_triggers], ['', false]);
    assert.equal(await toggle.isDisabled(), true);
    await page.evaluate(
      () =>
        (window.__double.state.status.viewer = {
          channel: 'ann',
          connected: false,
          reconnecting: true,
          muted: false,
          inflight: 0,
          served: 0,
          failed: 0,
          last_error: null,
        }),
    );
    await page.clock.runFor(1500);
    await box.getByText('reconnecting…').waitFor();
    await context.close();
  });
});
