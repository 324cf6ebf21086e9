'use strict';
// Pauses the seller did not choose are told: a toast on each automatic pause
// and resume, "暂停于" while paused, and a run count that survives pauses.
const test = require('node:test');
const assert = require('node:assert/strict');
const { useEnv, deferred } = require('../harness');
const { ONLINE, PAUSED, INFO_READY } = require('../fixtures');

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
  label: stSinceLabel.textContent, run: stTotalSub.textContent,
}));

const AUTO = { online: false, detail: '已暂停：不在出租时段，22:00 恢复', req_handled: 0 };
const CAP = { online: false, detail: '已暂停：今日已出租 5,000,000 tokens，达到每日上限，00:00 恢复' };

test('a sequence of statuses: toasts, pause time, texts said once and the whole run counted', async () => {
  const p = await openMain();
  const steps = [
    { s: ONLINE, toasts: [], want: { title: '在线 · 出租中', sub: '', since: '11:42', label: '上线于', run: '本次运行 37' } },
    { s: { ...ONLINE, req_handled: 40 }, toasts: [], want: { run: '本次运行 40' } },
    // English from a stopping agent is no pause and brings no toast.
    { s: { online: false, detail: 'connection closed: agent stopped', req_handled: 40 }, toasts: [], want: { title: '离线 · 重连中' } },
    { s: AUTO, toasts: ['已暂停：不在出租时段，22:00 恢复'],
      want: { title: '已暂停出租', sub: '不在出租时段，22:00 恢复', since: '12:00', label: '暂停于', run: '本次运行 40' } },
    // The same pause said again (a poll) is no new pause; another reason is no new pause either.
    { s: AUTO, toasts: [], want: { since: '12:00' } },
    { s: CAP, toasts: [], want: { sub: '今日已出租 5,000,000 tokens，达到每日上限，00:00 恢复' } },
    { s: { online: false, detail: '', req_handled: 0 }, toasts: ['已按出租计划恢复出租'], want: { title: '离线 · 重连中', label: '上线于', since: '-' } },
    // The new agent counts from 0; the run goes on from 40.
    { s: { ...ONLINE, req_handled: 3 }, toasts: [], want: { run: '本次运行 43' } },
    // The seller's own pause: no toast, the fixed title said once.
    { s: PAUSED, toasts: [], want: { title: '已暂停出租', sub: '', label: '暂停于', since: '12:00', run: '本次运行 43' } },
    { s: { ...ONLINE, req_handled: 1 }, toasts: [], want: { run: '本次运行 44' } },
  ];
  let seen = 0;
  for (const [i, step] of steps.entries()) {
    await p.emit('status', step.s);
    const want = [...step.toasts];
    const got = await p.expect(`step ${i}: toasts`, () => toasts(p), (t) => t.length >= seen + want.length);
    assert.deepEqual(got.slice(seen), want, `step ${i}`);
    seen = got.length;
    const v = await status(p);
    for (const [k, w] of Object.entries(step.want)) assert.equal(v[k], w, `step ${i}: ${k}`);
    // Toasts live 3 s; let them go so that the count above stays exact.
    await p.advance(4000);
    seen = (await toasts(p)).length;
  }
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

test('opened during an automatic pause: no toast, the pause time from the ledger', async () => {
  const at = Date.parse(NOW) - 2 * 3600000;
  const p = await openMain({
    GetLedger: () => ({ data: { day: '2026-03-01', requests: 0, by_model: [], recent: [],
      events: [{ at_ms: at, kind: 'paused', detail: AUTO.detail }] } }),
  });
  await p.waitCalls('GetLedger', 1);
  await p.expect('the ledger read', () => p.page.evaluate(() => lastLedger !== null), (v) => v);
  await p.emit('status', AUTO);
  const v = await status(p);
  assert.equal(v.since, '10:00');
  assert.equal(v.label, '暂停于');
  await p.settle();
  assert.deepEqual(await toasts(p), []);
  await p.close();
});
