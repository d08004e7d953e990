// The model-provider editor in Chromium inside the capabilities tab: the key
// kept, cleared or replaced; inherited against overridden models; fetching
// models with pre-picked ones; a refused change; deleting; and status polls
// that leave a form being filled in alone.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const rig = require('./rig');
const fx = require('./fixtures');

const session = rig.session(test);

async function text(page, selector) {
  return (await page.locator(selector).first().textContent()).trim();
}

function snapshot(overrides = {}) {
  return Object.assign({
    revision: 'rev-7',
    native_config_hint: '~/.config/opencode/opencode.json',
    providers: [
      { id: 'anthropic', display_name: 'Anthropic', custom: false, credential: { source: 'file', masked_preview: 'sk-ant-…9f2c', configured: true },
        models_overridden: false, models: [] },
      { id: 'acme', display_name: 'Acme <i>Gateway</i>', custom: true, base_url: 'https://gw.acme.test/v1', api_protocol: 'anthropic-messages',
        credential: { source: 'file', configured: true }, models_overridden: true,
        models: [{ id: 'acme-large', name: '<b>Large</b>', context_window: 200000, max_tokens: 8192, input: ['text', 'image'], reasoning: true },
          { id: 'acme-small', input: [] }] },
    ],
    builtin_catalog: [
      { id: 'anthropic', display_name: 'Anthropic', configured: true, env_vars: ['ANTHROPIC_API_KEY'], env_detected: false },
      { id: 'deepseek', display_name: 'DeepSeek', configured: false, env_vars: ['DEEPSEEK_API_KEY'], env_detected: true, default_base_url: 'https://api.deepseek.test' },
      { id: 'groq', display_name: 'Groq', configured: false, env_vars: [] },
    ],
    supported_protocols: [
      { id: 'openai-completions', label: 'OpenAI Chat Completions', base_url_placeholder: 'https://api.example.com/v1' },
      { id: 'anthropic-messages', label: 'Anthropic Messages', base_url_placeholder: 'https://api.example.com' },
    ],
  }, overrides);
}

const capsOverview = { coexisting: false, capabilities: [
  { capability: 'opencode', service_key: 'opencode', label: 'OpenCode', installed: true, current_version: '0.9.2' },
  { capability: 'codex', service_key: 'codex', label: 'Codex', installed: true, current_version: '0.31.0' },
] };

async function openEditor(fixtures, options) {
  const opened = await session.open(fx.standard(Object.assign({
    host_capabilities_overview: { reply: capsOverview },
    host_capability_model_providers_list: { reply: snapshot() },
    host_capability_model_providers_upsert: { reply: snapshot() },
    host_capability_model_providers_delete: { reply: snapshot() },
    host_capability_model_providers_discover: { reply: { models: [] } },
  }, fixtures)), options);
  const { page } = opened;
  await page.click('[data-tab="capabilities"]');
  await rig.settle(page);
  await page.locator('[data-cap-key="opencode"] .cap-head').click();
  await rig.settle(page);
  return opened;
}

async function upserts(page) {
  return (await rig.calls(page, 'host_capability_model_providers_upsert')).map((c) => c.args);
}

const provider = (page, id) => page.locator(`[data-mp-provider="${id}"]`);

test('only the three capabilities get the editor; it loads once per card', async () => {
  const { page, context } = await openEditor();
  assert.equal(await page.locator('[data-cap-key="codex"] [data-cap-toggle]').count(), 0, 'codex has neither usage nor editor');
  assert.deepEqual((await rig.calls(page, 'host_capability_model_providers_list')).map((c) => c.args), [{ capability: 'opencode' }]);
  assert.equal(await text(page, '[data-mp-provider="acme"] .mp-name'), 'Acme <i>Gateway</i>');
  assert.equal(await page.locator('#pane-body i').count(), 0);
  await page.locator('[data-cap-key="opencode"] .cap-head').click();
  await page.locator('[data-cap-key="opencode"] .cap-head').click();
  await rig.settle(page);
  assert.equal((await rig.calls(page, 'host_capability_model_providers_list')).length, 1);
  await context.close();
});

test('a load failure shows its text and a retry that loads again', async () => {
  const { page, context } = await openEditor({ host_capability_model_providers_list: [{ fail: 'Agent is not connected' }, { reply: snapshot() }] });
  assert.match(await text(page, '[data-mp-section] .mp-error'), /^Agent is not connected/);
  await page.click('[data-mp-reload]');
  await rig.settle(page);
  assert.equal(await provider(page, 'anthropic').count(), 1);
  await context.close();
});

test('the saved key is kept, cleared with Backspace, or replaced by a typed one', async () => {
  const cases = [
    { name: 'untouched', act: async () => {}, hint: 'Using saved API key (press Backspace to clear).', action: 'keep' },
    { name: 'backspace', act: async (page) => { await page.focus('[data-mp-field="key"]'); await page.keyboard.press('Backspace'); },
      hint: 'Save to clear the saved API key.', action: 'clear' },
    { name: 'typed after the preview', act: async (page) => { await page.focus('[data-mp-field="key"]'); await page.keyboard.press('End'); await page.keyboard.type(' sk-new '); },
      hint: 'Save to replace the saved API key.', action: 'set', key: 'sk-new' },
    { name: 'typed then erased', act: async (page) => {
      await page.focus('[data-mp-field="key"]'); await page.keyboard.press('End'); await page.keyboard.type('x'); await page.keyboard.press('Backspace');
    }, hint: 'Save to clear the saved API key.', action: 'clear' },
  ];
  const { page, context } = await openEditor();
  for (const c of cases) {
    await provider(page, 'anthropic').locator('[data-mp-edit]').click();
    const key = page.locator('[data-mp-field="key"]');
    assert.equal(await key.inputValue(), 'sk-ant-…9f2c', c.name);
    assert.equal(await key.getAttribute('type'), 'text', 'the preview is shown as plain text');
    await c.act(page);
    await rig.settle(page);
    assert.equal(await text(page, '[data-mp-key-hint]'), c.hint, c.name);
    if (c.action !== 'keep') assert.equal(await page.locator('[data-mp-field="key"]').getAttribute('type'), 'password', c.name);
    await page.click('[data-mp-form] button[type="submit"]');
    await rig.settle(page);
    const sent = (await upserts(page)).pop();
    assert.equal(sent.capability, 'opencode');
    assert.equal(sent.revision, 'rev-7');
    const expected = { id: 'anthropic', custom: false, api_key_action: c.action, models_action: 'inherit' };
    if (c.key) expected.api_key = c.key;
    assert.deepEqual(sent.provider, expected, c.name);
    assert.equal(await text(page, '#toast'), 'Saved Anthropic');
    assert.equal(await page.locator('[data-mp-form]').count(), 0, 'the form closes after a save');
  }
  await context.close();
});

test('a built-in provider inherits its models until they are changed', async () => {
  const { page, context } = await openEditor();
  await page.click('[data-mp-open-add]');
  await rig.settle(page);
  assert.equal(await page.locator('[data-mp-field="catalog"]').inputValue(), 'deepseek', 'the first entry not configured yet');
  assert.deepEqual(await page.locator('[data-mp-field="catalog"] option').allTextContents(),
    ['Anthropic (anthropic) · already configured', 'DeepSeek (deepseek)', 'Groq (groq)']);
  assert.equal(await text(page, '[data-mp-key-hint]'), 'Env var detected (DEEPSEEK_API_KEY).');
  await page.click('[data-mp-form] button[type="submit"]');
  await rig.settle(page);
  assert.deepEqual((await upserts(page)).pop().provider, { id: 'deepseek', custom: false, api_key_action: 'keep', models_action: 'inherit' });

  await page.click('[data-mp-open-add]');
  await page.selectOption('[data-mp-field="catalog"]', 'anthropic');
  await rig.settle(page);
  assert.equal(await text(page, '[data-mp-key-hint]'), 'Env var not detected. Enter key or set ANTHROPIC_API_KEY.');
  await page.selectOption('[data-mp-field="catalog"]', 'groq');
  await rig.settle(page);
  assert.equal(await page.locator('[data-mp-key-hint]').count(), 0);
  await page.click('[data-mp-fold]');
  await rig.settle(page);
  assert.match(await text(page, '.mp-models-head'), /Models \(inherited\)/);
  await page.fill('[data-mp-field="baseUrl"]', '  https://groq.proxy.test/v1 ');
  await page.click('[data-mp-add-model]');
  await page.click('[data-mp-add-model]');
  await page.click('[data-mp-add-model]');
  await rig.settle(page);
  const rows = page.locator('[data-mp-model]');
  await rows.nth(0).locator('[data-mp-model-field="id"]').fill(' llama-70b ');
  await rows.nth(0).locator('[data-mp-model-field="name"]').fill('  ');
  await rows.nth(0).locator('[data-mp-model-field="context_window"]').fill('-5');
  await rows.nth(0).locator('[data-mp-model-field="max_tokens"]').fill('4096');
  await rows.nth(0).locator('[data-mp-model-field="image"]').check();
  await rows.nth(1).locator('[data-mp-model-field="name"]').fill('no id, dropped');
  await rows.nth(2).locator('[data-mp-model-field="id"]').fill('mixtral');
  await rows.nth(2).locator('[data-mp-model-field="context_window"]').fill('0');
  await rows.nth(2).locator('[data-mp-model-field="reasoning"]').check();
  await page.locator('[data-mp-field="key"]').fill('  gsk-1  ');
  await page.click('[data-mp-form] button[type="submit"]');
  await rig.settle(page);
  assert.deepEqual((await upserts(page)).pop().provider, {
    id: 'groq', custom: false, api_key_action: 'set', api_key: 'gsk-1', base_url: 'https://groq.proxy.test/v1', models_action: 'override',
    models: [{ id: 'llama-70b', max_tokens: 4096, input: ['text', 'image'], reasoning: false }, { id: 'mixtral', input: ['text'], reasoning: true }],
  });
  await context.close();
});

test('restoring defaults goes back to inherited models, also from an overridden empty list', async () => {
  // With no model rows, the restore changes only the overridden flag: the
  // section must still render again.
  for (const models of [[{ id: 'claude-x' }], []]) {
    const overridden = snapshot();
    overridden.providers[0] = Object.assign({}, overridden.providers[0], { models_overridden: true, models });
    const { page, context } = await openEditor({ host_capability_model_providers_list: { reply: overridden } });
    await provider(page, 'anthropic').locator('[data-mp-edit]').click();
    await page.click('[data-mp-fold]');
    await rig.settle(page);
    assert.match(await text(page, '.mp-models-head'), /Models \(customized\)/, `${models.length} models`);
    await page.click('[data-mp-restore]');
    await rig.settle(page);
    assert.match(await text(page, '.mp-models-head'), /Models \(inherited\)/, `${models.length} models`);
    assert.equal(await page.locator('[data-mp-model]').count(), 0);
    assert.equal(await page.locator('[data-mp-restore]').count(), 0, `${models.length} models`);
    await page.click('[data-mp-form] button[type="submit"]');
    await rig.settle(page);
    assert.equal((await upserts(page)).pop().provider.models_action, 'inherit');
    await context.close();
  }
});

test('a custom endpoint: its fields, protocol and models always sent', async () => {
  const { page, context } = await openEditor();
  await page.click('[data-mp-open-add]');
  await page.click('[data-mp-tab="custom"]');
  await rig.settle(page);
  assert.equal(await text(page, '.mp-add > .mp-hint'), 'Connect any endpoint that speaks a supported API protocol.');
  assert.equal(await page.getAttribute('[data-mp-field="id"]', 'placeholder'), 'acme-gateway');
  assert.equal(await page.getAttribute('[data-mp-field="baseUrl"]', 'placeholder'), 'https://api.example.com/v1');
  assert.equal(await text(page, '[data-mp-form] button[type="submit"]'), 'Create');
  await page.fill('[data-mp-field="id"]', ' My-Gateway ');
  await page.selectOption('[data-mp-field="protocol"]', 'anthropic-messages');
  await rig.settle(page);
  assert.equal(await page.getAttribute('[data-mp-field="baseUrl"]', 'placeholder'), 'https://api.example.com');
  await page.fill('[data-mp-field="baseUrl"]', 'https://gw.example.test');
  await rig.setFixture(page, 'host_capability_model_providers_upsert', { hang: true });
  await page.click('[data-mp-form] button[type="submit"]');
  await rig.settle(page);
  assert.equal(await text(page, '[data-mp-form] button[type="submit"]'), 'Creating…');
  assert.equal(await page.isDisabled('[data-mp-cancel]'), true);
  assert.equal(await page.isDisabled('[data-mp-fetch]'), true, 'no fetch while saving');
  const saved = snapshot();
  saved.providers.push({ id: 'my-gateway', display_name: 'My-Gateway', custom: true, credential: { configured: false } });
  await rig.release(page, 'host_capability_model_providers_upsert', { reply: saved });
  assert.deepEqual((await upserts(page)).pop().provider, { id: 'my-gateway', display_name: 'My-Gateway', custom: true, api_key_action: 'keep',
    base_url: 'https://gw.example.test', api_protocol: 'anthropic-messages', models_action: 'override', models: [] });
  assert.equal(await text(page, '.mp-notice'), 'Saved My-Gateway');
  assert.equal(await provider(page, 'my-gateway').count(), 1);

  // Editing a custom provider copies its models; an empty input list becomes text alone.
  await provider(page, 'acme').locator('[data-mp-edit]').click();
  await rig.settle(page);
  assert.equal(await page.locator('[data-mp-model]').count(), 2);
  assert.equal(await page.locator('[data-mp-model] [data-mp-model-field="name"]').first().inputValue(), '<b>Large</b>');
  await page.click('[data-mp-form] button[type="submit"]');
  await rig.settle(page);
  const edited = (await upserts(page)).pop().provider;
  assert.equal(edited.display_name, 'Acme <i>Gateway</i>');
  assert.deepEqual(edited.models, [
    { id: 'acme-large', name: '<b>Large</b>', context_window: 200000, max_tokens: 8192, input: ['text', 'image'], reasoning: true },
    { id: 'acme-small', input: ['text'], reasoning: false }]);
  await context.close();
});

test('fetching models pre-picks the draft\'s models, or all of them, and applies the picked ones', async () => {
  const found = { models: [{ id: 'acme-large', name: 'ignored, kept from the draft' }, { id: 'acme-mini', name: 'Mini', context_window: 32000, input: ['text', 'image'] },
    { id: 'acme-small' }, { id: 'acme-xl', name: 'acme-xl', reasoning: true }] };
  const { page, context } = await openEditor({ host_capability_model_providers_discover: [{ reply: { models: [] } }, { fail: { code: 401, message: 'unauthorized', data: null } },
    { reply: found }] });
  await provider(page, 'acme').locator('[data-mp-edit]').click();
  await rig.settle(page);
  await page.locator('[data-mp-field="key"]').focus();
  await page.keyboard.press('Backspace');
  await page.keyboard.type(' sk-typed ');
  await rig.settle(page);
  await page.click('[data-mp-fetch]');
  await rig.settle(page);
  assert.equal(await text(page, '[data-mp-form-error]'), 'No models returned by endpoint. Enter model IDs manually.');
  await page.click('[data-mp-fetch]');
  await rig.settle(page);
  assert.equal(await text(page, '[data-mp-form-error]'), 'unauthorized');
  await page.click('[data-mp-fetch]');
  await rig.settle(page);
  assert.deepEqual((await rig.calls(page, 'host_capability_model_providers_discover')).map((c) => c.args)[0], {
    capability: 'opencode', discover: { provider_id: 'acme', custom: true, base_url: 'https://gw.acme.test/v1', api_protocol: 'anthropic-messages', api_key: 'sk-typed' } });
  assert.equal(await page.locator('[data-mp-form-error]').count(), 0);
  const picked = await page.locator('[data-mp-discover-item]').evaluateAll((boxes) => boxes.filter((b) => b.checked).map((b) => b.getAttribute('data-mp-discover-item')));
  assert.deepEqual(picked, ['acme-large', 'acme-small'], 'only the models the draft holds');
  // The search filters in place: the box is not drawn again.
  await page.evaluate(() => { document.querySelector('[data-mp-discover]').__kept = true; });
  await page.fill('[data-mp-discover-search]', 'MI');
  assert.deepEqual(await page.locator('[data-mp-discover-row]:visible').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-mp-discover-row'))), ['acme-mini']);
  assert.equal(await page.evaluate(() => document.querySelector('[data-mp-discover]').__kept), true);
  await page.check('[data-mp-discover-item="acme-mini"]');
  await page.fill('[data-mp-discover-search]', '');
  await page.uncheck('[data-mp-discover-item="acme-small"]');
  await page.check('[data-mp-discover-item="acme-xl"]');
  await page.click('[data-mp-discover-apply]');
  await rig.settle(page);
  assert.equal(await page.locator('[data-mp-discover]').count(), 0);
  await page.click('[data-mp-form] button[type="submit"]');
  await rig.settle(page);
  assert.deepEqual((await upserts(page)).pop().provider.models, [
    { id: 'acme-large', name: '<b>Large</b>', context_window: 200000, max_tokens: 8192, input: ['text', 'image'], reasoning: true },
    { id: 'acme-mini', name: 'Mini', context_window: 32000, input: ['text', 'image'], reasoning: false },
    { id: 'acme-xl', input: ['text'], reasoning: true }]);

  // A draft without model ids picks everything.
  await page.click('[data-mp-open-add]');
  await page.click('[data-mp-tab="custom"]');
  await page.click('[data-mp-add-model]');
  await rig.settle(page);
  await page.click('[data-mp-fetch]');
  await rig.settle(page);
  const all = await page.locator('[data-mp-discover-item]').evaluateAll((boxes) => boxes.filter((b) => b.checked).length);
  assert.equal(all, 4);
  assert.deepEqual((await rig.calls(page, 'host_capability_model_providers_discover')).pop().args.discover,
    { custom: true, api_protocol: 'openai-completions' });
  await page.click('[data-mp-discover-cancel]');
  await rig.settle(page);
  assert.equal(await page.locator('[data-mp-discover]').count(), 0);
  await context.close();
});

test('a refused change keeps the draft and the snapshot; a delete confirms and sends the revision', async () => {
  const conflict = { code: 409, message: 'revision conflict: configuration changed', data: { revision: 'rev-8' } };
  const afterDelete = snapshot({ revision: 'rev-9', providers: [snapshot().providers[0]] });
  const { page, context } = await openEditor({ host_capability_model_providers_upsert: { fail: conflict },
    host_capability_model_providers_delete: [{ fail: 'provider is in use' }, { reply: afterDelete }] });
  await provider(page, 'acme').locator('[data-mp-edit]').click();
  await page.fill('[data-mp-field="displayName"]', 'Renamed');
  await page.click('[data-mp-form] button[type="submit"]');
  await rig.settle(page);
  assert.equal(await text(page, '[data-mp-form-error]'), 'revision conflict: configuration changed');
  assert.equal(await page.inputValue('[data-mp-field="displayName"]'), 'Renamed', 'the draft stays');
  assert.equal(await text(page, '[data-mp-provider="acme"] .mp-name'), 'Acme <i>Gateway</i>', 'the held snapshot stays');

  await provider(page, 'acme').locator('[data-mp-delete]').click();
  assert.equal(await text(page, '#confirm-title'), 'Delete Acme <i>Gateway</i>?');
  assert.equal(await text(page, '#confirm-body'), 'Deleting Acme <i>Gateway</i> removes its native configuration and stored API key (env vars stay untouched).');
  assert.equal(await text(page, '#confirm-ok'), 'Remove');
  assert.match(await page.getAttribute('#confirm-ok', 'class'), /btn-danger/);
  await page.click('#confirm-ok');
  await rig.settle(page);
  assert.equal(await text(page, '#confirm-result'), 'provider is in use');
  await page.click('#confirm-ok');
  await rig.settle(page);
  assert.equal(await page.locator('#confirm-dialog').evaluate((d) => d.open), false);
  assert.deepEqual((await rig.calls(page, 'host_capability_model_providers_delete')).map((c) => c.args),
    [{ capability: 'opencode', revision: 'rev-7', providerId: 'acme' }, { capability: 'opencode', revision: 'rev-7', providerId: 'acme' }]);
  assert.equal(await provider(page, 'acme').count(), 0);
  assert.equal(await page.locator('[data-mp-form]').count(), 0, 'the editor of the deleted provider closes');
  await context.close();
});

test('status polls leave a form being filled in alone', async () => {
  const { page, context } = await openEditor();
  await provider(page, 'anthropic').locator('[data-mp-edit]').click();
  await page.click('[data-mp-fold]');
  await rig.settle(page);
  await page.evaluate(() => { document.querySelector('[data-mp-form]').__kept = true; });
  await page.fill('[data-mp-field="baseUrl"]', 'https://proxy.example.test');
  for (let i = 0; i < 4; i += 1) {
    await page.clock.runFor(2000);
    await rig.settle(page);
  }
  assert.ok((await rig.calls(page, 'host_capabilities_overview')).length >= 3, 'the overview was loaded meanwhile');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-mp-field')), 'baseUrl');
  assert.equal(await page.inputValue('[data-mp-field="baseUrl"]'), 'https://proxy.example.test');
  // Unfocused too: nothing the section shows has changed, so nothing is drawn again.
  await page.evaluate(() => document.activeElement.blur());
  await page.clock.runFor(6000);
  await rig.settle(page);
  assert.equal(await page.evaluate(() => document.querySelector('[data-mp-form]').__kept), true);
  await context.close();
});

test('screenshots of the editor, light and dark, in English and Chinese', async () => {
  for (const [name, colorScheme, locale] of [['en-light', 'light', 'en'], ['en-dark', 'dark', 'en'], ['zh-dark', 'dark', 'zh-TW']]) {
    const { page, context, errors } = await openEditor({ host_status: { reply: fx.status({ locale }) } }, { colorScheme, reducedMotion: 'reduce' });
    await provider(page, 'acme').locator('[data-mp-edit]').click();
    await rig.settle(page);
    await page.locator('[data-cap-key="opencode"]').evaluate((el) => el.scrollIntoView());
    await rig.screenshot(page, `model-providers-${name}`);
    if (locale === 'zh-TW') assert.equal(await text(page, '[data-mp-form] button[type="submit"]'), '保存');
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(errors, []);
    await context.close();
  }
});
