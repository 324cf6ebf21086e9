'use strict';
// The ledger panel beyond today: stepping to earlier days, the tokens-per-day
// chart, the CSV download, the comparison and unknown usage.
const test = require('node:test');
const assert = require('node:assert/strict');
const { useEnv } = require('../harness');
const { ONLINE, INFO_READY, realisticLedger } = require('../fixtures');

const env = useEnv(test);
const NOW = '2026-03-01T04:00:00Z'; // 12:00 in Beijing

function historyOf(n) {
  const days = [];
  for (let i = n - 1; i >= 0; i--) {
    const day = new Date(Date.parse('2026-03-01T00:00:00Z') - i * 86400000).toISOString().slice(0, 10);
    days.push({ day, requests: 10 * (i + 1), prompt_tokens: 1000 * (i + 1), completion_tokens: 500, unknown_usage: i === 1 ? 2 : 0 });
  }
  return { today: '2026-03-01', days };
}

function earlierDay(day) {
  return {
    day, today: false, requests: 7, prompt_tokens: 700, completion_tokens: 300, unknown_usage: 0, dropped: 0,
    by_model: [{ model: 'glm-4.6', requests: 7, prompt_tokens: 700, completion_tokens: 300, unknown_usage: 0 }],
    recent: [], events: [],
  };
}

async function openMain(handlers = {}, extra = {}) {
  const p = await env.open({
    clock: NOW, timezoneId: 'Asia/Shanghai', ...extra,
    handlers: {
      GetInfo: () => ({ data: INFO_READY }), GetStatus: () => ({ data: ONLINE }),
      GetStats: () => ({ data: { today: { requests: 165, prompt_tokens: 100000, completion_tokens: 3424 } } }),
      GetLedger: () => ({ data: { ...realisticLedger(), requests: 28, prompt_tokens: 0, completion_tokens: 0, unknown_usage: 23 } }),
      GetLedgerHistory: () => ({ data: historyOf(3) }),
      GetLedgerDay: ([day]) => ({ data: earlierDay(day) }),
      ...handlers,
    },
  });
  await p.expectView('main');
  await p.waitCalls('GetLedgerHistory', 1);
  return p;
}

const view = (p) => p.page.evaluate(() => {
  const t = (id) => document.getElementById(id).textContent;
  return {
    day: t('lgDay'), reqs: [t('lgReqs'), t('lgPlatReqs'), t('lgReqsDiff')], tok: [t('lgTok'), t('lgPlatTok'), t('lgTokDiff')],
    before: document.getElementById('lgBeforeRow').classList.contains('hidden') ? null : t('lgBefore'),
    differs: [...document.querySelectorAll('.lg-differs')].map((e) => e.id),
    prev: lgPrev.disabled, next: lgNext.disabled, recentShown: !lgRecentBox.classList.contains('hidden'),
    models: [...lgModels.children].map((r) => [...r.children].map((c) => c.textContent)),
    bars: [...document.querySelectorAll('#lgChart rect')].map((r) => [r.dataset.day, r.classList.contains('shown')]),
  };
});

test('the comparison: the platform\'s count before this machine as its own line, tokens not comparable while unreported', async () => {
  const p = await openMain();
  const v = await p.expect('both sides', () => view(p), (x) => x.reqs[1] !== '–' && x.reqs[0] !== '–');
  // 165 on the platform, 28 here when the page first saw both: 137 came before.
  assert.deepEqual(v.reqs, ['28', '165', '一致']);
  assert.equal(v.before, '137 请求 · 10.3万 tok');
  assert.deepEqual(v.tok, ['0', '10.3万', '不可比（23 次未报告用量）']);
  assert.ok((await p.text('#lgWhy')).includes('两边可能不同'));
  assert.equal(await p.page.$eval('#lgPlatTok', (e) => e.title), '103424（精确值）');
  await p.close();
});

test('a difference that grows after the first sight is marked', async () => {
  let plat = 165;
  const p = await openMain({ GetStats: () => ({ data: { today: { requests: plat } } }),
    GetLedger: () => ({ data: { ...realisticLedger(), requests: 28, unknown_usage: 0 } }) });
  await p.expect('both sides', () => view(p), (x) => x.reqs[2] === '一致');
  plat = 170;
  await p.advance(20000);
  const v = await p.expect('the new platform figure', () => view(p), (x) => x.reqs[1] === '170');
  assert.equal(v.reqs[2], '\u22125');
  assert.deepEqual(v.differs, ['lgReqsDiff']);
  // The cell's colour is not the plain one.
  assert.notEqual(await p.page.$eval('#lgReqsDiff', (e) => getComputedStyle(e).color),
    await p.page.$eval('#lgReqs', (e) => getComputedStyle(e).color));
  await p.close();
});

// The platform is read every 20 s, the ledger with each request: what was
// relayed between the two reads is no difference, on either read.
test('traffic between the platform\'s reads is no difference', async () => {
  let plat = 165;
  let local = 28;
  const p = await openMain({ GetStats: () => ({ data: { today: { requests: plat } } }),
    GetLedger: () => ({ data: { ...realisticLedger(), requests: local, unknown_usage: 0 } }) });
  await p.expect('both sides', () => view(p), (x) => x.reqs[2] === '一致');
  local = 40;
  await p.advance(3000);
  let v = await p.expect('the ledger read again', () => view(p), (x) => x.reqs[0] === '40');
  assert.deepEqual(v.reqs, ['40', '165', '一致']);
  // The platform counted those 12 by its next read; 4 more came after it.
  plat = 177;
  await p.advance(20000);
  await p.expect('the platform read again', () => view(p), (x) => x.reqs[1] === '177');
  local = 44;
  await p.advance(3000);
  v = await p.expect('the ledger read again', () => view(p), (x) => x.reqs[0] === '44');
  assert.deepEqual(v.reqs, ['44', '177', '一致']);
  assert.deepEqual(v.differs, []);
  await p.close();
});

test('stepping to earlier days and back, by the buttons and by the chart', async () => {
  const p = await openMain();
  let v = await p.expect('the chart', () => view(p), (x) => x.bars.length === 3 && x.day.startsWith('2026-03-01'));
  assert.deepEqual(v.bars, [['2026-02-27', false], ['2026-02-28', false], ['2026-03-01', true]]);
  assert.deepEqual([v.prev, v.next, v.recentShown], [false, true, true]);

  await p.page.click('#lgPrev');
  v = await p.expect('the day before', () => view(p), (x) => x.day.startsWith('2026-02-28'));
  assert.deepEqual(p.calls('GetLedgerDay').at(-1), ['2026-02-28']);
  assert.deepEqual(v.reqs, ['7', '–', '–'], 'the platform counts today only');
  assert.deepEqual(v.models, [['glm-4.6', '1000 tok', '7 次']]);
  assert.deepEqual([v.prev, v.next, v.recentShown, v.before], [false, false, false, null]);
  assert.deepEqual(v.bars[1], ['2026-02-28', true]);

  await p.page.click('#lgPrev');
  v = await p.expect('the first kept day', () => view(p), (x) => x.day.startsWith('2026-02-27'));
  assert.equal(v.prev, true, 'nothing kept before it');

  await p.page.click('#lgChart rect:last-of-type');
  v = await p.expect('today again', () => view(p), (x) => x.day.startsWith('2026-03-01'));
  assert.deepEqual([v.next, v.recentShown], [true, true]);
  const tip = await p.page.$eval('#lgChart rect:nth-of-type(2) title', (e) => e.textContent);
  assert.equal(tip, '2026-02-28 · 2500 tokens · 20 请求 · 2 次未报告用量');
  await p.close();
});

test('unknown usage reads as unknown, never as 0; many models end in one "others" line', async () => {
  const p = await openMain({
    GetLedger: () => ({ data: { ...realisticLedger(), by_model: [
      { model: 'glm-4.6', requests: 5, prompt_tokens: 100, completion_tokens: 50, unknown_usage: 2 },
      { model: 'glm-4-flash', requests: 8, prompt_tokens: 0, completion_tokens: 0, unknown_usage: 8 },
      { model: '', requests: 4, prompt_tokens: 0, completion_tokens: 0, unknown_usage: 4 },
      { model: '', others: 51234, requests: 60000, prompt_tokens: 1200000, completion_tokens: 0, unknown_usage: 0 },
    ] } }),
  });
  const v = await p.expect('the models', () => view(p), (x) => x.models.length === 4);
  assert.deepEqual(v.models, [
    ['glm-4.6', '150 tok · 2 次未报告', '5 次'],
    ['glm-4-flash', '未报告', '8 次'],
    ['未知模型', '未报告', '4 次'],
    ['其他 5.1万 个模型', '120.0万 tok', '6.0万 次'],
  ]);
  const row = await p.page.$$eval('#lgRecent tr', (rs) => rs.map((r) => [...r.children].map((c) => c.textContent))
    .find((c) => c[1] === '未知模型'));
  assert.equal(row[4], '未报告');
  await p.close();
});

test('CSV download of the shown day and of every kept day', async () => {
  const csv = '\ufeffdate,model,requests\r\n2026-02-28,"glm-4.6",7\r\n';
  const p = await openMain({ GetLedgerCsv: () => ({ data: csv }) });
  await p.expect('the chart', () => view(p), (x) => x.bars.length === 3);
  await p.page.click('#lgPrev');
  await p.expect('the day before', () => view(p), (x) => x.day.startsWith('2026-02-28'));
  const [download] = await Promise.all([p.page.waitForEvent('download'), p.page.click('#lgCsvDay')]);
  assert.deepEqual(p.calls('GetLedgerCsv').at(-1), ['2026-02-28', '2026-02-28']);
  assert.equal(download.suggestedFilename(), 'orvane-ledger-2026-02-28.csv');
  const body = await new Promise((resolve, reject) => download.createReadStream().then((s) => {
    const parts = [];
    s.on('data', (d) => parts.push(d));
    s.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
  }, reject));
  assert.equal(body, csv);
  const [all] = await Promise.all([p.page.waitForEvent('download'), p.page.click('#lgCsvAll')]);
  assert.deepEqual(p.calls('GetLedgerCsv').at(-1), ['2026-02-27', '2026-03-01']);
  assert.equal(all.suggestedFilename(), 'orvane-ledger-2026-02-27_2026-03-01.csv');
  await p.close();
});

test('a refused download says why', async () => {
  const p = await openMain({ GetLedgerCsv: () => ({ err: '账本不可用：磁盘只读' }) });
  await p.page.click('#lgCsvDay');
  await p.expect('the error toast', () => p.page.$$eval('#toasts .toast.bad', (t) => t.map((x) => x.textContent)),
    (t) => t.includes('账本不可用：磁盘只读'));
  await p.close();
});
