// Model-provider editor shown inside the expanded card of the capabilities
// that let the user pick their model providers. The Agent owns the
// configuration: the editor lists it, writes it guarded by its revision, and
// asks an endpoint for its models, all through window commands. It keeps its
// own state per card and its own two-language texts.
// Publishes KESTRUNE_MODEL_PROVIDERS.
(function (global) {
  'use strict';

  const I18n = global.ServiceI18n;
  const SUPPORTED = ['opencode', 'opencode_acp', 'pi'];
  const DEFAULT_PROTOCOL = 'openai-completions';
  const CUSTOM_ID_PLACEHOLDER = 'acme-gateway';
  const BASE_URL_EXAMPLE = 'https://gateway.example.com/v1';
  const HIDDEN_KEY = '••••••••';
  // Providers whose own usage the Agent reports: which usage block to show
  // in the provider's card.
  const FUSED_USAGE = {
    'opencode-go': { kind: 'windows', title: /opencode go/i },
    deepseek: { kind: 'balance', title: /deepseek/i },
  };

  const TEXTS = {
    en: {
      loading: 'Loading model providers…',
      retry: 'Retry',
      empty: 'No model providers configured yet.',
      edit: 'Edit',
      remove: 'Remove',
      customTag: 'Custom',
      addProvider: 'Add provider',
      tabBuiltin: 'Built-in',
      tabCustom: 'Custom endpoint',
      tabBuiltinHint: 'Pick a provider from the catalog and give it an API key.',
      tabCustomHint: 'Connect any endpoint that speaks a supported API protocol.',
      provider: 'Provider',
      alreadyConfigured: 'already configured',
      customId: 'Provider ID',
      customIdHint: 'Lowercase letter followed by lowercase letters, digits, or dashes.',
      displayName: 'Display name',
      baseUrl: 'Base URL',
      baseUrlDefault: 'Default base URL',
      apiProtocol: 'API protocol',
      apiKey: 'API key',
      apiKeyPlaceholder: 'Paste an API key',
      apiKeySaved: 'Using saved API key (press Backspace to clear).',
      apiKeyClearPending: 'Save to clear the saved API key.',
      apiKeyReplacePending: 'Save to replace the saved API key.',
      apiKeyEnvDetected: 'Env var detected ({name}).',
      apiKeyEnvMissing: 'Env var not detected. Enter key or set {name}.',
      customized: 'Customize base URL and models',
      modelsTitle: 'Models',
      modelsInherited: 'inherited',
      modelsCustomized: 'customized',
      restoreDefaults: 'Restore defaults',
      fetchModels: 'Fetch models',
      fetchingModels: 'Fetching…',
      addModel: 'Add model',
      modelIdPlaceholder: 'model-id',
      modelNamePlaceholder: 'Name (optional)',
      contextWindow: 'Context window',
      maxTokens: 'Max output',
      inputImage: 'Image input',
      reasoning: 'Reasoning',
      cancel: 'Cancel',
      save: 'Save',
      saving: 'Saving…',
      create: 'Create',
      creating: 'Creating…',
      saved: 'Saved {name}',
      deleteTitle: 'Delete {name}?',
      deleteDesc: 'Deleting {name} removes its native configuration and stored API key (env vars stay untouched).',
      discoverTitle: 'Models from the endpoint',
      discoverSearch: 'Search models',
      discoverApply: 'Use selected',
      discoverEmpty: 'No models returned by endpoint. Enter model IDs manually.',
      nativeHint: 'Native config: ',
    },
    zh: {
      loading: '正在加载模型服务商…',
      retry: '重试',
      empty: '尚未配置模型服务商。',
      edit: '编辑',
      remove: '删除',
      customTag: '自定义',
      addProvider: '添加服务商',
      tabBuiltin: '内置',
      tabCustom: '自定义端点',
      tabBuiltinHint: '从目录中选择服务商并填写 API 密钥。',
      tabCustomHint: '连接任何兼容所支持 API 协议的端点。',
      provider: '服务商',
      alreadyConfigured: '已配置',
      customId: '服务商 ID',
      customIdHint: '以小写字母开头，后跟小写字母、数字或短横线。',
      displayName: '显示名称',
      baseUrl: 'Base URL',
      baseUrlDefault: '默认 Base URL',
      apiProtocol: 'API 协议',
      apiKey: 'API 密钥',
      apiKeyPlaceholder: '粘贴 API 密钥',
      apiKeySaved: '正在使用已保存的 API 密钥（按退格键清除）。',
      apiKeyClearPending: '保存后将清除已保存的 API 密钥。',
      apiKeyReplacePending: '保存后将替换已保存的 API 密钥。',
      apiKeyEnvDetected: '已检测到环境变量（{name}）。',
      apiKeyEnvMissing: '未检测到环境变量。请输入密钥或设置 {name}。',
      customized: '自定义 Base URL 和模型',
      modelsTitle: '模型',
      modelsInherited: '继承默认',
      modelsCustomized: '已自定义',
      restoreDefaults: '恢复默认',
      fetchModels: '获取模型',
      fetchingModels: '获取中…',
      addModel: '添加模型',
      modelIdPlaceholder: '模型 ID',
      modelNamePlaceholder: '名称（可选）',
      contextWindow: '上下文窗口',
      maxTokens: '最大输出',
      inputImage: '图像输入',
      reasoning: '推理',
      cancel: '取消',
      save: '保存',
      saving: '保存中…',
      create: '创建',
      creating: '创建中…',
      saved: '已保存 {name}',
      deleteTitle: '删除 {name}？',
      deleteDesc: '删除 {name} 会移除其原生配置和已保存的 API 密钥（环境变量不受影响）。',
      discoverTitle: '端点返回的模型',
      discoverSearch: '搜索模型',
      discoverApply: '使用所选',
      discoverEmpty: '端点未返回任何模型。请手动输入模型 ID。',
      nativeHint: '原生配置：',
    },
  };

  // One entry per capability card key, kept for the page's life.
  const entries = new Map();

  function entryFor(key) {
    if (!entries.has(key)) {
      entries.set(key, {
        snapshot: null, loading: false, error: '', editingId: null, addOpen: false, addTab: 'builtin', busy: false,
        formError: '', savedNotice: '', draft: null, discoverModal: null,
      });
    }
    return entries.get(key);
  }

  function textsFor(locale) {
    return /^zh/i.test(String(locale || '')) ? TEXTS.zh : TEXTS.en;
  }

  function translator(locale) {
    const table = textsFor(locale);
    return (key, vars) => {
      let text = table[key] === undefined ? key : table[key];
      for (const [name, value] of Object.entries(vars || {})) text = text.split('{' + name + '}').join(String(value));
      return text;
    };
  }

  function esc(value) {
    if (value === undefined || value === null) return '';
    return String(value).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }

  function str(value) {
    return typeof value === 'string' ? value : '';
  }

  function list(value) {
    return Array.isArray(value) ? value : [];
  }

  function obj(value) {
    return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  }

  // The revision travels back as text, as the Agent wrote it.
  function revisionOf(snapshot) {
    const revision = obj(snapshot).revision;
    if (typeof revision === 'string') return revision;
    return typeof revision === 'number' && Number.isFinite(revision) ? String(revision) : '';
  }

  function supports(cap) {
    const c = obj(cap);
    const key = (str(c.service_key) || str(c.capability)).trim().toLowerCase();
    return SUPPORTED.includes(key);
  }

  // ---------- drafts ----------

  function copyModel(model) {
    const m = obj(model);
    const input = list(m.input).length > 0 ? list(m.input).slice() : ['text'];
    const copy = { id: str(m.id), input, reasoning: m.reasoning === true };
    if (m.name !== undefined && m.name !== null) copy.name = String(m.name);
    if (typeof m.context_window === 'number') copy.context_window = m.context_window;
    if (typeof m.max_tokens === 'number') copy.max_tokens = m.max_tokens;
    return copy;
  }

  function catalogOf(snapshot) {
    return list(obj(snapshot).builtin_catalog).map(obj);
  }

  function protocolsOf(snapshot) {
    return list(obj(snapshot).supported_protocols).map(obj);
  }

  function makeDraft(entry, mode, provider) {
    const p = obj(provider);
    const custom = mode === 'add-custom' || (mode === 'edit' && p.custom === true);
    let id = '';
    if (mode === 'edit') id = str(p.id);
    else if (mode === 'add-builtin') {
      const catalog = catalogOf(entry.snapshot);
      const free = catalog.find((c) => c.configured !== true) || catalog[0];
      id = free ? str(free.id) : '';
    }
    const credential = obj(p.credential);
    const firstProtocol = protocolsOf(entry.snapshot)[0];
    return {
      mode,
      custom,
      id,
      displayName: str(p.display_name),
      baseUrl: str(p.base_url),
      protocol: str(p.api_protocol) || (firstProtocol && str(firstProtocol.id)) || DEFAULT_PROTOCOL,
      savedKey: mode === 'edit' && credential.source === 'file',
      maskedPreview: str(credential.masked_preview),
      typedKey: '',
      keyCleared: false,
      fetching: false,
      foldOpen: custom,
      modelsOverridden: custom || p.models_overridden === true,
      models: mode === 'edit' ? list(p.models).map(copyModel) : [],
    };
  }

  function savedKeyShown(draft) {
    return draft.savedKey && !draft.keyCleared && draft.typedKey === '';
  }

  // ---------- loading and signature ----------

  function ensureLoaded(key, capability, bridge, update, force) {
    const entry = entryFor(key);
    if (entry.loading || !bridge) return;
    if (!force && (entry.snapshot !== null || entry.error !== '')) return;
    entry.loading = true;
    entry.error = '';
    bridge.invoke('host_capability_model_providers_list', { capability }).then((reply) => {
      entry.snapshot = reply;
    }, (err) => {
      entry.error = I18n.errorText(err) || 'error';
    }).then(() => {
      entry.loading = false;
      if (typeof update === 'function') update();
    });
  }

  function getSignature() {
    const all = [...entries.keys()].sort().map((key) => {
      const e = entries.get(key);
      const d = e.draft;
      return [key, e.loading, e.error, e.editingId, e.addOpen, e.addTab, e.busy, e.formError, e.savedNotice, e.snapshot,
        // Whether the models are overridden counts too: restoring the
        // defaults of an overridden empty list changes nothing else.
        d ? [d.mode, d.custom, d.id, d.protocol, d.keyCleared, d.typedKey !== '', d.foldOpen, d.fetching, d.models.length,
          d.modelsOverridden] : null,
        e.discoverModal ? [true, e.discoverModal.items.length] : [false, 0]];
    });
    return JSON.stringify(all);
  }

  // ---------- rendering ----------

  function fusedBlock(blocks, sourceKey) {
    const rule = FUSED_USAGE[sourceKey];
    if (!rule) return null;
    const ofKind = list(blocks).filter((b) => (b && b.balance ? 'balance' : 'windows') === rule.kind);
    return ofKind.find((b) => rule.title.test(str(b.source))) || ofKind[0] || null;
  }

  function keyHint(draft, catalogEntry, t) {
    const typed = draft.typedKey !== '';
    if (typed && draft.savedKey) return { text: t('apiKeyReplacePending'), tone: '' };
    if (typed) return null;
    if (draft.keyCleared && draft.savedKey) return { text: t('apiKeyClearPending'), tone: 'warn' };
    if (draft.savedKey) return { text: t('apiKeySaved'), tone: 'ok' };
    const envName = !draft.custom && catalogEntry ? str(list(catalogEntry.env_vars)[0]) : '';
    if (envName && catalogEntry.env_detected === true) return { text: t('apiKeyEnvDetected', { name: envName }), tone: 'ok' };
    if (envName) return { text: t('apiKeyEnvMissing', { name: envName }), tone: 'warn' };
    return null;
  }

  function field(label, control) {
    return '<label class="mp-field"><span class="mp-label">' + esc(label) + '</span>' + control + '</label>';
  }

  function textInput(name, value, placeholder, mono) {
    return '<input class="input' + (mono ? ' mono' : '') + '" type="text" data-mp-field="' + name + '" value="' + esc(value) +
      '" placeholder="' + esc(placeholder) + '" autocomplete="off" spellcheck="false">';
  }

  function numberValue(value) {
    return typeof value === 'number' ? String(value) : '';
  }

  function modelsHtml(entry, draft, t) {
    let head = esc(t('modelsTitle'));
    if (!draft.custom) head += ' <span class="mp-muted">(' + esc(t(draft.modelsOverridden ? 'modelsCustomized' : 'modelsInherited')) + ')</span>';
    let links = '';
    if (!draft.custom && draft.modelsOverridden) links += '<button type="button" class="link-btn" data-mp-restore>' + esc(t('restoreDefaults')) + '</button>';
    links += '<button type="button" class="link-btn" data-mp-fetch' + (draft.fetching || entry.busy ? ' disabled' : '') + '>' +
      esc(t(draft.fetching ? 'fetchingModels' : 'fetchModels')) + '</button>';
    const rows = draft.models.map((m, i) => '<div class="mp-model" data-mp-model="' + i + '">' +
      '<div class="mp-model-line"><input class="input mono" type="text" data-mp-model-field="id" value="' + esc(m.id) + '" placeholder="' +
      esc(t('modelIdPlaceholder')) + '" autocomplete="off" spellcheck="false">' +
      '<input class="input" type="text" data-mp-model-field="name" value="' + esc(m.name) + '" placeholder="' + esc(t('modelNamePlaceholder')) +
      '" autocomplete="off" spellcheck="false">' +
      '<button type="button" class="btn btn-small btn-ghost" data-mp-del-model="' + i + '" aria-label="×">×</button></div>' +
      '<div class="mp-model-line"><input class="input" type="number" min="0" step="1" data-mp-model-field="context_window" value="' +
      numberValue(m.context_window) + '" placeholder="' + esc(t('contextWindow')) + '">' +
      '<input class="input" type="number" min="0" step="1" data-mp-model-field="max_tokens" value="' + numberValue(m.max_tokens) +
      '" placeholder="' + esc(t('maxTokens')) + '">' +
      '<label class="mp-check"><input type="checkbox" data-mp-model-field="image"' + (list(m.input).includes('image') ? ' checked' : '') + '>' +
      esc(t('inputImage')) + '</label>' +
      '<label class="mp-check"><input type="checkbox" data-mp-model-field="reasoning"' + (m.reasoning === true ? ' checked' : '') + '>' +
      esc(t('reasoning')) + '</label></div></div>').join('');
    return '<div class="mp-models"><div class="mp-models-head"><span class="mp-label">' + head + '</span><span class="mp-links">' + links +
      '</span></div>' + rows + '<button type="button" class="link-btn" data-mp-add-model>+ ' + esc(t('addModel')) + '</button></div>';
  }

  function formHtml(entry, t) {
    const draft = entry.draft;
    const snapshot = entry.snapshot;
    const catalog = catalogOf(snapshot);
    const catalogEntry = catalog.find((c) => str(c.id) === draft.id) || null;
    let html = '';
    if (draft.mode === 'add-builtin') {
      const options = catalog.map((c) => '<option value="' + esc(c.id) + '"' + (str(c.id) === draft.id ? ' selected' : '') + '>' +
        esc(str(c.display_name) || str(c.id)) + ' (' + esc(c.id) + ')' + (c.configured === true ? ' · ' + esc(t('alreadyConfigured')) : '') +
        '</option>').join('');
      html += field(t('provider'), '<select class="input" data-mp-field="catalog">' + options + '</select>');
    }
    if (draft.mode === 'add-custom') {
      html += field(t('customId'), textInput('id', draft.id, CUSTOM_ID_PLACEHOLDER, true)) + '<div class="mp-hint">' + esc(t('customIdHint')) + '</div>';
    }
    if (draft.custom) {
      const protocols = protocolsOf(snapshot);
      const chosen = protocols.find((p) => str(p.id) === draft.protocol);
      html += field(t('displayName'), textInput('displayName', draft.displayName, draft.id || t('displayName'), false));
      html += field(t('baseUrl'), textInput('baseUrl', draft.baseUrl, (chosen && str(chosen.base_url_placeholder)) || BASE_URL_EXAMPLE, true));
      html += field(t('apiProtocol'), '<select class="input" data-mp-field="protocol">' + protocols.map((p) => '<option value="' + esc(p.id) + '"' +
        (str(p.id) === draft.protocol ? ' selected' : '') + '>' + esc(str(p.label) || str(p.id)) + '</option>').join('') + '</select>');
    }
    const shown = savedKeyShown(draft);
    const keyInput = '<input class="input mono mp-key' + (shown ? ' masked' : '') + '" type="' + (shown ? 'text' : 'password') +
      '" data-mp-field="key" value="' + esc(shown ? draft.maskedPreview || HIDDEN_KEY : draft.typedKey) + '" placeholder="' +
      esc(t('apiKeyPlaceholder')) + '" autocomplete="off" spellcheck="false">';
    html += field(t('apiKey'), keyInput);
    const hint = keyHint(draft, catalogEntry, t);
    if (hint) html += '<div class="mp-hint' + (hint.tone ? ' ' + hint.tone : '') + '" data-mp-key-hint>' + esc(hint.text) + '</div>';
    if (!draft.custom) {
      html += '<button type="button" class="link-btn mp-fold" data-mp-fold aria-expanded="' + draft.foldOpen + '">' + (draft.foldOpen ? '▾' : '▸') + ' ' +
        esc(t('customized')) + '</button>';
      if (draft.foldOpen) {
        const placeholder = (catalogEntry && str(catalogEntry.default_base_url)) || t('baseUrlDefault');
        html += field(t('baseUrl'), textInput('baseUrl', draft.baseUrl, placeholder, true)) + modelsHtml(entry, draft, t);
      }
    } else {
      html += modelsHtml(entry, draft, t);
    }
    if (entry.formError) html += '<div class="mp-error" data-mp-form-error>' + esc(entry.formError) + '</div>';
    const creating = draft.mode === 'add-custom';
    const submit = entry.busy ? (creating ? 'creating' : 'saving') : (creating ? 'create' : 'save');
    html += '<div class="mp-actions"><button type="button" class="btn btn-small" data-mp-cancel' + (entry.busy ? ' disabled' : '') + '>' + esc(t('cancel')) +
      '</button><button type="submit" class="btn btn-small btn-primary"' + (entry.busy ? ' disabled' : '') + '>' + esc(t(submit)) + '</button></div>';
    return '<form class="mp-form" data-mp-form novalidate>' + html + '</form>';
  }

  function providerHtml(entry, provider, blocks, renderUsage, t) {
    const id = str(provider.id);
    const name = str(provider.display_name) || id;
    let head = '<span class="mp-name">' + esc(name) + '</span>';
    if (name.toLowerCase() !== id.toLowerCase()) head += '<span class="mp-id mono">' + esc(id) + '</span>';
    if (provider.custom === true) head += '<span class="tag">' + esc(t('customTag')) + '</span>';
    head += '<span class="dot ' + (obj(provider.credential).configured === true ? 'ok' : 'warn') + '"></span>';
    const actions = '<button type="button" class="link-btn" data-mp-edit="' + esc(id) + '">' + esc(t('edit')) + '</button>' +
      '<button type="button" class="link-btn danger" data-mp-delete="' + esc(id) + '">' + esc(t('remove')) + '</button>';
    const fused = fusedBlock(blocks, str(provider.usage_source_key));
    const usage = fused && typeof renderUsage === 'function' ? '<div class="mp-usage">' + renderUsage([fused]) + '</div>' : '';
    const form = entry.editingId === id && !entry.addOpen && entry.draft ? formHtml(entry, t) : '';
    return '<div class="mp-provider" data-mp-provider="' + esc(id) + '"><div class="mp-provider-head">' + head + '<span class="mp-spacer"></span>' +
      actions + '</div>' + usage + form + '</div>';
  }

  function discoverHtml(modal, t) {
    const search = modal.search.toLowerCase();
    const rows = modal.items.map((item) => '<label class="mp-check mp-discover-item"' + (str(item.id).toLowerCase().includes(search) ? '' : ' hidden') +
      ' data-mp-discover-row="' + esc(item.id) + '"><input type="checkbox" data-mp-discover-item="' + esc(item.id) + '"' +
      (modal.picked.has(item.id) ? ' checked' : '') + '><span class="mono">' + esc(item.id) + '</span></label>').join('');
    return '<div class="mp-discover" data-mp-discover><div class="mp-models-head"><span class="mp-label">' + esc(t('discoverTitle')) + '</span>' +
      '<button type="button" class="link-btn" data-mp-discover-cancel>' + esc(t('cancel')) + '</button></div>' +
      '<input class="input" type="text" data-mp-discover-search value="' + esc(modal.search) + '" placeholder="' + esc(t('discoverSearch')) +
      '" autocomplete="off" spellcheck="false"><div class="mp-discover-list">' + rows + '</div>' +
      '<div class="mp-actions"><button type="button" class="btn btn-small btn-primary" data-mp-discover-apply>' + esc(t('discoverApply')) +
      '</button></div></div>';
  }

  function renderSection(key, capability, blocks, renderUsage, locale) {
    const entry = entryFor(key);
    const t = translator(locale);
    const open = '<div class="mp-section" data-mp-section data-mp-key="' + esc(key) + '" data-mp-cap="' + esc(capability) + '">';
    if (entry.snapshot === null) {
      let html = typeof renderUsage === 'function' ? renderUsage(blocks) : '';
      if (entry.loading) html += '<div class="mp-note">' + esc(t('loading')) + '</div>';
      else if (entry.error) {
        html += '<div class="mp-error">' + esc(entry.error) + ' <button type="button" class="link-btn" data-mp-reload>' + esc(t('retry')) + '</button></div>';
      }
      return open + html + '</div>';
    }
    const snapshot = obj(entry.snapshot);
    const providers = list(snapshot.providers).map(obj);
    let html = '';
    if (entry.savedNotice) html += '<div class="mp-notice">' + esc(entry.savedNotice) + '</div>';
    if (providers.length === 0 && !entry.addOpen) html += '<div class="mp-note">' + esc(t('empty')) + '</div>';
    html += providers.map((p) => providerHtml(entry, p, blocks, renderUsage, t)).join('');
    if (entry.addOpen) {
      html += '<div class="mp-add"><div class="segmented" role="group">' + ['builtin', 'custom'].map((tab) => '<button type="button" data-mp-tab="' + tab +
        '" aria-pressed="' + (entry.addTab === tab) + '">' + esc(t(tab === 'builtin' ? 'tabBuiltin' : 'tabCustom')) + '</button>').join('') + '</div>' +
        '<div class="mp-hint">' + esc(t(entry.addTab === 'builtin' ? 'tabBuiltinHint' : 'tabCustomHint')) + '</div>' +
        (entry.draft ? formHtml(entry, t) : '') + '</div>';
    } else {
      html += '<button type="button" class="mp-add-btn" data-mp-open-add>+ ' + esc(t('addProvider')) + '</button>';
    }
    if (entry.discoverModal) html += discoverHtml(entry.discoverModal, t);
    if (str(snapshot.native_config_hint)) html += '<div class="mp-native">' + esc(t('nativeHint')) + '<span class="mono">' + esc(snapshot.native_config_hint) + '</span></div>';
    return open + html + '</div>';
  }

  // ---------- actions ----------

  function cleanModels(models) {
    return models.map((m) => {
      const clean = { id: str(m.id).trim() };
      const name = str(m.name).trim();
      if (name !== '') clean.name = name;
      if (typeof m.context_window === 'number') clean.context_window = m.context_window;
      if (typeof m.max_tokens === 'number') clean.max_tokens = m.max_tokens;
      clean.input = list(m.input).length > 0 ? list(m.input).slice() : ['text'];
      clean.reasoning = m.reasoning === true;
      return clean;
    }).filter((m) => m.id !== '');
  }

  function providerPayload(draft) {
    const typed = draft.typedKey.trim();
    const action = typed !== '' ? 'set' : draft.keyCleared && draft.savedKey ? 'clear' : 'keep';
    const override = draft.custom || draft.modelsOverridden;
    const provider = { id: draft.id.trim().toLowerCase() };
    if (draft.custom) provider.display_name = draft.displayName.trim() || draft.id.trim();
    provider.custom = draft.custom;
    provider.api_key_action = action;
    if (action === 'set') provider.api_key = typed;
    const base = draft.baseUrl.trim();
    if (base !== '') provider.base_url = base;
    if (draft.custom) provider.api_protocol = draft.protocol;
    provider.models_action = override ? 'override' : 'inherit';
    if (override) provider.models = cleanModels(draft.models);
    return provider;
  }

  function save(entry, capability, opts, t) {
    if (!entry.draft || entry.snapshot === null || entry.busy || !opts.bridge) return;
    entry.busy = true;
    entry.formError = '';
    opts.update();
    const provider = providerPayload(entry.draft);
    opts.bridge.invoke('host_capability_model_providers_upsert', { capability, revision: revisionOf(entry.snapshot), provider }).then((reply) => {
      entry.snapshot = reply;
      entry.editingId = null;
      entry.addOpen = false;
      entry.draft = null;
      entry.discoverModal = null;
      const saved = list(obj(reply).providers).map(obj).find((p) => str(p.id) === provider.id);
      entry.savedNotice = t('saved', { name: (saved && str(saved.display_name)) || provider.id });
      if (typeof opts.toast === 'function') opts.toast(entry.savedNotice);
    }, (err) => {
      entry.formError = I18n.errorText(err);
    }).then(() => {
      entry.busy = false;
      opts.update();
    });
  }

  function discoverRequest(draft) {
    const discover = {};
    const id = draft.id.trim().toLowerCase();
    if (id !== '') discover.provider_id = id;
    discover.custom = draft.custom;
    const base = draft.baseUrl.trim();
    if (base !== '') discover.base_url = base;
    if (draft.custom) discover.api_protocol = draft.protocol;
    const key = draft.typedKey.trim();
    if (key !== '') discover.api_key = key;
    return discover;
  }

  function fetchModels(entry, capability, opts, t, section) {
    const draft = entry.draft;
    if (!draft || draft.fetching || !opts.bridge) return;
    draft.fetching = true;
    entry.formError = '';
    opts.update();
    opts.bridge.invoke('host_capability_model_providers_discover', { capability, discover: discoverRequest(draft) }).then((reply) => {
      const items = list(obj(reply).models).map(obj).filter((m) => str(m.id) !== '');
      if (items.length === 0) {
        entry.formError = t('discoverEmpty');
        return;
      }
      const wanted = new Set(draft.models.map((m) => str(m.id).trim()).filter((id) => id !== ''));
      const picked = new Set(items.map((m) => m.id).filter((id) => wanted.size === 0 || wanted.has(id)));
      entry.discoverModal = { items, picked, search: '' };
    }, (err) => {
      entry.formError = I18n.errorText(err);
    }).then(() => {
      draft.fetching = false;
      opts.update();
      const key = section.getAttribute('data-mp-key');
      const box = global.document && global.document.querySelector('[data-mp-key="' + cssEscape(key) + '"] [data-mp-discover]');
      if (box && typeof box.scrollIntoView === 'function') box.scrollIntoView({ block: 'nearest' });
    });
  }

  function cssEscape(text) {
    return global.CSS && typeof global.CSS.escape === 'function' ? global.CSS.escape(text) : String(text).replace(/["\\]/g, '\\$&');
  }

  function applyDiscovered(entry) {
    const modal = entry.discoverModal;
    const draft = entry.draft;
    if (!modal || !draft) return;
    const held = new Map(draft.models.map((m) => [str(m.id).trim(), m]));
    draft.models = modal.items.filter((item) => modal.picked.has(item.id)).map((item) => {
      if (held.has(item.id)) return held.get(item.id);
      const made = { id: item.id, input: list(item.input).length > 0 ? list(item.input).slice() : ['text'], reasoning: item.reasoning === true };
      if (item.name !== undefined && item.name !== null && String(item.name) !== item.id) made.name = String(item.name);
      if (typeof item.context_window === 'number') made.context_window = item.context_window;
      if (typeof item.max_tokens === 'number') made.max_tokens = item.max_tokens;
      return made;
    });
    draft.modelsOverridden = true;
    entry.discoverModal = null;
  }

  function confirmDelete(entry, capability, providerId, opts, t) {
    if (!opts.bridge || typeof opts.confirm !== 'function') return;
    const provider = list(obj(entry.snapshot).providers).map(obj).find((p) => str(p.id) === providerId) || {};
    const name = str(provider.display_name) || providerId;
    opts.confirm(t('deleteTitle', { name }), t('deleteDesc', { name }), t('remove'), true, () =>
      opts.bridge.invoke('host_capability_model_providers_delete', { capability, revision: revisionOf(entry.snapshot), providerId }).then((reply) => {
        entry.snapshot = reply;
        if (entry.editingId === providerId) {
          entry.editingId = null;
          entry.draft = null;
          entry.discoverModal = null;
        }
        opts.update();
      }));
  }

  // A positive whole number, or nothing.
  function positiveInteger(text) {
    const trimmed = String(text).trim();
    if (!/^\d+$/.test(trimmed)) return undefined;
    const n = Number(trimmed);
    return n > 0 && Number.isSafeInteger(n) ? n : undefined;
  }

  // Re-renders and puts the caret back at the end of the key field, for the
  // changes of the key field that change how it is drawn.
  function redrawKeyField(section, opts) {
    const key = section.getAttribute('data-mp-key');
    opts.update();
    const input = global.document.querySelector('[data-mp-key="' + cssEscape(key) + '"] [data-mp-field="key"]');
    if (input) {
      input.focus();
      const end = input.value.length;
      try {
        input.setSelectionRange(end, end);
      } catch (_) {
        // Some input types have no caret to place.
      }
    }
  }

  function wireKeyField(section, entry, opts) {
    const input = section.querySelector('[data-mp-field="key"]');
    if (!input || !entry.draft) return;
    input.addEventListener('keydown', (event) => {
      const draft = entry.draft;
      if (!draft || !savedKeyShown(draft)) return;
      if (event.key === 'Backspace' || event.key === 'Delete') {
        event.preventDefault();
        draft.keyCleared = true;
        redrawKeyField(section, opts);
      }
    });
    input.addEventListener('input', () => {
      const draft = entry.draft;
      if (!draft) return;
      const wasShown = savedKeyShown(draft);
      const wasTyped = draft.typedKey !== '';
      if (wasShown) {
        const preview = draft.maskedPreview || HIDDEN_KEY;
        draft.typedKey = input.value.startsWith(preview) ? input.value.slice(preview.length) : input.value;
        if (draft.typedKey === '') draft.keyCleared = true;
      } else {
        draft.typedKey = input.value;
        if (draft.typedKey === '' && draft.savedKey) draft.keyCleared = true;
        else if (draft.typedKey !== '') draft.keyCleared = false;
      }
      if (wasShown !== savedKeyShown(draft) || wasTyped !== (draft.typedKey !== '')) redrawKeyField(section, opts);
    });
  }

  function wireModels(section, entry) {
    for (const row of section.querySelectorAll('[data-mp-model]')) {
      const model = () => entry.draft && entry.draft.models[Number(row.getAttribute('data-mp-model'))];
      for (const input of row.querySelectorAll('[data-mp-model-field]')) {
        const name = input.getAttribute('data-mp-model-field');
        const eventName = input.type === 'checkbox' ? 'change' : 'input';
        input.addEventListener(eventName, () => {
          const m = model();
          if (!m) return;
          if (name === 'id' || name === 'name') m[name] = input.value;
          else if (name === 'image') m.input = input.checked ? ['text', 'image'] : ['text'];
          else if (name === 'reasoning') m.reasoning = input.checked;
          else {
            const value = positiveInteger(input.value);
            if (value === undefined) delete m[name];
            else m[name] = value;
          }
          entry.draft.modelsOverridden = true;
        });
      }
    }
  }

  function on(section, selector, handler) {
    for (const el of section.querySelectorAll(selector)) el.addEventListener('click', () => handler(el));
  }

  function wireSection(section, opts) {
    const key = section.getAttribute('data-mp-key');
    const capability = section.getAttribute('data-mp-cap');
    const entry = entryFor(key);
    const t = translator(opts.locale);
    const update = () => opts.update();
    const providerById = (id) => list(obj(entry.snapshot).providers).map(obj).find((p) => str(p.id) === id);

    on(section, '[data-mp-reload]', () => ensureLoaded(key, capability, opts.bridge, opts.update, true));
    on(section, '[data-mp-open-add]', () => {
      entry.editingId = null;
      entry.addOpen = true;
      entry.addTab = 'builtin';
      entry.formError = '';
      entry.savedNotice = '';
      entry.discoverModal = null;
      entry.draft = makeDraft(entry, 'add-builtin');
      update();
    });
    on(section, '[data-mp-tab]', (el) => {
      const tab = el.getAttribute('data-mp-tab');
      if (tab === entry.addTab) return;
      entry.addTab = tab;
      entry.formError = '';
      entry.discoverModal = null;
      entry.draft = makeDraft(entry, tab === 'custom' ? 'add-custom' : 'add-builtin');
      update();
    });
    on(section, '[data-mp-edit]', (el) => {
      const id = el.getAttribute('data-mp-edit');
      if (entry.editingId === id && !entry.addOpen) {
        entry.editingId = null;
        entry.draft = null;
        entry.discoverModal = null;
      } else {
        entry.addOpen = false;
        entry.editingId = id;
        entry.formError = '';
        entry.savedNotice = '';
        entry.discoverModal = null;
        entry.draft = makeDraft(entry, 'edit', providerById(id));
      }
      update();
    });
    on(section, '[data-mp-delete]', (el) => confirmDelete(entry, capability, el.getAttribute('data-mp-delete'), opts, t));
    on(section, '[data-mp-cancel]', () => {
      entry.editingId = null;
      entry.addOpen = false;
      entry.draft = null;
      entry.formError = '';
      entry.discoverModal = null;
      update();
    });
    on(section, '[data-mp-fold]', () => {
      if (!entry.draft) return;
      entry.draft.foldOpen = !entry.draft.foldOpen;
      update();
    });
    on(section, '[data-mp-restore]', () => {
      if (!entry.draft) return;
      entry.draft.models = [];
      entry.draft.modelsOverridden = false;
      update();
    });
    on(section, '[data-mp-add-model]', () => {
      if (!entry.draft) return;
      entry.draft.models.push({ id: '', input: ['text'], reasoning: false });
      entry.draft.modelsOverridden = true;
      update();
    });
    on(section, '[data-mp-del-model]', (el) => {
      if (!entry.draft) return;
      entry.draft.models.splice(Number(el.getAttribute('data-mp-del-model')), 1);
      entry.draft.modelsOverridden = true;
      update();
    });
    on(section, '[data-mp-fetch]', () => fetchModels(entry, capability, opts, t, section));
    on(section, '[data-mp-discover-cancel]', () => {
      entry.discoverModal = null;
      update();
    });
    on(section, '[data-mp-discover-apply]', () => {
      applyDiscovered(entry);
      update();
    });
    for (const box of section.querySelectorAll('[data-mp-discover-item]')) {
      box.addEventListener('change', () => {
        const modal = entry.discoverModal;
        if (!modal) return;
        const id = box.getAttribute('data-mp-discover-item');
        if (box.checked) modal.picked.add(id);
        else modal.picked.delete(id);
      });
    }
    const search = section.querySelector('[data-mp-discover-search]');
    if (search) {
      search.addEventListener('input', () => {
        if (!entry.discoverModal) return;
        entry.discoverModal.search = search.value;
        const needle = search.value.toLowerCase();
        for (const row of section.querySelectorAll('[data-mp-discover-row]')) {
          row.hidden = !row.getAttribute('data-mp-discover-row').toLowerCase().includes(needle);
        }
      });
    }
    for (const input of section.querySelectorAll('input[data-mp-field]:not([data-mp-field="key"])')) {
      const name = input.getAttribute('data-mp-field');
      input.addEventListener('input', () => {
        if (entry.draft) entry.draft[name] = input.value;
      });
    }
    for (const select of section.querySelectorAll('select[data-mp-field]')) {
      select.addEventListener('change', () => {
        if (!entry.draft) return;
        if (select.getAttribute('data-mp-field') === 'catalog') entry.draft.id = select.value;
        else entry.draft.protocol = select.value;
        update();
      });
    }
    wireKeyField(section, entry, opts);
    wireModels(section, entry);
    const form = section.querySelector('[data-mp-form]');
    if (form) {
      form.addEventListener('submit', (event) => {
        event.preventDefault();
        save(entry, capability, opts, t);
      });
    }
  }

  function wire(container, opts) {
    if (!container || !opts) return;
    for (const section of container.querySelectorAll('[data-mp-section]')) wireSection(section, opts);
  }

  global.KESTRUNE_MODEL_PROVIDERS = Object.freeze({ supports, ensureLoaded, getSignature, renderSection, wire });
})(typeof window !== 'undefined' ? window : globalThis);
