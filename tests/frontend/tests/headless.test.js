'use strict';
// The page served by `orvane-relay --ui` to a plain browser: the real relay
// (its loopback test build) in front of the loopback platform simulator, no
// desktop bridge. Skipped when the relay has not been built.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { waitFor, SHOTS, CHROMIUM_ARGS, RELAY, startRelayUi } = require('../harness');

async function simPost(sim, route, body) {
  const r = await fetch(sim + route, { method: 'POST', body: JSON.stringify(body), headers: { 'content-type': 'application/json' } });
  assert.equal(r.status, 200, route);
}

test('orvane-relay --ui in Chromium: sign in, key, online, figures, re-login, console, quit',
  { skip: !fs.existsSync(RELAY) && `no ${RELAY}` }, async () => {
    let run;
    let browser;
    try {
      // A fresh install that only names its platform (the build's default is the real one).
      run = await startRelayUi((platform) => ({ server: platform }));
      const { relay, url, origin, home, platform } = run;

      browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
      const ctx = await browser.newContext({ viewport: { width: 1080, height: 740 }, locale: 'zh-CN' });
      await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
      const page = await ctx.newPage();
      const errors = [];
      const calls = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      page.on('request', (r) => { if (r.url().includes('/ipc/')) calls.push(new URL(r.url()).pathname.slice(5)); });
      const visible = (sel) => page.$eval(sel, (el) => !el.classList.contains('hidden'));
      const text = (sel) => page.$eval(sel, (el) => el.textContent);
      const until = (what, fn) => waitFor(what, async () => { const v = await fn(); return { ok: !!v, value: v }; }, 30000);
      fs.mkdirSync(SHOTS, { recursive: true });
      const shot = (name) => page.screenshot({ path: path.join(SHOTS, 'headless-' + name + '.png'), animations: 'disabled' });

      // The token is swapped for the cookie and leaves the address bar.
      await page.goto(url);
      assert.equal(page.url(), origin + '/');
      const cookies = await ctx.cookies();
      assert.equal(cookies.length, 1);
      assert.deepEqual([cookies[0].httpOnly, cookies[0].sameSite], [true, 'Strict']);
      await until('step 1', () => visible('#step1'));
      await shot('1-sign-in');

      await page.fill('#username', ' demo ');
      await page.fill('#password', 'wrong');
      await page.click('#loginBtn');
      await until('the platform\'s refusal', async () => (await text('#loginMsg')) === '用户名或密码错误');
      await page.fill('#password', 'demo-pass');
      await page.click('#loginBtn');
      await until('step 2', () => visible('#step2'));
      assert.equal(await text('#whoami'), 'demo');

      // Paste from the browser's own clipboard; Ctrl+V is left to the browser.
      await page.evaluate(() => navigator.clipboard.writeText('  sk-from-browser.key \n'));
      await page.click('button.paste-btn');
      await until('the pasted key', async () => (await page.inputValue('#officialKey')) === 'sk-from-browser.key');
      const prevented = await page.$eval('#officialKey', (el) => {
        el.focus();
        const e = new KeyboardEvent('keydown', { key: 'v', ctrlKey: true, bubbles: true, cancelable: true });
        el.dispatchEvent(e);
        return e.defaultPrevented;
      });
      assert.equal(prevented, false);
      await shot('2-key');
      await page.click('#keyBtn');
      await until('the dashboard', () => visible('#main'));
      await until('online', async () => (await text('#stTitle')) === '在线 · 出租中');
      await until('figures', async () => (await text('#stTodayReqs')) !== '–' && (await text('#stTodayCost')).startsWith('¥'));
      await shot('3-dashboard');
      const saved = JSON.parse(fs.readFileSync(path.join(home, '.tandemix', 'desktop.json'), 'utf8'));
      assert.deepEqual([saved.server, saved.official_key, saved.username], [platform, 'sk-from-browser.key', 'demo']);

      // The platform rejects the token: the card, then signing in again brings it back.
      await simPost(platform, '/_sim/tunnel/close', { code: 4001, reason: 'invalid_agent_token' });
      await until('the re-login card', () => visible('#reloginBox'));
      assert.equal(await text('#stTitle'), '登录已失效');
      await shot('4-relogin');
      await page.fill('#reUser', 'demo');
      await page.fill('#rePass', 'demo-pass');
      await page.click('#reloginBox button.primary');
      await until('online again', async () => (await text('#stTitle')) === '在线 · 出租中' && !(await visible('#reloginBox')));

      // The console link opens in a new tab of this browser.
      const [tab] = await Promise.all([ctx.waitForEvent('page'), page.click('text=打开控制台 →')]);
      await tab.waitForLoadState();
      assert.ok(tab.url().startsWith(platform + '/console'), tab.url());
      await tab.close();

      // 退出 ends the relay (exit 0) and the page says so.
      await page.click('text=退出');
      await page.click('#confirmModal button.primary');
      assert.equal(await relay.ended, 0);
      await until('the stopped note', async () => (await text('#loading')).includes('已退出'));
      await shot('5-stopped');

      assert.deepEqual(errors, []);
      assert.ok(!calls.includes('ReadClipboard'), 'the relay\'s clipboard is never read');
      for (const secret of ['sk-from-browser', 'demo-pass']) assert.ok(!relay.out.includes(secret) && !relay.err.includes(secret));
    } finally {
      if (browser) await browser.close();
      if (run) await run.close();
    }
  });
