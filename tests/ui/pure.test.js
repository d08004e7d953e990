// Pure functions of the page under node:test: the dictionary, locale
// resolution, translation, and the binding guide's web origin.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { UI_DIR } = require('./rig');

// The modules publish onto the global object when no window exists.
globalThis.navigator = globalThis.navigator || {};
require(path.join(UI_DIR, 'i18n.js'));
require(path.join(UI_DIR, 'bind-guide.js'));
const I18n = globalThis.ServiceI18n;
const Guide = globalThis.ServiceBindGuide;

function variables(text) {
  return [...text.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]).sort();
}

test('every key exists in all eight locales with the same variables', () => {
  assert.deepEqual([...I18n.LOCALES], ['en', 'zh-CN', 'zh-TW', 'ko', 'ja', 'fr', 'de', 'ru']);
  const keys = Object.keys(I18n.DICT.en);
  assert.equal(keys.length, 191);
  let texts = 0;
  for (const locale of I18n.LOCALES) {
    const table = I18n.DICT[locale];
    assert.deepEqual(Object.keys(table), keys, `${locale} holds the keys in the same order`);
    for (const key of keys) {
      assert.equal(typeof table[key], 'string', `${locale}.${key}`);
      assert.notEqual(table[key].trim(), '', `${locale}.${key} is not blank`);
      assert.deepEqual(variables(table[key]), variables(I18n.DICT.en[key]), `${locale}.${key} variables`);
      texts += 1;
    }
  }
  assert.equal(texts, 1528);
  assert.equal(I18n.NATIVE_NAMES['zh-TW'], '繁體中文');
});

test('texts the page relies on stand as given', () => {
  const en = I18n.DICT.en;
  assert.equal(en.banner_force_upgrade, 'Service Core {version} ready; both slots busy');
  assert.equal(en.sessions_summary, 'This Agent {own} · Other {ext}');
  assert.equal(en.caps_updates_suffix, ' · {count} update(s)');
  assert.equal(en.diag_send_failed, 'Submit failed. {error}');
  assert.equal(en.toast_web_open_failed, 'Could not open browser; link copied');
  const fixed = {
    banner_force_upgrade: 'Service Core {version} ready; both slots busy',
    banner_service_update: 'Kestrune Service {version} available',
    sessions_summary: 'This Agent {own} · Other {ext}',
    caps_updates_suffix: ' · {count} update(s)',
    cap_uninstall_title: 'Uninstall {label}',
    cap_uninstall_body: 'This stops the Kestrune-managed {label} runtime and removes its managed files. Your native '
      + 'sessions, settings, API keys, and login state will not be deleted.',
    cap_uninstall_host_note: 'Your manually installed host program will not be removed; it will only be disabled and '
      + 'hidden in Kestrune.',
    toast_uninstalled: 'Uninstalled {label}',
    toast_install_started: 'Installing {label}',
    toast_install_cancelled: 'Cancelled {label} installation',
    cap_upgrade_title: 'Upgrade {label}',
    cap_upgrade_body: 'Upgrade to {version} when idle without interrupting active tasks.',
    toast_upgrade_started: 'Upgrading {label}',
    quit_title: 'Quit Kestrune Service',
    quit_body_idle: 'This will stop the background Agent and quit Kestrune Service. Remote access will disconnect '
      + 'without changing Launch at Login.',
    quit_body_active: 'This Agent currently has {count} active session(s). Quitting will interrupt them immediately '
      + 'and disconnect remote access (external client sessions are unaffected).',
    force_target: 'Target {version}. This interrupts {count} active session(s).',
    force_desc: 'Both A/B Agent slots will be stopped immediately and replaced by Slot A running the target version.',
    force_changed: 'Target version changed. Close and confirm again.',
    diag_size: 'Diagnostic Report · {bytes} / 16384 bytes',
    diag_send_failed: 'Submit failed. {error}',
    usage_days_window: '{value}-day window',
    usage_hours_window: '{value}-hour window',
    usage_mins_window: '{value}-min window',
    usage_reset_suffix: 'resets',
    usage_updated_at: 'Updated {time}',
    usage_remaining_credits: '{value} left',
    usage_remaining_count: '{count} left',
    row_auto_update_service: 'Auto-update Kestrune Service',
    row_auto_update_service_sub: 'Verify silently and update when idle without interrupting sessions',
    guide_env_dev: 'Dev',
    guide_env_cn: 'CN',
    guide_env_global: 'Global',
    guide_sc_p1_desc: 'Paste the one-time token in Kestrune Service or run kestrune bind <token>.',
    toast_web_open_failed: 'Could not open browser; link copied',
  };
  for (const [key, english] of Object.entries(fixed)) assert.equal(en[key], english, key);
  assert.equal(I18n.translate('en', 'diag_size', { bytes: 2048 }), 'Diagnostic Report · 2048 / 16384 bytes');
});

test('system locale resolution', () => {
  const cases = [
    [['zh-Hant-HK'], 'zh-TW'], [['zh-Hans-SG'], 'zh-CN'], [['zh'], 'zh-CN'], [['zh_TW'], 'zh-TW'],
    [['pt-BR', 'de-AT'], 'de'], [['fr-CA', 'en'], 'fr'], [['', '-', 'ja-JP'], 'ja'], [['pt-BR'], 'en'],
    [['KO_kr'], 'ko'], [['zh-MO'], 'zh-TW'],
  ];
  for (const [tags, expected] of cases) assert.equal(I18n.resolveSystemLocale(tags), expected, tags.join(','));
});

test('preference resolution goes through the system languages unless it is a locale code', () => {
  const saved = globalThis.navigator;
  try {
    globalThis.navigator = { languages: ['fr-CA', 'en'], language: 'fr-CA' };
    assert.equal(I18n.resolveLocale('system'), 'fr');
    assert.equal(I18n.resolveLocale('ZH-CN'), 'fr');
    assert.equal(I18n.resolveLocale('ja'), 'ja');
    globalThis.navigator = { languages: [], language: 'zh_TW' };
    assert.equal(I18n.resolveLocale('system'), 'zh-TW');
    globalThis.navigator = {};
    assert.equal(I18n.resolveLocale('system'), 'en');
  } finally {
    globalThis.navigator = saved;
  }
});

test('translate falls back and fills all variables in one pass', () => {
  assert.equal(I18n.translate('en', 'diag_size', { bytes: 2048 }), 'Diagnostic Report · 2048 / 16384 bytes');
  assert.equal(I18n.translate('xx', 'btn_save'), 'Save');
  for (const locale of I18n.LOCALES) assert.equal(I18n.translate(locale, 'no_such_key'), 'no_such_key');
  assert.equal(I18n.translate('en', 'banner_force_upgrade', { version: '{version}' }), 'Service Core {version} ready; both slots busy');
  assert.equal(I18n.translate('en', 'force_target', { version: '{count}', count: 3 }),
    'Target {count}. This interrupts 3 active session(s).');
  assert.equal(I18n.translate('en', 'force_target', { count: 1 }), 'Target {version}. This interrupts 1 active session(s).');
});

test('the web origin of the binding guide', () => {
  const cases = [
    [{ cloud_base_url: 'https://api.kestrune.example' }, null, { origin: 'https://app.kestrune.example', host: 'app.kestrune.example', envKey: 'global' }],
    [{}, { cloud_origin: 'https://WWW.kestrune-cn.example/x?y#z' }, { origin: 'https://app.kestrune-cn.example', host: 'app.kestrune-cn.example', envKey: 'cn' }],
    [{}, { target_cloud_origin: ' https://dev.kestrune-cn.example ' }, { origin: 'https://dev.kestrune-cn.example', host: 'dev.kestrune-cn.example', envKey: 'dev' }],
    [{}, { cloud_origin: 'https://app-pr-42.kestrune.example/path' }, { origin: 'https://app-pr-42.kestrune.example', host: 'app-pr-42.kestrune.example', envKey: 'global' }],
    [{}, { cloud_origin: 'https://cloud.other.test:8443/a?b' }, { origin: 'https://cloud.other.test:8443', host: 'cloud.other.test:8443', envKey: 'custom' }],
    [{ cloud_base_url: 'https://app.kestrune.example' }, { target_cloud_origin: '', cloud_origin: 'https://api.kestrune-cn.example' }, { origin: 'https://app.kestrune-cn.example', host: 'app.kestrune-cn.example', envKey: 'cn' }],
    [{ cloud_base_url: 'http://app.kestrune.example' }, null, null],
    [{}, { cloud_origin: 'https://user@app.kestrune.example' }, null],
    [{}, { cloud_origin: 'HTTPS://app.kestrune.example' }, null],
    [{}, { cloud_origin: 'https:///path' }, null],
    [{}, {}, null],
  ];
  for (const [status, device, expected] of cases) {
    assert.deepEqual(Guide.resolveWebOrigin(status, device), expected, JSON.stringify([status, device]));
  }
});
