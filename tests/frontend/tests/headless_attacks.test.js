'use strict';
// The dashboard of `orvane-relay --ui` against another page of this machine:
// while the user is signed in to the dashboard, a page served from another
// loopback port (the same site to the browser, which sends it the
// dashboard's cookie) tries an <img>, a text/plain form post and a no-cors
// fetch against Pause, SaveKey and Quit, and its server replays the cookie
// it received. Afterwards the relay still runs, online and not paused, and
// the key is unchanged. Then that server replaces and deletes the
// dashboard's cookie: neither logs the user out, on a reload or a call. Skipped when the relay has not been built.
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const fs = require('node:fs');
const { chromium } = require('playwright-core');
const { waitFor, CHROMIUM_ARGS, RELAY, startRelayUi } = require('../harness');

// The attacker's page: every way a page can reach another origin without
// being allowed to read it. It says when all of them have settled.
function attackPage(target) {
  const calls = ['Pause', 'SaveKey', 'Quit'];
  const imgs = calls.map((c) => `<img src="${target}/ipc/${c}">`).join('\n');
  const forms = calls.map((c) => `
    <iframe name="sink${c}"></iframe>
    <form id="form${c}" method="POST" action="${target}/ipc/${c}" enctype="text/plain" target="sink${c}">
      <input name='["sk-evil"]' value=''>
    </form>`).join('\n');
  return `<!doctype html><html><body>
${imgs}
${forms}
<script>
(async () => {
  const calls = ${JSON.stringify(calls)};
  const loaded = calls.map((c) => new Promise((r) => {
    document.querySelector('iframe[name=sink' + c + ']').addEventListener('load', r, { once: true });
  }));
  for (const c of calls) document.getElementById('form' + c).submit();
  const fetched = calls.map((c) => fetch('${target}/ipc/' + c, {
    method: 'POST', mode: 'no-cors', credentials: 'include',
    headers: { 'content-type': 'text/plain' }, body: '["sk-evil"]',
  }).then(() => 'sent', (e) => 'failed'));
  const imgs = [...document.images].map((i) => i.complete ? null : new Promise((r) => { i.onload = i.onerror = r; }));
  await Promise.all([...loaded, ...fetched, ...imgs]);
  window.attackDone = true;
})();
</script></body></html>`;
}

test('orvane-relay --ui: another loopback page cannot drive the dashboard',
  { skip: !fs.existsSync(RELAY) && `no ${RELAY}` }, async () => {
    let run;
    let browser;
    let attacker;
    try {
      run = await startRelayUi((platform) => ({
        server: platform, agent_token: 'agent-token-demo', official_key: 'sk-original', username: 'demo',
      }));
      const { relay, url, origin, configPath: cfgPath } = run;
      const cookieName = 'orvane_ui_' + new URL(origin).port;

      // The attacker: a page on another loopback port, and a server that
      // replays whatever cookie the browser sends it.
      const replays = [];
      attacker = http.createServer((req, res) => {
        const cookie = req.headers.cookie || '';
        // Cookie tossing: this port replaces or deletes the dashboard's
        // cookie (cookies are per host), and shows what the browser holds.
        if (req.url.startsWith('/toss?')) {
          res.writeHead(200, { 'set-cookie': cookieName + '=' + decodeURIComponent(req.url.slice(6)) });
          res.end();
          return;
        }
        if (req.url === '/held') {
          res.writeHead(200, { 'content-type': 'text/plain' });
          res.end(cookie);
          return;
        }
        if (cookie.includes('orvane_ui_')) {
          for (const c of ['Quit', 'OpenConsole']) {
            replays.push(fetch(origin + '/ipc/' + c, {
              method: 'POST',
              headers: { cookie, origin, 'content-type': 'application/json', 'sec-fetch-site': 'same-origin' },
              body: '[]',
            }).then(async (r) => [c, r.status, await r.text()]));
          }
        }
        res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
        res.end(attackPage(origin));
      });
      await new Promise((r) => attacker.listen(0, '127.0.0.1', r));
      const attackUrl = 'http://127.0.0.1:' + attacker.address().port + '/';

      browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
      const ctx = await browser.newContext({ viewport: { width: 1080, height: 740 }, locale: 'zh-CN' });
      const page = await ctx.newPage();
      const text = (sel) => page.$eval(sel, (el) => el.textContent);
      const until = (what, fn) => waitFor(what, async () => { const v = await fn(); return { ok: !!v, value: v }; }, 30000);
      await page.goto(url);
      assert.equal(page.url(), origin + '/');
      await until('online', async () => (await text('#stTitle')) === '在线 · 出租中');

      // The user, still signed in, visits the other page.
      const evil = await ctx.newPage();
      await evil.goto(attackUrl);
      await evil.waitForFunction(() => window.attackDone === true, null, { timeout: 30000 });
      const replayed = await Promise.all(replays);
      await evil.close();

      // The browser did hand the cookie to the other port; it opened nothing.
      assert.ok(replayed.length > 0, 'the other port received the dashboard cookie');
      for (const [call, status, body] of replayed) {
        assert.equal(status, 403, call);
        assert.equal(body, '', call);
      }
      // The relay runs on, online and not paused, with the user's key.
      assert.equal(relay.exitCode, null);
      const status = await page.evaluate(() => call('GetStatus'));
      assert.equal(status.online, true, JSON.stringify(status));
      assert.equal(await text('#stTitle'), '在线 · 出租中');
      assert.equal(JSON.parse(fs.readFileSync(cfgPath, 'utf8')).official_key, 'sk-original');

      // Another port replaces the cookie, or deletes it. Nothing of the
      // dashboard runs meanwhile (its tab is elsewhere), so the next load
      // meets the tossed cookie: it and the calls after it still work.
      const toss = async (value) => {
        const evil2 = await ctx.newPage();
        await evil2.goto(attackUrl + 'toss?' + encodeURIComponent(value));
        const held = await evil2.evaluate(async () => (await fetch('/held')).text());
        await evil2.close();
        return held;
      };
      for (const value of ['x; Path=/', 'x; Path=/; Max-Age=0']) {
        await page.goto('about:blank');
        const held = await toss(value);
        const deleted = value.includes('Max-Age=0');
        assert.equal(held.includes(deleted ? cookieName + '=' : cookieName + '=x'), !deleted, value + ': ' + held);
        await page.goto(origin + '/');
        await until('online after the toss ' + value, async () => (await text('#stTitle')) === '在线 · 出租中');
        // With the dashboard open: its next call renews the cookie again.
        await toss(value);
        const again = await page.evaluate(() => call('GetStatus'));
        assert.equal(again.online, true, value);
        await page.reload();
        await until('online after a reload ' + value, async () => (await text('#stTitle')) === '在线 · 出租中');
      }
      assert.equal(relay.exitCode, null);
      assert.equal(JSON.parse(fs.readFileSync(cfgPath, 'utf8')).official_key, 'sk-original');

      // The page's own calls still work: 退出 ends the relay.
      await page.click('text=退出');
      await page.click('#confirmModal button.primary');
      assert.equal(await relay.ended, 0);
    } finally {
      if (browser) await browser.close();
      if (attacker) attacker.close();
      if (run) await run.close();
    }
  });
