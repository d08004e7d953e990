// The usage view model under node:test, in a time zone eight hours east of
// UTC so that every date shown proves it was turned into local time.
'use strict';

process.env.TZ = 'Asia/Shanghai';

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { UI_DIR } = require('./rig');

globalThis.navigator = globalThis.navigator || {};
require(path.join(UI_DIR, 'i18n.js'));
require(path.join(UI_DIR, 'usage.js'));
const I18n = globalThis.ServiceI18n;
const Usage = globalThis.ServiceUsage;

const t = (key, vars) => I18n.translate('en', key, vars);
// 2026-12-16 14:00 in Shanghai.
const NOW = new Date('2026-12-16T06:00:00Z');
const view = (limits, balance) => Usage.buildUsageView(limits, balance, t, NOW);
const windowsOf = (limits) => view(limits).blocks.flatMap((b) => b.windows);

test('numbers: trailing zeros, credits grouping and tones', () => {
  const strip = [[undefined, ''], [null, ''], ['12.500', '12.5'], ['3.000', '3'], [' 100 ', '100'], ['0.10', '0.1'],
    ['1.05', '1.05'], [42, '42'], ['abc.000', 'abc']];
  for (const [input, expected] of strip) assert.equal(Usage.stripTrailingZeros(input), expected, String(input));
  const credits = [['1234567.500', '1,234,567.5'], ['-1234', '-1,234'], ['999', '999'], ['12,5', '12,5'], ['1e6', '1e6'],
    [1000000, '1,000,000']];
  for (const [input, expected] of credits) assert.equal(Usage.formatCreditsValue(input), expected, String(input));
  const tones = [[-5, 'empty'], [0, 'empty'], [1, 'danger'], [20, 'danger'], [21, 'warn'], [50, 'warn'], [51, 'ok'], [100, 'ok']];
  for (const [pct, tone] of tones) assert.equal(Usage.usageTone(pct), tone, String(pct));
});

test('percentages are rounded and held between 0 and 100', () => {
  const cases = [[42.4, 42], [42.5, 43], [140, 100], [-3, 0], ['65', 65], ['n/a', 0], [null, 0], [Infinity, 0]];
  for (const [input, expected] of cases) {
    const [w] = windowsOf({ buckets: [{ windows: [{ remaining_percent: input, kind: '5h', reset_at: '2026-12-17T00:00:00Z' }] }] });
    assert.equal(w.pct, expected, String(input));
    assert.equal(w.tone, Usage.usageTone(expected));
  }
});

test('reset texts: not started, unavailable, today, another day', () => {
  const cases = [
    { pct: 100, reset: '1970-01-01T00:00:00Z', text: 'Not started' },
    { pct: 100, reset: undefined, text: 'Not started' },
    { pct: 100, reset: '1969-12-31T23:00:00Z', text: 'Not started' },
    { pct: 99, reset: '1970-01-01T00:00:00Z', text: '01/01 08:00' },
    { pct: 99, reset: undefined, text: 'Reset time unavailable' },
    { pct: 100, reset: 'soon', text: 'Reset time unavailable' },
    { pct: 40, reset: '2026-12-16T11:30:00Z', text: '19:30 resets' },
    // 23:30 UTC on the 16th is the 17th in Shanghai: another local day.
    { pct: 40, reset: '2026-12-16T23:30:00Z', text: '12/17 07:30' },
    { pct: 40, reset: '2026-12-15T17:05:00Z', text: '01:05 resets' },
  ];
  for (const c of cases) {
    const [w] = windowsOf({ buckets: [{ windows: [{ remaining_percent: c.pct, kind: '5h', reset_at: c.reset }] }] });
    assert.equal(w.reset, c.text, JSON.stringify(c));
  }
  const [fromAlias] = windowsOf({ buckets: [{ windows: [{ remaining_percent: 40, resets_at: '2026-12-16T11:30:00Z' }] }] });
  assert.equal(fromAlias.reset, '19:30 resets');
});

test('window labels by kind, duration and own label; bucket labels in parentheses', () => {
  const cases = [
    [{ kind: 'five_hour' }, '5-hour window'], [{ kind: 'ROLLING' }, '5-hour window'], [{ kind: 'weekly_opus' }, 'Weekly (Opus)'],
    [{ kind: 'weekly_sonnet', window_duration_mins: 300 }, 'Weekly (Sonnet)'], [{ kind: '7d' }, 'Weekly'], [{ kind: '30d' }, 'Monthly'],
    [{ window_duration_mins: 300 }, '5-hour window'], [{ window_duration_mins: 10080 }, 'Weekly'], [{ window_duration_mins: 43200 }, 'Monthly'],
    [{ window_duration_mins: 2880 }, '2-day window'], [{ window_duration_mins: 120 }, '2-hour window'], [{ window_duration_mins: 90 }, '90-min window'],
    [{ kind: 'primary', window_duration_mins: 90 }, '90-min window'], [{ kind: 'primary' }, '5-hour window'], [{ kind: 'secondary' }, 'Weekly'],
    [{ kind: 'burst', label: '  Burst quota ' }, 'Burst quota'], [{ kind: 'Burst' }, 'Burst'], [{}, 'Usage window'],
  ];
  for (const [w, label] of cases) {
    const [made] = windowsOf({ buckets: [{ windows: [Object.assign({ remaining_percent: 50 }, w)] }] });
    assert.equal(made.label, label, JSON.stringify(w));
  }
  // With two buckets, a window is labelled with its bucket unless the label already says it.
  const two = { buckets: [{ label: 'Pro', windows: [{ kind: '5h', remaining_percent: 9 }] },
    { label: 'Weekly', windows: [{ kind: 'weekly', remaining_percent: 50 }] }] };
  const plan = { source_states: [{ source: { kind: 'subscription', label: ' Max ' } }] };
  assert.deepEqual(view(two, plan).blocks[0].windows.map((w) => w.label), ['5-hour window (Pro)', 'Weekly']);
});

test('window order: rank, then duration, then as received', () => {
  const cases = [
    [[{ window_duration_mins: 10080 }, { window_duration_mins: 300 }], ['5-hour window', 'Weekly']],
    [[{ kind: 'monthly' }, { kind: 'weekly_sonnet' }, { kind: 'weekly_opus' }, { kind: 'secondary' }, { kind: 'primary' }],
      ['5-hour window', 'Weekly', 'Weekly (Opus)', 'Weekly (Sonnet)', 'Monthly']],
    [[{ label: 'b', window_duration_mins: 90 }, { label: 'a', window_duration_mins: 60 }, { label: 'z' }, { label: 'y' }],
      ['z', 'y', '1-hour window', '90-min window']],
    [[{ kind: 'weekly_opus', window_duration_mins: 10080 }, { kind: 'weekly', window_duration_mins: 10080 }], ['Weekly', 'Weekly (Opus)']],
  ];
  for (const [windows, labels] of cases) {
    const made = windowsOf({ buckets: [{ windows: windows.map((w) => Object.assign({ remaining_percent: 50 }, w)) }] });
    assert.deepEqual(made.map((w) => w.label), labels, JSON.stringify(windows));
  }
});

test('window metrics count only with unit percent and a finite remaining share', () => {
  const metrics = [
    { category: 'window', unit: 'percent', remaining_percent: 70, kind: 'weekly' },
    { category: 'window', unit: 'percent', remaining_percent: 30, kind: '5h' },
    { category: 'window', unit: 'tokens', remaining_percent: 10, kind: 'monthly' },
    { category: 'window', unit: 'percent', remaining_percent: '10', kind: 'monthly' },
    { category: 'window', unit: 'percent', kind: 'monthly' },
  ];
  const result = view({ metrics });
  assert.deepEqual(result.blocks.map((b) => b.windows.map((w) => [w.label, w.pct])), [[['5-hour window', 30], ['Weekly', 70]]]);
  assert.deepEqual(result.tightest, { label: '5-hour window', pct: 30, tone: 'warn' });
});

test('balances: grouping, currency fractions, segments and update times', () => {
  const cases = [
    ['1234567.5', 'usd', '$ 1,234,567.50'], [-12.3456, undefined, '-12.3456'], ['12.3400', 'CNY', '¥ 12.34'], ['abc', 'EUR', '€ abc'],
    ['7', 'rmb', '¥ 7.00'], ['12.500', 'gbp', 'GBP 12.50'], ['12.000', '', '12'], ['', 'USD', '--'], [null, 'USD', '--'],
    ['-1000.1', 'USD', '$ -1,000.10'],
  ];
  for (const [remaining, currency, amount] of cases) {
    const balance = { metrics: [{ category: 'balance', source: { label: 'Wallet' }, currency, remaining }] };
    assert.equal(view(undefined, balance).blocks[0].balance.amount, amount, JSON.stringify([remaining, currency]));
  }
  const balance = {
    observed_at: '2026-12-15T16:00:00Z',
    metrics: [{ category: 'balance', source: { kind: 'account', label: ' DeepSeek ' }, currency: 'CNY', remaining: '88.8',
      segments: [{ key: 'granted', amount: '10.00' }, { key: 'topped_up', label: 'x', amount: '78.80' }, { key: 'bonus', label: 'Bonus', amount: '0' },
        { key: 'misc', amount: '1.5' }] }],
  };
  const [block] = view(undefined, balance).blocks;
  assert.deepEqual(block, {
    source: 'DeepSeek', windows: [], extras: [], emptyValue: '', multiGroup: false,
    balance: { amount: '¥ 88.80', sub: 'Granted ¥ 10 · Topped up ¥ 78.8 · Bonus ¥ 0 · misc ¥ 1.5', time: 'Updated 2026-12-16 00:00' },
  });
});

test('outside-provider sources: one block each, sorted, "--" without a metric', () => {
  const balance = {
    sources: [{ kind: 'third_party', label: 'zeta' }, { kind: 'account', label: 'Own' }, { kind: 'third_party', label: 'Alpha' },
      { kind: 'third_party', label: 'Émile' }],
    metrics: [
      { category: 'balance', source: { kind: 'third_party', label: ' zeta ' }, currency: 'USD', remaining: '5', observed_at: 'yesterday' },
      { category: 'balance', source: { kind: 'account', label: 'Own' }, currency: 'USD', remaining: '9' },
    ],
  };
  const blocks = view(undefined, balance).blocks;
  assert.deepEqual(blocks.map((b) => [b.source, b.balance.amount, b.balance.sub, b.balance.time]),
    [['Alpha', '--', '', ''], ['Émile', '--', '', ''], ['zeta', '$ 5.00', '', 'Updated yesterday']]);
});

test('credits and manual resets as extras', () => {
  const limits = {
    observed_at: '2026-12-16T01:02:03Z',
    metrics: [
      { category: 'credits', id: 'antigravity:ai_credits', label: 'ignored', remaining: '1500.50', observed_at: '2026-12-16T02:00:09Z' },
      { category: 'credits', label: ' Bonus ', unlimited: true },
      { category: 'credits', remaining: '  ' },
    ],
    reset_credits: { available_count: 2 },
  };
  assert.deepEqual(view(limits).blocks, [{
    source: '', windows: [], balance: null, emptyValue: '', multiGroup: false,
    extras: [
      { label: 'AI credits', value: '1,500.5 left', time: 'Updated 2026-12-16 10:00:09' },
      { label: 'Bonus', value: 'Unlimited', time: 'Updated 2026-12-16 09:02:03' },
      { label: 'Credits', value: '--', time: 'Updated 2026-12-16 09:02:03' },
      { label: 'Resets manually', value: '2 left', time: 'Updated 2026-12-16 09:02:03' },
    ],
  }]);
  assert.deepEqual(view({ reset_credits: { available_count: 0 } }).blocks[0].extras, [{ label: 'Resets manually', value: '0 left', time: '' }]);
  assert.deepEqual(view({ metrics: [{ category: 'other' }] }).blocks, []);
});

test('a subscription plan gathers every window and the extras under its label', () => {
  const plan = (label) => ({ source_states: [{ source: { kind: 'usage' } }, { source: { kind: 'subscription', label } }] });
  const limits = { buckets: [{ label: 'A', windows: [{ kind: 'weekly', remaining_percent: 15 }] }, { label: 'B', windows: [{ kind: '5h', remaining_percent: 15 }] }],
    reset_credits: { available_count: 1 } };
  const withPlan = view(limits, plan('  Pro  '));
  assert.equal(withPlan.blocks.length, 1);
  assert.equal(withPlan.blocks[0].source, 'Pro');
  assert.deepEqual(withPlan.blocks[0].windows.map((w) => w.label), ['5-hour window (B)', 'Weekly (A)']);
  assert.equal(withPlan.blocks[0].extras.length, 1);
  assert.equal(withPlan.tightest.label, '5-hour window (B)', 'first of the lowest, no heading prefix outside multi-group');
  const empty = view({}, plan(''));
  assert.deepEqual(empty.blocks, [{ source: 'Plan', windows: [], extras: [], balance: null, emptyValue: '--', multiGroup: false }]);
  assert.equal(empty.tightest, null);
});

test('two buckets: one multi-group block per bucket with windows; the last carries the extras', () => {
  const limits = {
    buckets: [
      { id: 'empty', label: 'Idle', windows: [] },
      { id: 'g1', label: ' ', windows: [{ kind: 'weekly', remaining_percent: 60 }, { kind: '5h', remaining_percent: 12 }] },
      { id: 'g2', label: 'Flash', windows: [{ kind: '5h', remaining_percent: 12 }] },
    ],
    metrics: [{ category: 'credits', label: 'Tokens', remaining: '3' }],
  };
  const result = view(limits);
  assert.deepEqual(result.blocks.map((b) => [b.source, b.multiGroup, b.windows.map((w) => w.label), b.extras.length]),
    [['g1', true, ['5-hour window', 'Weekly'], 0], ['Flash', true, ['5-hour window'], 1]]);
  assert.deepEqual(result.tightest, { label: 'g1 · 5-hour window', pct: 12, tone: 'danger' });
  const oneEmpty = view({ buckets: [{ id: 'x', windows: [] }, { id: 'y', label: 'Pro', windows: [{ kind: '5h', remaining_percent: 40 }] }],
    reset_credits: { available_count: 3 } });
  assert.deepEqual(oneEmpty.blocks.map((b) => [b.source, b.extras.length]), [['Pro', 1]]);
  assert.equal(oneEmpty.tightest.label, 'Pro · 5-hour window');
  const noWindows = view({ buckets: [{ id: 'x' }, { id: 'y' }], reset_credits: { available_count: 3 } });
  assert.deepEqual(noWindows.blocks.map((b) => [b.source, b.multiGroup, b.extras.length]), [['', false, 1]]);
});

test('balance blocks come first, and nothing at all gives an empty view', () => {
  const result = view({ buckets: [{ windows: [{ kind: '5h', remaining_percent: 0 }] }] },
    { metrics: [{ category: 'balance', source: { label: 'W' }, remaining: '1' }] });
  assert.deepEqual(result.blocks.map((b) => b.source), ['W', '']);
  assert.deepEqual(result.tightest, { label: '5-hour window', pct: 0, tone: 'empty' });
  for (const input of [[undefined, undefined], [null, 'x'], [{ buckets: 'no' }, { metrics: {} }]]) {
    assert.deepEqual(view(...input), { blocks: [], tightest: null }, JSON.stringify(input));
  }
});
