'use strict';
// The page under axe-core in Chromium: no serious or critical finding
// anywhere, the contrast of every secondary text included.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { useEnv } = require('../harness');
const { ONLINE, INFO_READY, PLAN, realisticStats, realisticLedger } = require('../fixtures');

const env = useEnv(test);
const AXE = require.resolve('axe-core/axe.min.js', { paths: [path.join(__dirname, '..')] });
const AXE_SOURCE = fs.readFileSync(AXE, 'utf8');

async function scan(p) {
  // Evaluated, not added as a script tag: the page's policy refuses inline script.
  await p.page.evaluate(AXE_SOURCE);
  const r = await p.page.evaluate(async () => {
    const res = await window.axe.run(document, { resultTypes: ['violations'] });
    const out = [];
    for (const v of res.violations) {
      if (v.impact !== 'serious' && v.impact !== 'critical') continue;
      for (const n of v.nodes) out.push(`${v.id} (${v.impact}): ${n.target.join(' ')} — ${n.failureSummary}`);
    }
    return out;
  });
  return r;
}

const HANDLERS = {
  GetStatus: () => ({ data: ONLINE }), GetStats: () => ({ data: realisticStats('2026-03-01') }),
  GetLedger: () => ({ data: realisticLedger() }), GetPlan: () => ({ data: PLAN }),
  GetLedgerHistory: () => ({ data: { today: '2026-03-01', days: [
    { day: '2026-02-28', requests: 5, prompt_tokens: 500, completion_tokens: 100, unknown_usage: 1 },
    { day: '2026-03-01', requests: 9, prompt_tokens: 900, completion_tokens: 200, unknown_usage: 0 },
  ] } }),
  GetLedgerDay: ([day]) => ({ data: { ...realisticLedger(), day, today: false, recent: [] } }),
};

test('axe-core finds nothing serious in the wizard, the dashboard, the panels and the open dialogs', async (t) => {
  const cases = [
    { name: 'wizard step 1', info: { configured: false }, view: 'step1' },
    { name: 'wizard step 2 with a message', info: { configured: true, has_key: false }, view: 'step2',
      prep: async (p) => { p.on('ReadClipboard', () => ({ data: '' })); await p.page.click('.paste-btn'); await p.expectText('#keyMsg', '剪贴板是空的'); } },
    { name: 'dashboard with the ledger', info: INFO_READY, view: 'main',
      prep: (p) => p.expect('the ledger', () => p.page.$$eval('#lgRecent tr', (x) => x.length), (n) => n === 50) },
    { name: 'an earlier day in the ledger, with a toast', info: INFO_READY, view: 'main',
      prep: async (p) => {
        await p.expect('the chart', () => p.page.$$eval('#lgChart rect', (x) => x.length), (n) => n === 2);
        await p.page.click('#lgPrev');
        await p.expect('the day before', () => p.text('#lgDay'), (t) => t.startsWith('2026-02-28'));
        await p.emit('status', ONLINE);
        await p.emit('status', { online: false, detail: '已暂停：不在出租时段，22:00 恢复' });
        await p.expect('the toast', () => p.page.$$eval('#toasts .toast.show', (x) => x.length), (n) => n === 1);
      } },
    { name: 'plan editor open', info: INFO_READY, view: 'main',
      prep: async (p) => { await p.page.click('#planBox summary'); await p.expect('the plan', () => p.value('#planKeep'), (v) => v === '90'); } },
    { name: 're-login card and confirm dialog', info: INFO_READY, view: 'main',
      prep: async (p) => {
        await p.emit('status', { online: false, token_invalid: true, detail: '登录已失效' });
        await p.page.click('.actions button:nth-child(3)');
        assert.equal(await p.hidden('#confirmModal'), false);
      } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      // Tall enough that everything is on screen: axe judges contrast only where it can see.
      const p = await env.open({ viewport: { width: 1080, height: 2600 }, handlers: { GetInfo: () => ({ data: c.info }), ...HANDLERS } });
      await p.expectView(c.view);
      if (c.prep) await c.prep(p);
      assert.deepEqual(await scan(p), []);
      await p.close();
    });
  }
});
