'use strict';
// Every flow by keyboard alone: Tab and Shift+Tab to move, Enter and Space to
// act, and typing into fields. Wherever focus lands it must be seen.
const test = require('node:test');
const assert = require('node:assert/strict');
const { useEnv } = require('../harness');
const { ONLINE, PAUSED, PLAN, realisticStats, realisticLedger } = require('../fixtures');

const env = useEnv(test);

// Presses Tab (or Shift+Tab) until `sel` has the focus; fails if it never does.
async function tabTo(p, sel, back = false) {
  for (let i = 0; i < 80; i++) {
    await p.page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
    const here = await p.page.evaluate((s) => document.activeElement && document.activeElement.matches(s), sel);
    if (here) {
      // A ring, or an input's border in the foreground colour (once its transition ends).
      await p.expect(`focus on ${sel} to be seen`, () => p.page.evaluate(() => {
        const el = document.activeElement;
        const cs = getComputedStyle(el);
        return el.matches(':focus-visible') && (cs.outlineStyle !== 'none' || cs.borderTopColor === 'rgb(240, 240, 240)');
      }), (v) => v === true);
      return;
    }
  }
  assert.fail(`${sel} never got the focus`);
}

const focused = (p) => p.page.evaluate(() => document.activeElement && (document.activeElement.id || document.activeElement.textContent));

test('keyboard only: sign in, type and paste the key, save it (both faces)', async (t) => {
  for (const face of ['fake', 'none']) {
    await t.test(face === 'fake' ? 'window' : 'browser', async () => {
      const p = await env.open({
        bridge: face,
        handlers: {
          Login: (a) => ({ data: a[0] }), ReadClipboard: () => ({ data: 'pasted.KEY' }),
          SaveKey: () => ({ data: null }), GetStatus: () => ({ data: ONLINE }),
        },
      });
      await p.expectView('step1');
      await tabTo(p, '#username');
      await p.page.keyboard.type('alice');
      await tabTo(p, '#password');
      await p.page.keyboard.type('pw');
      await tabTo(p, '#loginBtn');
      await p.page.keyboard.press('Enter');
      await p.expectView('step2');
      assert.deepEqual(p.calls('Login'), [['alice', 'pw']]);

      await tabTo(p, '#officialKey');
      await p.page.keyboard.type('typed.KEY');
      if (face === 'fake') {
        // The window's paste button, pressed with Space, replaces what was typed.
        await tabTo(p, '.paste-btn');
        await p.page.keyboard.press('Space');
        await p.expect('the pasted key', () => p.value('#officialKey'), (v) => v === 'pasted.KEY');
      }
      await tabTo(p, '#keyBtn');
      await p.page.keyboard.press('Enter');
      await p.expectView('main');
      assert.deepEqual(p.calls('SaveKey'), [[face === 'fake' ? 'pasted.KEY' : 'typed.KEY']]);
      await p.close();
    });
  }
});

test('keyboard only: pause and resume, edit and save the plan, quit', async () => {
  let status = ONLINE;
  const p = await env.open({
    handlers: {
      GetInfo: () => ({ data: { configured: true, has_key: true, username: 'alice' } }),
      GetStatus: () => ({ data: status }), GetStats: () => ({ data: realisticStats() }),
      GetLedger: () => ({ data: realisticLedger() }), GetPlan: () => ({ data: PLAN }),
      Pause: () => { status = PAUSED; return { data: null }; },
      Resume: () => { status = ONLINE; return { data: null }; },
      SavePlan: () => ({ data: null }), Quit: () => ({ data: null }),
    },
  });
  await p.expectView('main');
  await p.expectText('#pauseBtn', '暂停出租');

  await tabTo(p, '#pauseBtn');
  await p.page.keyboard.press('Enter');
  await p.waitCalls('Pause', 1);
  await p.expectText('#pauseBtn', '恢复出租');
  await p.page.keyboard.press('Space');
  await p.waitCalls('Resume', 1);
  await p.expectText('#pauseBtn', '暂停出租');

  // The plan: open it, add a window, take one out again from behind, change the cap, Enter saves.
  await tabTo(p, '#planBox summary');
  await p.page.keyboard.press('Enter');
  await p.expect('the plan', () => p.value('#planKeep'), (v) => v === '90');
  await tabTo(p, '#planAddHour');
  await p.page.keyboard.press('Enter');
  await p.page.keyboard.type('19:00-21:00');
  await tabTo(p, 'button[aria-label="删除出租时段 2"]', true);
  await p.page.keyboard.press('Space');
  assert.equal(await p.page.evaluate(() => document.activeElement.getAttribute('aria-label')), '出租时段 2（HH:MM-HH:MM）', 'focus stays in the list');
  await tabTo(p, '#planDaily');
  await p.page.keyboard.type('800000'); // tabbing in selects the old value
  await p.page.keyboard.press('Enter');
  await p.waitCalls('SavePlan', 1);
  assert.deepEqual(JSON.parse(p.calls('SavePlan')[0][0]), {
    hours: ['22:00-08:00', '19:00-21:00'], daily_tokens: 800000, keep_days: 90, quota_refusals: 3, quota_minutes: 5, cooldown_minutes: 30,
    version: '0123456789abcdef',
  });

  // Quit: the dialog takes the focus and holds it; 取消 gives it back to 退出.
  const quit = '.actions button:nth-child(3)';
  await tabTo(p, quit, true);
  await p.page.keyboard.press('Enter');
  assert.equal(await focused(p), 'confirmDialog');
  await tabTo(p, '#confirmNoBtn');
  await p.page.keyboard.press('Space');
  assert.equal(await p.hidden('#confirmModal'), true);
  assert.equal(await p.page.evaluate((s) => document.activeElement === document.querySelector(s), quit), true);
  assert.equal(p.calls('Quit').length, 0);
  await p.page.keyboard.press('Enter');
  for (let i = 0; i < 6; i++) {
    await p.page.keyboard.press('Tab');
    const id = await p.page.evaluate(() => (document.activeElement.closest('#confirmModal') ? 'in' : document.activeElement.tagName));
    assert.ok(id === 'in' || id === 'BODY', `focus left the dialog: ${id}`);
  }
  await tabTo(p, '#confirmModal button.primary');
  await p.page.keyboard.press('Enter');
  await p.waitCalls('Quit', 1);
  await p.close();
});
