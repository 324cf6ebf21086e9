'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { useEnv, deferred } = require('../harness');

const env = useEnv(test);

const STEP1 = { GetInfo: () => ({ data: { configured: false, username: '', has_key: false } }) };
const STEP2 = { GetInfo: () => ({ data: { configured: true, username: 'alice', has_key: false } }) };

async function openStep(handlers, view, extra = {}) {
  const p = await env.open({ ...extra, handlers: { ...handlers, ...(extra.handlers || {}) } });
  await p.expectView(view);
  return p;
}

test('sign-in: button disabled with "登录中…" while pending, then step 2 with the returned name', async () => {
  const gate = deferred();
  const p = await openStep(STEP1, 'step1', { handlers: { Login: () => gate.promise } });
  await p.page.fill('#username', '  alice  ');
  await p.page.fill('#password', '  secret ');
  await p.page.click('#loginBtn');
  await p.waitCalls('Login', 1);
  assert.deepEqual(p.calls('Login')[0], ['alice', '  secret ']);
  const btn = await p.page.$eval('#loginBtn', (b) => ({ disabled: b.disabled, text: b.textContent, opacity: getComputedStyle(b).opacity }));
  assert.deepEqual(btn, { disabled: true, text: '登录中…', opacity: '0.5' });
  gate.resolve({ data: 'alice@example.com' });
  await p.expectView('step2');
  assert.equal(await p.text('#whoami'), 'alice@example.com');
  assert.deepEqual(await p.page.$eval('#loginBtn', (b) => [b.disabled, b.textContent]), [false, '登录并绑定本机']);
  // The top bar keeps what GetInfo said at start-up.
  assert.equal(await p.text('#who'), '');
  await p.close();
});

test('sign-in failure: the message as text in loginMsg, button back, still step 1', async (t) => {
  const cases = [
    ['用户名或密码错误'],
    ['<b>bold</b> & "quoted"'],
  ];
  for (const [message] of cases) {
    await t.test(message, async () => {
      const p = await openStep(STEP1, 'step1', { handlers: { Login: () => ({ err: message, data: '' }) } });
      await p.page.fill('#username', 'u');
      await p.page.fill('#password', 'p');
      await p.page.click('#loginBtn');
      await p.expectText('#loginMsg', message);
      assert.equal(await p.page.$eval('#loginMsg', (m) => m.children.length), 0);
      assert.deepEqual(await p.page.$eval('#loginBtn', (b) => [b.disabled, b.textContent]), [false, '登录并绑定本机']);
      assert.deepEqual(await p.visibleView(), ['step1']);
      await p.close();
    });
  }
});

test('sign-in: a second attempt clears the previous message; empty fields are sent as they are', async () => {
  let n = 0;
  const p = await openStep(STEP1, 'step1', { handlers: { Login: () => (++n === 1 ? { err: '错误' } : { data: 'z' }) } });
  await p.page.click('#loginBtn');
  await p.expectText('#loginMsg', '错误');
  await p.page.click('#loginBtn');
  await p.expectView('step2');
  assert.deepEqual(p.calls('Login'), [['', ''], ['', '']]);
  assert.equal(await p.text('#loginMsg'), '');
  await p.close();
});

test('keys still start their action while the button is disabled; each start makes its own call', async () => {
  const gate = deferred();
  const p = await openStep(STEP1, 'step1', { handlers: { Login: () => gate.promise } });
  await p.page.fill('#password', 'pw');
  await p.page.click('#loginBtn');
  await p.waitCalls('Login', 1);
  assert.equal(await p.page.$eval('#loginBtn', (b) => b.disabled), true);
  await p.page.press('#password', 'Enter');
  await p.waitCalls('Login', 2);
  gate.resolve({ data: 'alice' });
  await p.expectView('step2');
  await p.page.fill('#officialKey', 'k.K');
  p.on('SaveKey', () => new Promise(() => {}));
  await p.page.click('#keyBtn');
  await p.waitCalls('SaveKey', 1);
  assert.equal(await p.page.$eval('#keyBtn', (b) => b.disabled), true);
  await p.page.press('#officialKey', 'Control+Enter');
  await p.waitCalls('SaveKey', 2);
  await p.close();
});

test('keyboard: Enter in the password signs in, Enter in the user name does nothing', async () => {
  const p = await openStep(STEP1, 'step1', { handlers: { Login: () => ({ err: 'no' }) } });
  await p.page.fill('#username', 'u');
  await p.page.press('#username', 'Enter');
  await p.settle();
  assert.equal(p.calls('Login').length, 0);
  await p.page.fill('#password', 'pw');
  await p.page.press('#password', 'Enter');
  await p.waitCalls('Login', 1);
  await p.close();
});

test('step 2 reached from start-up shows no name after "✓ 已绑定 "', async () => {
  const p = await openStep(STEP2, 'step2');
  assert.equal(await p.text('#whoami'), '');
  assert.equal(await p.text('#who'), 'alice');
  await p.close();
});

test('save key: untrimmed text sent, button disabled while pending, dashboard and both polls on success', async () => {
  const gate = deferred();
  const p = await openStep(STEP2, 'step2', { handlers: { SaveKey: () => gate.promise } });
  await p.page.fill('#officialKey', '  abc.DEF \n');
  await p.page.click('#keyBtn');
  await p.waitCalls('SaveKey', 1);
  assert.deepEqual(p.calls('SaveKey')[0], ['  abc.DEF \n']);
  assert.deepEqual(await p.page.$eval('#keyBtn', (b) => [b.disabled, b.textContent]), [true, '保存并上线']);
  assert.equal(p.calls('GetStatus').length, 0);
  gate.resolve({ data: null });
  await p.expectView('main');
  await p.waitCalls('GetStatus', 1);
  await p.waitCalls('GetStats', 1);
  assert.equal(await p.page.$eval('#keyBtn', (b) => b.disabled), false);
  await p.close();
});

test('save key failure: the message in keyMsg, step 2 stays, no polling', async () => {
  const p = await openStep(STEP2, 'step2', { handlers: { SaveKey: () => ({ err: 'key 不能为空' }) } });
  await p.page.click('#keyBtn');
  await p.expectText('#keyMsg', 'key 不能为空');
  assert.deepEqual(await p.visibleView(), ['step2']);
  assert.equal(await p.page.$eval('#keyBtn', (b) => b.disabled), false);
  await p.settle();
  assert.equal(p.calls('GetStatus').length, 0);
  await p.close();
});

test('keyboard: Ctrl+Enter and Meta+Enter in the key field save; a plain Enter adds a line', async (t) => {
  for (const combo of ['Control+Enter', 'Meta+Enter']) {
    await t.test(combo, async () => {
      const p = await openStep(STEP2, 'step2', { handlers: { SaveKey: () => ({ err: 'x' }) } });
      await p.page.click('#officialKey');
      await p.page.keyboard.type('ab');
      await p.page.keyboard.press('Enter');
      await p.page.keyboard.type('cd');
      await p.settle();
      assert.equal(p.calls('SaveKey').length, 0);
      assert.equal(await p.value('#officialKey'), 'ab\ncd');
      await p.page.keyboard.press(combo);
      await p.waitCalls('SaveKey', 1);
      assert.deepEqual(p.calls('SaveKey')[0], ['ab\ncd']);
      await p.close();
    });
  }
});

test('paste button: clipboard cases', async (t) => {
  const cases = [
    { clip: '', before: 'old', after: 'old', msg: '剪贴板是空的' },
    { clip: '  \n\t ', before: 'old', after: 'old', msg: '剪贴板是空的' },
    { clip: null, before: 'old', after: 'old', msg: '剪贴板是空的' },
    { clip: '  1234.ABCD  ', before: 'old', after: '1234.ABCD', msg: '' },
    { clip: 'k.EY', before: '', after: 'k.EY', msg: '' },
  ];
  let clip;
  const p = await openStep(STEP2, 'step2', { handlers: { ReadClipboard: () => ({ data: clip }) } });
  for (const c of cases) {
    await t.test(JSON.stringify(c.clip), async () => {
      clip = c.clip;
      await p.page.fill('#officialKey', c.before);
      // A stale message is cleared by a good paste.
      await p.page.$eval('#keyMsg', (m) => { m.textContent = 'stale'; });
      await p.page.click('button.paste-btn');
      await p.expectText('#keyMsg', c.msg);
      assert.equal(await p.value('#officialKey'), c.after);
    });
  }
  await p.close();
});

test('paste button: a failed clipboard read shows nothing', async () => {
  const p = await openStep(STEP2, 'step2', { handlers: { ReadClipboard: () => ({ err: 'pbpaste failed' }) } });
  await p.page.fill('#officialKey', 'kept');
  await p.page.click('button.paste-btn');
  await p.waitCalls('ReadClipboard', 1);
  await p.settle();
  assert.equal(await p.text('#keyMsg'), '');
  assert.equal(await p.value('#officialKey'), 'kept');
  await p.close();
});

// Ctrl/Cmd+V takes over pasting in every text field, password fields included.
test('paste takeover replaces the selection and leaves the caret after the text', async (t) => {
  const cases = [
    { view: 'step1', field: '#username', before: 'hello world', sel: [6, 11], clip: ' X y ', after: 'hello  X y ', caret: 11 },
    { view: 'step1', field: '#password', before: 'abcdef', sel: [2, 4], clip: 'ZZZ', after: 'abZZZef', caret: 5 },
    { view: 'step1', field: '#username', before: 'abc', sel: [1, 1], clip: '--', after: 'a--bc', caret: 3 },
    { view: 'step1', field: '#password', before: 'keep', sel: [0, 4], clip: '', after: 'keep', caret: null },
    { view: 'step2', field: '#officialKey', before: 'line1\nline2', sel: [0, 5], clip: 'key.PART', after: 'key.PART\nline2', caret: 8 },
    { view: 'step2', field: '#officialKey', before: 'x', sel: [1, 1], clip: ' a\nb ', after: 'x a\nb ', caret: 6 },
  ];
  for (const view of ['step1', 'step2']) {
    let clip = '';
    const p = await openStep(view === 'step1' ? STEP1 : STEP2, view, { handlers: { ReadClipboard: () => ({ data: clip }) } });
    for (const c of cases.filter((x) => x.view === view)) {
      for (const combo of ['Control+v', 'Meta+v', 'Control+Shift+V']) {
        await t.test(`${c.field} ${JSON.stringify(c.clip)} ${combo}`, async () => {
          clip = c.clip;
          const reads = p.calls('ReadClipboard').length;
          await p.page.fill(c.field, c.before);
          await p.page.$eval(c.field, (el, s) => { el.focus(); el.setSelectionRange(s[0], s[1]); }, c.sel);
          await p.page.keyboard.press(combo);
          await p.waitCalls('ReadClipboard', reads + 1);
          if (c.caret === null) await p.settle();
          else await p.expect('pasted value', () => p.value(c.field), (v) => v === c.after);
          const st = await p.page.$eval(c.field, (el) => ({ v: el.value, s: el.selectionStart, e: el.selectionEnd }));
          assert.equal(st.v, c.after);
          if (c.caret !== null) assert.deepEqual([st.s, st.e], [c.caret, c.caret]);
        });
      }
    }
    await p.close();
  }
});

test('paste takeover works in the re-login fields too', async () => {
  const { TOKEN_BAD, INFO_READY } = require('../fixtures');
  const p = await env.open({ handlers: {
    GetInfo: () => ({ data: INFO_READY }), GetStatus: () => ({ data: TOKEN_BAD }), ReadClipboard: () => ({ data: 'pw!' }),
  } });
  await p.expect('the re-login card', () => p.hidden('#reloginBox'), (h) => h === false);
  await p.page.focus('#rePass');
  await p.page.keyboard.press('Control+v');
  await p.expect('pasted password', () => p.value('#rePass'), (v) => v === 'pw!');
  await p.close();
});

test('"v" without Cmd/Ctrl, or outside a text field, is not taken over', async () => {
  const p = await openStep(STEP1, 'step1', { handlers: { ReadClipboard: () => ({ data: 'CLIP' }) } });
  await p.page.focus('#username');
  await p.page.keyboard.press('v');
  await p.page.focus('#loginBtn');
  await p.page.keyboard.press('Control+v');
  await p.settle();
  assert.equal(p.calls('ReadClipboard').length, 0);
  assert.equal(await p.value('#username'), 'v');
  await p.close();
});

test('registration link: bridge first, window.open "_blank" when the bridge cannot', async (t) => {
  const cases = [
    { bridge: 'fake', viaBridge: ['https://platform.test/'], viaWindow: [] },
    { bridge: 'throwing', viaBridge: [], viaWindow: [['https://platform.test/', '_blank']] },
    { bridge: 'no-open', viaBridge: [], viaWindow: [['https://platform.test/', '_blank']] },
    { bridge: 'rejecting', viaBridge: [], viaWindow: [['https://platform.test/', '_blank']] },
    { bridge: 'none', viaBridge: [], viaWindow: [['https://platform.test/', '_blank']] },
  ];
  for (const c of cases) {
    await t.test(c.bridge, async () => {
      const p = await openStep(STEP1, 'step1', { bridge: c.bridge });
      await p.page.click('text=去网页注册 →');
      const got = await p.expect('the link opened', () => p.page.evaluate(() => ({ b: window.__bridge.opened, w: window.__opens, href: location.href })),
        (v) => v.b.length + v.w.length > 0);
      assert.deepEqual(got.b, c.viaBridge);
      assert.deepEqual(got.w, c.viaWindow);
      assert.equal(got.href, env.server.url + '/');
      await p.close();
    });
  }
});

test('texts and attributes of the wizard', async () => {
  const p = await openStep(STEP2, 'step2');
  const attrs = await p.page.evaluate(() => {
    const a = (id, n) => document.getElementById(id).getAttribute(n);
    return {
      lang: document.documentElement.lang, title: document.title, charset: document.characterSet,
      user: [a('username', 'placeholder'), a('username', 'autocomplete'), a('username', 'spellcheck')],
      pass: [a('password', 'type'), a('password', 'placeholder'), a('password', 'autocomplete')],
      key: [a('officialKey', 'rows'), a('officialKey', 'spellcheck'), a('officialKey', 'placeholder')],
      console: document.querySelector('#step2 .console-line').textContent,
      tips: document.querySelector('.tips').textContent.trim(),
    };
  });
  assert.deepEqual(attrs, {
    lang: 'zh-CN', title: 'Orvane — 算力共享', charset: 'UTF-8',
    user: ['控制台注册的账号', 'username', 'false'],
    pass: ['password', '••••••••', 'current-password'],
    key: ['3', 'false', '5f2c81\u2026\u200b.Qx\u2026\u200b'],
    console: 'console.provider.test → API Keys 页面',
    tips: '怎么接单 — 控制台创建兑换码 → 闲鱼上架 → 买家付款发码，买家在 platform.test/redeem 自助兑换 · 关窗收进后台继续出租，点托盘图标或再次打开 Orvane 唤起',
  });
  await p.close();
});
