'use strict';
// Serves the page with a canned controller for looking at it in any browser:
//   node preview.js [step1|step2|main|relogin] [port]
// Loopback only; Ctrl-C ends it.
const { startServer, FRESH_STATUS } = require('./server');
const { ONLINE, TOKEN_BAD, INFO_READY, PLAN, realisticStats, realisticLedger } = require('./fixtures');

(async () => {
  const view = process.argv[2] || 'main';
  const port = Number(process.argv[3] || 0);
  const srv = await startServer(port);
  const s = srv.defaultSession();
  const info = {
    step1: { configured: false, username: '', has_key: false },
    step2: { configured: true, username: 'alice', has_key: false },
    main: INFO_READY,
    relogin: INFO_READY,
  }[view];
  let status = view === 'relogin' ? TOKEN_BAD : ONLINE;
  s.on('GetInfo', () => ({ data: info }));
  s.on('GetStatus', () => ({ data: status }));
  // Today's column is the current Beijing date.
  s.on('GetStats', () => ({ data: realisticStats(new Date(Date.now() + 8 * 3600000).toISOString().slice(0, 10)) }));
  s.on('GetLedger', () => ({ data: realisticLedger(Date.now()) }));
  let plan = PLAN;
  s.on('GetPlan', () => ({ data: plan }));
  s.on('SavePlan', (args) => {
    const p = JSON.parse(args[0]);
    if ((p.hours || []).some((h) => !/^\d\d:\d\d-\d\d:\d\d$/.test(h))) return { err: '出租时段格式应为 HH:MM-HH:MM' };
    plan = { ...plan, ...p };
    return { data: null };
  });
  s.on('Login', (args) => (args[1] === 'bad' ? { err: '用户名或密码错误' } : { data: args[0] }));
  s.on('SaveKey', (args) => (String(args[0]).trim() === '' ? { err: 'key 不能为空' } : { data: null }));
  s.on('ReadClipboard', () => ({ data: '5f2c81d0e4a94b7c.QxTmPzRw' }));
  s.on('Pause', () => { status = { online: false, detail: '已暂停出租', req_handled: 0 }; return { data: null }; });
  s.on('Resume', () => { status = ONLINE; return { data: null }; });
  s.on('RestartAgent', () => { status = ONLINE; return { data: null }; });
  s.on('OpenConsole', () => ({ err: '获取控制台链接失败' }));
  s.on('Quit', () => { status = FRESH_STATUS; return {}; });
  console.log(`${srv.url}/`);
})();
