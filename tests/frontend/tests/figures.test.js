'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { useEnv } = require('../harness');
const { ONLINE, INFO_READY, realisticStats } = require('../fixtures');

const env = useEnv(test);

// 2026-03-01 00:30 in Beijing is still 2026-02-28 in UTC and in New York.
const JUST_AFTER_BEIJING_MIDNIGHT = '2026-02-28T16:30:00Z';

async function openMain(stats, extra = {}) {
  const p = await env.open({
    clock: JUST_AFTER_BEIJING_MIDNIGHT, timezoneId: 'America/New_York', ...extra,
    handlers: { GetInfo: () => ({ data: INFO_READY }), GetStatus: () => ({ data: ONLINE }), GetStats: () => ({ data: stats }) },
  });
  await p.expectView('main');
  await p.waitCalls('GetStats', 1);
  return p;
}

let shared;
test.before(async () => { shared = await openMain(null); });
test.after(async () => { await shared.close(); });

const evalAll = (fn, inputs) => shared.page.evaluate(([f, xs]) => xs.map((x) => window[f](...x)), [fn, inputs]);

test('fmtNum', async () => {
  const cases = [
    [[undefined], '–'], [[null], '–'], [[0], '0'], [[7], '7'], [[9999], '9999'],
    [[1e4], '1.0万'], [[12345], '1.2万'], [[15500], '1.6万'], [[99449], '9.9万'], [[99950], '10.0万'],
    [[99999999], '10000.0万'], [[1e8], '1.00亿'], [[123456789], '1.23亿'], [[1.5e12], '15000.00亿'],
  ];
  assert.deepEqual(await evalAll('fmtNum', cases.map((c) => c[0])), cases.map((c) => c[1]));
});

test('fmtCny', async () => {
  const cases = [
    [[null], '–'], [[undefined], '–'], [[0], '¥0.0000'], [[0.0042], '¥0.0042'], [[0.00995], '¥0.0100'],
    [[0.01], '¥0.010'], [[0.5], '¥0.500'], [[0.9999], '¥1.000'], [[1], '¥1.00'], [[12.345], '¥12.35'],
    [[99.5], '¥99.50'], [[100], '¥100'], [[186.42], '¥186'], [[9999.5], '¥10000'], [[1e4], '¥1.00万'], [[123456], '¥12.35万'],
  ];
  assert.deepEqual(await evalAll('fmtCny', cases.map((c) => c[0])), cases.map((c) => c[1]));
});

test('delta: day-over-day text with a true minus sign', async () => {
  const cases = [
    [[3, 4], '昨日 4 · \u221225%'], [[15, 10], '昨日 10 · +50%'], [[10, 10], '昨日 10 · +0%'],
    [[5, 0], '昨日 0 · 新增'], [[0, 0], '—'], [[undefined, undefined], '—'], [[7, undefined], '昨日 0 · 新增'],
    [[1, 8], '昨日 8 · \u221288%'], [[9, 8], '昨日 8 · +13%'], [[0, 3], '昨日 3 · \u2212100%'],
    [[50000, 20000], '昨日 2.0万 · +150%'],
  ];
  assert.deepEqual(await evalAll('delta', cases.map((c) => c[0])), cases.map((c) => c[1]));
});

test('tokOf and esc', async () => {
  const tok = await evalAll('tokOf', [[{ prompt_tokens: 5, completion_tokens: 7 }], [{ prompt_tokens: 5 }], [{}], [null], [undefined]]);
  assert.deepEqual(tok, [12, 5, 0, 0, 0]);
  const e = await evalAll('esc', [[`<a href="x">&'`], [null], [undefined], ['plain 中文']]);
  assert.deepEqual(e, ['&lt;a href=&quot;x&quot;&gt;&amp;&#39;', '', '', 'plain 中文']);
});

function figures(p) {
  return p.page.evaluate(() => {
    const ids = ['stTodayReqs', 'stTodayReqsSub', 'stTodayTok', 'stTodayTokSub', 'stTodayCost', 'stKeys', 'stKeysSub',
      'stCodes', 'stCodesSub', 'stTotalReqs', 'stWeekSum'];
    const o = {};
    for (const id of ids) o[id] = document.getElementById(id).textContent;
    return o;
  });
}

function bars(p) {
  return p.page.$$eval('#bars .bar-col', (cols) => cols.map((c) => {
    const bar = c.querySelector('.bar');
    const area = bar.parentElement.getBoundingClientRect().height;
    return {
      today: c.classList.contains('today'), tip: c.title, style: bar.style.height,
      pct: Math.round(bar.getBoundingClientRect().height / area * 100),
      n: c.querySelector('.bar-n').textContent, d: c.querySelector('.bar-d').textContent,
      color: getComputedStyle(bar).backgroundColor,
    };
  }));
}

function rows(p, id) {
  return p.page.$$eval(`#${id} .mini-row`, (rs) => rs.map((r) => [...r.children].map((c) => ({
    cls: c.className, text: c.textContent, title: c.getAttribute('title'),
  }))));
}

test('the dashboard before any statistics', async () => {
  const p = await openMain(null);
  await p.settle();
  assert.deepEqual(await figures(p), {
    stTodayReqs: '–', stTodayReqsSub: '–', stTodayTok: '–', stTodayTokSub: '–', stTodayCost: '–', stKeys: '–',
    stKeysSub: '–', stCodes: '–', stCodesSub: '–', stTotalReqs: '–', stWeekSum: '–',
  });
  assert.equal(await p.text('#stTodayCost + .tile-label + .tile-sub'), '按官方按量价');
  assert.deepEqual(await bars(p), []);
  assert.deepEqual(await rows(p, 'modelList'), []);
  await p.close();
});

test('a realistic record: tiles, week summary, chart and lists', async () => {
  const p = await openMain(realisticStats());
  await p.expectText('#stTodayReqs', '1.3万');
  assert.deepEqual(await figures(p), {
    stTodayReqs: '1.3万', stTodayReqsSub: '昨日 1.0万 · +24%', stTodayTok: '2044.6万', stTodayTokSub: '失败 3',
    stTodayCost: '¥186', stKeys: '4', stKeysSub: '今日在用 3 / 共 6', stCodes: '12', stCodesSub: '累计已售 87 次',
    stTotalReqs: '153.3万', stWeekSum: '6.8万 请求 · 1.03亿 tok · ¥1022 · 失败 11',
  });
  const b = await bars(p);
  assert.deepEqual(b.map((x) => x.style), ['48%', '58%', '2%', '71%', '87%', '81%', '100%']);
  for (const x of b) assert.ok(Math.abs(x.pct - parseInt(x.style, 10)) <= 1, `drawn height ${x.pct}% vs ${x.style}`);
  assert.deepEqual(b.map((x) => x.n), ['6120', '7433', '', '9120', '1.1万', '1.0万', '1.3万']);
  assert.deepEqual(b.map((x) => x.d), ['02-23', '02-24', '02-25', '02-26', '02-27', '02-28', '03-01']);
  // Today is the Beijing date (UTC+8), although the machine's zone and UTC still say 02-28.
  assert.deepEqual(b.map((x) => x.today), [false, false, false, false, false, false, true]);
  assert.equal(b[6].color, 'rgb(240, 240, 240)');
  assert.equal(b[5].color, 'rgb(38, 38, 38)');
  assert.equal(b[4].tip, '2026-02-27 · 1.1万 请求 · 1580.0万 tokens');
  assert.deepEqual(await rows(p, 'modelList'), [
    [{ cls: 'nm mono', text: 'glm-4.6', title: 'glm-4.6' }, { cls: 'mid', text: '7012.3万 tok', title: null }, { cls: 'sub mono', text: '4.0万 次', title: null }],
    [{ cls: 'nm mono', text: 'glm-4.5-air', title: 'glm-4.5-air' }, { cls: 'mid', text: '2876.5万 tok', title: null }, { cls: 'sub mono', text: '2.2万 次', title: null }],
    [{ cls: 'nm mono', text: 'glm-4-flash', title: 'glm-4-flash' }, { cls: 'mid', text: '434.6万 tok', title: null }, { cls: 'sub mono', text: '6122 次', title: null }],
  ]);
  assert.deepEqual(await rows(p, 'topKeys'), [
    [{ cls: 'nm mono', text: '*9f3a', title: '闲鱼 · 张先生' }, { cls: 'mid', text: '闲鱼 · 张先生', title: null }, { cls: 'sub mono', text: '3.0万 次', title: null }],
    [{ cls: 'nm mono', text: '*c71e', title: '工作室' }, { cls: 'mid', text: '工作室', title: null }, { cls: 'sub mono', text: '2.1万 次', title: null }],
    [{ cls: 'nm mono', text: '*04bd', title: '04bd' }, { cls: 'mid', text: '', title: null }, { cls: 'sub mono', text: '9876 次', title: null }],
  ]);
  await p.close();
});

test('bar heights and labels', async (t) => {
  const day = (d, r) => ({ day: `2026-02-${d}`, requests: r, tokens: r * 10 });
  const cases = [
    { name: 'one request against a thousand', days: [day(24, 1), day(25, 1000)], style: ['7%', '100%'], n: ['1', '1000'] },
    { name: 'a day without requests', days: [day(24, 0), day(25, 10)], style: ['2%', '100%'], n: ['', '10'] },
    { name: 'all days zero', days: [day(23, 0), day(24, 0), day(25, 0)], style: ['2%', '2%', '2%'], n: ['', '', ''] },
    { name: 'halves round up', days: [day(24, 1), day(25, 8), day(26, 200)], style: ['7%', '7%', '100%'], n: ['1', '8', '200'] },
    { name: 'half exactly', days: [day(24, 1), day(25, 8)], style: ['13%', '100%'], n: ['1', '8'] },
    { name: 'order kept, no gaps filled', days: [day(27, 5), day(21, 10)], style: ['50%', '100%'], n: ['5', '10'] },
    { name: 'absent counts', days: [{ day: '2026-02-24' }], style: ['2%'], n: [''] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await shared.page.evaluate((d) => renderBars(d), c.days);
      const b = await bars(shared);
      assert.deepEqual(b.map((x) => x.style), c.style);
      assert.deepEqual(b.map((x) => x.n), c.n);
    });
  }
  for (const empty of [[], null, undefined]) {
    await shared.page.evaluate((d) => { renderBars([{ day: '2026-01-01', requests: 1, tokens: 1 }]); renderBars(d); }, empty);
    assert.deepEqual(await bars(shared), []);
  }
  const tip = await shared.page.evaluate(() => { renderBars([{ day: '2026-02-24', requests: 12, tokens: 34567 }]); return document.querySelector('.bar-col').title; });
  assert.equal(tip, '2026-02-24 · 12 请求 · 3.5万 tokens');
});

test('a record with missing parts shows the no-value marks', async () => {
  const p = await openMain(realisticStats());
  await p.expectText('#stTodayReqs', '1.3万');
  const cases = [
    [{}, {
      stTodayReqs: '–', stTodayReqsSub: '—', stTodayTok: '0', stTodayTokSub: '无失败', stTodayCost: '–', stKeys: '–',
      stKeysSub: '今日在用 0 / 共 0', stCodes: '–', stCodesSub: '累计已售 0 次', stTotalReqs: '–', stWeekSum: '– 请求 · 0 tok · –',
    }],
    [{ today: { requests: 0, errors: 0, cost_cny: null }, yesterday: null, week: { requests: 5, errors: 0, cost_cny: 0 },
      keys: { active: 0, total: null }, codes: { active: null, sold: 3 }, total: { requests: 9999 } }, {
      stTodayReqs: '0', stTodayReqsSub: '—', stTodayTok: '0', stTodayTokSub: '无失败', stTodayCost: '–', stKeys: '0',
      stKeysSub: '今日在用 0 / 共 0', stCodes: '–', stCodesSub: '累计已售 3 次', stTotalReqs: '9999', stWeekSum: '5 请求 · 0 tok · ¥0.0000',
    }],
  ];
  for (const [rec, want] of cases) {
    await p.page.evaluate((r) => renderStats(r), rec);
    assert.deepEqual(await figures(p), want);
    assert.deepEqual(await bars(p), []);
    assert.deepEqual(await rows(p, 'modelList'), [[{ cls: 'dim', text: '近 7 天无调用', title: null }]]);
    assert.deepEqual(await rows(p, 'topKeys'), [[{ cls: 'dim', text: '近 7 天无用量', title: null }]]);
  }
  // No record at all changes nothing.
  await p.page.evaluate((r) => { renderStats(r); }, realisticStats());
  const before = await figures(p);
  await p.page.evaluate(() => { renderStats(null); renderStats(undefined); });
  assert.deepEqual(await figures(p), before);
  await p.close();
});

test('hostile names from the record stay text and never run', async () => {
  const hostile = '<img src=x onerror="window.__pwned=1">';
  const quote = '" onmouseover="window.__pwned=2" x="';
  const rec = realisticStats();
  rec.by_day = [{ day: hostile, requests: 3, tokens: 4 }, { day: `2026-02-${quote}`, requests: 1, tokens: 1 }];
  rec.models_top = [{ model: hostile, requests: 1, tokens: 2 }, { model: quote, requests: 1, tokens: 2 }];
  rec.top_keys = [{ tail: hostile, label: quote, requests: 1 }, { tail: "'&amp;", label: '', requests: 2 }];
  const p = await openMain(rec);
  await p.expectText('#stTodayReqs', '1.3万');
  await p.settle();
  assert.equal(await p.page.$$eval('#main img', (x) => x.length), 0);
  const cols = await p.page.$$eval('#bars .bar-col', (cs) => cs.map((c) => [c.title.split(' · ')[0], c.attributes.length]));
  assert.deepEqual(cols, [[hostile, 2], [`2026-02-${quote}`, 2]]);
  const m = await rows(p, 'modelList');
  assert.deepEqual(m.map((r) => [r[0].text, r[0].title]), [[hostile, hostile], [quote, quote]]);
  const k = await rows(p, 'topKeys');
  assert.deepEqual(k.map((r) => [r[0].text, r[0].title, r[1].text]), [['*' + hostile, quote, quote], ["*'&amp;", "'&amp;", '']]);
  // Hovering what would be an injected handler does nothing either.
  await p.page.hover('#modelList .mini-row:nth-child(2) .nm');
  await p.page.hover('#bars .bar-col:nth-child(2)');
  assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
  await p.close();
});

test('statistics refresh every 20000 ms and each render replaces the previous one', async () => {
  let n = 0;
  const a = realisticStats();
  const b = { ...realisticStats(), by_day: [{ day: '2026-03-01', requests: 1, tokens: 1 }], models_top: [], total: { requests: 5 } };
  const p = await env.open({
    clock: JUST_AFTER_BEIJING_MIDNIGHT,
    handlers: { GetInfo: () => ({ data: INFO_READY }), GetStats: () => ({ data: ++n === 1 ? a : b }) },
  });
  await p.expectText('#stTotalReqs', '153.3万');
  assert.equal((await bars(p)).length, 7);
  await p.advance(20000);
  await p.expectText('#stTotalReqs', '5');
  assert.equal((await bars(p)).length, 1);
  assert.deepEqual(await rows(p, 'modelList'), [[{ cls: 'dim', text: '近 7 天无调用', title: null }]]);
  await p.close();
});
