// Usage view of an installed capability: turns the Agent's quota windows,
// credits, balances and subscription plans into an ordered list of blocks
// and the tightest window. Every percentage is the share that remains, so a
// low one is the bad case. Dates are shown in local time. Texts come from the
// caller's translation function. Publishes ServiceUsage.
(function (global) {
  'use strict';

  const WINDOW_RANKS = [
    { rank: 10, kinds: ['rolling', 'five_hour', '5h', 'primary'], matchesDuration: (d) => d === 300 },
    { rank: 20, kinds: ['weekly', '7d', 'secondary'], matchesDuration: (d, kind) => d === 10080 && kind !== 'weekly_opus' && kind !== 'weekly_sonnet' },
    { rank: 21, kinds: ['weekly_opus'], matchesDuration: () => false },
    { rank: 22, kinds: ['weekly_sonnet'], matchesDuration: () => false },
    { rank: 30, kinds: ['monthly', '30d'], matchesDuration: (d) => d >= 40000 },
  ];
  const OTHER_RANK = 40;

  const KIND_LABELS = {
    rolling: 'usage_5h', five_hour: 'usage_5h', '5h': 'usage_5h',
    weekly_opus: 'usage_weekly_opus', weekly_sonnet: 'usage_weekly_sonnet',
    weekly: 'usage_weekly', '7d': 'usage_weekly',
    monthly: 'usage_monthly', '30d': 'usage_monthly',
  };
  const LATE_KIND_LABELS = { primary: 'usage_5h', secondary: 'usage_weekly' };
  const FIVE_HOURS = 300;
  const ONE_WEEK = 10080;
  const MONTH_FROM = 40000;
  const MINUTES_PER_DAY = 1440;
  const MINUTES_PER_HOUR = 60;
  // A window that has never run reports its reset at the epoch.
  const NOT_STARTED_YEAR = 1970;

  const CURRENCY_SYMBOLS = { CNY: '¥ ', RMB: '¥ ', USD: '$ ', EUR: '€ ' };
  const SEGMENT_LABELS = { granted: 'usage_granted', topped_up: 'usage_topped_up' };
  const AI_CREDITS_ID = 'antigravity:ai_credits';
  const PLAIN_DECIMAL = /^(-?)(\d+)(?:\.(\d*))?$/;
  const sourceCollator = new Intl.Collator('zh-CN', { sensitivity: 'base' });

  function list(value) {
    return Array.isArray(value) ? value : [];
  }

  function obj(value) {
    return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  }

  function trimmed(value) {
    return typeof value === 'string' ? value.trim() : '';
  }

  function missing(value) {
    return value === undefined || value === null || (typeof value === 'string' && value.trim() === '');
  }

  function clampPercent(value) {
    const n = typeof value === 'number' ? value : Number(value);
    if (!Number.isFinite(n)) return 0;
    return Math.min(100, Math.max(0, Math.round(n)));
  }

  function usageTone(pct) {
    if (pct <= 0) return 'empty';
    if (pct <= 20) return 'danger';
    if (pct <= 50) return 'warn';
    return 'ok';
  }

  function stripTrailingZeros(value) {
    if (value === undefined || value === null) return '';
    const text = String(value).trim();
    if (!text.includes('.')) return text;
    return text.replace(/(\.\d*?[1-9])0+$/, '$1').replace(/\.0*$/, '');
  }

  function groupDigits(digits) {
    return digits.replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  }

  function formatCreditsValue(value) {
    const text = stripTrailingZeros(value);
    const m = PLAIN_DECIMAL.exec(text);
    if (!m) return text;
    return m[1] + groupDigits(m[2]) + (m[3] !== undefined && m[3] !== '' ? '.' + m[3] : '');
  }

  function currencySymbol(code) {
    const upper = trimmed(typeof code === 'string' ? code : '').toUpperCase();
    if (upper === '') return '';
    return CURRENCY_SYMBOLS[upper] || upper + ' ';
  }

  function balanceAmount(value, currency) {
    if (missing(value)) return '--';
    const text = String(value).trim();
    const symbol = currencySymbol(currency);
    const m = PLAIN_DECIMAL.exec(text);
    if (!m) return symbol + text;
    let fraction = m[3] || '';
    if (symbol !== '') {
      if (fraction.length > 2) fraction = fraction.replace(/0+$/, '').padEnd(2, '0');
      else fraction = fraction.padEnd(2, '0');
    } else {
      fraction = fraction.replace(/0+$/, '');
    }
    return symbol + m[1] + groupDigits(m[2]) + (fraction !== '' ? '.' + fraction : '');
  }

  function parseDate(value) {
    if (missing(value)) return null;
    const d = new Date(typeof value === 'number' ? value : String(value).trim());
    return Number.isNaN(d.getTime()) ? null : d;
  }

  function two(n) {
    return String(n).padStart(2, '0');
  }

  function hoursMinutes(d) {
    return two(d.getHours()) + ':' + two(d.getMinutes());
  }

  function formatTimestamp(value, withSeconds) {
    if (missing(value)) return '';
    const d = parseDate(value);
    if (!d) return String(value);
    const text = d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' + hoursMinutes(d);
    return withSeconds ? text + ':' + two(d.getSeconds()) : text;
  }

  function sameLocalDay(a, b) {
    return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
  }

  function resetText(resetAt, pct, ctx) {
    const d = parseDate(resetAt);
    if (pct === 100 && (missing(resetAt) || (d && d.getUTCFullYear() <= NOT_STARTED_YEAR))) return ctx.t('usage_not_started');
    if (!d) return ctx.t('usage_reset_unavailable');
    if (sameLocalDay(d, ctx.now)) return hoursMinutes(d) + ' ' + ctx.t('usage_reset_suffix');
    return two(d.getMonth() + 1) + '/' + two(d.getDate()) + ' ' + hoursMinutes(d);
  }

  function windowKind(w) {
    return trimmed(w.kind).toLowerCase();
  }

  function windowDuration(w) {
    const n = typeof w.window_duration_mins === 'number' ? w.window_duration_mins : Number(w.window_duration_mins);
    return Number.isFinite(n) ? n : 0;
  }

  function windowRank(kind, duration) {
    const row = WINDOW_RANKS.find((r) => r.kinds.includes(kind) || r.matchesDuration(duration, kind));
    return row ? row.rank : OTHER_RANK;
  }

  function durationLabel(duration, t) {
    if (duration === FIVE_HOURS) return t('usage_5h');
    if (duration === ONE_WEEK) return t('usage_weekly');
    if (duration >= MONTH_FROM) return t('usage_monthly');
    if (duration % MINUTES_PER_DAY === 0) return t('usage_days_window', { value: duration / MINUTES_PER_DAY });
    if (duration % MINUTES_PER_HOUR === 0) return t('usage_hours_window', { value: duration / MINUTES_PER_HOUR });
    return t('usage_mins_window', { value: duration });
  }

  function windowLabel(w, bucketLabel, t) {
    const kind = windowKind(w);
    const duration = windowDuration(w);
    let label;
    if (KIND_LABELS[kind]) label = t(KIND_LABELS[kind]);
    else if (duration > 0) label = durationLabel(duration, t);
    else if (LATE_KIND_LABELS[kind]) label = t(LATE_KIND_LABELS[kind]);
    else label = trimmed(w.label) || trimmed(w.kind) || t('usage_window_fallback');
    if (bucketLabel && bucketLabel !== label && !label.includes(bucketLabel)) label += ' (' + bucketLabel + ')';
    return label;
  }

  function makeWindow(w, bucketLabel, ctx) {
    const pct = clampPercent(w.remaining_percent);
    const resetAt = missing(w.reset_at) ? w.resets_at : w.reset_at;
    return {
      label: windowLabel(w, bucketLabel, ctx.t),
      reset: resetText(resetAt, pct, ctx),
      pct,
      tone: usageTone(pct),
      rank: windowRank(windowKind(w), windowDuration(w)),
      duration: windowDuration(w),
    };
  }

  // Sorted by rank, then duration; Array.prototype.sort keeps the order
  // received for equal keys.
  function sortWindows(made) {
    return made.sort((a, b) => a.rank - b.rank || a.duration - b.duration)
      .map(({ label, reset, pct, tone }) => ({ label, reset, pct, tone }));
  }

  function collectBucketWindows(bucket, ctx) {
    return sortWindows(list(obj(bucket).windows).map((w) => makeWindow(obj(w), '', ctx)));
  }

  function collectLimitWindows(limits, ctx) {
    const buckets = list(limits.buckets);
    if (buckets.length > 0) {
      const labelled = buckets.length > 1;
      const made = [];
      for (const bucket of buckets) {
        const b = obj(bucket);
        for (const w of list(b.windows)) made.push(makeWindow(obj(w), labelled ? trimmed(b.label) : '', ctx));
      }
      return sortWindows(made);
    }
    const metrics = list(limits.metrics).map(obj).filter((m) => m.category === 'window' && m.unit === 'percent' &&
      typeof m.remaining_percent === 'number' && Number.isFinite(m.remaining_percent));
    return sortWindows(metrics.map((m) => makeWindow(m, '', ctx)));
  }

  function updatedAt(primary, fallback, withSeconds, t) {
    const stamp = formatTimestamp(primary, withSeconds) || formatTimestamp(fallback, withSeconds);
    return stamp ? t('usage_updated_at', { time: stamp }) : '';
  }

  function collectLimitExtras(limits, ctx) {
    const t = ctx.t;
    const extras = [];
    for (const metric of list(limits.metrics).map(obj).filter((m) => m.category === 'credits')) {
      let value;
      if (metric.unlimited === true) value = t('usage_unlimited');
      else if (!missing(metric.remaining)) value = t('usage_remaining_credits', { value: formatCreditsValue(metric.remaining) });
      else value = '--';
      extras.push({
        label: metric.id === AI_CREDITS_ID ? t('usage_ai_credits') : trimmed(metric.label) || t('usage_credits'),
        value,
        time: updatedAt(metric.observed_at, limits.observed_at, true, t),
      });
    }
    const reset = obj(limits.reset_credits);
    if (reset.available_count !== undefined && reset.available_count !== null) {
      extras.push({
        label: t('usage_manual_reset'),
        value: t('usage_remaining_count', { count: reset.available_count }),
        time: updatedAt(reset.observed_at, limits.observed_at, true, t),
      });
    }
    return extras;
  }

  function segmentText(segment, symbol, t) {
    const s = obj(segment);
    const label = SEGMENT_LABELS[s.key] ? t(SEGMENT_LABELS[s.key]) : trimmed(s.label) || String(s.key === undefined ? '' : s.key);
    return label + ' ' + symbol + stripTrailingZeros(s.amount);
  }

  function balanceBlock(metric, heading, balance, ctx) {
    const block = { source: heading, windows: [], extras: [], balance: { amount: '--', sub: '', time: '' }, emptyValue: '', multiGroup: false };
    if (!metric) return block;
    block.source = heading || trimmed(obj(metric.source).label);
    const symbol = currencySymbol(metric.currency);
    block.balance = {
      amount: balanceAmount(metric.remaining, metric.currency),
      sub: list(metric.segments).map((s) => segmentText(s, symbol, ctx.t)).join(' · '),
      time: updatedAt(metric.observed_at, balance.observed_at, false, ctx.t),
    };
    return block;
  }

  function collectBalanceBlocks(balance, ctx) {
    const metrics = list(balance.metrics).map(obj).filter((m) => m.category === 'balance');
    const outside = list(balance.sources).map(obj).filter((s) => s.kind === 'third_party')
      .sort((a, b) => sourceCollator.compare(trimmed(a.label), trimmed(b.label)));
    if (outside.length > 0) {
      return outside.map((src) => {
        const metric = metrics.find((m) => obj(m.source).kind === src.kind && trimmed(obj(m.source).label) === trimmed(src.label));
        return balanceBlock(metric, trimmed(src.label), balance, ctx);
      });
    }
    return metrics.map((m) => balanceBlock(m, trimmed(obj(m.source).label), balance, ctx));
  }

  function limitsBlock(source, windows, extras) {
    return { source, windows, extras, balance: null, emptyValue: '', multiGroup: false };
  }

  function tightestOf(blocks) {
    let best = null;
    for (const block of blocks) {
      for (const w of block.windows) {
        if (best !== null && w.pct >= best.pct) continue;
        const label = block.multiGroup && block.source ? block.source + ' · ' + w.label : w.label;
        best = { label, pct: w.pct, tone: w.tone };
      }
    }
    return best;
  }

  // `t` translates a key with variables; `now` (a Date, default the current
  // time) decides which reset times fall on today.
  function buildUsageView(usageLimits, usageBalance, t, now) {
    const ctx = { t, now: now instanceof Date ? now : new Date() };
    const limits = obj(usageLimits);
    const balance = obj(usageBalance);
    const blocks = collectBalanceBlocks(balance, ctx);
    const plan = list(balance.source_states).map(obj).find((s) => obj(s.source).kind === 'subscription');
    const extras = collectLimitExtras(limits, ctx);
    const buckets = list(limits.buckets);
    if (plan) {
      const windows = collectLimitWindows(limits, ctx);
      const block = limitsBlock(trimmed(obj(plan.source).label) || t('usage_plan_fallback'), windows, extras);
      if (windows.length === 0) block.emptyValue = '--';
      blocks.push(block);
    } else if (buckets.length > 1) {
      const groups = [];
      for (const bucket of buckets.map(obj)) {
        const windows = collectBucketWindows(bucket, ctx);
        if (windows.length === 0) continue;
        const id = bucket.id === undefined || bucket.id === null ? '' : String(bucket.id);
        const block = limitsBlock(trimmed(bucket.label) || id, windows, []);
        block.multiGroup = true;
        groups.push(block);
      }
      if (groups.length > 0) groups[groups.length - 1].extras = extras;
      else if (extras.length > 0) groups.push(limitsBlock('', [], extras));
      blocks.push(...groups);
    } else {
      const windows = collectLimitWindows(limits, ctx);
      if (windows.length > 0 || extras.length > 0) blocks.push(limitsBlock('', windows, extras));
    }
    return { blocks, tightest: tightestOf(blocks) };
  }

  global.ServiceUsage = Object.freeze({ buildUsageView, stripTrailingZeros, formatCreditsValue, usageTone });
})(typeof window !== 'undefined' ? window : globalThis);
