'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { useEnv, deferred } = require('../harness');
const { ONLINE, INFO_READY, PLAN, realisticStats, realisticLedger } = require('../fixtures');
const { OFF_PLAN } = require('../server');

const env = useEnv(test);
const NOW = '2026-03-01T04:00:00Z';

async function openMain(handlers = {}, extra = {}) {
  const p = await env.open({
    clock: NOW, timezoneId: 'Asia/Shanghai', ...extra,
    handlers: {
      GetInfo: () => ({ data: INFO_READY }), GetStatus: () => ({ data: ONLINE }),
      GetStats: () => ({ data: realisticStats('2026-03-01') }), GetLedger: () => ({ data: realisticLedger() }),
      GetPlan: () => ({ data: PLAN }), ...handlers,
    },
  });
  await p.expectView('main');
  await p.waitCalls('GetPlan', 1);
  return p;
}

async function openEditor(p) {
  const n = p.calls('GetPlan').length;
  await p.page.click('#planBox summary');
  await p.waitCalls('GetPlan', n + 1);
  await p.expect('the fields filled', () => p.value('#planKeep'), (v) => v !== '');
}

const fields = (p) => p.page.evaluate(() => ({
  hours: [...document.querySelectorAll('#planHours input')].map((i) => i.value),
  daily: planDaily.value, keep: planKeep.value, refusals: planRefusals.value, minutes: planMinutes.value, cooldown: planCooldown.value,
}));

test('the editor starts closed, shows the state, and opens on the saved plan', async () => {
  const p = await openMain();
  assert.equal(await p.page.$eval('#planBox', (d) => d.open), false);
  await p.expectText('#planSide', '暂停出租 · 已暂停：不在出租时段，22:00 UTC 恢复');
  assert.equal(await p.page.$eval('#planForm', (f) => f.checkVisibility()), false, 'the form is folded away');
  assert.equal(await p.page.isVisible('#planSave'), false);
  await openEditor(p);
  assert.deepEqual(await fields(p), { hours: ['22:00-08:00', '12:00-13:00'], daily: '5000000', keep: '90', refusals: '3', minutes: '5', cooldown: '30' });
  await p.close();
});

test('the state line', async (t) => {
  const until = Date.parse('2026-03-01T06:35:00Z'); // 14:35 in Beijing
  const cases = [
    [{ lend: true, reason: '', detail: '', until_ms: null }, '当前：出租中'],
    // The detail says why and when, in the plan's zone; it is shown as it is.
    [{ lend: false, reason: 'quota', detail: '', until_ms: until }, '当前：暂停出租 · 服务商额度受限，冷却中'],
    [{ lend: false, reason: 'cap', detail: '已暂停：今日已出租 1,100 tokens，达到每日上限，明天 00:00 UTC+8 恢复', until_ms: Date.parse('2026-03-01T16:00:00Z') },
      '当前：暂停出租 · 已暂停：今日已出租 1,100 tokens，达到每日上限，明天 00:00 UTC+8 恢复'],
    // Lending until the next window edge: given in the plan's zone, labelled.
    [{ lend: true, reason: '', detail: '', until_ms: until }, '当前：出租中 · 至 14:35 UTC+8'],
    [{ lend: false, reason: 'manual', detail: '', until_ms: null }, '当前：暂停出租 · 已手动暂停'],
    [{ lend: false, reason: 'later', detail: '<i>x</i>' }, '当前：暂停出租 · <i>x</i>'],
    [undefined, '当前：出租中'],
  ];
  for (const [state, want] of cases) {
    await t.test(want, async () => {
      const p = await openMain({ GetPlan: () => ({ data: { ...OFF_PLAN, zone_in_force: 'Asia/Shanghai', zone_label: 'UTC+8', state } }) });
      await p.expectText('#planState', want);
      assert.equal(await p.page.$$eval('#planBox i', (x) => x.length), 0);
      await p.close();
    });
  }
});

test('edit and save: windows added and removed, numbers sent as numbers, the plan read back', async () => {
  let saved = PLAN;
  const p = await openMain({
    GetPlan: () => ({ data: saved }),
    SavePlan: (args) => { saved = { ...saved, ...JSON.parse(args[0]) }; return { data: null }; },
  });
  await openEditor(p);
  await p.page.click('button[aria-label="删除出租时段 1"]');
  assert.equal(await p.page.$eval('#planHours input', (i) => i.getAttribute('aria-label')), '出租时段 1（HH:MM-HH:MM）');
  await p.page.click('#planAddHour');
  await p.page.keyboard.type('19:30-23:00');
  await p.page.click('#planAddHour'); // left empty: not sent
  await p.page.fill('#planDaily', '0');
  await p.page.fill('#planRefusals', ' 4 ');
  await p.page.click('#planSave');
  await p.waitCalls('SavePlan', 1);
  const args = p.calls('SavePlan')[0];
  assert.equal(args.length, 1);
  assert.equal(typeof args[0], 'string', 'the plan goes as JSON text');
  assert.deepEqual(JSON.parse(args[0]), {
    hours: ['12:00-13:00', '19:30-23:00'], daily_tokens: 0, keep_days: 90, quota_refusals: 4, quota_minutes: 5, cooldown_minutes: 30,
    version: PLAN.version,
  });
  await p.expect('the saved toast', () => p.page.$$eval('.toast', (ts) => ts.map((x) => x.textContent)), (v) => v.includes('出租计划已保存'));
  await p.expect('the plan read back', () => fields(p), (v) => v.hours.length === 2 && v.refusals === '4');
  assert.equal(await p.text('#planMsg'), '');
  await p.close();
});

test('a refused plan shows the message next to its field and keeps what was typed; a bad number makes no call', async (t) => {
  const p = await openMain({ SavePlan: () => ({ err: '出租时段格式应为 HH:MM-HH:MM，例如 22:00-08:00' }) });
  await openEditor(p);
  await p.page.fill('#planHours input', '25:00-8');
  await p.page.click('#planSave');
  await p.expectText('#planHoursErr', '出租时段格式应为 HH:MM-HH:MM，例如 22:00-08:00');
  assert.equal((await fields(p)).hours[0], '25:00-8');
  assert.equal(await p.page.$eval('#planSave', (b) => b.disabled), false);

  const bad = [
    ['#planDaily', '', '#planDailyErr', '每日 token 上限应为不小于 0 的整数'],
    ['#planKeep', '-1', '#planKeepErr', '账本保留天数应为不小于 0 的整数'],
    ['#planRefusals', '1.5', '#planRefusalsErr', '额度保护次数应为不小于 0 的整数'],
    ['#planCooldown', '1e3', '#planCooldownErr', '冷却时长应为不小于 0 的整数'],
  ];
  for (const [sel, value, errSel, want] of bad) {
    await t.test(`${sel} = ${JSON.stringify(value)}`, async () => {
      await p.page.fill(sel, value);
      await p.page.click('#planSave');
      await p.expectText(errSel, want);
      assert.equal(await p.page.evaluate(() => document.activeElement.id), sel.slice(1), 'focus on the field to fix');
      assert.equal(await p.page.$eval(sel, (i) => i.getAttribute('aria-invalid')), 'true');
      await p.page.fill(sel, '1');
    });
  }
  assert.equal(p.calls('SavePlan').length, 1);
  await p.close();
});

test('numbers as a person types them: full-width digits, grouping, 不限', async () => {
  const p = await openMain({ SavePlan: () => ({ data: null }) });
  await openEditor(p);
  await p.page.fill('#planDaily', '１,０００,０００');
  await p.page.fill('#planRefusals', '不限');
  await p.page.click('#planSave');
  await p.waitCalls('SavePlan', 1);
  const sent = JSON.parse(p.calls('SavePlan')[0][0]);
  assert.equal(sent.daily_tokens, 1000000);
  assert.equal(sent.quota_refusals, 0);
  await p.close();
});

test('a save from an older plan is refused and the editor reloads what is saved now', async () => {
  // The terminal changed the cap meanwhile; the page's copy is older.
  let current = { ...PLAN, daily_tokens: 5000000, version: 'v1' };
  const p = await openMain({
    GetPlan: () => ({ data: current }),
    SavePlan: (args) => (JSON.parse(args[0]).version === current.version
      ? { data: null }
      : { err: '出租计划已在别处修改（例如终端里的 orvane-relay plan），已重新载入，请核对后再保存' }),
  });
  await openEditor(p);
  current = { ...PLAN, daily_tokens: 777, version: 'v2' };
  await p.page.fill('#planDaily', '0');
  await p.page.click('#planSave');
  await p.expectText('#planMsg', '出租计划已在别处修改（例如终端里的 orvane-relay plan），已重新载入，请核对后再保存');
  await p.expect('the saved plan shown again', () => p.value('#planDaily'), (v) => v === '777');
  await p.page.click('#planSave');
  await p.waitCalls('SavePlan', 2);
  assert.equal(JSON.parse(p.calls('SavePlan')[1][0]).version, 'v2');
  await p.close();
});

test("the zone: shown with its offset, the browser's own offered when it differs", async () => {
  const p = await openMain({ SavePlan: () => ({ data: null }) }, { timezoneId: 'Asia/Shanghai' });
  await openEditor(p);
  await p.expectText('#planZone', '时区：UTC（本机时区）');
  await p.expectText('#planBrowserZone', '改用本浏览器时区 Asia/Shanghai');
  await p.page.click('#planBrowserZone');
  await p.expectText('#planZone', '时区：Asia/Shanghai（保存后生效）');
  await p.page.click('#planSave');
  await p.waitCalls('SavePlan', 1);
  assert.equal(JSON.parse(p.calls('SavePlan')[0][0]).zone, 'Asia/Shanghai');
  await p.close();
});

test("keeping no ledger asks first; today's count against the cap is shown", async () => {
  const p = await openMain({ SavePlan: () => ({ data: null }) });
  await openEditor(p);
  await p.expectText('#planToday', '今日已出租 1,100 / 5,000,000 tokens（含估算 300，2 次未报告用量） · 按平台日（UTC+8）');
  await p.page.fill('#planKeep', '0');
  await p.page.click('#planSave');
  await p.expect('asked', () => p.text('#planKeepErr'), (v) => v.includes('确认请再次点击保存'));
  assert.equal(p.calls('SavePlan').length, 0);
  await p.page.click('#planSave');
  await p.waitCalls('SavePlan', 1);
  assert.equal(JSON.parse(p.calls('SavePlan')[0][0]).keep_days, 0);
  await p.close();
});

// Never longer than `ms`, and no timer left behind.
function bounded(promise, ms) {
  let timer;
  return Promise.race([promise, new Promise((r) => { timer = setTimeout(r, ms); })]).finally(() => clearTimeout(timer));
}

test('a read on its way when the editor opens keeps what was added or typed since', async (t) => {
  const edits = [
    ['a window added', async (p) => { await p.page.click('#planAddHour'); await p.page.keyboard.type('19:30-23:00'); },
      (f) => assert.deepEqual(f.hours, ['22:00-08:00', '12:00-13:00', '19:30-23:00'])],
    ['a field typed', (p) => p.page.fill('#planDaily', '123'), (f) => assert.equal(f.daily, '123')],
  ];
  for (const [name, edit, check] of edits) {
    await t.test(name, async () => {
      // The editor's read is held until the edit is made, and released on
      // every way out (at the latest after 10 s), so no case can hang.
      let hold = false;
      const release = deferred();
      const p = await openMain({
        GetPlan: async () => {
          if (hold) await bounded(release.promise, 10000);
          return { data: { ...PLAN, state: { lend: true, reason: '', detail: '', until_ms: null } } };
        },
      });
      try {
        await p.expect('the fields filled', () => p.value('#planKeep'), (v) => v !== '');
        hold = true;
        const n = p.calls('GetPlan').length;
        await p.page.click('#planBox summary');
        await p.waitCalls('GetPlan', n + 1);
        await edit(p);
        release.resolve();
        // The held answer has arrived once its state is shown.
        await p.expectText('#planState', '当前：出租中');
        check(await fields(p));
      } finally {
        release.resolve();
        await p.close();
      }
    });
  }
});

test('an edit made as the editor opens, before the page runs its next task, is kept', async () => {
  // The editor's read must start when it opens, not when the later "toggle"
  // event runs: a read started after the edit would answer as if untouched.
  let opened = false;
  const p = await openMain({
    GetPlan: () => ({ data: opened ? { ...PLAN, state: { lend: true, reason: '', detail: '', until_ms: null } } : PLAN }),
  });
  await p.expect('the fields filled', () => p.value('#planKeep'), (v) => v !== '');
  opened = true;
  const n = p.calls('GetPlan').length;
  await p.page.evaluate(async () => {
    document.querySelector('#planBox summary').click();
    await null; // what the page does when the click's task ends, and no more
    planAddHour.click();
    document.activeElement.value = '19:30-23:00';
    document.activeElement.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await p.waitCalls('GetPlan', n + 1);
  // The opening's read has answered once its state is shown.
  await p.expectText('#planState', '当前：出租中');
  assert.deepEqual((await fields(p)).hours, ['22:00-08:00', '12:00-13:00', '19:30-23:00']);
  await p.close();
});

test('screenshot: the plan editor open', async () => {
  const p = await openMain();
  await openEditor(p);
  await p.page.$eval('#planBox', (e) => e.scrollIntoView());
  await p.shot('plan-editor');
  await p.close();
});
