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
