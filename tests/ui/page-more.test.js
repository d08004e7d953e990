// The page's smaller behaviours in Chromium: the sessions drawer, rename and
// unbind, toasts, the binding guide's playback, and the update section.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const rig = require('./rig');
const fx = require('./fixtures');

const session = rig.session(test);

async function text(page, selector) {
  return (await page.locator(selector).textContent()).trim();
}

test('the sessions drawer lists running tasks, survives failed task calls and stops a task', async () => {
  const sessions = { sessions: [
    { session_id: 's-1', capability: 'opencode', own: true, state: 'background_tasks' },
    { session_id: 's-2', capability: 'pi', own: false, state: 'waiting_user' },
    { session_id: 's-3', capability: 'pi', own: false, state: 'busy' },
  ] };
  const tasks = { tasks: [
    { task_id: 't-1', title: 'npm test', state: 'running', terminal: true },
    { task_id: 't-2', command: 'make', status: 'done', terminal: true },
    { task_id: 't-3', run_id: 'r-3', terminal: false },
  ] };
  const { page, context } = await session.open(fx.standard({
    host_running_sessions: { reply: sessions },
    host_background_tasks: [{ reply: tasks }, { fail: 'gone' }, { fail: 'gone' }],
    host_background_task_stop: [{ fail: 'task busy' }, { reply: {} }],
  }));
  await page.click('#overview-sessions-row');
  await rig.settle(page);
  const groups = page.locator('.session-group');
  assert.equal(await groups.count(), 3);
  assert.match(await groups.nth(0).textContent(), /opencode.*This Agent.*Background tasks.*s-1/s);
  assert.match(await groups.nth(1).textContent(), /External.*Waiting for user/s);
  assert.match(await groups.nth(2).textContent(), /Running/);
  assert.deepEqual(await groups.nth(0).locator('.task-row .row-title').allTextContents(), ['npm test', 't-3']);
  assert.equal(await groups.nth(1).locator('.task-row').count(), 0);
  await groups.nth(0).locator('[data-stop]').first().click();
  await rig.settle(page);
  assert.equal(await text(page, '#toast'), 'task busy');
  assert.equal(await groups.nth(0).locator('[data-stop]').first().isDisabled(), false);
  await groups.nth(0).locator('[data-stop]').first().click();
  await rig.settle(page);
  assert.deepEqual((await rig.calls(page, 'host_background_task_stop')).map((c) => c.args), [
    { sessionId: 's-1', taskId: 't-1', runId: null }, { sessionId: 's-1', taskId: 't-1', runId: null }]);
  assert.equal(await text(page, '#toast'), 'Task stopped');
  assert.equal((await rig.calls(page, 'host_running_sessions')).length, 2, 'the drawer loads again after a stop');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#sessions-drawer').isHidden(), true);
  await page.click('#overview-sessions-row');
  await page.mouse.click(20, 200); // the backdrop, outside the panel
  assert.equal(await page.locator('#sessions-drawer').isHidden(), true);
  await context.close();
});

test('a failed session call shows its text over the empty drawer', async () => {
  const { page, context } = await session.open(fx.standard({
    host_running_sessions: { fail: { code: -32601, message: 'method not found: sessions.running.list', data: null } },
  }));
  await page.click('#overview-sessions-row');
  await rig.settle(page);
  assert.equal(await text(page, '#drawer-body'), 'No active sessions');
  assert.equal(await text(page, '#toast'), 'method not found: sessions.running.list');
  assert.equal(await page.locator('#toast.shown').isVisible(), true);
  await rig.screenshot(page, 'sessions-call-failed');
  await context.close();
});

test('rename trims and saves; unbind confirms, logs out, then polls', async () => {
  const { page, context } = await session.open(fx.standard({ host_device_rename: [{ fail: { code: -32000, message: 'name taken', data: {} } }, { reply: {} }] }));
  await page.click('[data-tab="device"]');
  await rig.settle(page);
  await page.click('#edit-name');
  assert.equal(await page.inputValue('#device-name-input'), 'Ada’s MacBook Pro');
  await page.fill('#device-name-input', '   ');
  await page.click('#save-name');
  assert.equal(await text(page, '#toast'), 'The device name cannot be empty');
  await page.fill('#device-name-input', '  Studio  ');
  await page.click('#save-name');
  await rig.settle(page);
  assert.equal(await text(page, '#toast'), 'name taken', 'an Agent failure shows its message alone');
  assert.equal(await page.locator('#device-name-input').count(), 1, 'editing goes on after a failure');
  await page.click('#save-name');
  await rig.settle(page);
  assert.deepEqual((await rig.calls(page, 'host_device_rename')).map((c) => c.args), [{ deviceName: 'Studio' }, { deviceName: 'Studio' }]);
  assert.match(await text(page, '.panel .row-value b'), /^Studio$/);

  const before = (await rig.calls(page)).length;
  await page.click('[data-action="open_logout"]');
  assert.equal(await text(page, '#confirm-title'), 'Unbind this device?');
  await page.click('#confirm-ok');
  await rig.settle(page);
  await rig.settle(page);
  const after = (await rig.calls(page)).slice(before).map((c) => c.command);
  assert.deepEqual(after.slice(0, 2), ['host_device_logout', 'host_status']);
  assert.ok(after.includes('host_device_auth_status'));
  assert.equal(await text(page, '#toast'), 'Device unbound');
  await context.close();
});

test('a second toast within 2200 ms replaces the first and shows 2200 ms from its own call', async () => {
  const { page, context } = await session.open(fx.standard({
    update_settings: [{ reply: fx.status() }, { reply: fx.status({ error: 'reload failed' }) }] }));
  await page.click('[data-tab="settings"]');
  await rig.settle(page);
  await page.click('#set-early-access', { force: true });
  await rig.settle(page);
  assert.equal(await text(page, '#toast'), 'Saved');
  await page.clock.runFor(1500);
  await page.click('#set-auto-update-service', { force: true });
  await rig.settle(page);
  assert.equal(await text(page, '#toast'), 'reload failed');
  await page.clock.runFor(2000);
  assert.equal(await page.locator('#toast.shown').count(), 1);
  await page.clock.runFor(300);
  assert.equal(await page.locator('#toast.shown').count(), 0);
  await context.close();
});

async function guideState(page) {
  return page.evaluate(() => ({
    step: [...document.querySelectorAll('[data-guide-step]')].findIndex((el) => el.classList.contains('active')),
    scene: [...document.querySelectorAll('[data-guide-scene]')].findIndex((el) => el.classList.contains('active')),
    bars: [...document.querySelectorAll('[data-guide-dot]')].map((el) => el.className.replace('guide-bar', '').trim()),
    play: document.getElementById('guide-toggle-play').textContent,
    phase: document.getElementById('guide-phase-label').textContent,
    url: document.getElementById('guide-browser-url').textContent,
  }));
}

test('the binding guide plays, follows a chosen step and honours reduced motion', async () => {
  const unbound = fx.status({ binding: 'not_logged_in' });
  const { page, context } = await session.open(fx.standard({ host_status: { reply: unbound } }));
  await page.click('[data-tab="device"]');
  await rig.settle(page);
  let g = await guideState(page);
  assert.deepEqual([g.step, g.scene, g.play, g.phase, g.url], [0, 0, 'Pause', '1 / 4', 'https://app.kestrune.example']);
  assert.deepEqual(g.bars, ['running', '', '', '']);
  await page.clock.runFor(2800 + 1500);
  g = await guideState(page);
  assert.deepEqual([g.step, g.phase], [1, '2b / 4']);
  assert.equal(await page.locator('[data-guide="g-sc1-modal"].shown').count(), 1);
  await page.fill('#bind-token', 'half-typed');
  await page.clock.runFor(2000); // a poll: same signature, guide and token untouched
  await rig.settle(page);
  assert.equal(await page.inputValue('#bind-token'), 'half-typed');
  assert.equal((await guideState(page)).step, 1);
  await page.click('[data-guide-dot="2"]');
  g = await guideState(page);
  assert.deepEqual([g.step, g.play, g.bars], [2, 'Play', ['done', 'done', 'full', '']]);
  await page.clock.runFor(9000);
  g = await guideState(page);
  assert.deepEqual([g.step, g.phase], [2, '3b / 4'], 'a chosen step stays on screen');
  assert.equal(await text(page, '[data-guide="g-sc2-copy-btn"]'), 'Copied');
  await page.click('[data-guide-step="3"]');
  await page.clock.runFor(2200);
  g = await guideState(page);
  assert.deepEqual([g.step, g.url, g.phase], [3, 'Kestrune Service', '4b / 4']);
  assert.equal(await page.locator('[data-guide="g-sc3-bound"].shown').count(), 1);
  await page.click('#guide-open-web');
  await rig.settle(page);
  assert.deepEqual((await rig.calls(page, 'open_cloud_web')).map((c) => c.args), [{ url: 'https://app.kestrune.example' }]);
  await page.click('[data-tab="overview"]');
  assert.equal(await page.evaluate(() => document.querySelectorAll('[data-guide-root]').length), 0);
  await context.close();

  const reduced = await session.open(fx.standard({ host_status: { reply: unbound },
    open_cloud_web: { fail: 'no browser' } }), { reducedMotion: 'reduce' });
  await reduced.page.click('[data-tab="device"]');
  await rig.settle(reduced.page);
  g = await guideState(reduced.page);
  assert.deepEqual([g.step, g.play, g.bars], [0, 'Play', ['full', '', '', '']]);
  await reduced.page.clock.runFor(8000);
  assert.equal((await guideState(reduced.page)).step, 0);
  await reduced.page.focus('#guide-open-web');
  await reduced.page.keyboard.press('Enter');
  await rig.settle(reduced.page);
  const toast = await text(reduced.page, '#toast');
  assert.ok(['Could not open browser; link copied', 'https://app.kestrune.example'].includes(toast), toast);
  await reduced.context.close();
});

// A step picked while paused plays its timeline once with its click ripple;
// with reduced motion nothing in the guide moves: no transition, no animation.
test('the binding guide clicks on a picked step and stands still for reduced motion', async () => {
  const unbound = fx.status({ binding: 'not_logged_in' });
  const { page, context } = await session.open(fx.standard({ host_status: { reply: unbound } }));
  await page.click('[data-tab="device"]');
  await rig.settle(page);
  await page.click('#guide-toggle-play');
  await page.evaluate(() => {
    window.__ripples = 0;
    new MutationObserver(() => { window.__ripples += 1; })
      .observe(document.getElementById('g-ripple'), { attributes: true, attributeFilter: ['class'] });
  });
  await page.click('[data-guide-dot="2"]');
  await page.clock.runFor(500);
  await rig.settle(page);
  assert.equal(await page.evaluate(() => window.__ripples), 0, 'no click before its time');
  await page.clock.runFor(100);
  await rig.settle(page);
  assert.ok(await page.evaluate(() => window.__ripples) > 0, 'the click at 550 ms shows its ripple');
  assert.equal((await guideState(page)).play, 'Play');
  await context.close();

  const reduced = await session.open(fx.standard({ host_status: { reply: unbound } }), { reducedMotion: 'reduce' });
  await reduced.page.click('[data-tab="device"]');
  await rig.settle(reduced.page);
  await reduced.page.click('[data-guide-step="1"]');
  await reduced.page.clock.runFor(1600);
  await rig.settle(reduced.page);
  const moving = await reduced.page.evaluate(() => [...document.querySelectorAll('.guide, .guide *')]
    .filter((el) => {
      const style = getComputedStyle(el);
      return style.transitionDuration.split(',').some((d) => parseFloat(d) > 0) || style.animationName !== 'none';
    })
    .map((el) => el.className.baseVal === undefined ? el.className : el.className.baseVal));
  assert.deepEqual(moving, []);
  await reduced.context.close();
});

test('the update section follows the daemon and the page requests', async () => {
  const checking = fx.status({
    service_update: { phase: 'checking', available: false, current_version: '2.3.4' },
    generations: [{ slot: 'b', tag: '1.4.0', state: 'current' }, { slot: 'a', tag: '1.3.9', state: 'standby' }],
  });
  const { page, context } = await session.open(fx.standard({ host_status: { reply: checking },
    update_check: { fail: 'update.check: download server unreachable' } }));
  await page.click('[data-tab="settings"]');
  await rig.settle(page);
  assert.equal(await text(page, '#update-state'), 'Checking…');
  assert.equal(await page.isDisabled('#check-update'), true);
  assert.equal(await page.isDisabled('#apply-update'), true);
  assert.equal(await page.textContent('#about-service-core'), '1.3.9/1.4.0');
  await rig.setFixture(page, 'host_status', { reply: fx.status({ generations: [{ slot: 'a', tag: '---', version: 'unknown' }] }) });
  await page.clock.runFor(2000);
  await rig.settle(page);
  assert.equal(await text(page, '#update-state'), 'v2.3.4 · Up to date');
  assert.equal(await page.textContent('#about-service-core'), '—');
  await page.click('#check-update');
  await rig.settle(page);
  assert.equal(await text(page, '#update-state'), 'update.check: download server unreachable');
  assert.equal((await rig.calls(page, 'update_check')).length, 1);
  assert.equal((await rig.calls(page, 'update_apply')).length, 0, 'nothing to apply');
  await context.close();
});

test('a poll while the user types in a settings field leaves the field alone', async () => {
  const { page, context } = await session.open(fx.standard());
  await page.click('[data-tab="settings"]');
  await rig.settle(page);
  await page.click('[data-disclosure="update-base"] summary');
  await page.click('#set-update-base');
  await page.keyboard.type('https://mirror.example.test');
  await rig.setFixture(page, 'host_status', { reply: fx.status({ early_access: true }) });
  await page.clock.runFor(2000);
  await rig.settle(page);
  assert.equal(await page.inputValue('#set-update-base'), 'https://mirror.example.test');
  assert.equal(await page.isChecked('#set-early-access'), false, 'the pane was not re-rendered under the caret');
  await page.click('#pane-title');
  await page.clock.runFor(2000);
  await rig.settle(page);
  assert.equal(await page.isChecked('#set-early-access'), true);
  assert.equal(await page.inputValue('#set-update-base'), 'https://mirror.example.test', 'the unsaved text is kept');
  await context.close();
});
