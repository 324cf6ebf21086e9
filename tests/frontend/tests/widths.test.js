'use strict';
// The page at a phone's width, the window's and a wide screen's: button
// labels on one line, a cue on tables that scroll, plan fields in line, the
// wizard at a readable width. Screenshots of each go in screenshots/.
const test = require('node:test');
const assert = require('node:assert/strict');
const { useEnv } = require('../harness');
const { ONLINE, INFO_READY, PLAN, realisticStats, realisticLedger } = require('../fixtures');

const env = useEnv(test);
const NOW = '2026-03-01T04:00:00Z';
const WIDTHS = [390, 1080, 1440];
const HEIGHT = { 390: 844, 1080: 740, 1440: 900 };

const HANDLERS = {
  GetInfo: () => ({ data: INFO_READY }), GetStatus: () => ({ data: ONLINE }),
  GetStats: () => ({ data: realisticStats('2026-03-01') }), GetLedger: () => ({ data: realisticLedger() }),
  GetPlan: () => ({ data: PLAN }),
  GetLedgerHistory: () => ({ data: { today: '2026-03-01', days: Array.from({ length: 30 }, (_, i) => ({
    day: new Date(Date.parse('2026-01-31T00:00:00Z') + i * 86400000).toISOString().slice(0, 10),
    requests: 100 + i * 37 % 200, prompt_tokens: 100000 + (i * 7919) % 90000, completion_tokens: 20000, unknown_usage: 0 })) } }),
};

// Buttons whose label takes more than one line, among those shown.
const brokenLabels = (p) => p.page.$$eval('button', (bs) => bs.filter((b) => b.getClientRects().length > 0).filter((b) => {
  const r = document.createRange();
  r.selectNodeContents(b);
  const tops = new Set([...r.getClientRects()].filter((x) => x.width > 0).map((x) => Math.round(x.top)));
  return tops.size > 1 || b.scrollWidth > b.clientWidth + 1;
}).map((b) => b.textContent));

for (const width of WIDTHS) {
  test(`dashboard at ${width} px`, async () => {
    const p = await env.open({ clock: NOW, timezoneId: 'Asia/Shanghai', viewport: { width, height: HEIGHT[width] }, handlers: HANDLERS });
    await p.expectView('main');
    await p.expect('the ledger', () => p.page.$$eval('#lgRecent tr', (x) => x.length), (n) => n === 50);
    await p.expect('the chart', () => p.page.$$eval('#lgChart rect', (x) => x.length), (n) => n === 30);
    await p.shot(`width-${width}-dashboard`);
    assert.deepEqual(await brokenLabels(p), []);

    // Nothing sticks out of the page sideways.
    assert.equal(await p.page.evaluate(() => document.documentElement.scrollWidth <= innerWidth), true);

    // The recent table: where it scrolls sideways, the page says so.
    const t = await p.page.evaluate(() => ({
      wide: lgScroll.scrollWidth > lgScroll.clientWidth + 1,
      cue: !lgScrollCue.classList.contains('hidden') && lgScrollCue.getClientRects().length > 0,
      shadow: getComputedStyle(lgScroll).boxShadow !== 'none',
    }));
    assert.equal(t.cue, t.wide, 'a cue exactly when the table scrolls');
    assert.equal(t.shadow, t.wide, 'an edge shadow exactly when the table scrolls');
    if (width === 390) assert.equal(t.wide, true, 'five columns do not fit a phone');
    await p.page.$eval('#lgScroll', (e) => e.scrollIntoView());
    await p.shot(`width-${width}-ledger`);

    // The plan's fields: the inputs of one row stand on one line.
    await p.page.click('#planBox summary');
    await p.expect('the plan', () => p.value('#planKeep'), (v) => v === '90');
    const rows = await p.page.$$eval('.plan-grid', (gs) => gs.map((g) => {
      const inputs = [...g.querySelectorAll('input')].map((i) => i.getBoundingClientRect());
      const lefts = new Set(inputs.map((r) => Math.round(r.left)));
      const tops = new Set(inputs.map((r) => Math.round(r.top)));
      // Side by side they share a top; stacked, a left.
      return lefts.size === 1 || tops.size === 1;
    }));
    assert.deepEqual(rows, rows.map(() => true));
    await p.page.$eval('#planBox', (e) => e.scrollIntoView());
    await p.shot(`width-${width}-plan`);
    await p.close();
  });

  test(`wizard at ${width} px`, async () => {
    const p = await env.open({ viewport: { width, height: HEIGHT[width] }, handlers: { GetInfo: () => ({ data: { configured: false } }) } });
    await p.expectView('step1');
    const w = await p.page.$eval('#username', (e) => e.getBoundingClientRect().width);
    assert.ok(w <= 560, `the field is ${w} px wide`);
    assert.deepEqual(await brokenLabels(p), []);
    await p.shot(`width-${width}-step1`);
    await p.close();
  });
}
