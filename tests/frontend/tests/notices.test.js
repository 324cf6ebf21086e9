'use strict';
// Pauses the seller did not choose are told: a toast on each automatic pause
// and resume, "暂停于" while paused, and a run count that survives pauses.
const test = require('node:test');
const assert = require('node:assert/strict');
const { useEnv, deferred } = require('../harness');
const { ONLINE, PAUSED, INFO_READY, PLAN } = require('../fixtures');

const env = useEnv(test);
const NOW = '2026-03-01T04:00:00Z';

async function openMain(handlers = {}) {
  const never = deferred();
  const p = await env.open({
    clock: NOW, timezoneId: 'Asia/Shanghai',
    handlers: { GetInfo: () => ({ data: INFO_READY }), GetStatus: () => never.promise, ...handlers },
  });
  await p.expectView('main');
  return p;
}

const toasts = (p) => p.page.$$eval('#toasts .toast', (ts) => ts.map((t) => t.textContent));
const status = (p) => p.page.evaluate(() => ({
  title: stTitle.textContent, sub: stSub.textContent, since: stSince.textContent,
  label: stSinceLabel.textContent, run: stTotalSub.textContent, zone: stSince.title,
}));

const AUTO = { online: false, detail: '已暂停：不在出租时段，22:00 恢复', req_handled: 0 };
const CAP = { online: false, detail: '已暂停：今日已出租 5,000,000 tokens，达到每日上限，00:00 恢复' };

// The run's figures as the controller keeps them (GetRun); each step sets its own.
const at = (iso) => Date.parse(iso);

test('a sequence of statuses: toasts, the pause time and the run count from the controller', async () => {
  let run = { started_ms: at('2026-03-01T03:00:00Z'), handled: 37, paused_at_ms: null };
  // The poll says what the last event said (a browser holds few requests open at once).
  let current = ONLINE;
  const p = await openMain({ GetRun: () => ({ data: run }), GetStatus: () => ({ data: current }) });
  const steps = [
    { s: ONLINE, toasts: [], want: { title: '在线 · 出租中', sub: '', since: '11:42', label: '上线于', run: '本次运行 37', zone: '2026-03-01 11:42 UTC+8' } },
    { s: { ...ONLINE, req_handled: 40 }, run: { handled: 40 }, toasts: [], want: { run: '本次运行 40' } },
    // English from a stopping agent is no pause and brings no toast.
    { s: { online: false, detail: 'connection closed: agent stopped', req_handled: 40 }, toasts: [], want: { title: '离线 · 重连中' } },
    { s: AUTO, run: { paused_at_ms: at('2026-03-01T03:58:00Z') }, toasts: ['已暂停：不在出租时段，22:00 恢复'],
      want: { title: '已暂停出租', sub: '不在出租时段，22:00 恢复', since: '11:58', label: '暂停于', run: '本次运行 40' } },
    // The same pause said again (a poll) is no new pause; another reason is no new pause either.
    { s: AUTO, toasts: [], want: { since: '11:58' } },
    { s: CAP, toasts: [], want: { sub: '今日已出租 5,000,000 tokens，达到每日上限，00:00 恢复', since: '11:58' } },
    { s: { online: false, detail: '', req_handled: 0 }, run: { paused_at_ms: null }, toasts: ['已按出租计划恢复出租'],
      want: { title: '离线 · 重连中', label: '上线于', since: '-' } },
    // The new agent counts from 0; the controller's run goes on from 40.
    { s: { ...ONLINE, req_handled: 3 }, run: { handled: 43 }, toasts: [], want: { run: '本次运行 43' } },
    // The seller's own pause: no toast, the fixed title said once.
    { s: PAUSED, run: { paused_at_ms: at('2026-03-01T04:00:00Z') }, toasts: [],
      want: { title: '已暂停出租', sub: '', label: '暂停于', since: '12:00', run: '本次运行 43' } },
    { s: { ...ONLINE, req_handled: 1 }, run: { handled: 44, paused_at_ms: null }, toasts: [], want: { run: '本次运行 44' } },
  ];
  let seen = 0;
  for (const [i, step] of steps.entries()) {
    run = { ...run, ...(step.run || {}) };
    current = step.s;
    await p.emit('status', step.s);
    const want = [...step.toasts];
    const got = await p.expect(`step ${i}: toasts`, () => toasts(p), (t) => t.length >= seen + want.length);
    assert.deepEqual(got.slice(seen), want, `step ${i}`);
    seen = got.length;
    await p.expect(`step ${i}: the status`, () => status(p),
      (v) => Object.entries(step.want).every(([k, w]) => v[k] === w));
    // Toasts live 3 s; let them go so that the count above stays exact.
    await p.advance(4000);
    seen = (await toasts(p)).length;
  }
  await p.close();
});

// The page may open (or reload) long after the pause began, and after the
// relay ran through pauses: both figures are the controller's. The relay is
// a server on UTC with its plan in the machine's zone, the browser is in
// Shanghai: 暂停于 is told in the plan's zone, like the pause's detail and
// the ledger's times; 上线于 in the zone the relay wrote it in.
test('a page opened during a pause shows when it began and the whole run', async () => {
  let run = { started_ms: at('2026-03-01T00:10:00Z'), handled: 120, paused_at_ms: at('2026-03-01T02:15:00Z') };
  let st = AUTO;
  const plan = { ...PLAN, zone: '', zone_in_force: 'Etc/UTC', zone_label: 'UTC' };
  const p = await openMain({ GetStatus: () => ({ data: st }), GetRun: () => ({ data: run }), GetPlan: () => ({ data: plan }) });
  const want = { title: '已暂停出租', label: '暂停于', since: '02:15', run: '本次运行 120', zone: '2026-03-01 02:15 UTC' };
  const shows = (w) => (v) => Object.entries(w).every(([k, x]) => v[k] === x);
  await p.expect('the pause as the controller knows it', () => status(p), shows(want));
  await p.load();
  await p.expect('the same after a reload', () => status(p), shows(want));
  assert.deepEqual(await toasts(p), [], 'a pause found on opening is no news');

  // Resumed: a fresh agent counts from 0, the run goes on.
  st = { ...ONLINE, since: '2026-03-01T02:40:09Z', req_handled: 2 };
  run = { ...run, handled: 122, paused_at_ms: null };
  await p.advance(3000);
  await p.expect('the run after the resume', () => status(p),
    shows({ title: '在线 · 出租中', label: '上线于', since: '02:40', run: '本次运行 122', zone: '2026-03-01 02:40 UTC' }));
  await p.close();
});

test('a resume the seller clicked brings no "resumed by the plan" toast', async () => {
  const p = await openMain({ Resume: () => ({ data: null }) });
  await p.emit('status', ONLINE);
  await p.emit('status', AUTO);
  await p.expect('the pause toast', () => toasts(p), (t) => t.length === 1);
  await p.page.click('#pauseBtn');
  await p.waitCalls('Resume', 1);
  await p.settle();
  await p.emit('status', { online: false, detail: '' });
  await p.emit('status', ONLINE);
  await p.settle();
  assert.deepEqual(await toasts(p), ['已暂停：不在出租时段，22:00 恢复']);
  await p.close();
});
