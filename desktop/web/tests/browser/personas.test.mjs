// The personas view, the voice picker and the persona sheet editor against the double.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { calls, open, shots } from './harness.mjs';

const REFUSAL = (id, phrase) =>
  `persona '${id}' mentions "${phrase}" — which may refer to a real person or their voice; confirm you hold the rights to use it`;

function withVoices(f, keys = { eleven_labs: true, cartesia: true }) {
  f.keys = Object.entries(keys).map(([kind, present]) => ({ kind, present }));
  f.voices = {
    elevenlabs: [
      {
        id: 'el1',
        name: 'Rachel',
        provider: 'elevenlabs',
        category: 'premade',
        description: 'calm',
        preview_url: null,
      },
      {
        id: 'el2',
        name: 'My Clone',
        provider: 'elevenlabs',
        category: 'cloned',
        description: '',
        preview_url: null,
      },
    ],
    cartesia: [
      {
        id: 'ca1',
        name: 'Narrator',
        provider: 'cartesia',
        category: 'library',
        description: 'warm',
        preview_url: null,
      },
    ],
    errors: [],
  };
  f.content.personas[1].origin = 'user';
  f.content.personas.push({
    ...f.content.personas[0],
    id: 'remix',
    name: 'Remixed',
    origin: 'override',
    family_safe: true,
    has_cartesia_voice: false,
  });
  f.sheets = {
    ranger: {
      id: 'ranger',
      name: 'Park Ranger',
      tagline: 'Calm',
      role: 'You are a park ranger narrating.',
      tone: ['calm'],
      vocabulary: [],
      never: [],
      samples: ['Look.'],
      favourite_tags: ['[whispers]', '[hums]'],
      family_safe: false,
      voice: { cartesia: 'c-1', elevenlabs: null, design_brief: 'old, warm' },
      temperature: null,
      rights: null,
    },
    remix: {
      id: 'remix',
      name: 'Remixed',
      tagline: '',
      role: 'You are a remix of a ranger.',
      tone: ['x'],
      vocabulary: [],
      never: [],
      samples: [],
      favourite_tags: [],
      family_safe: true,
      voice: { cartesia: null, elevenlabs: null, design_brief: '' },
      temperature: 1,
      rights: null,
    },
  };
  return f;
}

async function openPersonas(setup = (f) => withVoices(f)) {
  const o = await open({ setup });
  await o.page.locator('aside.sidebar').getByRole('button', { name: 'Personas' }).click();
  await o.page.getByRole('heading', { name: 'Personas' }).waitFor();
  return o;
}

describe('personas view', () => {
  test('cards show badges, samples, and select on click but not from their buttons', async () => {
    const { page, context } = await openPersonas();
    const ranger = page.locator('[data-persona="ranger"]');
    const hype = page.locator('[data-persona="hype"]');
    const remix = page.locator('[data-persona="remix"]');
    assert.match(await ranger.innerText(), /voice bound[\s\S]*“Park Ranger sample line\.”/);
    assert.doesNotMatch(await ranger.innerText(), /yours|edited/);
    assert.match(await hype.innerText(), /yours/);
    assert.match(await remix.innerText(), /edited[\s\S]*family safe[\s\S]*no voice yet/);
    await page.screenshot({ path: join(shots, 'personas.png') });
    await hype.getByRole('button', { name: 'Edit' }).click();
    assert.equal((await calls(page, 'set_settings')).length, 0);
    await hype.click({ position: { x: 10, y: 10 } });
    assert.equal((await calls(page, 'set_settings'))[0].settings.persona_id, 'hype');
    await context.close();
  });

  test('voice buttons wait for a provider key', async () => {
    const { page, context } = await openPersonas((f) =>
      withVoices(f, { eleven_labs: false, cartesia: false }),
    );
    const button = page
      .locator('[data-persona="ranger"]')
      .getByRole('button', { name: 'Choose voice' });
    assert.equal(await button.isDisabled(), true);
    assert.equal(
      await button.getAttribute('title'),
      'Add an ElevenLabs or Cartesia key in Settings',
    );
    await context.close();
  });

  test('the picker binds a voice from the list, by ID, and back to the default', async () => {
    const { page, context } = await openPersonas();
    await page
      .locator('[data-persona="ranger"]')
      .getByRole('button', { name: 'Choose voice' })
      .click();
    const picker = page.getByTestId('voice-picker');
    // The status's speaker is Cartesia: the picker opens on that tab.
    await picker.getByText('Narrator').waitFor();
    await picker.getByRole('button', { name: 'ElevenLabs' }).click();
    const rows = await picker
      .locator('[data-voice-row]')
      .evaluateAll((els) => els.map((e) => e.dataset.voiceRow));
    assert.deepEqual(rows, ['Persona default', 'My Clone', 'Rachel']);
    await picker.getByPlaceholder('Search your voices…').fill('premade');
    assert.match(await picker.locator('[data-voice-row="Rachel"]').innerText(), /library/);
    assert.equal(await picker.locator('[data-voice-row="My Clone"]').count(), 0);
    await picker.getByPlaceholder('Search your voices…').fill('');
    await picker.locator('[data-voice-row="Rachel"]').click();
    await picker.locator('[data-voice-row="Rachel"][data-active="true"]').waitFor();
    const id = picker.getByLabel('Voice ID');
    const use = picker.getByRole('button', { name: 'Use this voice' });
    for (const [text, ok] of [
      ['a'.repeat(14), false],
      ['abc-defghijklmnop', false],
      [`  ${'b'.repeat(15)}  `, true],
    ]) {
      await id.fill(text);
      assert.equal(await use.isDisabled(), !ok, text);
    }
    await use.click();
    assert.equal(await id.inputValue(), '');
    await picker.getByTestId('in-use').getByText('b'.repeat(15)).waitFor();
    await page.screenshot({ path: join(shots, 'voice-picker.png') });
    await picker.locator('[data-voice-row="Persona default"]').click();
    await picker.getByTestId('in-use').waitFor({ state: 'detached' });
    assert.deepEqual(await calls(page, 'set_persona_voice'), [
      { personaId: 'ranger', provider: 'elevenlabs', voiceId: 'el1' },
      { personaId: 'ranger', provider: 'elevenlabs', voiceId: 'b'.repeat(15) },
      { personaId: 'ranger', provider: 'elevenlabs', voiceId: null },
    ]);
    await picker.locator('[data-voice-row="Rachel"]').getByRole('button').click();
    assert.deepEqual((await calls(page, 'preview_voice'))[0], {
      personaId: 'ranger',
      provider: 'elevenlabs',
      voiceId: 'el1',
    });
    // Opening the editor replaces the picker.
    await page.locator('[data-persona="ranger"]').getByRole('button', { name: 'Edit' }).click();
    await page.getByTestId('persona-editor').waitFor();
    assert.equal(await page.getByTestId('voice-picker').count(), 0);
    await context.close();
  });

  test('the picker switches to the only provider with a key', async () => {
    const { page, context } = await openPersonas((f) => {
      withVoices(f, { eleven_labs: false, cartesia: true });
      f.status.speaker = 'hosted';
      return f;
    });
    await page
      .locator('[data-persona="ranger"]')
      .getByRole('button', { name: 'Choose voice' })
      .click();
    const picker = page.getByTestId('voice-picker');
    await picker.getByText('Narrator').waitFor();
    assert.equal(await picker.getByRole('button', { name: 'ElevenLabs' }).isDisabled(), true);
    await context.close();
  });
});

describe('persona sheet editor', () => {
  test('a new sheet fills its id from the name, warns on taken ids and saves', async () => {
    const { page, context } = await openPersonas();
    await page.getByRole('button', { name: 'New persona' }).click();
    const ed = page.getByTestId('persona-editor');
    await ed.getByText('Untitled').waitFor();
    await ed.getByLabel('Name', { exact: true }).fill('The Naturalist!');
    assert.equal(await ed.getByLabel('Id', { exact: true }).inputValue(), 'the-naturalist');
    await ed.getByLabel('Id', { exact: true }).fill('ranger');
    await ed
      .getByText('This id belongs to a bundled persona; saving creates your own override of it.')
      .waitFor();
    await ed.getByLabel('Id', { exact: true }).fill('hype');
    await ed.getByText('A persona with this id already exists — saving will replace it.').waitFor();
    // A typed space or hyphen at the end stays while the id is typed and goes once the
    // field is left; a pasted name keeps its hyphen.
    await ed.getByLabel('Id', { exact: true }).fill('');
    await ed.getByLabel('Id', { exact: true }).pressSequentially('my ');
    assert.equal(await ed.getByLabel('Id', { exact: true }).inputValue(), 'my-');
    await ed.getByLabel('Tagline').focus();
    assert.equal(await ed.getByLabel('Id', { exact: true }).inputValue(), 'my');
    await ed.getByLabel('Id', { exact: true }).fill('my guy');
    assert.equal(await ed.getByLabel('Id', { exact: true }).inputValue(), 'my-guy');
    assert.equal(await ed.getByText('Audition needs a voice id for cartesia.').count(), 1);
    assert.equal(await ed.getByRole('button', { name: 'Hear a line' }).isDisabled(), true);
    await ed.getByRole('button', { name: '[excited]' }).click();
    await ed.locator('[data-list="Tone rules"] input').first().fill('Warm');
    assert.equal(await ed.getByText('Creativity 0.90').count(), 1);
    await page.screenshot({ path: join(shots, 'persona-editor.png') });
    await ed.getByRole('button', { name: 'Save' }).click();
    await ed.waitFor({ state: 'detached' });
    const [{ persona }] = await calls(page, 'save_persona');
    assert.equal(persona.id, 'my-guy');
    assert.deepEqual(persona.favourite_tags, ['[excited]']);
    assert.deepEqual(persona.tone, ['Warm']);
    assert.deepEqual(persona.never, ['reference real people, teams or brands']);
    await page.locator('[data-persona="my-guy"]').waitFor();
    await context.close();
  });

  test('a name and an id typed letter by letter, with a dash, save as typed', async () => {
    const { page, context, errors } = await openPersonas();
    await page.getByRole('button', { name: 'New persona' }).click();
    const ed = page.getByTestId('persona-editor');
    const name = ed.getByLabel('Name', { exact: true });
    const id = ed.getByLabel('Id', { exact: true });
    await name.pressSequentially('Zed Caster');
    assert.equal(await id.inputValue(), 'zed-caster');
    await id.fill('');
    await id.pressSequentially('zed-c-');
    assert.equal(await id.inputValue(), 'zed-c-');
    // Once typed, the id no longer follows the name; leaving it trims it.
    await name.press('End');
    await name.pressSequentially(' Two');
    assert.equal(await id.inputValue(), 'zed-c');
    await ed.locator('[data-list="Tone rules"] input').first().fill('Warm');
    await ed.getByLabel('Role').fill('You are a caster who calls every play with glee.');
    // Saved straight from the id field: the id is saved as its slug.
    await id.press('End');
    await id.pressSequentially('-');
    await ed.getByRole('button', { name: 'Save' }).click();
    await ed.waitFor({ state: 'detached' });
    const [{ persona }] = await calls(page, 'save_persona');
    assert.equal(persona.id, 'zed-c');
    assert.equal(persona.name, 'Zed Caster Two');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('Save waits for an id the program takes: one typed long stops at 40, a lone dash waits', async () => {
    const { page, context, errors } = await openPersonas();
    await page.getByRole('button', { name: 'New persona' }).click();
    const ed = page.getByTestId('persona-editor');
    const id = ed.getByLabel('Id', { exact: true });
    const save = ed.getByRole('button', { name: 'Save' });
    const refused = ed.getByTestId('id-refused');
    await ed.getByLabel('Name', { exact: true }).fill('Long Caster');
    await id.fill('');
    await id.pressSequentially('-');
    assert.equal(await id.inputValue(), '-');
    assert.equal(await save.isDisabled(), true);
    assert.equal(
      await refused.innerText(),
      'The id needs 2–40 lowercase letters, digits or dashes.',
    );
    await id.fill('');
    const long = 'abcdefghij'.repeat(4) + 'klmno';
    await id.pressSequentially(long);
    assert.equal(await id.inputValue(), long.slice(0, 40));
    assert.equal(await save.isDisabled(), false);
    assert.equal(await refused.count(), 0);
    await save.click();
    await ed.waitFor({ state: 'detached' });
    const [{ persona }] = await calls(page, 'save_persona');
    assert.equal(persona.id, long.slice(0, 40));
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a guard refusal asks for rights, and confirming saves with them', async () => {
    const { page, context } = await openPersonas();
    await page.evaluate(
      (t) => (window.__double.fail.save_persona = t),
      REFUSAL('ranger', 'sound like Someone'),
    );
    await page.locator('[data-persona="ranger"]').getByRole('button', { name: 'Edit' }).click();
    const ed = page.getByTestId('persona-editor');
    await ed.getByText('Edit (saves as your override)').waitFor();
    await ed.getByLabel('Role').waitFor();
    assert.equal(await ed.getByLabel('Id', { exact: true }).isDisabled(), true);
    assert.equal(await ed.getByRole('button', { name: 'Delete' }).count(), 0);
    assert.equal(await ed.getByText('Creativity 0.90').count(), 1);
    // Tags of the sheet beyond the built-in ten follow them.
    assert.equal(
      await ed.getByRole('button', { name: '[hums]' }).getAttribute('aria-pressed'),
      'true',
    );
    await ed.getByRole('button', { name: 'Save' }).click();
    const prompt = ed.getByTestId('rights-prompt');
    await prompt
      .getByText(
        'This persona mentions “sound like Someone”, which may refer to a real person or their voice.',
      )
      .waitFor();
    assert.equal(await ed.getByTestId('editor-error').count(), 0);
    await prompt.getByRole('button', { name: 'Edit the sheet instead' }).click();
    assert.equal(await ed.getByTestId('rights-prompt').count(), 0);
    await ed.getByRole('button', { name: 'Save' }).click();
    const confirm = prompt.getByRole('button', { name: 'Confirm and save' });
    assert.equal(await confirm.isDisabled(), true);
    await prompt.getByRole('checkbox').check();
    await prompt
      .getByPlaceholder('Who granted it (optional): name, agency, licence reference')
      .fill('  Agency X ');
    await page.evaluate(() => delete window.__double.fail.save_persona);
    await confirm.click();
    await ed.waitFor({ state: 'detached' });
    const saved = await calls(page, 'save_persona');
    const rights = saved.at(-1).persona.rights;
    assert.equal(rights.holder, 'Agency X');
    assert.match(rights.confirmed_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    await context.close();
  });

  test('duplicate, audition with chips, other failures in the error box', async () => {
    const { page, context } = await openPersonas();
    await page
      .locator('[data-persona="ranger"]')
      .getByRole('button', { name: 'Duplicate' })
      .click();
    const ed = page.getByTestId('persona-editor');
    await ed.getByText('Duplicate persona').waitFor();
    await ed.getByLabel('Role').waitFor();
    assert.equal(await ed.getByLabel('Id', { exact: true }).inputValue(), 'ranger-2');
    assert.equal(await ed.getByLabel('Name', { exact: true }).inputValue(), 'Park Ranger (copy)');
    assert.equal(await ed.getByLabel('Cartesia voice id').inputValue(), '');
    assert.equal(await ed.getByLabel('Voice design brief').inputValue(), 'old, warm');
    await ed.getByLabel('Cartesia voice id').fill('c-9');
    const text = ed.getByLabel('Audition text');
    await ed.getByRole('button', { name: 'Disaster' }).click();
    assert.equal(
      await text.inputValue(),
      'The player fell off a ledge and died to nothing at all.',
    );
    await text.fill('The player fell off a ledge and died to nothing at ALL.');
    assert.equal(await ed.locator('[data-testid="audition"] .chip.on').count(), 0);
    await ed.getByRole('button', { name: 'Hear a line' }).click();
    await ed.getByTestId('audition-line').getByText('“Look at that, folks.”').waitFor();
    await page.evaluate(
      () =>
        (window.__double.fail.audition_persona =
          'the persona passed on that moment — try another situation'),
    );
    await ed.getByRole('button', { name: 'Hear a line' }).click();
    await ed
      .getByTestId('editor-error')
      .getByText('the persona passed on that moment — try another situation')
      .waitFor();
    assert.equal((await calls(page, 'audition_persona'))[0].persona.voice.cartesia, 'c-9');
    await context.close();
  });

  test('an override offers reset to bundled', async () => {
    const { page, context } = await openPersonas();
    await page.locator('[data-persona="remix"]').getByRole('button', { name: 'Edit' }).click();
    const ed = page.getByTestId('persona-editor');
    await ed.getByText('Creativity 1.00').waitFor();
    await ed.getByRole('button', { name: 'Reset to bundled' }).click();
    await ed.getByRole('button', { name: 'Keep' }).waitFor();
    await ed.getByRole('button', { name: 'Delete override (restore bundled)' }).click();
    await ed.waitFor({ state: 'detached' });
    assert.deepEqual(await calls(page, 'delete_persona'), [{ id: 'remix' }]);
    await page.locator('[data-persona="remix"]').waitFor({ state: 'detached' });
    await context.close();
  });
});

test('the files the program skipped are listed beside the personas and the presets', async () => {
  const root = '/home/u/.local/share/kestrelon/content';
  const { page, context, errors } = await open({
    setup: (f) => {
      f.content.skipped = {
        personas: [
          { path: `${root}/personas/half.json`, reason: 'failed to parse: EOF while parsing' },
          { path: `${root}/personas/pipe.json`, reason: 'could not be read: not a regular file' },
        ],
        presets: [{ path: `${root}/presets/big.json`, reason: 'could not be read: too large' }],
      };
      return f;
    },
  });
  const presets = page.getByTestId('skipped-preset');
  assert.match(
    await presets.innerText(),
    /1 preset file was skipped:\s*big\.json — could not be read: too large/,
  );
  assert.equal(await presets.locator(`[title="${root}/presets/big.json"]`).count(), 1);
  await page.locator('aside.sidebar').getByRole('button', { name: 'Personas' }).click();
  const personas = page.getByTestId('skipped-persona');
  assert.match(
    await personas.innerText(),
    /2 persona files were skipped:\s*half\.json — failed to parse: EOF while parsing\s*pipe\.json — could not be read: not a regular file/,
  );
  await page.screenshot({ path: join(shots, 'personas-skipped.png') });
  // Nothing is listed while every file loads.
  const clean = await open();
  assert.equal(await clean.page.getByTestId('skipped-preset').count(), 0);
  await clean.page.locator('aside.sidebar').getByRole('button', { name: 'Personas' }).click();
  await clean.page.getByText('Six original commentators').waitFor();
  assert.equal(await clean.page.getByTestId('skipped-persona').count(), 0);
  assert.deepEqual([...errors, ...clean.errors], []);
  await Promise.all([context.close(), clean.context.close()]);
});
