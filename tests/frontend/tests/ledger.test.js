'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { useEnv, deferred } = require('../harness');
const { ONLINE, INFO_READY, realisticStats, realisticLedger } = require('../fixtures');

const env = useEnv(test);
const NOW = '2026-03-01T04:00:00Z'; // 12:00 in Beijing

async function openMain(handlers = {}, extra = {}) {
  const p = await env.open({
    clock: NOW, ...extra,
    handlers: {
      GetInfo: () => ({ data: INFO_READY }), GetStatus: () => ({ data: ONLINE }),
      GetStats: () => ({ data: realisticStats('2026-03-01') }), GetLedger: () => ({ data: realisticLedger() }),
      ...handlers,
    },
  });
  await p.expectView('main');
  await p.waitCalls('GetLedger', 1);
  await p.waitCalls('GetStats', 1);
  return p;
}

function ledgerView(p) {
  return p.page.evaluate(() => {
    const t = (id) => document.getElementById(id).textContent;
    const rows = (id) => [...document.getElementById(id).children].map((r) => [...r.children].map((c) => c.textContent));
    return {
      day: t('lgDay'), msg: t('lgMsg'),
      before: document.getElementById('lgBeforeRow').classList.contains('hidden') ? null : t('lgBefore'),
      compare: [[t('lgReqs'), t('lgPlatReqs'), t('lgReqsDiff')], [t('lgTok'), t('lgPlatTok'), t('lgTokDiff')]],
      notes: [...document.getElementById('lgNotes').children].map((c) => c.textContent),
      models: rows('lgModels'), events: rows('lgEvents'), recent: rows('lgRecent'),
    };
  });
}

const ready = (p) => p.expect('the ledger rendered', () => ledgerView(p), (v) => v.day !== '–' && v.compare[0][1] !== '–');

test('the ledger panel: today here beside the platform, by model, events and the last requests', async (t) => {
  const base = realisticLedger();
  const cases = [
    { name: 'realistic day, figures differ', ledger: base, stats: realisticStats('2026-03-01'),
      want: {
        day: '2026-03-01（北京时间）',
        // What the platform counted beyond this machine at first sight is its own line, not a difference.
        compare: [['1.3万', '1.3万', '一致'], ['2044.1万', '2044.6万', '不可比（4 次未报告用量）']],
        before: '3 请求 · 4801 tok',
        notes: ['其中 4 次请求服务商未报告用量，其 tokens 未计入'],
        models: [['glm-4.6', '1350.0万 tok', '8120 次'], ['glm-4.5-air', '694.1万 tok', '4746 次'], ['未知模型', '未报告', '4 次']],
        events: [['09:00:00', '出租时段开始，已恢复出租', '已恢复'], ['03:00:00', '不在出租时段，已暂停出租，08:00 恢复', '已暂停']],
        recentN: 50,
        first: ['12:00:00', 'glm-4.6', '200', '800 ms', '300 / 480'],
        some: [['11:58:46', '未知模型', '200', '1.1 s', '未报告'], ['11:56:55', '未知模型', '429', '95 ms', '未报告'], ['11:55:41', 'glm-4.5-air', '200 · 已取消', '1.7 s', '307 / 494']],
      } },
    { name: 'equal figures, records dropped, a failed request with unknown numbers', stats: { today: { requests: 2, prompt_tokens: 10, completion_tokens: 5 } },
      ledger: { day: '2026-03-01', requests: 2, prompt_tokens: 10, completion_tokens: 5, unknown_usage: 0, dropped: 17, by_model: [], events: [],
        recent: [{ started_ms: Date.parse(NOW), model: '<b>x</b>', status: null, ending: 'upstream', head_ms: null, total_ms: null, prompt_tokens: null, completion_tokens: 7 }] },
      want: {
        day: '2026-03-01（北京时间）', compare: [['2', '2', '一致'], ['15', '15', '一致']],
        notes: ['17 条记录未能写入账本（磁盘繁忙或已满）'],
        models: [['今日无请求']], events: [['今日无自动暂停']], recentN: 1,
        first: ['12:00:00', '<b>x</b>', '– · 出错 upstream', '–', '– / 7'], some: [],
      } },
    { name: 'platform figures missing: no difference claimed', stats: {},
      ledger: { ...base, recent: [] },
      want: {
        day: '2026-03-01（北京时间）', compare: [['1.3万', '–', '–'], ['2044.1万', '–', '–']],
        notes: ['其中 4 次请求服务商未报告用量，其 tokens 未计入'], models: null, events: null, recentN: 1,
        first: ['今日还没有请求经过本机'], some: [],
      } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await openMain({ GetStats: () => ({ data: c.stats }), GetLedger: () => ({ data: c.ledger }) },
        { timezoneId: 'Asia/Shanghai' });
      // Ledger and statistics answer in either order: wait for both to show.
      const v = await p.expect('the ledger rendered', () => ledgerView(p),
        (x) => JSON.stringify(x.compare) === JSON.stringify(c.want.compare) && x.recent.length > 0);
      assert.equal(v.day, c.want.day);
      assert.deepEqual(v.compare, c.want.compare);
      assert.deepEqual(v.notes, c.want.notes);
      assert.equal(v.before, c.want.before || null);
      if (c.want.models) assert.deepEqual(v.models, c.want.models);
      if (c.want.events) assert.deepEqual(v.events, c.want.events);
      assert.equal(v.recent.length, c.want.recentN);
      assert.deepEqual(v.recent[0], c.want.first);
      for (const row of c.want.some) assert.ok(v.recent.some((r) => JSON.stringify(r) === JSON.stringify(row)), JSON.stringify(row));
      assert.equal(await p.page.$$eval('#ledgerBox b', (x) => x.length), 0, 'markup stays text');
      await p.close();
    });
  }
});

test('request times are the machine\'s local time', async (t) => {
  for (const [tz, first] of [['Asia/Shanghai', '12:00:00'], ['UTC', '04:00:00'], ['America/New_York', '23:00:00']]) {
    await t.test(tz, async () => {
      const p = await openMain({}, { timezoneId: tz });
      await ready(p);
      assert.equal((await ledgerView(p)).recent[0][0], first);
      await p.close();
    });
  }
});

test('live: read with the status poll and on status events, one read at a time, rows kept when unchanged', async () => {
  let ledger = realisticLedger();
  let gate = null;
  const p = await openMain({ GetLedger: async () => { if (gate) await gate.promise; return { data: ledger }; } });
  await ready(p);
  // Mark the rendered rows: an unchanged refresh must leave these very elements in place.
  await p.page.evaluate(() => { document.querySelector('#lgRecent tr').__mark = 1; });
  await p.advance(3000);
  await p.waitCalls('GetLedger', 2);
  await p.settle();
  assert.equal(await p.page.evaluate(() => document.querySelector('#lgRecent tr').__mark), 1, 'no re-render of equal rows');

  // A new request arrives: the next status event brings it in at the top.
  const before = (await ledgerView(p)).recent[0][0];
  ledger = realisticLedger(Date.parse(NOW) + 5000, 50);
  await p.emit('status', ONLINE);
  await p.waitCalls('GetLedger', 3);
  await p.expect('the new row on top', () => ledgerView(p), (v) => v.recent[0][0] !== before && v.recent.length === 50);
  assert.equal(await p.page.evaluate(() => document.querySelector('#lgRecent tr').__mark), undefined);

  // Events while a read is pending start no second read.
  gate = deferred();
  await p.emit('status', ONLINE);
  await p.waitCalls('GetLedger', 4);
  for (let i = 0; i < 5; i++) await p.emit('status', ONLINE);
  await p.settle();
  assert.equal(p.calls('GetLedger').length, 4);
  gate.resolve();
  gate = null;
  await p.expect('the pending read to land', () => p.page.evaluate(() => ledgerPending), (v) => v === false);
  await p.emit('status', ONLINE);
  await p.waitCalls('GetLedger', 5);
  await p.close();
});

test('a ledger that cannot be opened says so; figures come back when it answers again', async () => {
  let fail = true;
  const p = await openMain({ GetLedger: () => (fail ? { err: '账本不可用：磁盘只读' } : { data: realisticLedger() }) });
  await p.expectText('#lgMsg', '账本不可用：磁盘只读');
  assert.equal(await p.text('#lgReqs'), '–');
  fail = false;
  await p.advance(3000);
  await p.expectText('#lgReqs', '1.3万');
  assert.equal(await p.text('#lgMsg'), '');
  await p.close();
});

test('screenshot: the ledger panel with a day of data', async () => {
  const p = await openMain({}, { timezoneId: 'Asia/Shanghai' });
  await ready(p);
  await p.page.$eval('#ledgerBox', (e) => e.scrollIntoView());
  await p.shot('ledger-panel');
  await p.close();
});
