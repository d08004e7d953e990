// The model-provider editor's functions without a browser: which
// capabilities have it, loading once, the signature, and the section's
// markup in both languages.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { UI_DIR } = require('./rig');

// The page loads the texts first; the editor reads failures through them.
require(path.join(UI_DIR, 'i18n.js'));
require(path.join(UI_DIR, 'model-providers.js'));
const MP = globalThis.KESTRUNE_MODEL_PROVIDERS;

// A bridge whose replies the test settles by hand.
function manualBridge() {
  const calls = [];
  return {
    calls,
    invoke(command, args) {
      return new Promise((resolve, reject) => calls.push({ command, args, resolve, reject }));
    },
  };
}

const flush = () => new Promise((resolve) => setImmediate(resolve));

const snapshot = {
  revision: 'r7',
  native_config_hint: '~/.config/opencode/opencode.json',
  providers: [
    { id: 'anthropic', display_name: 'Anthropic', custom: false, credential: { source: 'file', masked_preview: 'sk-…9f', configured: true } },
    { id: 'acme', display_name: '<b>Acme</b> Gateway', custom: true, credential: { configured: false } },
    { id: 'openrouter', display_name: 'OPENROUTER', custom: false, credential: { source: 'env', configured: true } },
  ],
  builtin_catalog: [{ id: 'anthropic', display_name: 'Anthropic', configured: true, env_vars: ['ANTHROPIC_API_KEY'] }],
  supported_protocols: [{ id: 'openai-completions', label: 'OpenAI Chat Completions', base_url_placeholder: 'https://api.example.com/v1' }],
};

test('the editor applies to three capabilities, by service key first', () => {
  const cases = [
    [{ capability: 'opencode' }, true], [{ capability: ' PI ' }, true], [{ service_key: 'opencode_acp', capability: 'x' }, true],
    [{ service_key: 'codex', capability: 'opencode' }, false], [{ service_key: '', capability: 'pi' }, true], [{ capability: 'pi-mono' }, false],
    [{}, false], [null, false],
  ];
  for (const [cap, expected] of cases) assert.equal(MP.supports(cap), expected, JSON.stringify(cap));
});

test('loading happens once, waits while in flight, and again only when forced', async () => {
  const bridge = manualBridge();
  let updates = 0;
  const update = () => { updates += 1; };
  MP.ensureLoaded('card-load', 'opencode', bridge, update, false);
  MP.ensureLoaded('card-load', 'opencode', bridge, update, true);
  assert.deepEqual(bridge.calls.map((c) => [c.command, c.args]), [['host_capability_model_providers_list', { capability: 'opencode' }]]);
  assert.match(MP.renderSection('card-load', 'opencode', [], () => '<i>usage</i>', 'en'), /<i>usage<\/i><div class="mp-note">Loading model providers…<\/div>/);
  bridge.calls[0].reject({ code: -32000, message: 'store locked', data: null });
  await flush();
  assert.equal(updates, 1);
  const failed = MP.renderSection('card-load', 'opencode', [], null, 'en');
  assert.match(failed, /store locked <button type="button" class="link-btn" data-mp-reload>Retry<\/button>/);
  MP.ensureLoaded('card-load', 'opencode', bridge, update, false);
  assert.equal(bridge.calls.length, 1, 'an error is kept until a forced load');
  MP.ensureLoaded('card-load', 'opencode', bridge, update, true);
  assert.equal(bridge.calls.length, 2);
  bridge.calls[1].resolve(snapshot);
  await flush();
  assert.equal(updates, 2);
  MP.ensureLoaded('card-load', 'opencode', bridge, update, false);
  assert.equal(bridge.calls.length, 2, 'a snapshot is kept');
  MP.ensureLoaded('card-none', 'pi', null, update, true);
  assert.equal(MP.renderSection('card-none', 'pi', [], () => '', 'en'), '<div class="mp-section" data-mp-section data-mp-key="card-none" data-mp-cap="pi"></div>',
    'without a bridge nothing loads');
});

test('the signature follows what the section shows', async () => {
  const bridge = manualBridge();
  const before = MP.getSignature();
  MP.ensureLoaded('card-sig', 'pi', bridge, () => {}, false);
  const loading = MP.getSignature();
  assert.notEqual(loading, before);
  assert.equal(MP.getSignature(), loading, 'stable while nothing changes');
  bridge.calls[0].resolve({ providers: [], revision: '1' });
  await flush();
  assert.notEqual(MP.getSignature(), loading);
  assert.match(MP.getSignature(), /"card-sig",false,"",null,false,"builtin",false,"","",\{"providers":\[\],"revision":"1"\},null,\[false,0\]/);
});

test('the section lists providers with their marks, escapes the Agent\'s texts, and speaks Chinese for every zh locale', async () => {
  const bridge = manualBridge();
  MP.ensureLoaded('card-list', 'opencode', bridge, () => {}, false);
  bridge.calls[0].resolve(snapshot);
  await flush();
  const en = MP.renderSection('card-list', 'opencode', [], () => 'USAGE', 'en');
  assert.doesNotMatch(en, /USAGE/, 'no other usage once the snapshot is loaded');
  assert.doesNotMatch(en, /<b>Acme/);
  assert.match(en, /&lt;b&gt;Acme&lt;\/b&gt; Gateway<\/span><span class="mp-id mono">acme<\/span><span class="tag">Custom<\/span><span class="dot warn">/);
  assert.match(en, /<span class="mp-name">Anthropic<\/span><span class="dot ok">/, 'no id when it is the name but for case');
  assert.match(en, /<span class="mp-name">OPENROUTER<\/span><span class="dot ok">/);
  assert.match(en, /data-mp-open-add>\+ Add provider</);
  assert.match(en, /Native config: <span class="mono">~\/\.config\/opencode\/opencode\.json<\/span>/);
  for (const locale of ['zh-TW', 'ZH-cn', 'zh']) {
    const zh = MP.renderSection('card-list', 'opencode', [], null, locale);
    assert.match(zh, /\+ 添加服务商/, locale);
    assert.match(zh, />编辑</, locale);
  }
  assert.match(MP.renderSection('card-list', 'opencode', [], null, 'ja'), /Add provider/);
  const empty = manualBridge();
  MP.ensureLoaded('card-empty', 'pi', empty, () => {}, false);
  empty.calls[0].resolve({ providers: [] });
  await flush();
  assert.match(MP.renderSection('card-empty', 'pi', [], null, 'en'), /No model providers configured yet\./);
});

test('a provider with a usage source shows one fused usage block', async () => {
  const bridge = manualBridge();
  MP.ensureLoaded('card-usage', 'opencode', bridge, () => {}, false);
  bridge.calls[0].resolve({ providers: [
    { id: 'opencode-go', usage_source_key: 'opencode-go' }, { id: 'deepseek', usage_source_key: 'deepseek' }, { id: 'plain' },
  ] });
  await flush();
  const blocks = [
    { source: 'Wallet', windows: [], extras: [], balance: { amount: '1' } },
    { source: 'DeepSeek', windows: [], extras: [], balance: { amount: '2' } },
    { source: 'Team', windows: [{ label: 'w1' }], extras: [], balance: null },
    { source: 'OpenCode Go', windows: [{ label: 'w2' }], extras: [], balance: null },
  ];
  const drawn = [];
  MP.renderSection('card-usage', 'opencode', blocks, (b) => { drawn.push(b.map((x) => x.source)); return ''; }, 'en');
  assert.deepEqual(drawn, [['OpenCode Go'], ['DeepSeek']]);
  drawn.length = 0;
  MP.renderSection('card-usage', 'opencode', [blocks[0], blocks[2]], (b) => { drawn.push(b.map((x) => x.source)); return ''; }, 'en');
  assert.deepEqual(drawn, [['Team'], ['Wallet']], 'else the first block of the kind');
});
