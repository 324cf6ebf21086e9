'use strict';
// The page under its own policy without inline script: every control still
// works, nothing is refused on the way, and injected markup cannot run.
const test = require('node:test');
const assert = require('node:assert/strict');
const { useEnv } = require('../harness');
const { ONLINE, INFO_READY, realisticStats, realisticLedger } = require('../fixtures');

const env = useEnv(test);

async function watchPolicy(p) {
  await p.page.addInitScript(() => {
    window.__refused = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__refused.push(e.violatedDirective + ' ' + e.blockedURI));
  });
}

test('wizard to dashboard by clicks alone, with nothing refused', async () => {
  const p = await env.open({
    goto: false,
    handlers: {
      GetInfo: () => ({ data: { configured: false } }), Login: () => ({ data: 'alice' }), SaveKey: () => ({ data: null }),
      GetStatus: () => ({ data: ONLINE }), GetStats: () => ({ data: realisticStats('2026-03-01') }),
      GetLedger: () => ({ data: realisticLedger() }), Pause: () => ({ data: null }), OpenConsole: () => ({ data: null }),
    },
  });
  await watchPolicy(p);
  await p.load();
  await p.expectView('step1');
  // Each new view starts the keyboard at its first control.
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'username');
  await p.page.fill('#username', 'alice');
  await p.page.click('#loginBtn');
  await p.expectView('step2');
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'officialKey');
  assert.equal(await p.text('#keyKeys'), 'Ctrl+Enter 保存并上线');
  await p.page.fill('#officialKey', 'sk-test');
  await p.page.click('#keyBtn');
  await p.expectView('main');
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'consoleBtn');
  await p.page.click('#consoleBtn');
  await p.waitCalls('OpenConsole', 1);
  await p.page.click('#pauseBtn');
  await p.waitCalls('Pause', 1);
  await p.page.click('#quitBtn');
  assert.equal(await p.hidden('#confirmModal'), false);
  await p.page.click('#confirmNoBtn');
  assert.equal(await p.hidden('#confirmModal'), true);
  // The chart's bars are sized through the style object, which the policy allows.
  await p.expect('the bars', () => p.page.$$eval('#bars .bar', (bs) => bs.map((b) => b.style.height)), (h) => h.length === 7 && h.every((x) => x.endsWith('%')));
  assert.deepEqual(await p.page.evaluate(() => window.__refused), []);
  await p.close();
});

test('injected markup with inline script or style does not run', async () => {
  const p = await env.open({ goto: false, handlers: { GetInfo: () => ({ data: INFO_READY }) } });
  await watchPolicy(p);
  await p.load();
  await p.expectView('main');
  await p.page.evaluate(() => {
    const d = document.createElement('div');
    d.innerHTML = '<img src="x.png" onerror="window.__ran = 1"><a id="evil" href="#" onclick="window.__ran = 2">x</a><span id="styled" style="color: rgb(1, 2, 3)">s</span>';
    document.body.appendChild(d);
    const s = document.createElement('script');
    s.textContent = 'window.__ran = 3';
    document.body.appendChild(s);
  });
  await p.page.click('#evil');
  await p.expect('the refusals', () => p.page.evaluate(() => window.__refused.length), (n) => n >= 3);
  assert.equal(await p.page.evaluate(() => window.__ran), undefined);
  assert.notEqual(await p.page.$eval('#styled', (e) => getComputedStyle(e).color), 'rgb(1, 2, 3)');
  await p.close();
});

test('the console link leaves the page only as a web address', async (t) => {
  for (const [link, opened] of [['https://platform.test/console?t=1', true], ['javascript:alert(1)', false], ['file:///etc/passwd', false]]) {
    await t.test(link, async () => {
      const p = await env.open({ bridge: 'none', handlers: { GetInfo: () => ({ data: INFO_READY }), OpenConsole: () => ({ data: link }) } });
      await p.expectView('main');
      await p.page.click('#consoleBtn');
      await p.waitCalls('OpenConsole', 1);
      if (opened) {
        await p.expect('the new tab', () => p.page.evaluate(() => window.__opens.length), (n) => n === 1);
      } else {
        await p.expect('the refusal', () => p.page.$$eval('#toasts .toast.bad', (x) => x.map((e) => e.textContent)),
          (x) => x.includes('链接无效：只能打开 http 或 https 网址'));
        assert.deepEqual(await p.page.evaluate(() => window.__opens), []);
      }
      await p.close();
    });
  }
});
