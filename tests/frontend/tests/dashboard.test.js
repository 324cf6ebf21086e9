'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { useEnv, deferred } = require('../harness');
const { ONLINE, PAUSED, OFFLINE, TOKEN_BAD, INFO_READY } = require('../fixtures');

const env = useEnv(test);

// The dashboard with a paused fake clock, so the 3000/20000 ms polls run only when told.
async function openMain(handlers = {}, extra = {}) {
  const p = await env.open({ clock: true, ...extra, handlers: { GetInfo: () => ({ data: INFO_READY }), ...handlers } });
  await p.expectView('main');
  await p.waitCalls('GetStatus', 1);
  await p.waitCalls('GetStats', 1);
  return p;
}

function statusView(p) {
  return p.page.evaluate(() => {
    const t = (id) => document.getElementById(id).textContent;
    return {
      title: t('stTitle'), light: document.getElementById('dot').className, sub: t('stSub'), label: t('stSinceLabel'),
      total: t('stTotalSub'), since: t('stSince'), button: t('pauseBtn'),
      relogin: !document.getElementById('reloginBox').classList.contains('hidden'),
      reUser: document.getElementById('reUser').value, paused,
    };
  });
}

test('renderStatus: title, light, detail, counts, time, button and re-login card', async (t) => {
  const cases = [
    { name: 'online', s: ONLINE,
      want: { title: '在线 · 出租中', light: 'dot on', sub: '', total: '本次运行 37', since: '11:42', button: '暂停出租', relogin: false, reUser: '', paused: false } },
    { name: 'online and token invalid', s: { ...ONLINE, token_invalid: true },
      want: { title: '在线 · 出租中', light: 'dot on', sub: '', total: '本次运行 37', since: '11:42', button: '暂停出租', relogin: true, reUser: 'alice', paused: false } },
    { name: 'online with "暂停" in the detail is not paused', s: { ...ONLINE, detail: '暂停后已恢复' },
      want: { title: '在线 · 出租中', light: 'dot on', sub: '暂停后已恢复', total: '本次运行 37', since: '11:42', button: '暂停出租', relogin: false, reUser: '', paused: false } },
    { name: 'token invalid', s: TOKEN_BAD,
      want: { title: '登录已失效', light: 'dot off', sub: TOKEN_BAD.detail, total: '本次运行 5', since: '-', button: '暂停出租', relogin: true, reUser: 'alice', paused: false } },
    { name: 'token invalid beats paused in the title', s: { ...PAUSED, token_invalid: true },
      want: { title: '登录已失效', light: 'dot off', sub: '已暂停出租', total: '本次运行 0', since: '–', button: '恢复出租', relogin: true, reUser: 'alice', paused: true } },
    { name: 'paused', s: PAUSED,
      want: { title: '已暂停出租', light: 'dot off', sub: '', total: '本次运行 0', since: '–', button: '恢复出租', relogin: false, reUser: '', paused: true } },
    { name: 'offline', s: OFFLINE,
      want: { title: '离线 · 重连中', light: 'dot off', sub: 'dial: connection refused', total: '本次运行 37', since: '11:42', button: '暂停出租', relogin: false, reUser: '', paused: false } },
    { name: 'empty record', s: {},
      want: { title: '离线 · 重连中', light: 'dot off', sub: '', total: '本次运行 0', since: '-', button: '暂停出租', relogin: false, reUser: '', paused: false } },
    { name: 'online only when exactly true', s: { online: 'true', token_invalid: 1, detail: 'x', since: '2026-03-01T03:42:07Z', req_handled: 9 },
      want: { title: '离线 · 重连中', light: 'dot off', sub: 'x', total: '本次运行 9', since: '03:42', button: '暂停出租', relogin: false, reUser: '', paused: false } },
    { name: 'markup in the detail stays text', s: { online: false, detail: '<img src=x onerror="window.__pwned=1">' },
      want: { title: '离线 · 重连中', light: 'dot off', sub: '<img src=x onerror="window.__pwned=1">', total: '本次运行 0', since: '-', button: '暂停出租', relogin: false, reUser: '', paused: false } },
  ];
  // Each case through the poll on a fresh page, and all of them through events on one page.
  for (const c of cases) {
    await t.test(`${c.name} (poll)`, async () => {
      const p = await openMain({ GetStatus: () => ({ data: c.s }) });
      const got = await p.expect('the status rendered', () => statusView(p), (v) => v.title !== 'connecting…');
      assert.deepEqual(got, { ...c.want, label: c.want.paused ? '暂停于' : '上线于' });
      await p.close();
    });
  }
  const never = deferred();
  const p = await openMain({ GetStatus: () => never.promise });
  for (const c of cases) {
    await t.test(`${c.name} (event)`, async () => {
      // Each case as the first status the page sees: no run counted before, no pause begun.
      await p.page.evaluate(() => {
        document.getElementById('reUser').value = '';
        shownKind = null; runFigures = null;
      });
      await p.emit('status', c.s);
      assert.deepEqual(await statusView(p), { ...c.want, label: c.want.paused ? '暂停于' : '上线于' });
      assert.equal(await p.page.$$eval('#statusHero img', (x) => x.length), 0);
      assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
    });
  }
  await p.close();
});

test('before the first status: "connecting…", "–" and a dim light', async () => {
  const never = deferred();
  const p = await openMain({ GetStatus: () => never.promise });
  const v = await p.page.evaluate(() => ({
    title: stTitle.textContent, since: stSince.textContent, light: dot.className,
    color: getComputedStyle(dot).backgroundColor, total: stTotalSub.textContent,
  }));
  assert.deepEqual(v, { title: 'connecting…', since: '–', light: 'dot', color: 'rgb(133, 133, 133)', total: '–' });
  never.resolve({ data: ONLINE });
  await p.expectText('#stTitle', '在线 · 出租中');
  await p.close();
});

test('status events and polls both render; the last one wins', async () => {
  const p = await openMain({ GetStatus: () => ({ data: ONLINE }) });
  await p.expectText('#stTitle', '在线 · 出租中');
  await p.emit('status', PAUSED);
  assert.equal(await p.text('#stTitle'), '已暂停出租');
  await p.advance(3000);
  await p.waitCalls('GetStatus', 2);
  await p.expectText('#stTitle', '在线 · 出租中');
  await p.close();
});

test('the re-login card keeps a user name already typed', async () => {
  const p = await openMain({ GetStatus: () => ({ data: ONLINE }) });
  await p.page.evaluate(() => { document.getElementById('reUser').value = 'typed'; });
  await p.emit('status', TOKEN_BAD);
  assert.equal(await p.value('#reUser'), 'typed');
  assert.equal(await p.hidden('#reloginBox'), false);
  await p.emit('status', ONLINE);
  assert.equal(await p.hidden('#reloginBox'), true);
  await p.close();
});

test('polls: status every 3000 ms and statistics every 20000 ms; failures keep the display', async () => {
  let statusN = 0;
  let statsN = 0;
  const p = await openMain({
    GetStatus: () => (++statusN === 1 ? { data: ONLINE } : { err: 'controller busy' }),
    GetStats: () => (++statsN === 1 ? { data: { total: { requests: 4242 } } } : { err: 'stats: timeout' }),
  });
  await p.expectText('#stTitle', '在线 · 出租中');
  await p.expectText('#stTotalReqs', '4242');
  await p.advance(2999);
  await p.settle();
  assert.equal(p.calls('GetStatus').length, 1);
  await p.advance(1);
  await p.waitCalls('GetStatus', 2);
  await p.advance(20000 - 3000);
  await p.waitCalls('GetStats', 2);
  await p.waitCalls('GetStatus', 7);
  await p.settle();
  assert.equal(p.calls('GetStatus').length, 7);
  assert.equal(p.calls('GetStats').length, 2);
  assert.equal(await p.text('#stTitle'), '在线 · 出租中');
  assert.equal(await p.text('#stTotalReqs'), '4242');
  assert.equal(await p.page.$$eval('.toast', (x) => x.length), 0);
  await p.close();
});

test('pause and resume: inversion, the re-read 500 ms later, and the button following the status', async () => {
  let current = ONLINE;
  const p = await openMain({ GetStatus: () => ({ data: current }), Pause: () => { current = PAUSED; return { data: null }; },
    Resume: () => { current = ONLINE; return { data: null }; } });
  await p.expectText('#pauseBtn', '暂停出租');

  await p.page.click('#pauseBtn');
  await p.waitCalls('Pause', 1);
  await p.expect('paused inverted', () => p.page.evaluate(() => paused), (v) => v === true);
  // The button's text is not touched by the click itself.
  assert.equal(await p.text('#pauseBtn'), '暂停出租');
  await p.advance(499);
  await p.settle();
  assert.equal(p.calls('GetStatus').length, 1);
  await p.advance(1);
  await p.waitCalls('GetStatus', 2);
  await p.expectText('#pauseBtn', '恢复出租');
  assert.equal(await p.text('#stTitle'), '已暂停出租');

  await p.page.click('#pauseBtn');
  await p.waitCalls('Resume', 1);
  await p.expect('paused inverted back', () => p.page.evaluate(() => paused), (v) => v === false);
  await p.advance(500);
  await p.waitCalls('GetStatus', 3);
  await p.expectText('#pauseBtn', '暂停出租');
  assert.equal(p.calls('Pause').length, 1);
  await p.close();
});

test('a second click before the re-read already uses the inverted state', async () => {
  const p = await openMain({ GetStatus: () => ({ data: ONLINE }) });
  await p.expectText('#stTitle', '在线 · 出租中');
  await p.page.click('#pauseBtn');
  await p.expect('paused inverted', () => p.page.evaluate(() => paused), (v) => v === true);
  await p.page.click('#pauseBtn');
  await p.waitCalls('Resume', 1);
  await p.close();
});

test('a paused relay whose status does not say so offers pausing again', async () => {
  const p = await openMain({ GetStatus: () => ({ data: { online: false, detail: 'connection closed' } }) });
  await p.expectText('#stTitle', '离线 · 重连中');
  await p.page.click('#pauseBtn');
  await p.waitCalls('Pause', 1);
  // The re-read is timed from the answer: wait for it to land before moving the clock.
  await p.expect('the pause answered', () => p.page.evaluate(() => paused), (v) => v === true);
  await p.advance(500);
  await p.waitCalls('GetStatus', 2);
  await p.expect('paused back to false', () => p.page.evaluate(() => paused), (v) => v === false);
  await p.page.click('#pauseBtn');
  await p.waitCalls('Pause', 2);
  assert.equal(p.calls('Resume').length, 0);
  await p.close();
});

test('pause failure: an error toast with the message, state unchanged, no re-read', async () => {
  const p = await openMain({ GetStatus: () => ({ data: ONLINE }), Pause: () => ({ err: 'agent 未在运行' }) });
  await p.expectText('#stTitle', '在线 · 出租中');
  await p.page.click('#pauseBtn');
  await p.waitCalls('Pause', 1);
  await p.expect('an error toast', () => p.page.$$eval('.toast', (x) => x.map((e) => [e.className, e.textContent])),
    (v) => v.length === 1);
  await p.advance(10);
  assert.deepEqual(await p.page.$$eval('.toast', (x) => x.map((e) => [e.className, e.textContent])),
    [['toast bad show', 'agent 未在运行']]);
  assert.equal(await p.page.evaluate(() => paused), false);
  await p.advance(600);
  await p.settle();
  assert.equal(p.calls('GetStatus').length, 1);
  await p.close();
});

test('re-login validation: no call with an empty or blank field', async (t) => {
  const cases = [['', 'pw'], ['   ', 'pw'], ['\t\n ', 'pw'], ['alice', ''], ['', '']];
  const p = await openMain({ GetStatus: () => ({ data: TOKEN_BAD }) });
  await p.expect('the card', () => p.hidden('#reloginBox'), (h) => h === false);
  for (const [user, pass] of cases) {
    await t.test(JSON.stringify([user, pass]), async () => {
      await p.page.$eval('#reloginMsg', (m) => { m.textContent = ''; });
      await p.page.fill('#reUser', user);
      await p.page.fill('#rePass', pass);
      await p.page.click('#reloginBox button');
      assert.equal(await p.text('#reloginMsg'), '请输入账号和密码');
    });
  }
  await p.settle();
  assert.equal(p.calls('Login').length, 0);
  await p.close();
});

test('re-login success: Login, name in the top bar, RestartAgent, card hidden, toast', async () => {
  const p = await openMain({ GetStatus: () => ({ data: TOKEN_BAD }), Login: () => ({ data: 'alice2' }) });
  await p.expect('the card', () => p.hidden('#reloginBox'), (h) => h === false);
  await p.page.fill('#reUser', '  alice2  ');
  await p.page.fill('#rePass', ' new pw ');
  await p.page.$eval('#reloginMsg', (m) => { m.textContent = 'stale'; });
  await p.page.click('#reloginBox button');
  await p.waitCalls('RestartAgent', 1);
  assert.deepEqual(p.calls('Login'), [['alice2', ' new pw ']]);
  const order = p.session.calls.map((c) => c.name).filter((n) => n === 'Login' || n === 'RestartAgent');
  assert.deepEqual(order, ['Login', 'RestartAgent']);
  await p.expect('the card hidden', () => p.hidden('#reloginBox'), (h) => h === true);
  assert.equal(await p.text('#who'), 'alice2');
  assert.equal(await p.value('#rePass'), '');
  assert.equal(await p.text('#reloginMsg'), '');
  await p.advance(10);
  assert.deepEqual(await p.page.$$eval('.toast', (x) => x.map((e) => [e.className, e.textContent])),
    [['toast show', '已重新绑定本机，正在连接…']]);
  await p.close();
});

test('re-login failures keep the card open with the message', async (t) => {
  const cases = [
    { name: 'Login fails', handlers: { Login: () => ({ err: '密码错误', data: '' }) }, msg: '密码错误', restart: 0, who: 'alice', pass: 'pw' },
    { name: 'RestartAgent fails', handlers: { Login: () => ({ data: 'alice' }), RestartAgent: () => ({ err: '启动失败' }) },
      msg: '启动失败', restart: 1, who: 'alice', pass: '' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await openMain({ GetStatus: () => ({ data: TOKEN_BAD }), ...c.handlers });
      await p.expect('the card', () => p.hidden('#reloginBox'), (h) => h === false);
      await p.page.fill('#rePass', 'pw');
      await p.page.press('#rePass', 'Enter');
      await p.expectText('#reloginMsg', c.msg);
      assert.deepEqual(p.calls('Login'), [['alice', 'pw']]);
      assert.equal(p.calls('RestartAgent').length, c.restart);
      assert.equal(await p.hidden('#reloginBox'), false);
      assert.equal(await p.text('#who'), c.who);
      assert.equal(await p.value('#rePass'), c.pass);
      assert.equal(await p.page.$$eval('.toast', (x) => x.length), 0);
      await p.close();
    });
  }
});

test('re-login: Enter in the user name field does nothing', async () => {
  const p = await openMain({ GetStatus: () => ({ data: TOKEN_BAD }) });
  await p.expect('the card', () => p.hidden('#reloginBox'), (h) => h === false);
  await p.page.press('#reUser', 'Enter');
  await p.settle();
  assert.equal(await p.text('#reloginMsg'), '');
  assert.equal(p.calls('Login').length, 0);
  await p.close();
});

test('quit asks first: "取消" makes no call, "确定" calls Quit once', async () => {
  const p = await openMain({ Quit: () => ({ err: 'ignored' }) });
  const modal = () => p.page.$eval('#confirmModal', (m) => ({ hidden: m.classList.contains('hidden'), text: confirmText.textContent }));
  assert.equal((await modal()).hidden, true);
  await p.page.click('.actions button:nth-child(3)');
  assert.deepEqual(await modal(), { hidden: false, text: '退出后将停止出租（买家无法使用），确定？' });
  // Neither Enter nor a click on the backdrop answers it; Escape cancels.
  await p.page.keyboard.press('Enter');
  await p.page.mouse.click(5, 5);
  assert.equal((await modal()).hidden, false);
  await p.page.keyboard.press('Escape');
  assert.equal((await modal()).hidden, true);
  await p.settle();
  assert.equal(p.calls('Quit').length, 0);
  await p.page.click('.actions button:nth-child(3)');
  await p.page.click('#confirmModal button:has-text("取消")');
  assert.equal((await modal()).hidden, true);
  await p.settle();
  assert.equal(p.calls('Quit').length, 0);

  await p.page.click('.actions button:nth-child(3)');
  await p.page.click('#confirmModal button:has-text("确定")');
  assert.equal((await modal()).hidden, true);
  await p.waitCalls('Quit', 1);
  await p.settle();
  assert.equal(p.calls('Quit').length, 1);
  assert.equal(await p.page.$$eval('.toast', (x) => x.length), 0);
  await p.close();
});

test('askConfirm keeps only the latest action; confirmYes without one is harmless', async () => {
  const p = await openMain();
  const ran = await p.page.evaluate(() => {
    const ran = [];
    askConfirm('<b>first</b>', () => ran.push('first'));
    askConfirm('second', () => ran.push('second'));
    const shown = confirmText.innerHTML;
    confirmYes();
    confirmYes();
    return { ran, shown, cb: confirmCb };
  });
  assert.deepEqual(ran, { ran: ['second'], shown: 'second', cb: null });
  const firstAsText = await p.page.evaluate(() => { askConfirm('<b>x</b>', null); const c = confirmText.children.length; confirmNo(); return c; });
  assert.equal(firstAsText, 0);
  await p.close();
});

test('open console: OpenConsole, and an error toast only on failure', async (t) => {
  for (const [name, reply, toasts] of [['ok', { data: null }, []], ['fails', { err: '获取控制台链接失败' }, [['toast bad show', '获取控制台链接失败']]]]) {
    await t.test(name, async () => {
      const p = await openMain({ OpenConsole: () => reply });
      await p.page.click('.actions button:has-text("打开控制台 →")');
      await p.waitCalls('OpenConsole', 1);
      await p.settle();
      await p.advance(10);
      assert.deepEqual(await p.page.$$eval('.toast', (x) => x.map((e) => [e.className, e.textContent])), toasts);
      await p.close();
    });
  }
});

test('toasts: fade in after 10 ms, stack newest lowest, leave after 3000 + 300 ms', async () => {
  const p = await openMain();
  const list = () => p.page.$$eval('.toast', (x) => x.map((e) => ({ text: e.textContent, cls: e.className, top: e.getBoundingClientRect().top })));
  await p.page.evaluate(() => toast('first <i>one</i>', false));
  let v = await list();
  assert.deepEqual(v.map((x) => x.cls), ['toast']);
  await p.advance(10);
  await p.advance(990);
  await p.page.evaluate(() => toast('second', true));
  await p.advance(10);
  v = await list();
  assert.deepEqual(v.map((x) => [x.text, x.cls]), [['first <i>one</i>', 'toast show'], ['second', 'toast bad show']]);
  assert.ok(v[1].top > v[0].top, 'the newer toast stands lower');
  await p.advance(2000); // first is 3010 ms old
  v = await list();
  assert.deepEqual(v.map((x) => x.cls), ['toast', 'toast bad show']);
  await p.advance(300);
  v = await list();
  assert.deepEqual(v.map((x) => x.text), ['second']);
  await p.advance(1000);
  v = await list();
  assert.deepEqual(v, []);
  await p.close();
});

test('a toast stands above the open confirm dialog', async () => {
  const p = await openMain();
  await p.page.click('.actions button:nth-child(3)');
  await p.page.evaluate(() => toast('上层提示', false));
  await p.advance(400);
  const onTop = await p.page.evaluate(() => {
    const t = document.querySelector('.toast');
    // The column lets clicks through; take hits here only to see what is on top.
    document.getElementById('toasts').style.pointerEvents = 'auto';
    const r = t.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return t.contains(hit) || hit === t;
  });
  assert.equal(onTop, true);
  await p.close();
});
