// The animated four-step guide under the bind form: how to get a one-time
// enrollment token from the web application and paste it here. It draws with
// page elements only, calls no command, and opens the web application only
// through the callback it is given. Publishes ServiceBindGuide.
(function (global) {
  'use strict';

  // Filled in by the build: the parent domains of the two origin families.
  const FAMILIES = Object.freeze([
    Object.freeze({ key: 'cn', domain: '@KESTRUNE_CN_DOMAIN@' }),
    Object.freeze({ key: 'global', domain: '@KESTRUNE_GLOBAL_DOMAIN@' }),
  ]);

  const STEP_DURATIONS = Object.freeze([2800, 4000, 4200, 3800]);
  const STEP_COUNT = STEP_DURATIONS.length;
  const MOCK_TOKEN = 'kst_9f3a7c21e8d4b6a05f1e2d3c4b5a6978';
  const MASK = '••••••••';
  const ALIAS_LABELS = ['app', 'www', 'api'];

  // Step timelines: [ms from the step's start, what happens].
  const TIMELINES = [
    [[0, { phase: '1 / 4', pointer: [53, 73], click: 580 }]],
    [
      [0, { phase: '2a / 4', pointer: [27, 88], click: 480 }],
      [560, { gear: true }],
      [1500, { phase: '2b / 4', modal: true, pointer: [67, 55], click: 600 }],
      [2250, { addRow: true }],
    ],
    [
      [0, { phase: '3a / 4', dialog1: true, pointer: [52, 60], click: 550 }],
      [1650, { phase: '3b / 4', dialog1: false, dialog2: true, pointer: [37, 69], click: 580 }],
      [2350, { copied: true }],
    ],
    [
      [0, { phase: '4a / 4', pointer: [52, 48], click: 480 }],
      [620, { filled: true }],
      [1450, { phase: '4b / 4', pointer: [82, 48], click: 520 }],
      [2150, { bound: true }],
    ],
  ];

  let timers = [];

  function cancelTimers() {
    for (const id of timers) global.clearTimeout(id);
    timers = [];
  }

  function later(ms, fn) {
    timers.push(global.setTimeout(fn, ms));
  }

  function esc(value) {
    return String(value === undefined || value === null ? '' : value)
      .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }

  function firstNonEmpty(values) {
    for (const value of values) {
      if (typeof value === 'string' && value.trim() !== '') return value.trim();
    }
    return '';
  }

  function record(host, envKey) {
    return { origin: 'https://' + host, host, envKey };
  }

  function resolveWebOrigin(status, device) {
    const dev = device || {};
    const text = firstNonEmpty([dev.target_cloud_origin, dev.cloud_origin, (status || {}).cloud_base_url]);
    if (!text.startsWith('https://')) return null;
    const rest = text.slice('https://'.length);
    const end = rest.search(/[/?#]/);
    const authority = end < 0 ? rest : rest.slice(0, end);
    if (authority === '' || /[@\s]/.test(authority)) return null;
    const host = authority.toLowerCase();
    for (const family of FAMILIES) {
      for (const label of ALIAS_LABELS) {
        if (host === label + '.' + family.domain) return record('app.' + family.domain, family.key);
      }
    }
    if (host === 'dev.' + FAMILIES[0].domain) return record(host, 'dev');
    for (const family of FAMILIES) {
      const suffix = '.' + family.domain;
      if (host.startsWith('app-') && host.endsWith(suffix)) {
        const middle = host.slice('app-'.length, host.length - suffix.length);
        if (/^[a-z0-9-]+$/.test(middle)) return record(host, family.key);
      }
    }
    return record(host, 'custom');
  }

  function envBadge(web, t) {
    const keys = { dev: 'guide_env_dev', cn: 'guide_env_cn', global: 'guide_env_global' };
    if (!web || !keys[web.envKey]) return '';
    return '<span class="tag ok env-badge" data-guide-env="' + esc(web.envKey) + '">' + esc(t(keys[web.envKey])) + '</span>';
  }

  function reducedMotion() {
    try {
      return Boolean(global.matchMedia && global.matchMedia('(prefers-reduced-motion: reduce)').matches);
    } catch (_) {
      return false;
    }
  }

  const ARROW = '<svg viewBox="0 0 12 12" aria-hidden="true"><path d="M4 2h6v6M10 2 3 9"/></svg>';
  const CURSOR = '<svg viewBox="0 0 14 14" aria-hidden="true"><path d="M2 1.5 12 7l-4.4 1.1L5.6 12.5z"/></svg>';
  const GEAR = '<svg class="g-icon" data-guide="g-sc1-gear" viewBox="0 0 12 12" aria-hidden="true"><circle cx="6" cy="6" r="1.8"/><path d="M6 1v1.6M6 9.4V11M1 6h1.6M9.4 6H11M2.5 2.5l1.1 1.1M8.4 8.4l1.1 1.1M2.5 9.5l1.1-1.1M8.4 3.6l1.1-1.1"/></svg>';
  const DOWNLOAD = '<svg class="g-icon" viewBox="0 0 12 12" aria-hidden="true"><path d="M6 1.5v6M3.5 5 6 7.5 8.5 5M2 10h8"/></svg>';

  function stepsMarkup(web, t, openable) {
    let html = '';
    for (let i = 0; i < STEP_COUNT; i += 1) {
      const n = i + 1;
      let link = '';
      if (i === 0 && openable) {
        link = '<span class="guide-link" id="guide-open-web" role="link" tabindex="0" data-web-origin="' + esc(web.origin) + '">' +
          '<span class="mono">' + esc(web.host) + '</span>' + ARROW + '</span>';
      }
      html += '<button type="button" class="guide-step" data-guide-step="' + i + '">' +
        '<span class="guide-step-num">' + n + '</span><span class="guide-step-text">' +
        '<span class="guide-step-title">' + esc(t('guide_s' + n + '_title')) + '</span>' +
        '<span class="guide-step-desc">' + esc(t('guide_s' + n + '_desc')) + '</span>' + link + '</span></button>';
    }
    return html;
  }

  function scenesMarkup(web, t) {
    const line = '<div class="g-line"></div>';
    const short = '<div class="g-line short"></div>';
    const masked = MOCK_TOKEN.slice(0, 6) + '••••••••••••' + MOCK_TOKEN.slice(-4);
    return '' +
      '<div class="g-scene" data-guide-scene="0">' +
        '<div class="g-card g-login"><div class="g-brand"><span>Kestrune</span>' + envBadge(web, t) + '</div>' +
        '<div class="g-field">name@example.com</div><div class="g-field">' + MASK + '</div>' +
        '<div class="g-btn">' + esc(t('guide_sc_login')) + '</div></div></div>' +
      '<div class="g-scene" data-guide-scene="1">' +
        '<div class="g-sidebar">' + line + short + line + short +
        '<div class="g-foot"><div class="g-avatar"></div>' + DOWNLOAD + GEAR + '</div></div>' +
        '<div class="g-canvas">' + line + short + line + line + short + '</div>' +
        '<div class="g-card g-modal" data-guide="g-sc1-modal"><div class="g-modal-nav"><div class="g-head">' + esc(t('guide_sc_settings')) + '</div>' +
        '<div class="g-nav-item">' + esc(t('guide_sc_general')) + '</div>' +
        '<div class="g-nav-item selected">' + esc(t('guide_sc_devices')) + '</div>' +
        '<div class="g-nav-item">' + esc(t('nav_capabilities')) + '</div></div>' +
        '<div class="g-modal-pane"><div class="g-pane-title">' + esc(t('guide_sc_devices')) + '</div>' +
        '<div class="g-section">' + esc(t('guide_sc_actions')) + '</div>' +
        '<div class="g-row" data-guide="g-sc1-add-row"><span>' + esc(t('guide_sc_add_device')) + '</span><span>+</span></div>' +
        short + '</div></div></div>' +
      '<div class="g-scene" data-guide-scene="2">' +
        '<div class="g-card g-dialog" data-guide="g-sc2-p1"><div class="g-pane-title">' + esc(t('guide_sc_add_device')) + '</div>' +
        '<div class="g-muted">' + esc(t('guide_sc_p1_desc')) + '</div>' +
        '<div class="g-actions"><div class="g-btn ghost">' + esc(t('btn_cancel')) + '</div><div class="g-btn">' + esc(t('guide_sc_generate')) + '</div></div></div>' +
        '<div class="g-card g-dialog" data-guide="g-sc2-p2"><div class="g-pane-title">' + esc(t('guide_sc_add_device')) + '</div>' +
        '<div class="g-token">' + esc(masked) + '</div><div class="g-muted">' + esc(t('guide_sc_expiry')) + '</div>' +
        '<div class="g-actions"><div class="g-btn ghost">' + esc(t('guide_sc_regenerate')) + '</div>' +
        '<div class="g-btn" data-guide="g-sc2-copy-btn">' + esc(t('guide_sc_copy_token')) + '</div></div></div></div>' +
      '<div class="g-scene" data-guide-scene="3"><div class="g-card g-app">' +
        '<div class="g-app-nav"><div class="g-nav-item">' + esc(t('nav_overview')) + '</div>' +
        '<div class="g-nav-item selected">' + esc(t('nav_device')) + '</div>' +
        '<div class="g-nav-item">' + esc(t('nav_capabilities')) + '</div>' +
        '<div class="g-nav-item">' + esc(t('nav_settings')) + '</div></div>' +
        '<div class="g-app-main"><div class="g-pane-title">' + esc(t('nav_device')) + '</div>' +
        '<div class="g-card g-form" data-guide="g-sc3-form"><div class="g-field" data-guide="g-sc3-input">' + esc(t('token_placeholder')) + '</div>' +
        '<div class="g-btn">' + esc(t('btn_bind')) + '</div></div>' +
        '<div class="g-card g-bound" data-guide="g-sc3-bound"><span class="g-ok">✓ ' + esc(t('toast_bound')) + '</span>' +
        '<span class="g-muted">' + esc(t('row_cloud')) + ' · ' + esc(t('cloud_connected')) + '</span></div></div></div></div>';
  }

  function markup(web, t, openable) {
    return '<div class="guide panel" data-guide-root>' +
      '<div class="guide-head"><span class="guide-title">' + esc(t('guide_title')) + '</span>' +
      '<button type="button" class="btn btn-small btn-ghost" id="guide-toggle-play"></button></div>' +
      '<div class="guide-grid"><div class="guide-steps">' + stepsMarkup(web, t, openable) + '</div>' +
      '<div class="guide-stage"><div class="g-browser-bar"><i></i><i></i><i></i>' +
      '<span class="g-url mono" id="guide-browser-url"></span></div>' +
      '<div class="g-viewport">' + scenesMarkup(web, t) +
      '<div class="g-cursor" id="g-cursor">' + CURSOR + '<span class="g-ripple" id="g-ripple"></span></div></div></div></div>' +
      '<div class="guide-progress">' +
      [0, 1, 2, 3].map((i) => '<button type="button" class="guide-bar" data-guide-dot="' + i + '" aria-label="' + (i + 1) + '"><span data-guide-bar></span></button>').join('') +
      '<span class="guide-phase mono" id="guide-phase-label">1 / 4</span></div></div>';
  }

  // One mounted guide at a time: its host, options and element lookups.
  let current = null;

  function q(selector) {
    return current ? current.host.querySelector(selector) : null;
  }

  function part(name) {
    return q('[data-guide="' + name + '"]');
  }

  function setPhase(text) {
    const label = q('#guide-phase-label');
    if (label) label.textContent = text;
  }

  function movePointer(x, y, clickAfter) {
    const cursor = q('#g-cursor');
    const ripple = q('#g-ripple');
    if (!cursor) return;
    cursor.style.left = x + '%';
    cursor.style.top = y + '%';
    // A step the user picked plays its timeline once, click included, even
    // while paused; reduced motion is the style sheet's to honour.
    if (!ripple) return;
    later(clickAfter, () => {
      ripple.classList.remove('play');
      void ripple.offsetWidth; // restart the animation
      ripple.classList.add('play');
    });
  }

  function apply(effect) {
    const t = current.t;
    if (effect.phase) setPhase(effect.phase);
    if (effect.pointer) movePointer(effect.pointer[0], effect.pointer[1], effect.click || 0);
    if (effect.gear) part('g-sc1-gear').classList.add('highlight');
    if (effect.modal) part('g-sc1-modal').classList.add('shown');
    if (effect.addRow) part('g-sc1-add-row').classList.add('highlight');
    if (effect.dialog1 !== undefined) part('g-sc2-p1').classList.toggle('shown', effect.dialog1);
    if (effect.dialog2) part('g-sc2-p2').classList.add('shown');
    if (effect.copied) {
      const copy = part('g-sc2-copy-btn');
      copy.classList.add('ok');
      copy.textContent = t('guide_sc_copied');
    }
    if (effect.filled) {
      const input = part('g-sc3-input');
      input.textContent = MASK + MOCK_TOKEN.slice(-4);
      input.classList.add('filled');
    }
    if (effect.bound) {
      part('g-sc3-form').classList.add('faded');
      part('g-sc3-bound').classList.add('shown');
    }
  }

  function resetScenes() {
    const t = current.t;
    part('g-sc1-gear').classList.remove('highlight');
    part('g-sc1-add-row').classList.remove('highlight');
    for (const name of ['g-sc1-modal', 'g-sc2-p1', 'g-sc2-p2', 'g-sc3-bound']) part(name).classList.remove('shown');
    const copy = part('g-sc2-copy-btn');
    copy.classList.remove('ok');
    copy.textContent = t('guide_sc_copy_token');
    const input = part('g-sc3-input');
    input.textContent = t('token_placeholder');
    input.classList.remove('filled');
    part('g-sc3-form').classList.remove('faded');
  }

  function renderBars(step, playing) {
    for (const dot of current.host.querySelectorAll('[data-guide-dot]')) {
      const i = Number(dot.getAttribute('data-guide-dot'));
      const fill = dot.querySelector('[data-guide-bar]');
      dot.classList.remove('done', 'running', 'full');
      fill.style.animationDuration = STEP_DURATIONS[i] + 'ms';
      if (i < step) dot.classList.add('done');
      else if (i === step) dot.classList.add(playing ? 'running' : 'full');
    }
  }

  function playStep() {
    if (!current) return;
    cancelTimers();
    const { state, t, web } = current;
    const step = state.step;
    const toggle = q('#guide-toggle-play');
    toggle.textContent = t(state.playing ? 'guide_pause' : 'guide_play');
    toggle.setAttribute('aria-pressed', state.playing ? 'true' : 'false');
    q('#guide-browser-url').textContent = step === 3 ? 'Kestrune Service' : (web && web.origin ? web.origin : 'Kestrune Web');
    for (const el of current.host.querySelectorAll('[data-guide-step]')) {
      el.classList.toggle('active', Number(el.getAttribute('data-guide-step')) === step);
    }
    for (const el of current.host.querySelectorAll('[data-guide-scene]')) {
      el.classList.toggle('active', Number(el.getAttribute('data-guide-scene')) === step);
    }
    renderBars(step, state.playing);
    resetScenes();
    for (const [at, effect] of TIMELINES[step]) {
      if (at === 0) apply(effect);
      else later(at, () => apply(effect));
    }
    if (state.playing) {
      later(STEP_DURATIONS[step], () => {
        state.step = (state.step + 1) % STEP_COUNT;
        playStep();
      });
    }
  }

  function choose(step) {
    current.state.step = step;
    current.state.playing = false;
    playStep();
  }

  function wire(host, options) {
    for (const el of host.querySelectorAll('[data-guide-step]')) {
      el.addEventListener('click', () => choose(Number(el.getAttribute('data-guide-step'))));
    }
    for (const el of host.querySelectorAll('[data-guide-dot]')) {
      el.addEventListener('click', () => choose(Number(el.getAttribute('data-guide-dot'))));
    }
    host.querySelector('#guide-toggle-play').addEventListener('click', () => {
      current.state.playing = !current.state.playing;
      playStep();
    });
    const link = host.querySelector('#guide-open-web');
    if (link) {
      const open = (event) => {
        event.preventDefault();
        event.stopPropagation();
        options.onOpen(link.getAttribute('data-web-origin'));
      };
      link.addEventListener('click', open);
      link.addEventListener('keydown', (event) => {
        if (event.key === 'Enter' || event.key === ' ') open(event);
      });
    }
  }

  function mount(host, options) {
    cancelTimers();
    if (!host) return;
    const opts = options || {};
    const state = opts.state || { step: 0, playing: undefined };
    if (typeof state.playing !== 'boolean') state.playing = !reducedMotion();
    if (!Number.isInteger(state.step) || state.step < 0 || state.step >= STEP_COUNT) state.step = 0;
    const t = typeof opts.t === 'function' ? opts.t : (key) => key;
    const web = opts.web && opts.web.origin ? opts.web : null;
    const openable = Boolean(web && typeof opts.onOpen === 'function');
    host.innerHTML = markup(web, t, openable);
    current = { host, state, t, web };
    wire(host, opts);
    playStep();
  }

  function unmount() {
    cancelTimers();
    current = null;
  }

  global.ServiceBindGuide = Object.freeze({ STEP_DURATIONS, resolveWebOrigin, mount, unmount });
})(typeof window !== 'undefined' ? window : globalThis);
