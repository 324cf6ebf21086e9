'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { useEnv, deferred } = require('../harness');
const { ONLINE, INFO_READY } = require('../fixtures');

const env = useEnv(test);

test('start-up chooses the view from GetInfo', async (t) => {
  const cases = [
    { info: { configured: false, username: '', has_key: false }, view: 'step1', polls: false },
    { info: { configured: false, username: 'x', has_key: true }, view: 'step1', polls: false },
    { info: { configured: true, username: 'bob', has_key: false }, view: 'step2', polls: false },
    { info: { configured: true, username: 'bob', has_key: true }, view: 'main', polls: true },
    { info: { configured: 'yes', has_key: true }, view: 'step1', polls: false },
    { info: null, view: 'step1', polls: false },
  ];
  for (const c of cases) {
    await t.test(JSON.stringify(c.info), async () => {
      const p = await env.open({ handlers: { GetInfo: () => ({ data: c.info }) } });
      await p.expectView(c.view);
      assert.equal(await p.text('#who'), (c.info && c.info.username) || '');
      if (c.polls) {
        await p.waitCalls('GetStatus', 1);
        await p.waitCalls('GetStats', 1);
      } else {
        await p.settle();
        assert.equal(p.calls('GetStatus').length, 0);
        assert.equal(p.calls('GetStats').length, 0);
      }
      await p.close();
    });
  }
});

test('a failed GetInfo leaves the loading view with the message as text, and never retries', async (t) => {
  const cases = [
    { name: '__err with status 200', reply: { err: '配置文件损坏' }, shown: '初始化失败：配置文件损坏' },
    { name: '__err with status 500', reply: { status: 500, err: 'boom' }, shown: '初始化失败：boom' },
    { name: 'markup in the message', reply: { err: '<img src=x onerror="window.__pwned=1">' },
      shown: '初始化失败：<img src=x onerror="window.__pwned=1">' },
    { name: 'reply that is not JSON', reply: { status: 502, raw: '<html>bad gateway</html>' }, shown: null },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await env.open({ handlers: { GetInfo: () => c.reply } });
      const shown = await p.expect('the start-up error', () => p.page.$eval('#loading', (el) => ({
        text: el.textContent.trim(), spinner: !!el.querySelector('.spinner'), imgs: el.querySelectorAll('img').length,
        color: el.querySelector('p') && getComputedStyle(el.querySelector('p')).color,
        size: el.querySelector('p') && getComputedStyle(el.querySelector('p')).fontSize,
      })), (v) => v.text.startsWith('初始化失败：'));
      if (c.shown) assert.equal(shown.text, c.shown);
      else assert.ok(shown.text.length > '初始化失败：'.length, 'the web view\'s own parse error is shown');
      assert.equal(shown.spinner, false);
      assert.equal(shown.imgs, 0);
      assert.equal(shown.color, 'rgb(248, 113, 113)');
      assert.equal(shown.size, '13px');
      assert.deepEqual(await p.visibleView(), ['loading']);
      await p.settle();
      assert.equal(p.calls('GetInfo').length, 1);
      assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
      await p.close();
    });
  }
});

test('calls are POSTs of a JSON array with a JSON content type', async () => {
  const p = await env.open({ handlers: { GetInfo: () => ({ data: { configured: false } }) } });
  await p.expectView('step1');
  await p.page.fill('#username', '  carol  ');
  await p.page.fill('#password', ' p"w ');
  await p.page.click('#loginBtn');
  await p.waitCalls('Login', 1);
  const [info] = p.session.named('GetInfo');
  assert.equal(info.method, 'POST');
  assert.equal(info.contentType, 'application/json');
  assert.deepEqual(info.args, []);
  const [login] = p.session.named('Login');
  assert.equal(login.method, 'POST');
  assert.deepEqual(login.args, ['carol', ' p"w ']);
  await p.close();
});

test('an "__err" of empty text is no failure; data is the result', async () => {
  const p = await env.open({ handlers: { GetInfo: () => ({ err: '', data: { configured: true, has_key: false } }) } });
  await p.expectView('step2');
  await p.close();
});

test('status events: subscribed once at start-up, rendered even before GetInfo answers', async () => {
  const gate = deferred();
  const p = await env.open({ handlers: { GetInfo: () => gate.promise } });
  assert.deepEqual(await p.page.evaluate(() => window.__bridge.subs.map((s) => s[0])), ['status']);
  await p.emit('status', ONLINE);
  assert.deepEqual(await p.visibleView(), ['loading']);
  assert.equal(await p.text('#stTitle'), '在线 · 出租中');
  assert.equal(await p.text('#stSince'), '11:42');
  gate.resolve({ data: INFO_READY });
  await p.expectView('main');
  await p.close();
});

test('without a bridge the page starts and relies on polling', async () => {
  const p = await env.open({ bridge: 'none', handlers: { GetInfo: () => ({ data: INFO_READY }), GetStatus: () => ({ data: ONLINE }) } });
  await p.expectView('main');
  await p.expectText('#stTitle', '在线 · 出租中');
  await p.close();
});

test('a bridge without "on" is not used for events', async () => {
  const p = await env.open({ bridge: 'no-on', handlers: { GetInfo: () => ({ data: INFO_READY }) } });
  await p.expectView('main');
  await p.close();
});

test('the page fetches nothing from outside its own origin', async () => {
  const p = await env.open({ handlers: { GetInfo: () => ({ data: INFO_READY }) } });
  await p.expectView('main');
  await p.waitCalls('GetStats', 1);
  await p.settle();
  const origin = env.server.url + '/';
  const foreign = p.requests.filter((u) => !u.startsWith(origin));
  assert.deepEqual(foreign, []);
  await p.close();
});

test('a transport failure shows the web view\'s own error text', async () => {
  const p = await env.open({ goto: false });
  await p.page.route('**/ipc/GetInfo', (route) => route.abort('connectionrefused'));
  await p.load();
  const text = await p.expect('the start-up error', () => p.text('#loading'), (v) => v.trim().startsWith('初始化失败：'));
  const own = await p.page.evaluate(() => fetch('/ipc/GetInfo', { method: 'POST' }).then(() => '', (e) => e.message));
  assert.equal(text.trim(), '初始化失败：' + own);
  await p.close();
});
