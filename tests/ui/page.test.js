// The management window's page in Debian's Chromium with a fake command
// bridge: polling, banners, binding, settings, the dialogs, and a full walk
// with no policy violation and no request beyond the page's own files.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const rig = require('./rig');
const fx = require('./fixtures');

const session = rig.session(test);

async function open(fixtures, options) {
  return session.open(fixtures, options);
}

async function text(page, selector) {
  return (await page.locator(selector).textContent()).trim();
}

test('the poll runs every 2 s and never overlaps a poll still out', async () => {
  const { page, context } = await open(fx.standard({ host_status: { hang: true } }));
  assert.equal((await rig.calls(page, 'host_status')).length, 1, 'one poll at start');
  await page.clock.runFor(6000);
  assert.equal((await rig.calls(page, 'host_status')).length, 1, 'no tick while the first poll is out');
  await rig.setFixture(page, 'host_status', { reply: fx.status() });
  await rig.release(page, 'host_status', { reply: fx.status() });
  await page.clock.runFor(2000);
  await rig.settle(page);
  assert.equal((await rig.calls(page, 'host_status')).length, 2);
  await page.clock.runFor(4000);
  await rig.settle(page);
  const polls = await rig.calls(page, 'host_status');
  assert.equal(polls.length, 4);
  assert.deepEqual(polls.slice(1).map((c, i, a) => (i ? c.at - a[i - 1].at : 2000)), [2000, 2000, 2000]);
  await context.close();
});

// A hidden window still polls every 2 s: a poll that brings nothing new
// must leave the page alone (no node, attribute or text written), on every
// tab, while one that changes a value still shows it.
test('a poll that brings nothing new writes nothing to the page, on every tab', async () => {
  const { page, context } = await open(fx.standard());
  await page.evaluate(() => {
    window.__mutations = [];
    new MutationObserver((records) => {
      for (const r of records) {
        const where = r.target.id || (r.target.parentElement && r.target.parentElement.id) || r.target.nodeName;
        window.__mutations.push(r.type + ' ' + (r.attributeName || '') + ' @' + where);
      }
    }).observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  const mutations = () => page.evaluate(() => window.__mutations.splice(0));
  for (const tab of ['overview', 'device', 'capabilities', 'settings']) {
    await page.click(`#main-nav [data-tab="${tab}"]`);
    // Past the switch and its secondary loads, then three polls: the third
    // reloads the secondary data too.
    await page.clock.runFor(2000);
    await rig.settle(page);
    await mutations();
    await page.clock.runFor(6000);
    await rig.settle(page);
    assert.deepEqual(await mutations(), [], tab);
  }
  await page.click('#main-nav [data-tab="overview"]');
  await page.clock.runFor(2000);
  await rig.settle(page);
  await rig.setFixture(page, 'host_status', { reply: fx.status({ cloud: 'reconnecting' }) });
  await page.clock.runFor(2000);
  await rig.settle(page);
  assert.notDeepEqual(await mutations(), []);
  assert.equal(await text(page, '#overview-banner .banner-text'), 'Cloud connection is offline; remote access is unavailable');
  await context.close();
});

test('each row of the banner table', async () => {
  const cases = [
    { name: 'poll failed, nothing held', fixture: { fail: 'no daemon listening' }, kind: 'danger', text: 'no daemon listening', action: 'open_diag' },
    { name: 'failed service', fixture: { reply: fx.status({ service: 'failed', error: '' }) }, kind: 'danger', text: 'Kestrune Service is not responding', action: 'open_diag' },
    { name: 'stopped with error', fixture: { reply: fx.status({ service: 'stopped', error: 'Agent crashed' }) }, kind: 'danger', text: 'Agent crashed', action: 'open_diag' },
    { name: 'stopped without error', fixture: { reply: fx.status({ service: 'stopped', error: '' }) }, kind: null },
    { name: 'unbound', fixture: { reply: fx.status({ binding: 'not_logged_in' }) }, kind: 'warn', text: 'This Mac is not bound to a Kestrune account yet', action: 'goto_device' },
    { name: 'authorizing', fixture: { reply: fx.status({ binding: 'authorizing' }) }, kind: null },
    { name: 'reauthorization', fixture: { reply: fx.status({ binding: 'reauthorization_required' }) }, kind: 'danger', text: 'The cloud has changed; bind this Mac again', action: 'goto_device' },
    { name: 'forced upgrade', fixture: { reply: fx.status({ agent_upgrade: { manual_force_required: true, pending_target: { version: '1.4.0', commit: 'c0ffee1' }, affected_sessions: 2 } }) }, kind: 'warn', text: 'Service Core 1.4.0 ready; both slots busy', action: 'open_force_upgrade' },
    { name: 'cloud offline', fixture: { reply: fx.status({ cloud: 'reconnecting' }) }, kind: 'warn', text: 'Cloud connection is offline; remote access is unavailable', action: null },
    { name: 'update of the same version', fixture: { reply: fx.status({ service_update: { phase: 'available', available: true, version: '2.3.4', current_version: '2.3.4', commit: 'abcdef0123456' } }) }, kind: 'ok', text: 'Kestrune Service 2.3.4 (abcdef0) available', action: 'goto_settings' },
    { name: 'all well', fixture: { reply: fx.status() }, kind: null },
  ];
  // One page walks the table: the first case needs a page that never held a
  // status; every later one is the reply of the next poll.
  const { page, context } = await open(fx.standard({ host_status: cases[0].fixture }));
  for (const [i, c] of cases.entries()) {
    if (i > 0) {
      await rig.setFixture(page, 'host_status', c.fixture);
      await page.clock.runFor(2000);
      await rig.settle(page);
    }
    const banner = page.locator('#overview-banner');
    if (c.kind === null) {
      assert.equal(await banner.count(), 0, c.name);
    } else {
      assert.equal(await banner.getAttribute('data-kind'), c.kind, c.name);
      assert.equal(await text(page, '#overview-banner .banner-text'), c.text, c.name);
      const cta = banner.locator('[data-action]');
      assert.equal(await cta.count(), c.action ? 1 : 0, c.name);
      if (c.action) assert.equal(await cta.getAttribute('data-action'), c.action, c.name);
    }
  }
  await context.close();
});

test('overview rows sum sessions and count capabilities with updates', async () => {
  const two = fx.status({ generations: [
    { slot: 'a', tag: '1.3.9', state: 'current', own_sessions: 2, external_sessions: 1, providers: [] },
    { slot: 'b', tag: '1.4.0', state: 'standby', own_sessions: 1 },
  ] });
  const { page, context } = await open(fx.standard({ host_status: { reply: two } }));
  assert.match(await text(page, '#overview-sessions-row'), /This Agent 3 · Other 1/);
  assert.match(await text(page, '#overview-caps-row'), /1 \/ 2 · 1 update\(s\)/);
  assert.match(await text(page, '#overview-device-row'), /Ada’s MacBook Pro · ada@example.com/);
  await context.close();
});

test('a bind sends {token}; a rebind waits for the checkbox and adds reauthorizeConfirmed', async () => {
  const unbound = fx.status({ binding: 'not_logged_in' });
  const { page, context } = await open(fx.standard({ host_status: { reply: unbound }, host_bind: { reply: fx.status() } }));
  await page.click('[data-tab="device"]');
  await rig.settle(page);
  await page.click('#do-bind');
  await rig.settle(page);
  assert.equal(await text(page, '#bind-error'), 'Enter the enrollment token first');
  assert.equal((await rig.calls(page, 'host_bind')).length, 0);
  await page.fill('#bind-token', '  kst_token_1  ');
  await page.clock.runFor(2000); // a poll while typing keeps the text
  await rig.settle(page);
  assert.equal(await page.inputValue('#bind-token'), '  kst_token_1  ');
  await page.click('#do-bind');
  await rig.settle(page);
  assert.deepEqual((await rig.calls(page, 'host_bind')).map((c) => c.args), [{ token: 'kst_token_1' }]);
  await context.close();

  const reauth = fx.status({ binding: 'reauthorization_required' });
  const device = Object.assign({}, fx.device, { reauthorization_required: true, target_cloud_origin: 'https://app.kestrune-cn.example' });
  const second = await open(fx.standard({ host_status: { reply: reauth }, host_device_auth_status: { reply: device },
    host_bind: { reply: fx.status({ binding: 'reauthorization_required', error: 'token expired' }) } }));
  const p = second.page;
  await p.click('[data-tab="device"]');
  await rig.settle(p);
  assert.match(await text(p, '#bind-panel'), /https:\/\/app\.kestrune\.example.*→.*https:\/\/app\.kestrune-cn\.example/s);
  await p.fill('#bind-token', 'kst_token_2');
  assert.equal(await p.isDisabled('#do-bind'), true);
  await p.check('#reauth-check');
  await rig.settle(p);
  assert.equal(await p.isDisabled('#do-bind'), false);
  assert.equal(await text(p, '#do-bind'), 'Rebind');
  await p.click('#do-bind');
  await rig.settle(p);
  assert.deepEqual((await rig.calls(p, 'host_bind')).map((c) => c.args), [{ token: 'kst_token_2', reauthorizeConfirmed: true }]);
  assert.equal(await text(p, '#bind-error'), 'token expired');
  await second.context.close();
});

test('each setting change sends exactly its one argument', async () => {
  // Statuses that name no theme or locale, so only the page's own changes count.
  const neutral = fx.status({ theme: '', locale: '' });
  const { page, context } = await open(fx.standard({ host_status: { reply: neutral }, update_settings: { reply: neutral } }));
  await page.click('[data-tab="settings"]');
  await rig.settle(page);
  const steps = [
    [() => page.click('#set-login-item', { force: true }), { launchAtLogin: false }],
    [() => page.click('[data-theme-pref="dark"]'), { theme: 'dark' }],
    [() => page.selectOption('#set-locale', 'de'), { locale: 'de' }],
    [() => page.click('#set-auto-update-service', { force: true }), { autoUpdateService: false }],
    [() => page.click('#set-early-access', { force: true }), { earlyAccess: true }],
    [async () => { await page.click('[data-disclosure="update-base"] summary'); await page.fill('#set-update-base', '  https://dl.example.test/base  '); await page.click('#save-update-base'); }, { updateBase: 'https://dl.example.test/base' }],
    [async () => { await page.fill('#set-update-base', '   '); await page.click('#save-update-base'); }, { updateBase: '' }],
  ];
  for (const [act, expected] of steps) {
    const before = (await rig.calls(page, 'update_settings')).length;
    await act();
    await rig.settle(page);
    const sent = (await rig.calls(page, 'update_settings')).slice(before).map((c) => c.args);
    assert.deepEqual(sent, [expected]);
  }
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  assert.equal(await page.getAttribute('html', 'lang'), 'de');
  await context.close();
});

test('a settings reply with an error shows it instead of the confirmation', async () => {
  const { page, context } = await open(fx.standard({ update_settings: { reply: fx.status({ error: 'settings.reload failed' }) } }));
  await page.click('[data-tab="settings"]');
  await rig.settle(page);
  await page.click('#set-early-access', { force: true });
  await rig.settle(page);
  assert.equal(await text(page, '#toast'), 'settings.reload failed');
  await context.close();
});

const forced = (commit) => fx.status({ agent_upgrade: { manual_force_required: true, affected_sessions: 3,
  pending_target: { version: '1.4.0', commit } } });

test('the forced upgrade dialog confirms the remembered target and notices a changed one', async () => {
  const { page, context } = await open(fx.standard({ host_status: { reply: forced('c0ffee1') },
    agent_update_force_apply: [{ fail: 'agent.update.force_apply: busy' }, { reply: fx.status() }] }));
  await page.click('#overview-banner [data-action="open_force_upgrade"]');
  assert.equal(await text(page, '#agent-force-target'), 'Target 1.4.0. This interrupts 3 active session(s).');
  await page.click('#agent-force-confirm');
  await rig.settle(page);
  assert.equal(await text(page, '#agent-force-result'), 'agent.update.force_apply: busy');
  assert.equal(await page.isDisabled('#agent-force-confirm'), false);
  await rig.setFixture(page, 'host_status', { reply: forced('beef002') });
  await page.clock.runFor(2000);
  await rig.settle(page);
  assert.equal(await page.isDisabled('#agent-force-confirm'), true);
  assert.equal(await text(page, '#agent-force-result'), 'Target version changed. Close and confirm again.');
  await page.click('#agent-force-cancel');
  await page.click('#overview-banner [data-action="open_force_upgrade"]');
  await page.click('#agent-force-confirm');
  await rig.settle(page);
  assert.deepEqual((await rig.calls(page, 'agent_update_force_apply')).map((c) => c.args),
    [{ confirmed: true, targetCommit: 'c0ffee1' }, { confirmed: true, targetCommit: 'beef002' }]);
  assert.equal(await page.locator('#agent-force-dialog').evaluate((d) => d.open), false);
  await context.close();
});

test('the diagnostic dialog closes while its preview loads and drops the late reply', async () => {
  const { page, context } = await open(fx.standard({ diagnostics_preview: { hang: true } }));
  await page.click('[data-tab="settings"]');
  await rig.settle(page);
  await page.click('#diagnostic-open');
  assert.equal(await text(page, '#diagnostic-result'), 'Preparing the report…');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#diagnostic-dialog').evaluate((d) => d.open), false, 'Escape closes while loading');
  await rig.release(page, 'diagnostics_preview', { reply: { body: 'stale', bound: true } });
  await rig.setFixture(page, 'diagnostics_preview', { reply: { body: 'fresh ✓', bound: false } });
  await page.click('#diagnostic-open');
  await rig.settle(page);
  assert.equal(await page.inputValue('#diagnostic-body'), 'fresh ✓');
  assert.equal(await text(page, '#diagnostic-size'), 'Diagnostic Report · 9 / 16384 bytes');
  assert.equal(await text(page, '#diagnostic-result'), 'Bind this device to send the report; you can still copy it.');
  assert.equal(await page.isDisabled('#diagnostic-send'), true);
  assert.equal(await page.isDisabled('#diagnostic-copy'), false);
  await page.click('#diagnostic-close');
  assert.equal((await rig.calls(page, 'diagnostics_submit')).length, 0);
  await context.close();
});

test('a diagnostic send holds the dialog, fails inside it, then sends once', async () => {
  const { page, context } = await open(fx.standard({ diagnostics_submit: [{ fail: 'upload refused' }, { hang: true }] }));
  await page.click('[data-tab="settings"]');
  await rig.settle(page);
  await page.click('#diagnostic-open');
  await rig.settle(page);
  await page.click('#diagnostic-send');
  await rig.settle(page);
  assert.equal(await text(page, '#diagnostic-result'), 'Submit failed. upload refused');
  await page.click('#diagnostic-send');
  await rig.settle(page);
  assert.equal(await page.isDisabled('#diagnostic-close'), true);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#diagnostic-dialog').evaluate((d) => d.open), true, 'a send in progress holds the dialog');
  await rig.release(page, 'diagnostics_submit', { reply: { status: 'accepted' } });
  assert.equal(await page.locator('#diagnostic-dialog').evaluate((d) => d.open), false);
  assert.equal(await text(page, '#toast'), 'Report sent. Thank you!');
  const sent = await rig.calls(page, 'diagnostics_submit');
  assert.equal(sent.length, 2);
  assert.deepEqual(sent[1].args, { body: 'Kestrune Service diagnostic report\nversion: 2.3.4\n' });
  await context.close();
});

test('the navigate event and a navigate_tab in the status switch tabs', async () => {
  const { page, context } = await open(fx.standard({ host_status: [{ reply: fx.status({ navigate_tab: 'device' }) }, { reply: fx.status() }] }));
  assert.equal(await page.getAttribute('[data-tab="device"]', 'aria-current'), 'page');
  assert.ok((await rig.calls(page, 'host_device_auth_status')).length >= 1);
  await page.evaluate(() => window.__listeners['service-navigate-tab'].forEach((h) => h({ payload: 'settings' })));
  await rig.settle(page);
  assert.equal(await text(page, '#pane-title'), 'Settings');
  await page.evaluate(() => window.__listeners['service-navigate-tab'].forEach((h) => h('nowhere')));
  assert.equal(await text(page, '#pane-title'), 'Settings');
  await context.close();
});

// Over six polls on the overview: the first (no overview held yet), every
// third, and one whose reply carries a tab name, even one that names no tab.
test('the secondary refresh runs on the polls that ask for it, counted over six', async () => {
  const replies = [{}, {}, {}, { navigate_tab: 'nowhere' }, {}, {}].map((o) => ({ reply: fx.status(o) }));
  const { page, context } = await open(fx.standard({ host_status: replies }));
  for (let i = 1; i < 6; i += 1) {
    await page.clock.runFor(2000);
    await rig.settle(page);
  }
  assert.equal((await rig.calls(page, 'host_status')).length, 6);
  const loads = await rig.calls(page, 'host_capabilities_overview');
  const polls = await rig.calls(page, 'host_status');
  const pollOf = (call) => polls.filter((p) => p.at <= call.at).length;
  assert.deepEqual(loads.map(pollOf), [1, 3, 4, 6]);
  assert.equal((await rig.calls(page, 'host_device_auth_status')).length, 4);
  assert.equal(await page.getAttribute('[data-tab="overview"]', 'aria-current'), 'page');
  await context.close();
});

// Texts from the daemon, the Agent and the user are shown as text wherever
// they land: markup in them creates no element and wires no action.
test('markup in a device name, session titles and error texts stays plain text on every tab', async () => {
  const hostile = '<b data-action=x>&"\'';
  const status = fx.status({
    error: hostile,
    account_scope: hostile,
    login_item_state: 'failed',
    login_item_detail: hostile,
    service_update: Object.assign({}, fx.status().service_update, { phase: 'failed', error: hostile }),
  });
  const { page, context, errors } = await open(fx.standard({
    host_status: { reply: status },
    host_device_auth_status: { reply: Object.assign({}, fx.device, { device_name: hostile }) },
    host_running_sessions: { reply: { sessions: [{ session_id: hostile, capability: hostile, own: true, state: 'background_tasks' }] } },
    host_background_tasks: { reply: { tasks: [{ task_id: 't-1', title: hostile, state: 'running', terminal: true }] } },
  }));
  const planted = () => page.evaluate(() => document.querySelectorAll('[data-action="x"], b[data-action]').length);
  const shown = () => page.evaluate((h) => document.body.innerText.split(h).length - 1, hostile);
  const seen = {};
  for (const tab of ['overview', 'device', 'capabilities', 'settings']) {
    await page.click(`[data-tab="${tab}"]`);
    await rig.settle(page);
    assert.equal(await planted(), 0, tab);
    seen[tab] = await shown();
  }
  assert.ok(seen.overview >= 1 && seen.device >= 1 && seen.settings >= 2, JSON.stringify(seen));
  await page.click('[data-tab="overview"]');
  await page.click('#overview-sessions-row');
  await rig.settle(page);
  assert.equal(await planted(), 0, 'drawer');
  assert.equal(await page.locator('#drawer-body .task-row .row-title').textContent(), hostile);
  await page.locator('#drawer-body .task-row .row-title').click();
  await rig.settle(page);
  assert.equal(await page.locator('#sessions-drawer').isVisible(), true, 'a click on the text does nothing');
  assert.deepEqual(errors, []);
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  await context.close();
});

test('a failing quit leaves the dialog open with its text and the quit button enabled', async () => {
  const { page, context } = await open(fx.standard({ app_quit: { fail: '服务未能停止' } }));
  await page.click('#sidebar-quit');
  assert.match(await text(page, '#confirm-body'), /currently has 2 active session/);
  await page.click('#confirm-ok');
  await rig.settle(page);
  assert.equal(await text(page, '#confirm-result'), '服务未能停止');
  assert.equal(await page.locator('#confirm-dialog').evaluate((d) => d.open), true);
  assert.equal(await page.isDisabled('#sidebar-quit'), false);
  await context.close();
});

test('without the bridge no command is called and no banner shows', async () => {
  const { page, context, errors } = await open(null);
  await page.clock.runFor(4000);
  assert.equal(await page.locator('#overview-banner').count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

// The palette each theme resolves to, read as the browser paints it: a token
// mistyped in one palette changes what one theme shows and nothing else.
test('each theme paints the title, the panes and the selection in its own palette', async () => {
  const rgb = (hex) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(', ')})`;
  const light = { title: '#17181b', pane: '#f6f7f9', sidebar: '#eef0f4', panel: '#ffffff', panelBorder: '#e3e6ea',
    navText: '#5e6470', navCurrent: '#4176e6' };
  const dark = { title: '#f3f4f6', pane: '#1b1b1c', sidebar: '#161618', panel: '#222326', panelBorder: '#2e3035',
    navText: '#a8adb8', navCurrent: '#679efe' };
  const cases = [
    // A chosen theme holds whatever the system prefers.
    { name: 'light', theme: 'light', colorScheme: 'dark', palette: light },
    { name: 'dark', theme: 'dark', colorScheme: 'light', palette: dark },
    { name: 'system-dark', theme: 'system', colorScheme: 'dark', palette: dark },
    { name: 'system-light', theme: 'system', colorScheme: 'light', palette: light },
  ];
  for (const { name, theme, colorScheme, palette } of cases) {
    const { page, context } = await open(fx.standard({ host_status: { reply: fx.status({ theme }) } }), { colorScheme });
    await rig.settle(page);
    const painted = await page.evaluate(() => {
      // Colour changes ease in; the end state is what stays on screen.
      for (const animation of document.getAnimations()) animation.finish();
      const style = (selector) => getComputedStyle(document.querySelector(selector));
      return {
        title: style('#pane-title').color,
        pane: style('body').backgroundColor,
        sidebar: style('.sidebar').backgroundColor,
        panel: style('#pane-body .panel').backgroundColor,
        panelBorder: style('#pane-body .panel').borderTopColor,
        navText: style('.nav-item:not([aria-current="page"])').color,
        navCurrent: style('.nav-item[aria-current="page"]').color,
      };
    });
    const expected = Object.fromEntries(Object.entries(palette).map(([key, hex]) => [key, rgb(hex)]));
    assert.deepEqual(painted, expected, name);
    await context.close();
  }
});

test('a full walk through all tabs: no policy violation, no outside request; screenshots', async () => {
  const walks = [
    { name: 'en-light', colorScheme: 'light', locale: 'en' },
    { name: 'en-dark', colorScheme: 'dark', locale: 'en' },
    { name: 'ja-light', colorScheme: 'light', locale: 'ja' },
    { name: 'ja-dark', colorScheme: 'dark', locale: 'ja' },
  ];
  for (const walk of walks) {
    const st = fx.status({ locale: walk.locale, binding: 'not_logged_in',
      service_update: { phase: 'available', available: true, version: '2.4.0', current_version: '2.3.4', commit: 'abc1234' } });
    const { page, context, outside, errors } = await open(fx.standard({ host_status: { reply: st } }),
      { colorScheme: walk.colorScheme, reducedMotion: 'reduce' });
    await rig.screenshot(page, `${walk.name}-overview`);
    await page.click('[data-tab="device"]');
    await rig.settle(page);
    await rig.screenshot(page, `${walk.name}-device-bind`);
    await rig.setFixture(page, 'host_status', { reply: Object.assign({}, st, { binding: 'logged_in' }) });
    await page.clock.runFor(2000);
    await rig.settle(page);
    await rig.screenshot(page, `${walk.name}-device`);
    await page.click('[data-tab="capabilities"]');
    await rig.settle(page);
    await rig.screenshot(page, `${walk.name}-capabilities`);
    await page.click('[data-tab="settings"]');
    await rig.settle(page);
    await rig.screenshot(page, `${walk.name}-settings`);
    await page.click('#btn-self-check');
    await page.click('[data-disclosure="about"] summary');
    await rig.settle(page);
    await page.locator('#pane-body').evaluate((el) => { el.scrollTop = el.scrollHeight; });
    await rig.screenshot(page, `${walk.name}-settings-maintenance`);
    await page.click('#diagnostic-open');
    await rig.settle(page);
    await rig.screenshot(page, `${walk.name}-diagnostic`);
    await page.click('#diagnostic-close');
    await page.click('[data-tab="overview"]');
    await page.click('#overview-sessions-row');
    await rig.settle(page);
    await page.click('#drawer-close');
    const violations = await page.evaluate(() => window.__violations);
    assert.deepEqual(violations, [], walk.name);
    assert.deepEqual(outside, [], walk.name);
    assert.deepEqual(errors, [], walk.name);
    await context.close();
  }
  // The page asks for its own files only; the browser itself may look for a
  // site icon, which is no request of the page.
  const own = ['/index.html', '/styles.css', '/i18n.js', '/usage.js', '/model-providers.js', '/bind-guide.js', '/app.js', '/favicon.ico'];
  const names = session.server.requests.map((u) => u.replace(/\?.*$/, ''));
  assert.deepEqual(names.filter((u) => !own.includes(u)), []);
});
