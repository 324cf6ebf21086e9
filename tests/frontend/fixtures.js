'use strict';
// Records as the controller sends them to the page.

const ONLINE = {
  online: true, detail: '在线', since: '2026-03-01T11:42:07+08:00', req_handled: 37,
};
const PAUSED = { online: false, detail: '已暂停出租', last_err: '已暂停出租', req_handled: 0 };
const OFFLINE = {
  online: false, detail: 'dial: connection refused', last_err: 'dial: connection refused',
  since: '2026-03-01T11:42:07+08:00', req_handled: 37,
};
const TOKEN_BAD = {
  online: false, detail: '登录已失效（绑定码被重置或在其他设备登录）',
  last_err: '登录已失效（绑定码被重置或在其他设备登录）', since: '', req_handled: 5, token_invalid: true,
};

const INFO_READY = { configured: true, username: 'alice', server: 'https://platform.test', has_key: true };

// Moves a week's days so that it ends on `lastDay` (year-month-day).
function endingOn(byDay, lastDay) {
  const end = Date.parse(lastDay + 'T00:00:00Z');
  return byDay.map((d, i) => ({ ...d, day: new Date(end - (byDay.length - 1 - i) * 86400000).toISOString().slice(0, 10) }));
}

// A week ending on 2026-03-01 (Beijing), as the platform would send it.
function realisticStats(lastDay) {
  const st = {
    today: { requests: 12873, prompt_tokens: 18234411, completion_tokens: 2211390, cost_cny: 186.42, errors: 3 },
    yesterday: { requests: 10422, prompt_tokens: 15002211, completion_tokens: 1800221, cost_cny: 150.1 },
    week: { requests: 68210, prompt_tokens: 91234567, completion_tokens: 12000001, cost_cny: 1021.77, errors: 11 },
    total: { requests: 1532877, prompt_tokens: 2100000000, completion_tokens: 300000000 },
    by_day: [
      { day: '2026-02-23', requests: 6120, tokens: 8200000 },
      { day: '2026-02-24', requests: 7433, tokens: 9100000 },
      { day: '2026-02-25', requests: 0, tokens: 0 },
      { day: '2026-02-26', requests: 9120, tokens: 12500000 },
      { day: '2026-02-27', requests: 11240, tokens: 15800000 },
      { day: '2026-02-28', requests: 10422, tokens: 16802432 },
      { day: '2026-03-01', requests: 12873, tokens: 20445801 },
    ],
    keys: { active: 4, total: 6, used_today: 3 },
    codes: { active: 12, sold: 87 },
    models_top: [
      { model: 'glm-4.6', requests: 40211, tokens: 70123456 },
      { model: 'glm-4.5-air', requests: 21877, tokens: 28765432 },
      { model: 'glm-4-flash', requests: 6122, tokens: 4345680 },
    ],
    top_keys: [
      { tail: '9f3a', label: '闲鱼 · 张先生', requests: 30120, tokens: 50000000 },
      { tail: 'c71e', label: '工作室', requests: 21044, tokens: 32000000 },
      { tail: '04bd', label: '', requests: 9876, tokens: 12000000 },
    ],
    keys_active: 4,
    codes_active: 12,
    models: ['glm-4.6', 'glm-4.5-air', 'glm-4-flash'],
  };
  if (lastDay) st.by_day = endingOn(st.by_day, lastDay);
  return st;
}

// Today's ledger as the controller sends it, its records ending at `endMs`
// (newest first, one every 37 s), with `n` recent requests.
function realisticLedger(endMs = Date.parse('2026-03-01T04:00:00Z'), n = 50) {
  const models = ['glm-4.6', 'glm-4.5-air', ''];
  const recent = [];
  for (let i = 0; i < n; i++) {
    const model = models[i % 3];
    const known = model !== '';
    const failed = i % 11 === 5;
    recent.push({
      started_ms: endMs - i * 37000, path: '/api/paas/v4/chat/completions', model, streamed: i % 2 === 0,
      status: failed ? 429 : 200, ending: i % 13 === 7 ? 'cancelled' : 'end',
      head_ms: 80 + i * 7, total_ms: failed ? 95 : 800 + i * 131,
      prompt_tokens: known && !failed ? 300 + i : null, completion_tokens: known && !failed ? 480 + 2 * i : null,
    });
  }
  return {
    day: new Date(endMs + 8 * 3600000).toISOString().slice(0, 10),
    requests: 12870, prompt_tokens: 18230000, completion_tokens: 2211000, unknown_usage: 4, dropped: 0,
    by_model: [
      { model: 'glm-4.6', requests: 8120, prompt_tokens: 12000000, completion_tokens: 1500000, unknown_usage: 0 },
      { model: 'glm-4.5-air', requests: 4746, prompt_tokens: 6230000, completion_tokens: 711000, unknown_usage: 0 },
      { model: '', requests: 4, prompt_tokens: 0, completion_tokens: 0, unknown_usage: 4 },
    ],
    recent,
    events: [
      { at_ms: endMs - 3 * 3600000, kind: 'resumed', detail: '出租时段开始，已恢复出租' },
      { at_ms: endMs - 9 * 3600000, kind: 'paused', detail: '不在出租时段，已暂停出租，08:00 恢复' },
    ],
  };
}

const PLAN = {
  hours: ['22:00-08:00', '12:00-13:00'], zone: '', daily_tokens: 5000000,
  quota_refusals: 3, quota_minutes: 5, cooldown_minutes: 30, keep_days: 90,
  version: '0123456789abcdef', error: '', zone_in_force: 'UTC', zone_label: 'UTC', machine_zone: 'UTC',
  state: { lend: false, reason: 'hours', detail: '已暂停：不在出租时段，22:00 UTC 恢复', until_ms: null },
  today: { tokens: 1100, estimated: 300, unreported: 2, counted_from_ms: 0, whole_day: true, day_zone: 'UTC+8' },
  ledger: true,
};

module.exports = { ONLINE, PAUSED, OFFLINE, TOKEN_BAD, INFO_READY, PLAN, realisticStats, realisticLedger };
