// The capabilities tab in Chromium with a fake command bridge: sorting, the
// install gate, install progress, the card actions, usage in the cards, and
// a poll that changes nothing leaving the pane alone.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const rig = require('./rig');
const fx = require('./fixtures');

const session = rig.session(test);

async function text(page, selector) {
  return (await page.locator(selector).first().textContent()).trim();
}

// The page's clock stands at 2026-12-16 09:00 UTC.
const usageLimits = { buckets: [{ windows: [
  { kind: 'weekly', remaining_percent: 64, reset_at: '2026-12-20T08:00:00Z' },
  { kind: '5h', remaining_percent: 18.4 },
] }] };

function cap(name, label, fields) {
  return Object.assign({ capability: name, service_key: name, label }, fields);
}

function overview(capabilities, extra = {}) {
  return Object.assign({ coexisting: false, capabilities }, extra);
}

const mixed = overview([
  cap('codex', 'codex', { installed: true, current_version: '0.31.0', usage_limits: usageLimits,
    runtime_update: { can_upgrade: true, approved_version: '0.32.1', state: 'idle' } }),
  cap('grok', 'Grok', { installed: false, can_install: false, approved_install_version: '1.0.4' }),
  cap('claude', 'Claude', { installed: true, host_installed: true, runtime_update: { current_version: '2.1.0', state: 'waiting_idle' } }),
  cap('cursor', 'Cursor', { installed: false, can_install: true, install_state: { phase: 'failed', error_summary: 'checksum mismatch' } }),
  cap('aider', 'Aider', { installed: false, can_install: true, install_state: { phase: 'downloading', percent: 140, cancelable: true } }),
  cap('aider-cli', 'aider-cli', { installed: true }),
  cap('elan', 'Élan', { installed: false, can_install: true }),
]);

async function openCaps(fixtures, options) {
  const opened = await session.open(fx.standard(fixtures), options);
  await opened.page.click('[data-tab="capabilities"]');
  await rig.settle(opened.page);
  return opened;
}

async function poll(page) {
  await page.clock.runFor(2000);
  await rig.settle(page);
}

// A poll loads the overview only now and then; the refresh button always does.
async function refresh(page) {
  await page.click('#btn-refresh-caps');
  await rig.settle(page);
}

test('cards sort by label in two groups and show versions, upgrades, progress and failures', async () => {
  const { page, context } = await openCaps({ host_capabilities_overview: { reply: mixed } });
  const keys = await page.locator('.cap-card').evaluateAll((cards) => cards.map((c) => c.getAttribute('data-cap-key')));
  assert.deepEqual(keys, ['aider-cli', 'claude', 'codex', 'aider', 'cursor', 'elan', 'grok'], 'case and accents aside');
  const claude = page.locator('[data-cap-key="claude"]');
  assert.equal(await claude.locator('.cap-version').textContent(), '2.1.0', 'the runtime version stands in');
  assert.equal(await claude.locator('.tag').textContent(), 'Upgrading');
  assert.equal(await claude.locator('[data-cap-upgrade]').count(), 0);
  assert.equal(await claude.locator('[data-cap-uninstall]').getAttribute('data-cap-host-installed'), 'true');
  const codex = page.locator('[data-cap-key="codex"]');
  assert.equal(await codex.locator('[data-cap-upgrade]').textContent(), '→ 0.32.1');
  assert.equal(await codex.locator('[data-cap-upgrade]').getAttribute('data-cap-target'), '0.32.1');
  assert.equal(await codex.locator('.cap-tightest').textContent(), '5-hour window18%');
  assert.equal(await codex.locator('.cap-tightest b').getAttribute('class'), 'tone-danger');
  assert.equal(await claude.locator('[data-cap-toggle]').count(), 0, 'nothing to expand without usage or editor');
  const aider = page.locator('[data-cap-key="aider"]');
  assert.equal(await aider.locator('.cap-stage').textContent(), 'Downloading… 100%');
  assert.equal(await aider.locator('.progress > span').getAttribute('style'), 'width:100%');
  assert.equal(await aider.locator('[data-cap-cancel]').isDisabled(), false);
  assert.equal(await aider.locator('[data-cap-install]').count(), 0);
  const cursor = page.locator('[data-cap-key="cursor"]');
  assert.equal(await cursor.locator('.cap-error').textContent(), 'checksum mismatch');
  assert.equal(await cursor.locator('[data-cap-install]').isDisabled(), false, 'a failed install can be tried again');
  const grok = page.locator('[data-cap-key="grok"]');
  assert.equal(await grok.locator('.cap-version').textContent(), '1.0.4');
  assert.equal(await grok.locator('[data-cap-install]').isDisabled(), true);
  assert.equal(await page.locator('#cap-gate-banner').count(), 0);
  assert.equal(await page.isHidden('#nav-cap-dot'), false, 'an upgrade to offer shows the sidebar dot');
  await context.close();
});

test('a screen reader names each card, its expand button and its Install button by the capability', async () => {
  const { page, context } = await openCaps({ host_capabilities_overview: { reply: mixed } }, { locale: 'en-US' });
  const names = await page.locator('.cap-card').evaluateAll((cards) => cards.map((c) => [c.getAttribute('role'), c.getAttribute('aria-label')]));
  assert.deepEqual(names, [['group', 'aider-cli'], ['group', 'Claude'], ['group', 'codex'], ['group', 'Aider'], ['group', 'Cursor'],
    ['group', 'Élan'], ['group', 'Grok']]);
  const chevron = page.getByRole('button', { name: 'codex', exact: true });
  assert.equal(await chevron.getAttribute('aria-expanded'), 'false');
  await chevron.click();
  await rig.settle(page);
  assert.equal(await page.getByRole('button', { name: 'codex', exact: true }).getAttribute('aria-expanded'), 'true');
  for (const label of ['Cursor', 'Élan', 'Grok']) {
    assert.equal(await page.getByRole('group', { name: label, exact: true }).getByRole('button', { name: `Install ${label}`, exact: true }).count(), 1, label);
  }
  assert.equal(await page.getByRole('button', { name: 'Install', exact: true }).count(), 0, 'no Install names no capability');
  await context.close();
});

test('the install gate and the coexistence flag', async () => {
  const notInstalled = (reason) => cap('pi', 'Pi', { installed: false, can_install: !reason, install_gate_reason: reason });
  const installed = cap('codex', 'codex', { installed: true });
  const twoGenerations = fx.status({ generations: [{ slot: 'a', state: 'current' }, { slot: 'b', state: 'waiting_for_old_sessions' }] });
  const cases = [
    { name: 'nothing gated', caps: [installed, notInstalled()], gate: null, uninstall: true },
    { name: 'overview coexisting', extra: { coexisting: true }, caps: [installed, notInstalled()], gate: 'coexisting', uninstall: false },
    { name: 'entry reason', caps: [installed, notInstalled('cloud_offline')], gate: 'cloud_offline', uninstall: true },
    { name: 'unknown reason, then the status', caps: [installed, notInstalled('maintenance')], status: fx.status({ cloud: 'reconnecting' }), gate: 'cloud_offline', uninstall: true },
    { name: 'status unbound', caps: [installed, notInstalled()], status: fx.status({ binding: 'not_logged_in' }), gate: 'unbound', uninstall: true },
    { name: 'two generations in the status', caps: [installed, notInstalled()], status: twoGenerations, gate: 'coexisting', uninstall: false },
    { name: 'two generations, all installed', caps: [installed], status: twoGenerations, gate: null, uninstall: false },
  ];
  const texts = { unbound: 'Bind this device to install', cloud_offline: 'Available when the cloud is connected',
    coexisting: 'Available after the Service Core upgrade finishes' };
  const { page, context } = await openCaps({ host_capabilities_overview: { reply: overview(cases[0].caps) } });
  for (const c of cases) {
    await rig.setFixture(page, 'host_capabilities_overview', { reply: overview(c.caps, c.extra) });
    await rig.setFixture(page, 'host_status', { reply: c.status || fx.status() });
    await poll(page);
    await refresh(page);
    const banner = page.locator('#cap-gate-banner');
    if (c.gate === null) {
      assert.equal(await banner.count(), 0, c.name);
    } else {
      assert.equal(await banner.getAttribute('data-gate'), c.gate, c.name);
      assert.equal(await text(page, '#cap-gate-banner .banner-text'), texts[c.gate], c.name);
      assert.equal(await banner.locator('[data-action="goto_device"]').count(), c.gate === 'unbound' ? 1 : 0, c.name);
    }
    assert.equal(await page.isDisabled('[data-cap-key="codex"] [data-cap-uninstall]'), !c.uninstall, c.name);
  }
  await context.close();
});

test('the bind button of the unbound gate opens the device tab', async () => {
  const { page, context } = await openCaps({ host_status: { reply: fx.status({ binding: 'not_logged_in' }) },
    host_capabilities_overview: { reply: overview([cap('pi', 'Pi', { installed: false, can_install: false })]) } });
  assert.equal(await text(page, '#cap-gate-banner [data-action="goto_device"]'), 'Bind device');
  await page.click('#cap-gate-banner [data-action="goto_device"]');
  assert.equal(await text(page, '#pane-title'), 'Device');
  await context.close();
});

test('install stages and progress bars', async () => {
  const cases = [
    { install: { phase: 'checking', percent: 0 }, stage: 'Checking…', width: 0, cancel: false },
    { install: { phase: 'checking', percent: 12.6, cancelable: true }, stage: 'Checking… 13%', width: 13, cancel: true },
    { install: { phase: 'downloading', percent: 0, cancelable: 'yes' }, stage: 'Downloading… 0%', width: 0, cancel: false },
    { install: { phase: 'downloading', percent: -20 }, stage: 'Downloading… 0%', width: 0, cancel: false },
    { install: { phase: 'downloading', percent: '55' }, stage: 'Downloading… 55%', width: 55, cancel: false },
    { install: { phase: 'verifying', percent: 90 }, stage: 'Verifying…', width: 90, cancel: false },
    { install: { phase: 'activating', percent: 140 }, stage: 'Activating…', width: 100, cancel: false },
  ];
  const { page, context } = await openCaps({ host_capabilities_overview: { reply: overview([]) } });
  for (const c of cases) {
    await rig.setFixture(page, 'host_capabilities_overview', { reply: overview([cap('pi', 'Pi', { installed: false, can_install: true,
      approved_install_version: '9.9.9', install_state: c.install })]) });
    await refresh(page);
    const card = page.locator('[data-cap-key="pi"]');
    const name = JSON.stringify(c.install);
    assert.equal(await card.locator('.cap-stage').textContent(), c.stage, name);
    assert.equal(await card.locator('.progress > span').getAttribute('style'), `width:${c.width}%`, name);
    assert.equal(await card.locator('[data-cap-cancel]').isDisabled(), !c.cancel, name);
    assert.equal(await card.locator('.cap-version').count(), 0, 'no install version while active');
  }
  await context.close();
});

test('an active install reloads the overview on every poll until it ends', async () => {
  const phases = [['checking', 0], ['checking', 4], ['downloading', 10], ['downloading', 50], ['downloading', 90], ['verifying', 100],
    ['activating', 100], ['activating', 100]]
    .map(([phase, percent]) => ({ reply: overview([cap('pi', 'Pi', { installed: false, can_install: true, install_state: { phase, percent } })]) }));
  const done = { reply: overview([cap('pi', 'Pi', { installed: true, current_version: '0.4.0' })]) };
  const { page, context } = await openCaps({ host_capabilities_overview: [...phases, done] });
  // Away from the tab only an active install makes every poll load the
  // overview. The start, the switch to the tab and this one loaded three.
  await page.click('[data-tab="settings"]');
  await rig.settle(page);
  assert.equal((await rig.calls(page, 'host_capabilities_overview')).length, 3);
  const loadsPerPoll = [];
  for (let i = 0; i < 9; i += 1) {
    const before = (await rig.calls(page, 'host_capabilities_overview')).length;
    await poll(page);
    loadsPerPoll.push((await rig.calls(page, 'host_capabilities_overview')).length - before);
  }
  assert.deepEqual(loadsPerPoll.slice(0, 6), [1, 1, 1, 1, 1, 1], 'one load per poll until the install ends');
  assert.deepEqual(loadsPerPoll.slice(6), [0, 0, 0], 'then none away from the tab');
  await page.click('[data-tab="capabilities"]');
  await rig.settle(page);
  assert.equal(await text(page, '[data-cap-key="pi"] .cap-version'), '0.4.0');
  await context.close();
});

test('install and cancel send the capability, toast, and load the overview again', async () => {
  const one = overview([cap('pi', 'Pi <b>', { installed: false, can_install: true }),
    cap('aider', 'Aider', { installed: false, can_install: true, install_state: { phase: 'downloading', percent: 5, cancelable: true } })]);
  const { page, context } = await openCaps({ host_capabilities_overview: { reply: one },
    host_capability_install_start: [{ fail: { code: 1014, message: 'Wait for the Agent upgrade to finish before installing a capability.', data: { reason: 'coexisting' } } }, { reply: { started: true } }],
    host_capability_install_cancel: { reply: {} } });
  const cases = [
    { click: '[data-cap-install="pi"]', command: 'host_capability_install_start', args: { capability: 'pi' },
      toast: 'Wait for the Agent upgrade to finish before installing a capability.' },
    { click: '[data-cap-install="pi"]', command: 'host_capability_install_start', args: { capability: 'pi' }, toast: 'Installing Pi <b>' },
    { click: '[data-cap-cancel="aider"]', command: 'host_capability_install_cancel', args: { capability: 'aider' }, toast: 'Cancelled Aider installation' },
  ];
  for (const c of cases) {
    const loads = (await rig.calls(page, 'host_capabilities_overview')).length;
    const sent = (await rig.calls(page, c.command)).length;
    await page.click(c.click);
    await rig.settle(page);
    const calls = await rig.calls(page, c.command);
    assert.deepEqual(calls.slice(sent).map((x) => x.args), [c.args], c.click);
    assert.equal(await text(page, '#toast'), c.toast);
    assert.equal((await rig.calls(page, 'host_capabilities_overview')).length, loads + 1, 'the overview loads again');
  }
  await context.close();
});

test('a second click on Install while the first request is out sends nothing', async () => {
  const { page, context } = await openCaps({ host_capabilities_overview: { reply: overview([cap('pi', 'Pi', { installed: false, can_install: true })]) },
    host_capability_install_start: { hang: true } });
  await page.click('[data-cap-install="pi"]');
  await page.click('[data-cap-install="pi"]');
  assert.equal((await rig.calls(page, 'host_capability_install_start')).length, 1);
  await rig.release(page, 'host_capability_install_start', { reply: {} });
  await page.click('[data-cap-install="pi"]');
  assert.equal((await rig.calls(page, 'host_capability_install_start')).length, 2);
  await context.close();
});

test('upgrade confirms with the target; a failure stays in the dialog', async () => {
  const { page, context } = await openCaps({ host_capabilities_overview: { reply: mixed },
    host_capability_upgrade_start: [{ fail: 'runtime busy' }, { reply: { upgrading: true } }] });
  await page.click('[data-cap-upgrade="codex"]');
  assert.equal(await text(page, '#confirm-title'), 'Upgrade codex');
  assert.equal(await text(page, '#confirm-body'), 'Upgrade to 0.32.1 when idle without interrupting active tasks.');
  assert.equal(await text(page, '#confirm-ok'), 'Upgrade');
  assert.match(await page.getAttribute('#confirm-ok', 'class'), /btn-primary/);
  await page.click('#confirm-ok');
  await rig.settle(page);
  assert.equal(await text(page, '#confirm-result'), 'runtime busy');
  assert.equal(await page.locator('#confirm-dialog').evaluate((d) => d.open), true);
  await page.click('#confirm-ok');
  await rig.settle(page);
  assert.equal(await page.locator('#confirm-dialog').evaluate((d) => d.open), false);
  assert.equal(await text(page, '#toast'), 'Upgrading codex');
  assert.deepEqual((await rig.calls(page, 'host_capability_upgrade_start')).map((c) => c.args),
    [{ capability: 'codex', targetVersion: '0.32.1' }, { capability: 'codex', targetVersion: '0.32.1' }]);
  await context.close();
});

test('uninstall: confirmation with the host note, busy label, failure kept on the card until the next try', async () => {
  const { page, context } = await openCaps({ host_capabilities_overview: { reply: mixed },
    host_capability_uninstall: [{ hang: true }, { fail: { code: 7, message: 'files in use', data: null } }] });
  assert.equal(await page.isDisabled('[data-cap-uninstall="claude"]'), true, 'no uninstall while upgrading');
  await page.click('[data-cap-uninstall="codex"]');
  assert.equal(await text(page, '#confirm-title'), 'Uninstall codex');
  assert.doesNotMatch(await text(page, '#confirm-body'), /manually installed/);
  await page.click('#confirm-cancel');

  const hostInstalled = overview([cap('claude', 'Claude', { installed: true, host_installed: true })]);
  await rig.setFixture(page, 'host_capabilities_overview', { reply: hostInstalled });
  await page.click('#btn-refresh-caps');
  await rig.settle(page);
  assert.equal(await text(page, '#toast'), 'Refreshed');
  await page.click('[data-cap-uninstall="claude"]');
  assert.equal(await page.locator('#confirm-body').evaluate((el) => el.innerText),
    'This stops the Kestrune-managed Claude runtime and removes its managed files. Your native sessions, settings, API keys, and login state will not be deleted.\n' +
    'Your manually installed host program will not be removed; it will only be disabled and hidden in Kestrune.');
  assert.match(await page.getAttribute('#confirm-ok', 'class'), /btn-danger/);
  await page.click('#confirm-ok');
  await rig.settle(page);
  const button = page.locator('[data-cap-uninstall="claude"]');
  assert.equal(await button.textContent(), 'Uninstalling…');
  assert.equal(await button.isDisabled(), true);
  await rig.release(page, 'host_capability_uninstall', { reply: {} });
  assert.equal(await text(page, '#toast'), 'Uninstalled Claude');
  assert.equal(await page.locator('#confirm-dialog').evaluate((d) => d.open), false);
  assert.equal(await button.textContent(), 'Uninstall');

  await button.click();
  await page.click('#confirm-ok');
  await rig.settle(page);
  assert.equal(await page.locator('#confirm-dialog').evaluate((d) => d.open), false, 'the dialog closes on a failure too');
  assert.equal(await text(page, '[data-cap-key="claude"] .cap-error'), 'files in use');
  await poll(page);
  assert.equal(await text(page, '[data-cap-key="claude"] .cap-error'), 'files in use', 'kept across polls');
  await rig.setFixture(page, 'host_capability_uninstall', { hang: true });
  await button.click();
  await page.click('#confirm-ok');
  await rig.settle(page);
  assert.equal(await page.locator('[data-cap-key="claude"] .cap-error').count(), 0, 'a new try forgets the failure');
  assert.deepEqual((await rig.calls(page, 'host_capability_uninstall')).map((c) => c.args),
    [{ capability: 'claude' }, { capability: 'claude' }, { capability: 'claude' }]);
  await context.close();
});

test('a refresh failure is a toast', async () => {
  const { page, context } = await openCaps({ host_capabilities_refresh: { fail: 'Agent request timed out' } });
  await page.click('#btn-refresh-caps');
  await rig.settle(page);
  assert.equal(await text(page, '#toast'), 'Agent request timed out');
  await context.close();
});

test('a card expands to its usage; a poll that changes nothing leaves the pane alone', async () => {
  const balance = { metrics: [{ category: 'balance', source: { label: 'Wallet' }, currency: 'USD', remaining: '1234.5',
    segments: [{ key: 'granted', amount: '1000.00' }], observed_at: '2026-12-16T08:30:00Z' }] };
  const withUsage = overview([cap('codex', 'codex', { installed: true, usage_limits: usageLimits, usage_balance: balance })]);
  const { page, context } = await openCaps({ host_capabilities_overview: { reply: withUsage } }, { locale: 'en-US' });
  const card = page.locator('[data-cap-key="codex"]');
  assert.equal(await card.getAttribute('data-open'), 'false');
  assert.equal(await card.locator('.cap-body').isHidden(), true);
  await card.locator('.cap-head').click();
  await rig.settle(page);
  assert.equal(await card.getAttribute('data-open'), 'true');
  assert.equal(await card.locator('.cap-tightest').count(), 0, 'the head shows no tightest window while open');
  assert.deepEqual(await card.locator('.usage-window .usage-label').allTextContents(), ['5-hour window', 'Weekly']);
  assert.deepEqual(await card.locator('.usage-reset').allTextContents(), ['Reset time unavailable', '12/20 08:00']);
  assert.equal(await card.locator('.usage-amount').textContent(), '$ 1,234.50');
  assert.equal(await card.locator('.usage-sub').textContent(), 'Granted $ 1000');
  assert.equal(await card.locator('.usage-bar.tone-danger > span').getAttribute('style'), 'width:18%');
  await rig.screenshot(page, 'capabilities-usage-open');
  // Mark the pane's nodes: a render would replace them.
  await page.evaluate(() => { document.querySelector('[data-cap-key="codex"]').__kept = true; });
  await poll(page);
  await poll(page);
  await poll(page);
  assert.ok((await rig.calls(page, 'host_capabilities_overview')).length >= 3);
  assert.equal(await page.evaluate(() => document.querySelector('[data-cap-key="codex"]').__kept === true), true);
  // The chevron toggles once; a click on another button in the head does not toggle.
  await card.locator('button.cap-chevron').click();
  assert.equal(await card.getAttribute('data-open'), 'false');
  await page.locator('[data-cap-uninstall="codex"]').click();
  await page.click('#confirm-cancel');
  assert.equal(await card.getAttribute('data-open'), 'false');
  await context.close();
});

test('texts from the Agent hold markup as plain text', async () => {
  const hostile = overview([
    cap('x<img src=x>', '<img src=x onerror="window.__owned=1">', { installed: true, current_version: '<i>1</i>',
      runtime_update: { can_upgrade: true, approved_version: '"><b>2</b>' },
      usage_limits: { buckets: [{ windows: [{ label: '<u>win</u>', remaining_percent: 50 }] }] } }),
    cap('y', 'y', { installed: false, can_install: true, install_state: { phase: 'failed', error_summary: '<script>x()</script>' } }),
  ]);
  const { page, context, errors } = await openCaps({ host_capabilities_overview: { reply: hostile } });
  const card = page.locator('.cap-card').first();
  assert.equal(await card.locator('.row-title').textContent(), '<img src=x onerror="window.__owned=1">');
  assert.equal(await card.locator('.cap-version').textContent(), '<i>1</i>');
  assert.equal(await card.locator('[data-cap-upgrade]').getAttribute('data-cap-target'), '"><b>2</b>');
  assert.equal(await card.locator('.cap-tightest span').textContent(), '<u>win</u>');
  assert.equal(await text(page, '[data-cap-key="y"] .cap-error'), '<script>x()</script>');
  assert.equal(await page.locator('#pane-body img, #pane-body i, #pane-body u, #pane-body script').count(), 0);
  assert.equal(await page.evaluate(() => window.__owned), undefined);
  assert.deepEqual(errors, []);
  await context.close();
});

test('before the first overview the list comes from the status, with nothing installable', async () => {
  const { page, context } = await openCaps({ host_capabilities_overview: { fail: 'Agent is not connected' } });
  const keys = await page.locator('.cap-card').evaluateAll((cards) => cards.map((c) => c.getAttribute('data-cap-key')));
  assert.deepEqual(keys, ['opencode', 'pi']);
  assert.equal(await page.isDisabled('[data-cap-install="pi"]'), true);
  await context.close();
});

test('screenshots: installed and installing cards, light and dark', async () => {
  const shots = overview([
    cap('codex', 'Codex', { installed: true, current_version: '0.31.0', usage_limits: usageLimits,
      runtime_update: { can_upgrade: true, approved_version: '0.32.1', state: 'idle' } }),
    cap('claude', 'Claude', { installed: true, current_version: '2.1.0', runtime_update: { state: 'upgrading' } }),
    cap('aider', 'Aider', { installed: false, can_install: true, install_state: { phase: 'downloading', percent: 42, cancelable: true } }),
    cap('cursor', 'Cursor', { installed: false, can_install: true, approved_install_version: '1.2.0', install_state: { phase: 'failed', error_summary: 'Download interrupted' } }),
    cap('grok', 'Grok', { installed: false, can_install: true, approved_install_version: '0.9.0' }),
  ]);
  for (const colorScheme of ['light', 'dark']) {
    const { page, context, errors } = await openCaps({ host_capabilities_overview: { reply: shots } }, { colorScheme, reducedMotion: 'reduce' });
    await page.locator('[data-cap-key="codex"] .cap-head').click();
    await rig.settle(page);
    await rig.screenshot(page, `capabilities-${colorScheme}`);
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(errors, []);
    await context.close();
  }
});
