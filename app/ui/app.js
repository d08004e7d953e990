// The management window's controller: page state, the status poll, the
// render cycle, tabs, sidebar and top bar, toasts, dialogs and quitting.
// Every action is a window command through the shell's bridge; the page keeps
// no storage and makes no request of its own. Publishes nothing.
(function (global) {
  'use strict';

  const I18n = global.ServiceI18n;
  const Guide = global.ServiceBindGuide;
  const Usage = global.ServiceUsage;
  const doc = global.document;

  const POLL_INTERVAL_MS = 2000;
  const TOAST_MS = 2200;
  const SECONDARY_EVERY_POLLS = 3;
  const COMMIT_PREFIX = 7;
  const TABS = ['overview', 'device', 'capabilities', 'settings'];
  const NAV_KEYS = { overview: 'nav_overview', device: 'nav_device', capabilities: 'nav_capabilities', settings: 'nav_settings' };
  const INSTALLING_PHASES = ['checking', 'downloading', 'verifying', 'activating'];
  const UPGRADING_STATES = ['upgrading', 'pending_idle', 'waiting_idle', 'queued'];
  const CLOUD_KEYS = { connected: 'cloud_connected', starting: 'cloud_starting', reconnecting: 'cloud_reconnecting', stopped: 'cloud_stopped' };

  const state = {
    tab: 'overview',
    status: null,
    authStatus: null,
    overview: null,
    sessions: null,
    sessionsLoading: false,
    selfCheck: null,
    selfCheckRunning: false,
    expandedCaps: new Set(),
    openDisclosures: new Set(),
    editingDeviceName: false,
    deviceNameDraft: '',
    bindTokenDraft: '',
    bindTokenVisible: false,
    bindingBusy: false,
    bindError: '',
    reauthConfirmed: false,
    updateBaseDraft: null,
    updateRequest: null,
    updateError: '',
    forceTarget: '',
    forceApplying: false,
    diagnosticReport: null,
    diagnosticPending: false,
    confirmAction: null,
    confirmLabel: '',
    confirmBusyLabel: '',
    confirmBusy: false,
    quitting: false,
    installPollTick: 0,
    bridgeError: '',
    localePref: 'system',
    themePref: 'system',
    bindGuideState: { step: 0, playing: undefined },
  };

  // Signatures of the last render of the tabs that keep their pane when
  // nothing they show has changed.
  let settingsSignature = null;
  let capabilitiesSignature = null;
  // The same for the overview, the bound device's tab and the top bar's
  // actions.
  let overviewSignature = null;
  let deviceSignature = null;
  let topbarSignature = null;
  let toastTimer = null;
  let diagnosticGeneration = 0;
  let pollsInFlight = 0;

  // ---------- bridge ----------

  function shell() {
    const bridge = global.KestruneShell;
    return bridge && typeof bridge.invoke === 'function' ? bridge : null;
  }

  function hasBridge() {
    return shell() !== null;
  }

  function invoke(command, args) {
    const bridge = shell();
    if (!bridge) return Promise.reject(new Error('no command bridge'));
    try {
      return Promise.resolve(args === undefined ? bridge.invoke(command) : bridge.invoke(command, args));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  // ---------- shared functions ----------

  function esc(value) {
    if (value === undefined || value === null) return '';
    return String(value).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }

  function currentLocale() {
    return I18n.resolveLocale(state.localePref);
  }

  function t(key, vars) {
    return I18n.translate(currentLocale(), key, vars);
  }

  function byId(id) {
    return doc.getElementById(id);
  }

  function num(value) {
    return typeof value === 'number' && Number.isFinite(value) ? value : 0;
  }

  function str(value) {
    return typeof value === 'string' ? value : '';
  }

  function generations() {
    const list = state.status && state.status.generations;
    return Array.isArray(list) ? list : [];
  }

  function sumSessions(field) {
    return generations().reduce((sum, gen) => sum + num(gen && gen[field]), 0);
  }

  function showToast(text) {
    const toast = byId('toast');
    toast.textContent = text;
    toast.classList.add('shown');
    if (toastTimer !== null) global.clearTimeout(toastTimer);
    toastTimer = global.setTimeout(() => {
      toast.classList.remove('shown');
      toastTimer = null;
    }, TOAST_MS);
  }

  function normalizedCapabilities() {
    if (state.overview && Array.isArray(state.overview.capabilities)) return state.overview.capabilities;
    const gens = generations();
    const gen = gens.find((g) => g && g.state === 'current') || gens[0];
    if (!gen || !Array.isArray(gen.providers)) return [];
    return gen.providers.map((p) => ({
      capability: p.name,
      service_key: p.name,
      label: p.label || p.name,
      installed: p.available === true,
      can_install: false,
    }));
  }

  function capHasUpdate(cap) {
    const ru = (cap && cap.runtime_update) || {};
    return Boolean(cap && cap.installed && ru.can_upgrade === true && str(ru.approved_version) !== '');
  }

  function capIsUpgrading(cap) {
    return UPGRADING_STATES.includes(((cap && cap.runtime_update) || {}).state);
  }

  function capIsInstalling(cap) {
    return INSTALLING_PHASES.includes(((cap && cap.install_state) || {}).phase);
  }

  function anyActiveInstall() {
    return normalizedCapabilities().some((cap) => capIsInstalling(cap) || capIsUpgrading(cap));
  }

  function isValidTab(name) {
    return typeof name === 'string' && TABS.includes(name);
  }

  // ---------- appearance ----------

  function applyTheme(value) {
    state.themePref = value ? value : 'system';
    const root = doc.documentElement;
    if (state.themePref === 'light' || state.themePref === 'dark') root.setAttribute('data-theme', state.themePref);
    else root.removeAttribute('data-theme');
  }

  // ---------- status ----------

  function applyStatus(status) {
    state.status = status;
    state.bridgeError = '';
    if (!status || typeof status !== 'object') return;
    if (str(status.theme) !== '' && status.theme !== state.themePref) applyTheme(status.theme);
    if (str(status.locale) !== '' && status.locale !== state.localePref) state.localePref = status.locale;
    if (isValidTab(status.navigate_tab)) {
      state.tab = status.navigate_tab;
      state.editingDeviceName = false;
    }
  }

  function refreshStatus() {
    if (!hasBridge()) return Promise.resolve();
    const previousBinding = state.status ? state.status.binding : undefined;
    pollsInFlight += 1;
    return invoke('host_status').finally(() => { pollsInFlight -= 1; }).then((reply) => {
      applyStatus(reply);
      renderAll(false);
      state.installPollTick += 1;
      // Any tab request counts, valid or not: the tray asked for attention.
      const carriesTab = Boolean(reply) && reply.navigate_tab !== null && reply.navigate_tab !== undefined;
      const wantsSecondary = !state.overview || carriesTab ||
        (reply && reply.binding) !== previousBinding || anyActiveInstall() ||
        state.installPollTick % SECONDARY_EVERY_POLLS === 0;
      if (wantsSecondary) refreshSecondaryData(false);
    }, (err) => {
      state.bridgeError = I18n.errorText(err);
      renderAll(false);
    });
  }

  function serviceRunning() {
    return Boolean(state.status && state.status.service === 'running');
  }

  function loadDeviceState() {
    return invoke('host_device_auth_status').then((reply) => { state.authStatus = reply; }, () => {});
  }

  function loadCapabilitiesOverview() {
    return invoke('host_capabilities_overview').then((reply) => {
      state.overview = reply;
      if (state.tab === 'capabilities' || state.tab === 'overview') renderAll(false);
    }, () => {});
  }

  function refreshSecondaryData(forced) {
    if (!hasBridge() || !serviceRunning()) return Promise.resolve();
    let chain = Promise.resolve();
    if (forced || state.tab === 'device' || state.tab === 'overview') chain = chain.then(loadDeviceState);
    if (forced || state.tab === 'capabilities' || state.tab === 'overview' || anyActiveInstall()) {
      chain = chain.then(loadCapabilitiesOverview);
    }
    return chain.then(() => renderAll(false));
  }

  // ---------- render cycle ----------

  function userIsEditing() {
    const active = doc.activeElement;
    const body = byId('pane-body');
    if (!active || !body.contains(active)) return false;
    return active.tagName === 'INPUT' || active.tagName === 'TEXTAREA' || active.tagName === 'SELECT';
  }

  // A poll renders every 2 s, mostly what is shown already: a text, an
  // attribute or a class that did not change is not written again, so that
  // the web view has no style, layout or accessibility work for it.
  function setText(el, text) {
    if (el.textContent !== text) el.textContent = text;
  }

  function setAttr(el, name, value) {
    if (el.getAttribute(name) !== value) el.setAttribute(name, value);
  }

  function setFlag(el, name, value) {
    if (el[name] !== value) el[name] = value;
  }

  function renderAll(forceBody) {
    setAttr(doc.documentElement, 'lang', currentLocale());
    renderSidebar();
    renderTopbar();
    syncForceDialogState();
    if (forceBody === false && userIsEditing()) return;
    renderBody();
  }

  function renderBody() {
    if (state.tab !== 'device') Guide.unmount();
    if (state.tab !== 'settings') settingsSignature = null;
    if (state.tab !== 'capabilities') capabilitiesSignature = null;
    if (state.tab !== 'overview') overviewSignature = null;
    if (state.tab !== 'device') deviceSignature = null;
    const body = byId('pane-body');
    let outcome;
    switch (state.tab) {
      case 'device': outcome = renderDeviceTab(body); break;
      case 'capabilities': outcome = renderCapabilitiesTab(body); break;
      case 'settings': outcome = renderSettingsTab(body); break;
      default: outcome = renderOverviewTab(body); break;
    }
    if (outcome !== 'unchanged') wireActions(body);
  }

  const ACTIONS = {
    goto_device: () => switchTab('device'),
    goto_caps: () => switchTab('capabilities'),
    goto_settings: () => switchTab('settings'),
    open_sessions: () => openSessionsDrawer(),
    open_force_upgrade: () => openAgentForceDialog(),
    open_logout: () => openLogoutConfirm(),
    open_diag: () => openDiagnosticDialog(),
  };

  function wireActions(root) {
    for (const el of root.querySelectorAll('[data-action]')) {
      const action = ACTIONS[el.getAttribute('data-action')];
      if (action) el.addEventListener('click', action);
    }
  }

  function switchTab(name) {
    if (!isValidTab(name) || state.tab === name) return;
    state.tab = name;
    state.editingDeviceName = false;
    renderAll(true);
    refreshSecondaryData(true);
  }

  // ---------- sidebar and top bar ----------

  function versionText() {
    const s = state.status || {};
    const current = str((s.service_update || {}).current_version) || str(s.version);
    return current ? 'v' + current : '—';
  }

  function setDot(el, shown, kind) {
    setFlag(el, 'hidden', !shown);
    for (const name of ['warn', 'danger']) {
      const wanted = shown && kind === name;
      if (el.classList.contains(name) !== wanted) el.classList.toggle(name, wanted);
    }
  }

  function renderSidebar() {
    const s = state.status;
    setText(byId('sidebar-ver'), versionText());
    setFlag(byId('sidebar-quit'), 'disabled', state.quitting);
    for (const el of doc.querySelectorAll('[data-i18n]')) setText(el, t(el.getAttribute('data-i18n')));
    setDot(byId('nav-cap-dot'), normalizedCapabilities().some(capHasUpdate), null);
    const binding = s ? s.binding : 'logged_in';
    setDot(byId('nav-device-dot'), Boolean(s) && binding !== 'logged_in', binding === 'reauthorization_required' ? 'danger' : 'warn');
    const loginFailed = Boolean(s) && s.login_item_state === 'failed';
    const settingsDot = Boolean(s) && ((s.service_update || {}).available === true ||
      (s.agent_upgrade || {}).manual_force_required === true || loginFailed);
    setDot(byId('nav-settings-dot'), settingsDot, loginFailed ? 'danger' : null);
    for (const btn of doc.querySelectorAll('#main-nav [data-tab]')) {
      setAttr(btn, 'aria-current', btn.getAttribute('data-tab') === state.tab ? 'page' : 'false');
    }
  }

  function renderTopbar() {
    setText(byId('pane-title'), t(NAV_KEYS[state.tab] || 'nav_overview'));
    const actions = byId('pane-header-actions');
    const signature = state.tab === 'capabilities' ? t('btn_refresh') : '';
    if (signature === topbarSignature) return;
    topbarSignature = signature;
    actions.innerHTML = '';
    if (state.tab === 'capabilities') {
      actions.innerHTML = '<button type="button" class="btn btn-small" id="btn-refresh-caps">' + esc(t('btn_refresh')) + '</button>';
      byId('btn-refresh-caps').addEventListener('click', refreshCapabilities);
    }
  }

  // ---------- overview ----------

  function forcedUpgradeTarget() {
    const up = (state.status && state.status.agent_upgrade) || {};
    return up.manual_force_required === true && up.pending_target ? up.pending_target : null;
  }

  function formatServiceUpdateVersion(update) {
    const u = update || {};
    const version = str(u.version);
    if (version !== '' && version === str(u.current_version) && str(u.commit) !== '') {
      return version + ' (' + u.commit.slice(0, COMMIT_PREFIX) + ')';
    }
    return version;
  }

  function deriveOverall() {
    const s = state.status;
    if (!s) {
      if (state.bridgeError) return { kind: 'danger', text: state.bridgeError, cta: ['cta_diag', 'open_diag'] };
      return { kind: 'warn' };
    }
    if (s.service !== 'running') {
      if (s.service === 'failed' || str(s.error) !== '') {
        return { kind: 'danger', text: str(s.error) || t('status_failed'), cta: ['cta_diag', 'open_diag'] };
      }
      return { kind: 'warn' };
    }
    if (s.binding === 'not_logged_in') return { kind: 'warn', text: t('banner_unbound'), cta: ['cta_bind', 'goto_device'] };
    if (s.binding === 'authorizing' || s.binding === 'logging_out') return { kind: 'warn' };
    if (s.binding === 'reauthorization_required') return { kind: 'danger', text: t('banner_reauth'), cta: ['cta_bind', 'goto_device'] };
    const target = forcedUpgradeTarget();
    if (target) {
      return { kind: 'warn', text: t('banner_force_upgrade', { version: str(target.version) }), cta: ['cta_force_upgrade', 'open_force_upgrade'] };
    }
    if (s.cloud !== 'connected') return { kind: 'warn', text: t('banner_cloud_offline') };
    if ((s.service_update || {}).available === true) {
      return { kind: 'ok', text: t('banner_service_update', { version: formatServiceUpdateVersion(s.service_update) }), cta: ['cta_update', 'goto_settings'] };
    }
    return { kind: 'ok' };
  }

  function cloudLabel(cloud) {
    return t(CLOUD_KEYS[cloud] || 'cloud_unknown');
  }

  const CHEVRON = '<svg class="chevron" viewBox="0 0 12 12" aria-hidden="true"><path d="M4.5 2.5 8 6l-3.5 3.5"/></svg>';

  function rowHtml(attrs, title, value) {
    return '<div class="row interactive" ' + attrs + '><div class="row-main"><span class="row-title">' + esc(title) +
      '</span></div><div class="row-value">' + value + '</div>' + CHEVRON + '</div>';
  }

  function renderOverviewTab(body) {
    const s = state.status || {};
    const overall = deriveOverall();
    let html = '';
    if (overall.text) {
      const kindClass = overall.kind === 'ok' ? '' : ' ' + overall.kind;
      let cta = '';
      if (overall.cta) {
        cta = '<button type="button" class="btn btn-small' + (overall.kind === 'ok' ? '' : ' btn-primary') +
          '" data-action="' + overall.cta[1] + '">' + esc(t(overall.cta[0])) + '</button>';
      }
      html += '<div class="banner' + kindClass + '" id="overview-banner" data-kind="' + overall.kind + '">' +
        '<span class="indicator"></span><span class="banner-text">' + esc(overall.text) + '</span>' + cta + '</div>';
    }
    let rows = '';
    if (s.binding !== 'not_logged_in' && s.binding !== 'reauthorization_required') {
      const dev = state.authStatus || {};
      let value;
      if (s.binding === 'logged_in') {
        value = [str(dev.device_name) || str(dev.hostname), str(s.account_scope)].filter((v) => v !== '').join(' · ');
      } else {
        value = t('status_binding');
      }
      const dot = s.cloud === 'connected' ? 'ok' : (s.cloud === 'reconnecting' || s.cloud === 'starting') ? 'warn' : 'muted';
      rows += rowHtml('id="overview-device-row" data-action="goto_device"', t('row_device'),
        '<span class="ellipsis">' + esc(value) + '</span><span class="dot ' + dot + '"></span><b>' + esc(cloudLabel(s.cloud)) + '</b>');
    }
    rows += rowHtml('id="overview-sessions-row" data-action="open_sessions"', t('row_sessions'),
      esc(t('sessions_summary', { own: sumSessions('own_sessions'), ext: sumSessions('external_sessions') })));
    const caps = normalizedCapabilities();
    const installed = caps.filter((c) => c && c.installed).length;
    const updates = caps.filter(capHasUpdate).length;
    rows += rowHtml('id="overview-caps-row" data-action="goto_caps"', t('nav_capabilities'),
      '<span><b>' + installed + '</b> / ' + caps.length + (updates > 0 ? esc(t('caps_updates_suffix', { count: updates })) : '') + '</span>');
    html += '<div class="panel" data-overview>' + rows + '</div>';
    if (html === overviewSignature && body.querySelector('[data-overview]')) return 'unchanged';
    overviewSignature = html;
    body.innerHTML = html;
    return 'changed';
  }

  // ---------- device ----------

  function isRebind() {
    const s = state.status || {};
    return s.binding === 'reauthorization_required' || (state.authStatus || {}).reauthorization_required === true;
  }

  function showsBindView() {
    return (state.status || {}).binding === 'not_logged_in' || isRebind();
  }

  function shownDeviceName() {
    const dev = state.authStatus || {};
    return str(dev.device_name) || str(dev.hostname) || '—';
  }

  function renderDeviceTab(body) {
    if (showsBindView()) return renderBindView(body);
    Guide.unmount();
    const s = state.status || {};
    const dev = state.authStatus || {};
    let nameValue;
    if (state.editingDeviceName) {
      nameValue = '<div class="name-edit"><input class="input" id="device-name-input" type="text" value="' + esc(state.deviceNameDraft) +
        '" autocomplete="off" spellcheck="false">' +
        '<button type="button" class="btn btn-small btn-primary" id="save-name">' + esc(t('btn_save')) + '</button>' +
        '<button type="button" class="btn btn-small" id="cancel-name">' + esc(t('btn_cancel')) + '</button></div>';
    } else {
      nameValue = '<b class="ellipsis">' + esc(shownDeviceName()) + '</b>' +
        '<button type="button" class="btn btn-small" id="edit-name">' + esc(t('btn_rename')) + '</button>';
    }
    const hostname = str(dev.hostname) ? '<span class="row-sub mono">' + esc(dev.hostname) + '</span>' : '';
    const origin = str(dev.bound_cloud_origin) || str(dev.cloud_origin) || str(dev.target_cloud_origin);
    const originLine = origin ? '<span class="row-sub mono">' + esc(origin) + '</span>' : '';
    const html =
      '<div class="panel" data-device>' +
        '<div class="row"><div class="row-main"><span class="row-title">' + esc(t('device_name')) + '</span>' + hostname + '</div>' +
        '<div class="row-value">' + nameValue + '</div></div>' +
        '<div class="row"><div class="row-main"><span class="row-title">' + esc(t('row_account')) + '</span></div>' +
        '<div class="row-value"><span class="ellipsis">' + esc(str(s.account_scope) || '—') + '</span></div></div>' +
        '<div class="row"><div class="row-main"><span class="row-title">' + esc(t('row_cloud')) + '</span>' + originLine + '</div>' +
        '<div class="row-value"><span class="dot ' + (s.cloud === 'connected' ? 'ok' : 'warn') + '"></span><span>' + esc(cloudLabel(s.cloud)) + '</span></div></div>' +
      '</div>' +
      '<div class="panel"><div class="row"><div class="row-main"><span class="row-title">' + esc(t('row_unbind')) + '</span></div>' +
        '<button type="button" class="btn btn-small btn-danger-outline" data-action="open_logout">' + esc(t('btn_unbind')) + '</button></div></div>';
    if (html === deviceSignature && body.querySelector('[data-device]')) return 'unchanged';
    deviceSignature = html;
    body.innerHTML = html;
    wireRename(body);
    return 'changed';
  }

  function wireRename(body) {
    const edit = body.querySelector('#edit-name');
    if (edit) {
      edit.addEventListener('click', () => {
        const name = shownDeviceName();
        state.deviceNameDraft = name === '—' ? '' : name;
        state.editingDeviceName = true;
        renderBody();
        const input = byId('device-name-input');
        if (input) input.focus();
      });
    }
    const input = body.querySelector('#device-name-input');
    if (input) {
      input.addEventListener('input', () => { state.deviceNameDraft = input.value; });
      input.addEventListener('keydown', (event) => { if (event.key === 'Enter') saveDeviceName(); });
    }
    const save = body.querySelector('#save-name');
    if (save) save.addEventListener('click', saveDeviceName);
    const cancel = body.querySelector('#cancel-name');
    if (cancel) cancel.addEventListener('click', () => { state.editingDeviceName = false; renderBody(); });
  }

  function saveDeviceName() {
    const name = state.deviceNameDraft.trim();
    if (name === '') {
      showToast(t('err_empty_name'));
      return;
    }
    if (!hasBridge()) return;
    invoke('host_device_rename', { deviceName: name }).then(() => {
      state.authStatus = Object.assign({}, state.authStatus || {}, { device_name: name });
      state.editingDeviceName = false;
      showToast(t('toast_saved'));
      renderAll(true);
    }, (err) => showToast(I18n.errorText(err)));
  }

  function openLogoutConfirm() {
    openConfirmDialog({
      title: t('logout_title'),
      body: t('logout_body'),
      confirmLabel: t('logout_confirm'),
      danger: true,
      action: () => invoke('host_device_logout').then(() => {
        showToast(t('toast_unbound'));
        return refreshStatus().then(() => refreshSecondaryData(true));
      }),
    });
  }

  function bindSignature(rebind, boundOrigin, targetOrigin, web) {
    return JSON.stringify([rebind, boundOrigin, targetOrigin, web, currentLocale(), state.bindingBusy, state.bindError,
      state.bindTokenVisible, state.reauthConfirmed]);
  }

  function renderBindView(body) {
    const dev = state.authStatus || {};
    const rebind = isRebind();
    const boundOrigin = str(dev.bound_cloud_origin) || str(dev.cloud_origin);
    const targetOrigin = str(dev.target_cloud_origin);
    const web = Guide.resolveWebOrigin(state.status, state.authStatus);
    const signature = bindSignature(rebind, boundOrigin, targetOrigin, web);
    const existing = body.querySelector('#bind-guide-host');
    if (existing && existing.getAttribute('data-bind-sig') === signature) return 'unchanged';
    let html = '<div class="panel" id="bind-panel">';
    if (rebind) {
      html += '<div class="origin-compare"><div class="origin"><span class="row-sub">' + esc(t('reauth_current_origin')) +
        '</span><span class="mono">' + esc(boundOrigin || '—') + '</span></div><span class="arrow">→</span>' +
        '<div class="origin"><span class="row-sub">' + esc(t('reauth_target_origin')) + '</span><span class="mono">' +
        esc(targetOrigin || '—') + '</span></div></div>' +
        '<label class="reauth-check"><input type="checkbox" id="reauth-check"' + (state.reauthConfirmed ? ' checked' : '') + '>' +
        '<span>' + esc(t('reauth_confirm')) + '</span></label>';
    }
    const label = state.bindingBusy ? 'btn_binding' : rebind ? 'btn_rebind' : 'btn_bind';
    const disabled = state.bindingBusy || (rebind && !state.reauthConfirmed);
    html += '<div class="token-row"><input class="input" id="bind-token" type="' + (state.bindTokenVisible ? 'text' : 'password') +
      '" placeholder="' + esc(t('token_placeholder')) + '" value="' + esc(state.bindTokenDraft) +
      '" autocomplete="off" autocapitalize="off" spellcheck="false">' +
      '<button type="button" class="btn" id="toggle-token-vis">' + esc(t(state.bindTokenVisible ? 'token_hide' : 'token_show')) + '</button>' +
      '<button type="button" class="btn btn-primary" id="do-bind"' + (disabled ? ' disabled' : '') + '>' + esc(t(label)) + '</button></div>';
    if (state.bindError) html += '<div class="bind-error" id="bind-error">' + esc(state.bindError) + '</div>';
    html += '</div><div id="bind-guide-host" data-bind-sig="' + esc(signature) + '"></div>';
    body.innerHTML = html;
    const token = byId('bind-token');
    token.addEventListener('input', () => { state.bindTokenDraft = token.value; });
    token.addEventListener('keydown', (event) => { if (event.key === 'Enter') bindDevice(); });
    const check = byId('reauth-check');
    if (check) check.addEventListener('change', () => { state.reauthConfirmed = check.checked; renderBody(); });
    byId('toggle-token-vis').addEventListener('click', () => { state.bindTokenVisible = !state.bindTokenVisible; renderBody(); });
    byId('do-bind').addEventListener('click', bindDevice);
    Guide.mount(byId('bind-guide-host'), { web, t, state: state.bindGuideState, onOpen: handleOpenCloudWeb });
    return 'changed';
  }

  function bindDevice() {
    const token = state.bindTokenDraft.trim();
    if (token === '') {
      state.bindError = t('err_empty_token');
      renderBody();
      return;
    }
    if (!hasBridge() || state.bindingBusy) return;
    const rebind = isRebind();
    state.bindingBusy = true;
    state.bindError = '';
    renderBody();
    const args = rebind ? { token, reauthorizeConfirmed: true } : { token };
    invoke('host_bind', args).then((reply) => {
      state.bindTokenDraft = '';
      state.reauthConfirmed = false;
      applyStatus(reply);
      if (str(reply && reply.error) !== '') {
        state.bindError = reply.error;
      } else {
        showToast(t('toast_bound'));
        refreshSecondaryData(true);
      }
    }, (err) => {
      state.bindError = I18n.errorText(err);
    }).then(() => {
      state.bindingBusy = false;
      renderAll(true);
    });
  }

  // ---------- capabilities ----------

  const GATE_REASONS = ['unbound', 'cloud_offline', 'coexisting'];
  const GATE_TEXT_KEYS = { coexisting: 'gate_coexisting', cloud_offline: 'gate_cloud_offline', unbound: 'gate_unbound' };
  const STAGE_KEYS = { checking: 'install_checking', downloading: 'install_downloading', verifying: 'install_verifying', activating: 'install_activating' };
  // Capabilities whose install or cancel request is still out: a second
  // click before the overview shows the new state sends nothing.
  const capRequests = new Set();

  function capName(cap) {
    return str(cap && cap.capability);
  }

  function capKey(cap) {
    return str(cap && cap.service_key) || capName(cap);
  }

  function capLabel(cap) {
    return str(cap && cap.label) || capKey(cap);
  }

  function uninstallingCaps() {
    if (!state.uninstallingCaps) state.uninstallingCaps = new Set();
    return state.uninstallingCaps;
  }

  function uninstallErrors() {
    if (!state.uninstallErrors) state.uninstallErrors = new Map();
    return state.uninstallErrors;
  }

  function sortByLabel(caps) {
    const collator = new Intl.Collator(currentLocale(), { sensitivity: 'base' });
    const name = (cap) => str(cap.label) || capName(cap);
    return caps.slice().sort((a, b) => collator.compare(name(a), name(b)));
  }

  function resolveCapabilitiesGate(notInstalled) {
    if (notInstalled.length === 0) return null;
    if (state.overview && state.overview.coexisting === true) return 'coexisting';
    const flagged = notInstalled.find((cap) => GATE_REASONS.includes(cap.install_gate_reason));
    if (flagged) return flagged.install_gate_reason;
    const s = state.status;
    if (!s) return null;
    if (s.binding !== 'logged_in') return 'unbound';
    if (s.cloud !== 'connected') return 'cloud_offline';
    if (generations().length > 1) return 'coexisting';
    return null;
  }

  function capsCoexisting() {
    return Boolean(state.overview && state.overview.coexisting === true) || generations().length > 1;
  }

  // The model-provider editor, when its script has loaded.
  function providerEditor() {
    const mp = global.KESTRUNE_MODEL_PROVIDERS;
    return mp && typeof mp.supports === 'function' ? mp : null;
  }

  function editorApplies(cap) {
    const mp = providerEditor();
    return Boolean(mp) && mp.supports(cap) === true;
  }

  function editorBridge() {
    return hasBridge() ? { invoke } : null;
  }

  function usageViewOf(cap) {
    return Usage.buildUsageView(cap.usage_limits, cap.usage_balance, t, new Date());
  }

  function installPercent(value) {
    const n = typeof value === 'number' ? value : Number(value);
    if (!Number.isFinite(n)) return 0;
    return Math.min(100, Math.max(0, Math.round(n)));
  }

  function stageText(phase, pct) {
    const text = t(STAGE_KEYS[phase]);
    if (phase === 'downloading' || (phase === 'checking' && pct > 0)) return text + ' ' + pct + '%';
    return text;
  }

  // Draws usage blocks; the model-provider editor draws with it too.
  function renderUsageBlocks(blocks) {
    return (Array.isArray(blocks) ? blocks : []).map((block) => {
      let html = '';
      if (block.source && !block.balance) {
        html += '<div class="usage-head"><span>' + esc(block.source) + '</span>' +
          (block.emptyValue ? '<span class="usage-empty">' + esc(block.emptyValue) + '</span>' : '') + '</div>';
      }
      for (const w of block.windows || []) {
        html += '<div class="usage-window"><div class="usage-line"><span class="usage-label">' + esc(w.label) + '</span>' +
          '<span class="usage-right">' + (w.reset ? '<span class="usage-reset">' + esc(w.reset) + '</span>' : '') +
          '<b class="usage-pct tone-' + esc(w.tone) + '">' + esc(w.pct) + '%</b></span></div>' +
          '<div class="usage-bar tone-' + esc(w.tone) + '"><span style="width:' + (w.tone === 'empty' ? 0 : installPercent(w.pct)) + '%"></span></div></div>';
      }
      if (block.balance) {
        const b = block.balance;
        html += '<div class="usage-balance"><div class="usage-balance-main">' +
          (block.source ? '<span class="usage-balance-head">' + esc(block.source) + '</span>' : '') +
          (b.sub ? '<span class="usage-sub">' + esc(b.sub) + '</span>' : '') +
          (b.time ? '<span class="usage-time">' + esc(b.time) + '</span>' : '') +
          '</div><b class="usage-amount">' + esc(b.amount) + '</b></div>';
      }
      for (const extra of block.extras || []) {
        html += '<div class="usage-extra"><div class="usage-line"><span class="usage-label">' + esc(extra.label) + '</span>' +
          '<span class="usage-value">' + esc(extra.value) + '</span></div>' +
          (extra.time ? '<div class="usage-time">' + esc(extra.time) + '</div>' : '') + '</div>';
      }
      return '<div class="usage-block">' + html + '</div>';
    }).join('');
  }

  function gateBannerHtml(gate) {
    const cta = gate === 'unbound'
      ? '<button type="button" class="btn btn-small btn-primary" data-action="goto_device">' + esc(t('cta_bind')) + '</button>' : '';
    return '<div class="banner warn cap-gate-banner" id="cap-gate-banner" data-gate="' + esc(gate) + '"><span class="indicator"></span>' +
      '<span class="banner-text">' + esc(t(GATE_TEXT_KEYS[gate] || 'gate_unbound')) + '</span>' + cta + '</div>';
  }

  function installedCardHtml(cap, coexisting) {
    const key = capKey(cap);
    const name = capName(cap);
    const label = capLabel(cap);
    const usage = usageViewOf(cap);
    const editor = editorApplies(cap);
    const expandable = usage.blocks.length > 0 || editor;
    const open = expandable && state.expandedCaps.has(key);
    const toggle = expandable ? ' data-cap-toggle="' + esc(key) + '"' : '';
    const ru = cap.runtime_update || {};
    const version = str(cap.current_version) || str(ru.current_version);
    const upgrading = capIsUpgrading(cap);
    const uninstalling = uninstallingCaps().has(name);
    let title = '<span class="row-title">' + esc(label) + '</span>';
    if (!open && usage.tightest) {
      title += '<span class="cap-tightest"><span>' + esc(usage.tightest.label) + '</span><b class="tone-' + esc(usage.tightest.tone) + '">' +
        esc(usage.tightest.pct) + '%</b></span>';
    }
    let actions = version ? '<span class="cap-version mono">' + esc(version) + '</span>' : '';
    if (upgrading) {
      actions += '<span class="tag warn">' + esc(t('tag_upgrading')) + '</span>';
    } else if (capHasUpdate(cap)) {
      actions += '<button type="button" class="link-btn mono" data-cap-upgrade="' + esc(name) + '" data-cap-target="' + esc(ru.approved_version) +
        '" data-cap-label="' + esc(label) + '">→ ' + esc(ru.approved_version) + '</button>';
    }
    actions += '<button type="button" class="btn btn-small btn-danger-outline" data-cap-uninstall="' + esc(name) + '" data-cap-label="' + esc(label) +
      '" data-cap-host-installed="' + (cap.host_installed === true) + '"' + (upgrading || uninstalling || coexisting ? ' disabled' : '') + '>' +
      esc(t(uninstalling ? 'btn_uninstalling' : 'btn_uninstall')) + '</button>';
    if (expandable) {
      // The chevron shows no text: it is named by its card.
      actions += '<button type="button" class="cap-chevron" data-cap-toggle="' + esc(key) + '" aria-expanded="' + open + '" aria-label="' +
        esc(label) + '">' + CHEVRON + '</button>';
    }
    const failure = uninstallErrors().get(name);
    let body = '';
    if (expandable) {
      let inner = '';
      if (open) {
        inner = editor ? providerEditor().renderSection(key, name, usage.blocks, renderUsageBlocks, currentLocale())
          : renderUsageBlocks(usage.blocks);
      }
      body = '<div class="cap-body"' + (open ? '' : ' hidden') + '>' + inner + '</div>';
    }
    return '<div class="cap-card" role="group" aria-label="' + esc(label) + '" data-cap-key="' + esc(key) + '" data-open="' + open + '">' +
      '<div class="cap-head"' + toggle + '><div class="cap-title">' + title + '</div><div class="cap-actions">' + actions + '</div></div>' +
      (failure ? '<div class="cap-error">' + esc(failure) + '</div>' : '') + body + '</div>';
  }

  function uninstalledCardHtml(cap) {
    const name = capName(cap);
    const label = capLabel(cap);
    const install = cap.install_state || {};
    const active = capIsInstalling(cap);
    const failed = install.phase === 'failed' && str(install.error_summary) !== '';
    const installable = cap.can_install === true && !active;
    let title = '<span class="row-title">' + esc(label) + '</span>';
    if (!active && str(cap.approved_install_version)) title += '<span class="cap-version mono">' + esc(cap.approved_install_version) + '</span>';
    let actions;
    if (active) {
      const pct = installPercent(install.percent);
      actions = '<span class="cap-stage">' + esc(stageText(install.phase, pct)) + '</span>' +
        '<div class="progress"><span style="width:' + pct + '%"></span></div>' +
        '<button type="button" class="btn btn-small" data-cap-cancel="' + esc(name) + '" data-cap-label="' + esc(label) + '"' +
        (install.cancelable === true ? '' : ' disabled') + '>' + esc(t('btn_cancel')) + '</button>';
    } else {
      // Every card has its own Install: its name says which capability.
      actions = '<button type="button" class="btn btn-small btn-primary" data-cap-install="' + esc(name) + '" data-cap-label="' + esc(label) + '"' +
        ' aria-label="' + esc(t('btn_install') + ' ' + label) + '"' + (installable ? '' : ' disabled') + '>' + esc(t('btn_install')) + '</button>';
    }
    return '<div class="cap-card uninstalled" role="group" aria-label="' + esc(label) + '" data-cap-key="' + esc(capKey(cap)) + '">' +
      '<div class="cap-head"><div class="cap-title">' + title + '</div><div class="cap-actions">' + actions + '</div></div>' +
      (failed ? '<div class="cap-error">' + esc(install.error_summary) + '</div>' : '') + '</div>';
  }

  function capabilitiesSignatureOf(caps, gate, coexisting) {
    const mp = providerEditor();
    const errors = [...uninstallErrors().entries()].sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
    return JSON.stringify([currentLocale(), gate, coexisting, [...state.expandedCaps].sort(), [...uninstallingCaps()].sort(), errors, caps,
      mp ? mp.getSignature() : '']);
  }

  function renderCapabilitiesTab(body) {
    const caps = normalizedCapabilities().filter((cap) => cap && typeof cap === 'object');
    const installed = sortByLabel(caps.filter((cap) => cap.installed === true));
    const notInstalled = sortByLabel(caps.filter((cap) => cap.installed !== true));
    const gate = resolveCapabilitiesGate(notInstalled);
    const coexisting = capsCoexisting();
    // An open card starts loading its editor's data before the signature
    // is taken, so that the loading mark is part of what it compares.
    for (const cap of installed) {
      if (state.expandedCaps.has(capKey(cap)) && editorApplies(cap)) {
        providerEditor().ensureLoaded(capKey(cap), capName(cap), editorBridge(), renderBody, false);
      }
    }
    const signature = capabilitiesSignatureOf(caps, gate, coexisting);
    if (signature === capabilitiesSignature && body.querySelector('[data-caps]')) return 'unchanged';
    capabilitiesSignature = signature;
    let html = gate ? gateBannerHtml(gate) : '';
    html += installed.map((cap) => installedCardHtml(cap, coexisting)).join('');
    html += notInstalled.map(uninstalledCardHtml).join('');
    if (caps.length === 0) html += '<div class="panel"><div class="empty-note">—</div></div>';
    body.innerHTML = '<div class="cap-list" data-caps>' + html + '</div>';
    wireCapabilities(body);
    return 'changed';
  }

  function toggleCap(key) {
    if (state.expandedCaps.has(key)) state.expandedCaps.delete(key);
    else state.expandedCaps.add(key);
    renderBody();
  }

  function wireCapabilities(body) {
    for (const head of body.querySelectorAll('.cap-head[data-cap-toggle]')) {
      head.addEventListener('click', (event) => {
        if (event.target.closest('button, a, input, select')) return;
        toggleCap(head.getAttribute('data-cap-toggle'));
      });
    }
    for (const chevron of body.querySelectorAll('button[data-cap-toggle]')) {
      chevron.addEventListener('click', () => toggleCap(chevron.getAttribute('data-cap-toggle')));
    }
    for (const btn of body.querySelectorAll('[data-cap-install]')) {
      btn.addEventListener('click', () => requestInstall('host_capability_install_start', 'toast_install_started',
        btn.getAttribute('data-cap-install'), btn.getAttribute('data-cap-label')));
    }
    for (const btn of body.querySelectorAll('[data-cap-cancel]')) {
      btn.addEventListener('click', () => requestInstall('host_capability_install_cancel', 'toast_install_cancelled',
        btn.getAttribute('data-cap-cancel'), btn.getAttribute('data-cap-label')));
    }
    for (const btn of body.querySelectorAll('[data-cap-upgrade]')) {
      btn.addEventListener('click', () => openUpgradeConfirm(btn.getAttribute('data-cap-upgrade'), btn.getAttribute('data-cap-target'),
        btn.getAttribute('data-cap-label')));
    }
    for (const btn of body.querySelectorAll('[data-cap-uninstall]')) {
      btn.addEventListener('click', () => openUninstallConfirm(btn.getAttribute('data-cap-uninstall'), btn.getAttribute('data-cap-label'),
        btn.getAttribute('data-cap-host-installed') === 'true'));
    }
    const mp = providerEditor();
    if (mp) {
      mp.wire(body, {
        bridge: editorBridge(),
        toast: showToast,
        confirm: (title, text, confirmLabel, danger, action) => openConfirmDialog({ title, body: text, confirmLabel, danger, action }),
        update: renderBody,
        locale: currentLocale(),
      });
    }
  }

  function requestInstall(command, toastKey, capability, label) {
    if (!hasBridge() || capRequests.has(capability)) return;
    capRequests.add(capability);
    invoke(command, { capability }).then(() => showToast(t(toastKey, { label })), (err) => showToast(I18n.errorText(err)))
      .then(() => loadCapabilitiesOverview())
      .then(() => { capRequests.delete(capability); });
  }

  function openUpgradeConfirm(capability, target, label) {
    if (!hasBridge()) return;
    openConfirmDialog({
      title: t('cap_upgrade_title', { label }),
      body: t('cap_upgrade_body', { version: target }),
      confirmLabel: t('cap_upgrade_confirm'),
      danger: false,
      action: () => invoke('host_capability_upgrade_start', { capability, targetVersion: target }).then(() => {
        showToast(t('toast_upgrade_started', { label }));
        loadCapabilitiesOverview();
      }),
    });
  }

  function openUninstallConfirm(capability, label, hostInstalled) {
    if (!hasBridge()) return;
    const note = hostInstalled ? '\n' + t('cap_uninstall_host_note') : '';
    openConfirmDialog({
      title: t('cap_uninstall_title', { label }),
      body: t('cap_uninstall_body', { label }) + note,
      confirmLabel: t('cap_uninstall_confirm'),
      danger: true,
      action: () => {
        uninstallErrors().delete(capability);
        uninstallingCaps().add(capability);
        renderBody();
        return invoke('host_capability_uninstall', { capability }).then(() => {
          showToast(t('toast_uninstalled', { label }));
          loadCapabilitiesOverview();
        }, (err) => {
          uninstallErrors().set(capability, I18n.errorText(err));
        }).then(() => {
          uninstallingCaps().delete(capability);
          renderBody();
        });
      },
    });
  }

  function refreshCapabilities() {
    if (!hasBridge()) return;
    invoke('host_capabilities_refresh').then(() => loadCapabilitiesOverview()).then(() => {
      showToast(t('toast_refreshed'));
      renderAll(true);
    }, (err) => showToast(I18n.errorText(err)));
  }

  // ---------- settings ----------

  function generationTag(gen) {
    const tag = str(gen && gen.tag).trim();
    if (tag !== '' && tag !== '---') return tag;
    const version = str(gen && gen.version).trim();
    if (version !== '' && version !== '---' && version !== 'unknown') return version;
    return '—';
  }

  function formatServiceCoreVersion(gens) {
    const list = Array.isArray(gens) ? gens : [];
    if (list.length === 0) return '—';
    if (list.length === 1) return generationTag(list[0]);
    const slotOf = (slot) => list.find((g) => str(g && g.slot).toLowerCase() === slot);
    const a = slotOf('a');
    const b = slotOf('b');
    if (a && b) return generationTag(a) + '/' + generationTag(b);
    return list.map(generationTag).join('/');
  }

  function updateView() {
    const s = state.status || {};
    const update = s.service_update || {};
    const current = str(update.current_version) || str(s.version) || '—';
    const checking = state.updateRequest === 'check' || update.phase === 'checking';
    const applying = state.updateRequest === 'apply' || update.phase === 'applying';
    const canApply = update.available === true && !checking && !applying;
    const detail = state.updateError || str(update.error);
    let line;
    if (applying) line = t('btn_updating');
    else if (checking) line = t('btn_checking');
    else if (update.available === true) line = 'v' + current + ' → v' + formatServiceUpdateVersion(update) + (detail ? ' · ' + detail : '');
    else if (detail) line = detail;
    else if (update.phase === 'current') line = 'v' + current + ' · ' + t('update_latest');
    else line = 'v' + current;
    return { current, checking, applying, canApply, line };
  }

  function switchHtml(id, on) {
    return '<label class="switch"><input type="checkbox" id="' + id + '"' + (on ? ' checked' : '') + '><span class="track"></span></label>';
  }

  function settingRow(title, sub, control, extra) {
    return '<div class="row"' + (extra || '') + '><div class="row-main"><span class="row-title">' + esc(title) + '</span>' + (sub || '') +
      '</div>' + control + '</div>';
  }

  function renderSettingsTab(body) {
    const s = state.status || {};
    const view = updateView();
    const core = formatServiceCoreVersion(s.generations);
    const target = forcedUpgradeTarget();
    const updateBaseValue = state.updateBaseDraft !== null ? state.updateBaseDraft : str(s.update_base);
    const signature = JSON.stringify([currentLocale(), state.localePref, state.themePref, s.launch_at_login === true,
      s.login_item_state, s.login_item_detail, view.current, core, s.build_metadata, s.data_root, s.logs_dir, view.checking,
      view.applying, view.canApply, view.line, target ? str(target.version) : null, state.forceApplying, s.early_access === true,
      s.auto_update_service !== false, s.update_base, updateBaseValue, state.selfCheckRunning, state.selfCheck]);
    if (signature === settingsSignature && body.querySelector('[data-settings]')) return 'unchanged';
    settingsSignature = signature;

    const loginDetail = s.login_item_state === 'failed' && str(s.login_item_detail)
      ? '<span class="row-sub danger">' + esc(s.login_item_detail) + '</span>' : '';
    const themes = ['system', 'light', 'dark'].map((v) => '<button type="button" data-theme-pref="' + v + '" aria-pressed="' +
      (state.themePref === v) + '">' + esc(t('theme_' + v)) + '</button>').join('');
    const locales = ['system'].concat(I18n.LOCALES).map((code) => '<option value="' + esc(code) + '"' +
      (state.localePref === code ? ' selected' : '') + '>' + esc(code === 'system' ? t('locale_system') : I18n.NATIVE_NAMES[code]) + '</option>').join('');
    const general = settingRow(t('row_login_item'), loginDetail, switchHtml('set-login-item', s.launch_at_login === true)) +
      settingRow(t('row_theme'), '', '<div class="segmented" role="group">' + themes + '</div>') +
      settingRow(t('row_locale'), '', '<select class="input" id="set-locale">' + locales + '</select>');

    let update = settingRow('Kestrune Service', '<span class="row-sub mono" id="update-state">' + esc(view.line) + '</span>',
      '<div class="row-value"><button type="button" class="btn btn-small" id="check-update"' + (view.checking || view.applying ? ' disabled' : '') + '>' +
      esc(t(view.checking ? 'btn_checking' : 'btn_check_update')) + '</button>' +
      '<button type="button" class="btn btn-small' + (view.canApply ? ' btn-primary' : '') + '" id="apply-update"' + (view.canApply ? '' : ' disabled') + '>' +
      esc(t(view.applying ? 'btn_updating' : 'btn_apply_update')) + '</button></div>');
    if (target) {
      update += settingRow('Service Core', '<span class="row-sub mono" id="agent-update-state">v' + esc(str(target.version)) + '</span>',
        '<button type="button" class="btn btn-small btn-danger-outline" id="agent-force-open" data-action="open_force_upgrade"' +
        (state.forceApplying ? ' disabled' : '') + '>' + esc(t('cta_force_upgrade')) + '</button>', ' id="agent-update-row"');
    }
    update += settingRow(t('row_auto_update_service'), '<span class="row-sub">' + esc(t('row_auto_update_service_sub')) + '</span>',
      switchHtml('set-auto-update-service', s.auto_update_service !== false)) +
      settingRow(t('row_early_access'), '', switchHtml('set-early-access', s.early_access === true)) +
      '<details data-disclosure="update-base"' + (state.openDisclosures.has('update-base') ? ' open' : '') + '>' +
      '<summary class="row interactive"><div class="row-main"><span class="row-title">' + esc(t('row_update_base')) + '</span></div>' +
      '<div class="row-value"><span class="mono ellipsis">' + esc(str(s.update_base) || '—') + '</span></div>' + CHEVRON + '</summary>' +
      '<div class="disclosure-body"><input class="input mono" id="set-update-base" type="text" value="' + esc(updateBaseValue) +
      '" autocomplete="off" spellcheck="false"><button type="button" class="btn btn-small" id="save-update-base">' + esc(t('btn_save')) + '</button></div></details>';

    let checks = '';
    if (state.selfCheck && Array.isArray(state.selfCheck.checks)) {
      checks = '<div class="check-list" id="self-check-results">' + state.selfCheck.checks.map((c) => '<div class="check-line"><span class="mono">' +
        esc(c && c.name) + '</span>' + (c && c.passed === true ? '<span class="tag ok">PASS</span>' : '<span class="tag danger">FAIL</span>') +
        '</div>').join('') + '</div>';
    }
    const dash = (v) => esc(str(v) || '—');
    const maintenance = settingRow(t('row_permissions'), '', '<button type="button" class="btn btn-small" id="open-privacy">' + esc(t('btn_open_settings')) + '</button>') +
      settingRow(t('row_self_check'), '', '<button type="button" class="btn btn-small" id="btn-self-check"' + (state.selfCheckRunning ? ' disabled' : '') + '>' +
        esc(t(state.selfCheckRunning ? 'btn_running' : 'btn_run')) + '</button>') + checks +
      settingRow(t('row_diagnostics'), '', '<button type="button" class="btn btn-small" id="diagnostic-open" data-action="open_diag">' + esc(t('btn_preview_report')) + '</button>') +
      '<details data-disclosure="about"' + (state.openDisclosures.has('about') ? ' open' : '') + '>' +
      '<summary class="row interactive"><div class="row-main"><span class="row-title">' + esc(t('row_about')) + '</span></div>' +
      '<div class="row-value"><span class="mono">v' + esc(view.current) + '</span></div>' + CHEVRON + '</summary>' +
      '<dl class="about-list"><dt>' + esc(t('about_version')) + '</dt><dd class="mono">v' + esc(view.current) + '</dd>' +
      '<dt>Service Core</dt><dd class="mono" id="about-service-core">' + esc(core) + '</dd>' +
      '<dt>' + esc(t('about_commit')) + '</dt><dd class="mono">' + dash(s.build_metadata) + '</dd>' +
      '<dt>' + esc(t('about_data_dir')) + '</dt><dd class="mono">' + dash(s.data_root) + '</dd>' +
      '<dt>' + esc(t('about_logs_dir')) + '</dt><dd class="mono">' + dash(s.logs_dir) + '</dd></dl></details>';

    body.innerHTML = '<h2 class="section-title" data-settings>' + esc(t('sec_general')) + '</h2><div class="panel">' + general + '</div>' +
      '<h2 class="section-title">' + esc(t('sec_update')) + '</h2><div class="panel">' + update + '</div>' +
      '<h2 class="section-title">' + esc(t('sec_maintenance')) + '</h2><div class="panel">' + maintenance + '</div>';
    wireSettings(body);
    return 'changed';
  }

  function wireSettings(body) {
    byId('set-login-item').addEventListener('change', (e) => saveSettings({ launchAtLogin: e.target.checked }));
    for (const btn of body.querySelectorAll('[data-theme-pref]')) {
      btn.addEventListener('click', () => {
        const value = btn.getAttribute('data-theme-pref');
        applyTheme(value);
        renderBody();
        saveSettings({ theme: value });
      });
    }
    byId('set-locale').addEventListener('change', (e) => {
      state.localePref = e.target.value;
      renderAll(true);
      saveSettings({ locale: e.target.value });
    });
    byId('set-auto-update-service').addEventListener('change', (e) => saveSettings({ autoUpdateService: e.target.checked }, t('toast_saved')));
    byId('set-early-access').addEventListener('change', (e) => saveSettings({ earlyAccess: e.target.checked }, t('toast_saved')));
    const base = byId('set-update-base');
    base.addEventListener('input', () => { state.updateBaseDraft = base.value; });
    byId('save-update-base').addEventListener('click', () => {
      const text = state.updateBaseDraft !== null ? state.updateBaseDraft : str((state.status || {}).update_base);
      saveSettings({ updateBase: text.trim() }, t('toast_saved'));
    });
    for (const details of body.querySelectorAll('details[data-disclosure]')) {
      details.addEventListener('toggle', () => {
        const name = details.getAttribute('data-disclosure');
        if (details.open) state.openDisclosures.add(name);
        else state.openDisclosures.delete(name);
      });
    }
    byId('check-update').addEventListener('click', () => requestServiceUpdate('check'));
    byId('apply-update').addEventListener('click', () => requestServiceUpdate('apply'));
    byId('open-privacy').addEventListener('click', () => {
      if (!hasBridge()) return;
      invoke('open_permission_pane', { pane: 'privacy' }).catch((err) => showToast(I18n.errorText(err)));
    });
    byId('btn-self-check').addEventListener('click', runSelfCheck);
  }

  function saveSettings(arg, confirmation) {
    if (!hasBridge()) return Promise.resolve();
    return invoke('update_settings', arg).then((reply) => {
      if (Object.prototype.hasOwnProperty.call(arg, 'updateBase')) state.updateBaseDraft = null;
      applyStatus(reply);
      if (str(reply && reply.error) !== '') showToast(reply.error);
      else if (confirmation) showToast(confirmation);
      renderAll(true);
    }, (err) => showToast(I18n.errorText(err)));
  }

  function requestServiceUpdate(kind) {
    if (!hasBridge() || state.updateRequest) return;
    if (kind === 'apply' && ((state.status || {}).service_update || {}).available !== true) return;
    state.updateRequest = kind;
    state.updateError = '';
    renderBody();
    invoke(kind === 'check' ? 'update_check' : 'update_apply').then((reply) => {
      if (kind === 'check' && state.status) state.status = Object.assign({}, state.status, { service_update: reply });
    }, (err) => {
      state.updateError = I18n.errorText(err);
    }).then(() => {
      state.updateRequest = null;
      renderAll(true);
    });
  }

  function runSelfCheck() {
    if (state.selfCheckRunning || !hasBridge()) return;
    state.selfCheckRunning = true;
    renderBody();
    invoke('host_diagnostics_self_check').then((reply) => { state.selfCheck = reply; }, (err) => showToast(I18n.errorText(err)))
      .then(() => {
        state.selfCheckRunning = false;
        renderBody();
      });
  }

  // ---------- dialogs ----------

  function showModal(dialog) {
    if (!dialog.open) dialog.showModal();
  }

  function setResult(el, text, failure) {
    el.textContent = text;
    el.hidden = text === '';
    el.classList.toggle('failure', Boolean(failure));
  }

  function openConfirmDialog(opts) {
    const dialog = byId('confirm-dialog');
    byId('confirm-title').textContent = opts.title;
    byId('confirm-body').textContent = opts.body;
    setResult(byId('confirm-result'), '', false);
    const ok = byId('confirm-ok');
    ok.textContent = opts.confirmLabel;
    ok.className = 'btn ' + (opts.danger ? 'btn-danger' : 'btn-primary');
    ok.disabled = false;
    const cancel = byId('confirm-cancel');
    cancel.textContent = t('btn_cancel');
    cancel.disabled = false;
    state.confirmAction = opts.action;
    state.confirmLabel = opts.confirmLabel;
    state.confirmBusyLabel = opts.busyLabel || '';
    state.confirmBusy = false;
    showModal(dialog);
  }

  function confirmDialogOk() {
    if (!state.confirmAction || state.confirmBusy) return;
    const ok = byId('confirm-ok');
    const cancel = byId('confirm-cancel');
    state.confirmBusy = true;
    ok.disabled = true;
    if (state.confirmBusyLabel) ok.textContent = state.confirmBusyLabel;
    cancel.disabled = true;
    Promise.resolve().then(state.confirmAction).then(() => {
      state.confirmAction = null;
      byId('confirm-dialog').close();
    }, (err) => {
      setResult(byId('confirm-result'), I18n.errorText(err), true);
      ok.textContent = state.confirmLabel;
      ok.disabled = false;
    }).then(() => {
      state.confirmBusy = false;
      cancel.disabled = false;
    });
  }

  function openQuitConfirm() {
    if (state.quitting) return;
    const active = sumSessions('own_sessions');
    openConfirmDialog({
      title: t('quit_title'),
      body: active > 0 ? t('quit_body_active', { count: active }) : t('quit_body_idle'),
      confirmLabel: t('quit_confirm'),
      busyLabel: t('quit_quitting'),
      danger: true,
      action: () => {
        state.quitting = true;
        renderSidebar();
        return invoke('app_quit').catch((err) => {
          state.quitting = false;
          renderSidebar();
          throw err;
        });
      },
    });
  }

  function handleOpenCloudWeb(url) {
    if (!url) return;
    const fallback = () => {
      const clip = global.navigator && global.navigator.clipboard;
      const copy = clip && typeof clip.writeText === 'function' ? clip.writeText(url) : Promise.reject(new Error('no clipboard'));
      copy.then(() => showToast(t('toast_web_open_failed')), () => showToast(url));
    };
    if (!hasBridge()) {
      fallback();
      return;
    }
    invoke('open_cloud_web', { url }).catch(fallback);
  }

  // Forced Agent upgrade.

  function openAgentForceDialog() {
    const dialog = byId('agent-force-dialog');
    const target = forcedUpgradeTarget();
    if (!hasBridge() || state.forceApplying || !target) return;
    if (dialog.open || byId('diagnostic-dialog').open) return;
    state.forceTarget = str(target.commit);
    const up = state.status.agent_upgrade;
    byId('agent-force-title').textContent = t('force_title');
    byId('agent-force-target').textContent = t('force_target', { version: str(target.version), count: num(up.affected_sessions) });
    byId('agent-force-desc').textContent = t('force_desc');
    byId('agent-force-cancel').textContent = t('btn_cancel');
    const confirm = byId('agent-force-confirm');
    confirm.textContent = t('force_confirm');
    confirm.disabled = false;
    setResult(byId('agent-force-result'), '', false);
    showModal(dialog);
  }

  function confirmAgentForceUpgrade() {
    const dialog = byId('agent-force-dialog');
    const confirm = byId('agent-force-confirm');
    const cancel = byId('agent-force-cancel');
    if (!dialog.open || state.forceApplying || confirm.disabled) return;
    state.forceApplying = true;
    confirm.disabled = true;
    cancel.disabled = true;
    setResult(byId('agent-force-result'), t('force_applying'), false);
    invoke('agent_update_force_apply', { confirmed: true, targetCommit: state.forceTarget }).then((reply) => {
      dialog.close();
      applyStatus(reply);
      renderAll(true);
    }, (err) => {
      setResult(byId('agent-force-result'), I18n.errorText(err), true);
      confirm.disabled = false;
    }).then(() => {
      state.forceApplying = false;
      cancel.disabled = false;
      syncForceDialogState();
    });
  }

  function syncForceDialogState() {
    const dialog = byId('agent-force-dialog');
    const confirm = byId('agent-force-confirm');
    const target = forcedUpgradeTarget();
    const changed = Boolean(target) && state.forceTarget !== '' && str(target.commit) !== state.forceTarget;
    setFlag(confirm, 'disabled', state.forceApplying || !target || changed);
    if (!state.forceApplying && target && state.forceTarget !== '' && changed && dialog.open) {
      setResult(byId('agent-force-result'), t('force_changed'), true);
    }
  }

  // Diagnostic report.

  function utf8Length(text) {
    return new TextEncoder().encode(text).length;
  }

  function openDiagnosticDialog() {
    const dialog = byId('diagnostic-dialog');
    if (!hasBridge() || state.diagnosticPending || dialog.open) return;
    state.diagnosticPending = true;
    state.diagnosticReport = null;
    const generation = ++diagnosticGeneration;
    byId('diagnostic-title').textContent = t('diag_title');
    byId('diagnostic-desc').textContent = t('diag_desc');
    byId('diagnostic-copy').textContent = t('btn_copy');
    byId('diagnostic-close').textContent = t('btn_close');
    byId('diagnostic-send').textContent = t('btn_send');
    byId('diagnostic-send').disabled = true;
    byId('diagnostic-copy').disabled = true;
    byId('diagnostic-close').disabled = false;
    byId('diagnostic-body').value = '';
    byId('diagnostic-size').textContent = '';
    setResult(byId('diagnostic-result'), t('diag_loading'), false);
    showModal(dialog);
    invoke('diagnostics_preview').then((reply) => {
      if (generation !== diagnosticGeneration || !dialog.open) return;
      const report = { body: str(reply && reply.body), bound: Boolean(reply && reply.bound === true), submittable: true };
      state.diagnosticReport = report;
      byId('diagnostic-body').value = report.body;
      byId('diagnostic-size').textContent = t('diag_size', { bytes: utf8Length(report.body) });
      setResult(byId('diagnostic-result'), report.bound ? '' : t('diag_unbound'), false);
      byId('diagnostic-copy').disabled = false;
      byId('diagnostic-send').disabled = !report.bound;
    }, () => {
      if (generation !== diagnosticGeneration || !dialog.open) return;
      setResult(byId('diagnostic-result'), t('diag_preview_failed'), true);
    }).then(() => {
      if (generation === diagnosticGeneration) state.diagnosticPending = false;
    });
  }

  // Closing while the preview loads is allowed: the preview's reply is then
  // dropped. Only a send in progress holds the dialog open.
  function diagnosticSending() {
    return state.diagnosticPending && state.diagnosticReport !== null;
  }

  function closeDiagnosticDialog() {
    if (diagnosticSending()) return;
    if (state.diagnosticPending) {
      diagnosticGeneration += 1;
      state.diagnosticPending = false;
    }
    byId('diagnostic-dialog').close();
  }

  function submitDiagnostic() {
    const report = state.diagnosticReport;
    if (!report || !report.bound || !report.submittable || state.diagnosticPending) return;
    state.diagnosticPending = true;
    byId('diagnostic-send').disabled = true;
    byId('diagnostic-close').disabled = true;
    setResult(byId('diagnostic-result'), t('diag_sending'), false);
    invoke('diagnostics_submit', { body: report.body }).then((reply) => {
      report.submittable = false;
      state.diagnosticPending = false;
      byId('diagnostic-dialog').close();
      showToast(t(reply && reply.status === 'accepted' ? 'diag_accepted' : 'diag_unavailable'));
    }, (err) => {
      byId('diagnostic-send').disabled = false;
      setResult(byId('diagnostic-result'), t('diag_send_failed', { error: I18n.errorText(err) }), true);
    }).then(() => {
      byId('diagnostic-close').disabled = false;
      state.diagnosticPending = false;
    });
  }

  function copyDiagnostic() {
    const report = state.diagnosticReport;
    if (!report) return;
    const area = byId('diagnostic-body');
    const selectAll = () => {
      area.focus();
      area.select();
      setResult(byId('diagnostic-result'), t('diag_selected'), false);
    };
    const clip = global.navigator && global.navigator.clipboard;
    if (!clip || typeof clip.writeText !== 'function') {
      selectAll();
      return;
    }
    clip.writeText(report.body).then(() => setResult(byId('diagnostic-result'), t('diag_copied'), false), selectAll);
  }

  // ---------- sessions drawer ----------

  function taskIsRunning(task) {
    return Boolean(task) && (task.state === 'running' || task.status === 'running' || task.terminal !== true);
  }

  function loadSessions() {
    if (!hasBridge()) return Promise.resolve([]);
    return invoke('host_running_sessions').then((reply) => {
      const sessions = reply && Array.isArray(reply.sessions) ? reply.sessions : [];
      const taskLists = sessions.map((session) => invoke('host_background_tasks', { sessionId: session.session_id }).then(
        (tasks) => (tasks && Array.isArray(tasks.tasks) ? tasks.tasks.filter(taskIsRunning) : []),
        () => []));
      return Promise.all(taskLists).then((lists) => sessions.map((session, i) => ({ session, tasks: lists[i] })));
    }, (err) => {
      showToast(I18n.errorText(err));
      return [];
    });
  }

  function openSessionsDrawer() {
    byId('drawer-title').textContent = t('drawer_title');
    byId('drawer-close').textContent = t('drawer_close');
    byId('sessions-drawer').hidden = false;
    state.sessionsLoading = true;
    renderDrawerBody();
    return loadSessions().then((groups) => {
      state.sessions = groups;
      state.sessionsLoading = false;
      renderDrawerBody();
    });
  }

  function closeSessionsDrawer() {
    byId('sessions-drawer').hidden = true;
  }

  const SESSION_STATE_KEYS = { background_tasks: 'session_state_background', waiting_user: 'session_state_waiting' };

  function renderDrawerBody() {
    const body = byId('drawer-body');
    if (state.sessionsLoading) {
      body.innerHTML = '<div class="empty-note">' + esc(t('drawer_loading')) + '</div>';
      return;
    }
    const groups = state.sessions || [];
    if (groups.length === 0) {
      body.innerHTML = '<div class="empty-note">' + esc(t('drawer_empty')) + '</div>';
      return;
    }
    body.innerHTML = groups.map(({ session, tasks }, gi) => {
      const own = session.own === true;
      const head = '<div class="session-head"><span class="name">' + esc(session.capability) + '</span>' +
        '<span class="tag ' + (own ? 'ok' : '') + '">' + esc(t(own ? 'session_own' : 'session_external')) + '</span>' +
        '<span class="tag warn">' + esc(t(SESSION_STATE_KEYS[session.state] || 'session_state_running')) + '</span>' +
        '<span class="session-id mono">' + esc(session.session_id) + '</span></div>';
      const rows = tasks.map((task, ti) => '<div class="task-row"><div class="row-main"><span class="row-title ellipsis">' +
        esc(str(task.title) || str(task.command) || str(task.task_id)) + '</span><span class="row-sub mono">' + esc(task.task_id) +
        '</span></div><button type="button" class="btn btn-small btn-danger-outline" data-stop="' + gi + ':' + ti + '">' +
        esc(t('btn_stop')) + '</button></div>').join('');
      return '<div class="session-group" data-session="' + esc(session.session_id) + '">' + head + rows + '</div>';
    }).join('');
    for (const btn of body.querySelectorAll('[data-stop]')) {
      const [gi, ti] = btn.getAttribute('data-stop').split(':').map(Number);
      btn.addEventListener('click', () => stopTask(btn, groups[gi].session, groups[gi].tasks[ti]));
    }
  }

  function stopTask(button, session, task) {
    button.disabled = true;
    invoke('host_background_task_stop', {
      sessionId: session.session_id,
      taskId: task.task_id,
      runId: typeof task.run_id === 'string' ? task.run_id : null,
    }).then(() => {
      showToast(t('toast_task_stopped'));
      openSessionsDrawer();
    }, (err) => {
      button.disabled = false;
      showToast(I18n.errorText(err));
    });
  }

  // ---------- start-up ----------

  function onEscape(dialog, blocked) {
    dialog.addEventListener('cancel', (event) => {
      if (blocked()) event.preventDefault();
    });
  }

  function wireStatic() {
    for (const btn of doc.querySelectorAll('#main-nav [data-tab]')) {
      btn.addEventListener('click', () => switchTab(btn.getAttribute('data-tab')));
    }
    byId('sidebar-quit').addEventListener('click', openQuitConfirm);

    byId('drawer-close').addEventListener('click', closeSessionsDrawer);
    byId('sessions-drawer').addEventListener('click', (event) => {
      if (event.target === byId('sessions-drawer')) closeSessionsDrawer();
    });
    doc.addEventListener('keydown', (event) => {
      if (event.key === 'Escape' && !byId('sessions-drawer').hidden) closeSessionsDrawer();
    });

    byId('confirm-ok').addEventListener('click', confirmDialogOk);
    byId('confirm-cancel').addEventListener('click', () => {
      if (!state.confirmBusy) byId('confirm-dialog').close();
    });
    onEscape(byId('confirm-dialog'), () => state.confirmBusy);

    byId('agent-force-confirm').addEventListener('click', confirmAgentForceUpgrade);
    byId('agent-force-cancel').addEventListener('click', () => {
      if (!state.forceApplying) byId('agent-force-dialog').close();
    });
    onEscape(byId('agent-force-dialog'), () => state.forceApplying);

    byId('diagnostic-send').addEventListener('click', submitDiagnostic);
    byId('diagnostic-copy').addEventListener('click', copyDiagnostic);
    byId('diagnostic-close').addEventListener('click', closeDiagnosticDialog);
    const diag = byId('diagnostic-dialog');
    diag.addEventListener('cancel', (event) => {
      event.preventDefault();
      closeDiagnosticDialog();
    });
  }

  function subscribe() {
    const bridge = global.KestruneShell;
    if (!bridge || typeof bridge.listen !== 'function') return;
    try {
      Promise.resolve(bridge.listen('service-navigate-tab', (event) => {
        const payload = typeof event === 'string' ? event : event && event.payload;
        if (isValidTab(payload)) switchTab(payload);
      })).catch(() => {});
    } catch (_) {
      // A shell that cannot deliver the event still hands the tab over in the status.
    }
  }

  // A tick skips while a poll is still out: a daemon that hangs would
  // otherwise collect one waiting worker per tick, and a late reply could
  // replace a newer status.
  function pollTick() {
    if (pollsInFlight === 0) refreshStatus();
  }

  function start() {
    wireStatic();
    subscribe();
    renderAll(true);
    refreshStatus();
    global.setInterval(pollTick, POLL_INTERVAL_MS);
  }

  start();
})(window);
