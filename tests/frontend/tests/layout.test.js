'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { useEnv, waitFor } = require('../harness');
const { ONLINE, TOKEN_BAD, INFO_READY, realisticStats } = require('../fixtures');

const env = useEnv(test);
const NOW = '2026-02-28T16:30:00Z'; // 00:30 on 2026-03-01 in Beijing

async function openMain(viewport, status = ONLINE, stats = realisticStats()) {
  const p = await env.open({
    viewport, clock: NOW,
    handlers: { GetInfo: () => ({ data: INFO_READY }), GetStatus: () => ({ data: status }), GetStats: () => ({ data: stats }) },
  });
  await p.expectView('main');
  await p.expectText('#stTodayReqs', '1.3万');
  await p.expect('the status', () => p.text('#stTitle'), (v) => v !== 'connecting…');
  return p;
}

const columns = (p, sel) => p.page.$eval(sel, (el) => getComputedStyle(el).gridTemplateColumns.split(' ').length);

test('wide and narrow layouts switch at 980 px', async (t) => {
  const cases = [
    { width: 900, tiles: 3, lists: 1 },
    { width: 980, tiles: 3, lists: 1 },
    { width: 981, tiles: 6, lists: 2 },
    { width: 1080, tiles: 6, lists: 2 },
  ];
  const p = await openMain({ width: 1080, height: 740 });
  for (const c of cases) {
    await t.test(`${c.width} px`, async () => {
      await p.page.setViewportSize({ width: c.width, height: 740 });
      assert.equal(await columns(p, '.tiles'), c.tiles);
      assert.equal(await columns(p, '.lists'), c.lists);
      const tops = await p.page.$$eval('.tile', (ts) => new Set(ts.map((x) => Math.round(x.getBoundingClientRect().top))).size);
      assert.equal(tops, 6 / c.tiles, 'rows of tiles');
      const lists = await p.page.$$eval('.lists .panel', (ps) => new Set(ps.map((x) => Math.round(x.getBoundingClientRect().top))).size);
      assert.equal(lists, 3 - c.lists, 'the lists side by side or stacked');
      if (c.width === 980) await p.shot('narrow-980');
    });
  }
  await p.close();
});

test('a long status detail wraps inside the block, even mid-word, and never widens it', async () => {
  const p = await openMain({ width: 1080, height: 740 });
  const before = await p.page.$eval('#statusHero', (e) => e.getBoundingClientRect().width);
  const detail = 'dial: ' + 'x'.repeat(400) + ' ' + 'https://platform.test/agent/ws?'.repeat(8);
  await p.emit('status', { online: false, detail });
  const m = await p.page.evaluate(() => {
    const hero = document.getElementById('statusHero').getBoundingClientRect();
    const sub = document.getElementById('stSub');
    const side = document.querySelector('.st-side').getBoundingClientRect();
    return {
      width: hero.width, subW: sub.scrollWidth, subCW: sub.clientWidth, lines: sub.getBoundingClientRect().height / parseFloat(getComputedStyle(sub).lineHeight || 13),
      height: sub.getBoundingClientRect().height, sideRight: side.right, heroRight: hero.right,
    };
  });
  assert.equal(m.width, before);
  assert.ok(m.subW <= m.subCW, 'no horizontal overflow');
  assert.ok(m.height > 40, `wrapped onto several lines (height ${m.height})`);
  assert.ok(m.sideRight <= m.heroRight, 'the time stays inside the block');
  await p.shot('long-detail');
  await p.close();
});

test('long sub-lines, model names and key labels end in an ellipsis on one line', async () => {
  const st = realisticStats();
  st.models_top[0].model = 'glm-4.6-' + 'very-long-model-name-'.repeat(12);
  st.top_keys[0].label = '很长的标签'.repeat(40);
  st.keys = { active: 4, total: 123456789012, used_today: 123456789012 };
  const p = await openMain({ width: 1080, height: 740 }, ONLINE, st);
  // Counts come grouped (亿) and short; a long sub-line is put in by hand.
  await p.expectText('#stKeysSub', '今日在用 1234.57亿 / 共 1234.57亿');
  await p.page.$eval('#stKeysSub', (e) => { e.textContent = '今日在用 ' + '1234567890'.repeat(8); });
  const m = await p.page.evaluate(() => {
    const one = (el) => ({
      cut: el.scrollWidth > el.clientWidth, ellipsis: getComputedStyle(el).textOverflow,
      oneLine: el.getBoundingClientRect().height < 2 * parseFloat(getComputedStyle(el).fontSize) + 4,
    });
    const tiles = [...document.querySelectorAll('.tile')].map((t) => Math.round(t.getBoundingClientRect().width));
    const row = document.querySelector('#topKeys .mini-row');
    return {
      sub: one(document.getElementById('stKeysSub')),
      model: one(document.querySelector('#modelList .nm')),
      label: one(document.querySelector('#topKeys .mid')),
      tilesEqual: new Set(tiles).size === 1,
      rowInside: row.getBoundingClientRect().right <= row.parentElement.getBoundingClientRect().right + 0.5,
      right: document.querySelector('#topKeys .sub').getBoundingClientRect().right <= row.getBoundingClientRect().right + 0.5,
    };
  });
  for (const k of ['sub', 'model', 'label']) assert.deepEqual(m[k], { cut: true, ellipsis: 'ellipsis', oneLine: true }, k);
  assert.equal(m.tilesEqual, true);
  assert.equal(m.rowInside, true);
  assert.equal(m.right, true);
  await p.close();
});

test('look: colours, sizes and shapes that the style fixes', async () => {
  const p = await openMain({ width: 1080, height: 740 });
  const css = (sel, prop, pseudo) => p.page.$eval(sel, (el, [pr, ps]) => getComputedStyle(el, ps).getPropertyValue(pr), [prop, pseudo || null]);
  const cases = [
    ['body', 'background-color', 'rgb(10, 10, 10)'],
    ['body', 'font-size', '14px'],
    ['#main', 'padding', '30px 32px'],
    ['#main', 'overflow-y', 'auto'],
    ['#main .logo', 'font-size', '20px'],
    ['#main .cursor', 'color', 'rgb(133, 133, 133)'],
    ['#main .cursor', 'animation-duration', '1.1s'],
    ['#who', 'color', 'rgb(163, 163, 163)'],
    ['#who', 'font-size', '12px'],
    ['#statusHero', 'background-color', 'rgb(20, 20, 20)'],
    ['#statusHero', 'border', '1px solid rgb(38, 38, 38)'],
    ['#statusHero', 'border-radius', '10px'],
    ['#statusHero', 'padding', '26px 28px'],
    ['#dot', 'background-color', 'rgb(52, 211, 153)'],
    ['#dot', 'box-shadow', 'rgb(52, 211, 153) 0px 0px 10px 0px'],
    ['#dot', 'animation-duration', '2.2s'],
    ['#dot', 'width', '10px'],
    ['#stTitle', 'font-size', '15px'],
    ['#stTitle', 'font-weight', '600'],
    ['#stSub', 'font-size', '11px'],
    ['#stSince', 'font-size', '17px'],
    ['.st-side', 'border-left', '1px solid rgb(38, 38, 38)'],
    ['.tile', 'border-radius', '10px'],
    ['.tile-value', 'font-size', '21px'],
    ['.tile-value', 'font-weight', '700'],
    ['.tile-label', 'color', 'rgb(133, 133, 133)'],
    ['.tile-sub', 'font-size', '10px'],
    ['.tile-sub', 'font-style', 'normal'],
    ['.tiles', 'column-gap', '10px'],
    ['.bars', 'height', '96px'],
    ['.bar', 'border-radius', '3px 3px 0px 0px'],
    ['.bar-col', 'grid-template-rows', '67px 13px 12px'],
    ['.panel-title', 'font-size', '12px'],
    ['.mini-row', 'font-size', '12px'],
    ['.actions button:nth-child(1)', 'background-color', 'rgb(240, 240, 240)'],
    ['.actions button:nth-child(1)', 'color', 'rgb(10, 10, 10)'],
    ['.actions button:nth-child(2)', 'color', 'rgb(163, 163, 163)'],
    ['.actions button:nth-child(2)', 'border-radius', '8px'],
    ['.actions button:nth-child(2)', 'margin-top', '0px'],
    ['.tips p', 'font-size', '13px'],
    ['.tips b', 'color', 'rgb(240, 240, 240)'],
    ['#confirmModal', 'z-index', '100'],
    ['#toasts', 'z-index', '110'],
    ['#toasts', 'bottom', '24px'],
    ['.relogin', 'border', '1px solid rgba(248, 113, 113, 0.35)'],
    ['.relogin', 'border-radius', '12px'],
    ['#reUser', 'font-size', '13px'],
    ['#reUser', 'background-color', 'rgb(26, 26, 26)'],
  ];
  const got = [];
  for (const [sel, prop] of cases) got.push([sel, prop, await css(sel, prop)]);
  assert.deepEqual(got, cases);
  const actions = await p.page.$$eval('.actions button', (bs) => bs.map((b) => Math.round(b.getBoundingClientRect().width)));
  assert.ok(Math.abs(actions[0] - 2 * actions[1]) <= 2 && actions[1] === actions[2], `2:1:1 columns, got ${actions}`);
  const viewH = await p.page.$eval('#main', (m) => m.getBoundingClientRect().height);
  assert.equal(viewH, 740);
  await p.close();
});

test('look of the wizard and of states', async () => {
  const p = await env.open({ handlers: { GetInfo: () => ({ data: { configured: false } }) } });
  await p.expectView('step1');
  await p.shot('step1');
  const css = (sel, prop) => p.page.$eval(sel, (el, pr) => getComputedStyle(el).getPropertyValue(pr), prop);
  assert.equal(await css('#step1 .logo', 'font-size'), '56px');
  assert.equal(await css('#step1 .tagline', 'font-size'), '15px');
  assert.equal(await css('#step1 .label', 'text-transform'), 'uppercase');
  assert.equal(await css('#username', 'font-size'), '15px');
  assert.equal(await css('#username', 'padding'), '13px 15px');
  assert.equal(await css('#loginMsg', 'min-height'), '18px');
  assert.equal(await css('.footer', 'font-size'), '11px');
  // Footer pinned to the bottom: 30 px view padding + 8 px of its own.
  const gap = await p.page.$eval('.footer', (f) => window.innerHeight - f.getBoundingClientRect().bottom);
  assert.equal(Math.round(gap), 30);
  // Focus turns the input's border to the foreground colour without a ring.
  await p.page.focus('#username');
  await p.expect('focus border', () => css('#username', 'border-color'), (v) => v === 'rgb(240, 240, 240)');
  assert.equal(await css('#username', 'outline-style'), 'none');
  // A primary button under the pointer: white fill, dark text.
  await p.page.hover('#loginBtn');
  await p.expect('hover fill', () => css('#loginBtn', 'background-color'), (v) => v === 'rgb(255, 255, 255)');
  assert.equal(await css('#loginBtn', 'color'), 'rgb(10, 10, 10)');
  await p.close();
});

test('the loading view: spinner 45 % of the width down', async () => {
  const p = await env.open({ handlers: { GetInfo: () => new Promise(() => {}) } });
  const m = await p.page.$eval('.spinner', (s) => ({
    top: s.offsetTop, left: s.offsetLeft, w: s.offsetWidth,
    anim: getComputedStyle(s).animationDuration, ring: getComputedStyle(s).borderRightColor, quarter: getComputedStyle(s).borderTopColor,
  }));
  assert.equal(m.top, 1080 * 0.45);
  assert.equal(m.left + m.w / 2, 540);
  assert.deepEqual([m.w, m.anim, m.ring, m.quarter], [26, '0.8s', 'rgb(38, 38, 38)', 'rgb(240, 240, 240)']);
  await p.ctx.close();
});

test('screenshots of the finished views', async () => {
  const s1 = await env.open({ handlers: { GetInfo: () => ({ data: { configured: false } }), Login: () => ({ data: 'alice@example.com' }) } });
  await s1.expectView('step1');
  await s1.page.fill('#username', 'alice@example.com');
  await s1.page.fill('#password', 'secret-pass');
  await s1.page.click('#loginBtn');
  await s1.expectView('step2');
  await s1.page.fill('#officialKey', '');
  await s1.shot('step2');
  await s1.close();

  const d = await openMain({ width: 1080, height: 740 });
  await d.shot('dashboard');
  await d.page.setViewportSize({ width: 1080, height: 1000 });
  await d.shot('dashboard-tall');
  await d.page.click('.actions button:nth-child(3)');
  await d.page.evaluate(() => toast('获取控制台链接失败：网络不可用', true));
  await d.advance(400);
  await waitFor('the toast transition', async () => {
    const o = await d.page.$eval('.toast', (t) => getComputedStyle(t).opacity);
    return { ok: o === '1', value: o };
  });
  await d.shot('confirm-and-toast');
  await d.close();

  const r = await openMain({ width: 1080, height: 900 }, TOKEN_BAD);
  await r.expect('the card', () => r.hidden('#reloginBox'), (h) => h === false);
  await r.page.fill('#rePass', 'x');
  await r.page.fill('#rePass', '');
  await r.page.click('#reloginBox button');
  await r.expectText('#reloginMsg', '请输入账号和密码');
  await r.shot('relogin');
  await r.close();

  const n = await openMain({ width: 900, height: 620 });
  await n.shot('narrow');
  // At the minimum size the dashboard scrolls inside its view, down to the tips.
  const scrolled = await n.page.$eval('#main', (m) => {
    m.scrollTop = m.scrollHeight;
    const tips = document.querySelector('.tips').getBoundingClientRect();
    return { overflow: m.scrollHeight > m.clientHeight, tipsInView: tips.bottom <= window.innerHeight, pageScroll: document.scrollingElement.scrollTop };
  });
  assert.deepEqual(scrolled, { overflow: true, tipsInView: true, pageScroll: 0 });
  await n.shot('narrow-scrolled');
  await n.close();
});
