// Orvane page: setup wizard, dashboard, figures, the local ledger and the
// lending plan. One file past the usual size because the app carries exactly
// three page files (index.html, main.js, styles.css) inside itself.
//
// Script bridge. The window shell places one object in the page's global scope:
//
//   window.orvaneBridge = {
//     on(eventName, callback),  // subscribe; callback(data) gets the event's data as a parsed JSON value
//     openURL(url),             // open url in the user's default browser
//   };
//
// Either member may be missing (a plain browser has no bridge at all), so the
// page checks before each use: without `on` it relies on polling alone, and
// without a working `openURL` it falls back to window.open(url, "_blank").
//
// Everything else reaches the controller through call() below: POST "/ipc/<Name>".
//
// Browser mode: orvane-relay --ui serves this page to an ordinary browser,
// which has no bridge. There the clipboard is the browser's own (the relay's
// machine's clipboard is never read), Ctrl+V is the browser's native paste,
// the console link comes back in OpenConsole's reply and opens in a new tab,
// and after 退出 the page says that the relay has stopped. The relay hands
// the page a call secret in the address's fragment (#orvane-session=...),
// which no server ever sees; the page keeps it in this origin's session
// storage, drops it from the address, and sends it with every call.
'use strict';

// Build settings, substituted into this file when the app is built.
const REGISTER_URL = '@ORVANE_DEFAULT_SERVER@' + '/';

const STATUS_POLL_MS = 3000;
const STATS_POLL_MS = 20000;
const TOGGLE_REREAD_MS = 500;
const TOAST_SHOW_MS = 10;
const TOAST_LIFE_MS = 3000;
const TOAST_FADE_MS = 300;

// Page state; everything else lives in the document.
let paused = false;
let confirmCb = null;
// The platform's figures for today, kept to set beside the ledger's.
let platformToday = null;
// Where focus goes back to when the confirm dialog closes.
let confirmReturn = null;

function $(id) { return document.getElementById(id); }

function text(v) { return v === undefined || v === null ? '' : String(v); }

// The text a failed call shows: the error's message, or the error itself.
function errMsg(e) {
  if (e && typeof e === 'object' && typeof e.message === 'string') return e.message;
  return String(e);
}

// ---------------------------------------------------------------- calls

const SESSION_KEY = 'orvane-session';
const callSecret = (() => {
  const m = /^#orvane-session=([0-9a-f]{32})$/.exec(location.hash);
  try {
    if (m) {
      sessionStorage.setItem(SESSION_KEY, m[1]);
      history.replaceState(null, '', location.pathname + location.search);
    }
    return sessionStorage.getItem(SESSION_KEY) || '';
  } catch (e) {
    return m ? m[1] : '';  // no storage here (the window has no secret either)
  }
})();

function postJson(path, body) {
  const headers = { 'content-type': 'application/json' };
  if (callSecret) headers['x-orvane-session'] = callSecret;
  return fetch(path, { method: 'POST', headers, body });
}

async function call(name, ...args) {
  let res = await postJson('/ipc/' + name, JSON.stringify(args));
  // Another local server can replace or delete the session cookie; the
  // secret, which only this page holds, renews it once.
  if (res.status === 403 && callSecret && (await postJson('/session', '{}')).ok) {
    res = await postJson('/ipc/' + name, JSON.stringify(args));
  }
  // The reply is JSON whatever the HTTP status; "__err" decides success.
  const reply = await res.json();
  if (reply === null || typeof reply !== 'object') return undefined;
  if (typeof reply.__err === 'string' && reply.__err !== '') throw new Error(reply.__err);
  return reply.data === null ? undefined : reply.data;
}

function bridge() {
  const b = window.orvaneBridge;
  return b && (typeof b === 'object' || typeof b === 'function') ? b : null;
}

function browserMode() { return bridge() === null; }

// The browser's clipboard text, or '' when it is empty, refused or missing.
async function browserClipboard() {
  try {
    if (navigator.clipboard && typeof navigator.clipboard.readText === 'function') {
      return await navigator.clipboard.readText();
    }
  } catch (e) {
    // permission refused
  }
  return '';
}

// ---------------------------------------------------------------- views

function show(id) {
  const was = $(id).classList.contains('hidden');
  for (const v of ['step1', 'step2', 'main', 'loading']) $(v).classList.add('hidden');
  $(id).classList.remove('hidden');
  // A new view: the keyboard starts at its first control, not on the body.
  if (was) focusFirst($(id));
}

const CONTROLS = 'input, textarea, select, button, a[href], summary, [tabindex="0"]';

function focusFirst(view) {
  for (const el of view.querySelectorAll(CONTROLS)) {
    if (el.disabled || el.closest('.hidden') || el.getClientRects().length === 0) continue;
    el.focus();
    return;
  }
}

function start() {
  call('GetInfo').then(onInfo, (e) => {
    const p = document.createElement('p');
    p.className = 'load-err';
    p.textContent = '初始化失败：' + errMsg(e);
    $('loading').replaceChildren(p);
  });

  const b = bridge();
  if (b && typeof b.on === 'function') {
    try {
      b.on('status', onStatusEvent);
    } catch (e) {
      // No events then; the dashboard's polling still keeps the status fresh.
    }
  }

  document.addEventListener('keydown', onKeyDown);
  wireHandlers();
}

// Every handler is wired here: the page runs under a policy without inline script.
function wireHandlers() {
  const click = (id, fn) => $(id).addEventListener('click', fn);
  click('loginBtn', doLogin);
  click('registerLink', (e) => { e.preventDefault(); openRegister(); });
  click('pasteBtn', pasteKey);
  click('keyBtn', doSaveKey);
  click('reloginBtn', doRelogin);
  click('consoleBtn', openConsole);
  click('pauseBtn', togglePause);
  click('quitBtn', quitApp);
  click('confirmNoBtn', confirmNo);
  click('confirmYesBtn', confirmYes);
  click('lgPrev', () => stepDay(-1));
  click('lgNext', () => stepDay(1));
  click('lgToday', () => showDay(null));
  click('lgCsvDay', () => downloadCsv(shownDay || ledgerToday(), shownDay || ledgerToday()));
  click('lgCsvAll', downloadAllCsv);
  $('lgChart').addEventListener('click', onChartClick);
  $('lgScroll').addEventListener('scroll', markScrollEnds);
  window.addEventListener('resize', markScrollEnds);
}

function onInfo(info) {
  info = info && typeof info === 'object' ? info : {};
  $('loading').classList.add('hidden');
  $('who').textContent = text(info.username);
  if (info.configured === true && info.has_key === true) {
    enterDashboard();
  } else if (info.configured === true) {
    show('step2');
  } else {
    show('step1');
  }
}

function enterDashboard() {
  show('main');
  pollStatus();
  pollStats();
  pollLedger();
  pollHistory();
  readPlan();
}

function onStatusEvent(data) {
  if (typeof data === 'string') {
    try { data = JSON.parse(data); } catch (e) { return; }
  }
  ++statusStamp;
  renderStatus(data);
  // A status change (a request ended, a pause) is when the ledger and the
  // run's figures move.
  if (!$('main').classList.contains('hidden')) {
    readLedger();
    readRun();
  }
}

// ---------------------------------------------------------------- wizard

async function doLogin() {
  const btn = $('loginBtn');
  const msg = $('loginMsg');
  msg.textContent = '';
  btn.disabled = true;
  btn.textContent = '登录中…';
  try {
    const name = await call('Login', $('username').value.trim(), $('password').value);
    $('whoami').textContent = text(name);
    show('step2');
  } catch (e) {
    msg.textContent = errMsg(e);
  }
  btn.disabled = false;
  btn.textContent = '登录并绑定本机';
}

async function doSaveKey() {
  const btn = $('keyBtn');
  const msg = $('keyMsg');
  msg.textContent = '';
  btn.disabled = true;
  try {
    // Sent as typed: the controller trims it and rejects an empty key.
    await call('SaveKey', $('officialKey').value);
    enterDashboard();
  } catch (e) {
    msg.textContent = errMsg(e);
  }
  btn.disabled = false;
}

async function pasteKey() {
  let clip;
  try {
    clip = browserMode() ? await browserClipboard() : await call('ReadClipboard');
  } catch (e) {
    return;
  }
  const key = text(clip).trim();
  if (key !== '') {
    $('officialKey').value = key;
    $('keyMsg').textContent = '';
  } else {
    $('keyMsg').textContent = '剪贴板是空的';
  }
}

// ---------------------------------------------------------------- status

// What the status rendered last was: 'auto' (the plan paused), 'manual'
// (the seller paused), 'other', or null before the first.
let shownKind = null;
// A resume this page asked for: its status brings no "resumed by the plan" toast.
let ownResume = false;
// The controller's figures for the whole run (GetRun): requests since the
// relay started, across pauses and restarts, and when the current pause
// began. Null until read (or where the host has none).
let runFigures = null;
// The status rendered last, rendered again when the run's figures arrive.
let lastStatus = null;

// An automatic pause's detail starts with "已暂停" ("已暂停：不在出租时段…");
// the seller's own is the fixed paused status.
const AUTO_PAUSE = '已暂停';

function statusKind(online, paused, detail) {
  if (online || !paused) return 'other';
  return detail.startsWith(AUTO_PAUSE) && detail !== '已暂停出租' ? 'auto' : 'manual';
}

// The detail line without what the title already says.
function subText(title, detail) {
  if (detail === '' || title.includes(detail)) return '';
  if (title === '已暂停出租' && detail.startsWith(AUTO_PAUSE + '：')) return detail.substring(AUTO_PAUSE.length + 1);
  return detail;
}

function noteTransition(kind, detail) {
  const before = shownKind;
  shownKind = kind;
  if (before === null) return;  // the state the page found, not a change
  if (kind === 'auto' && before !== 'auto') toast(detail, false);
  else if (before === 'auto' && kind === 'other' && !ownResume) toast('已按出租计划恢复出租', false);
  if (kind === 'other') ownResume = false;
}

// A pause: offline, with "暂停" in the detail.
function isPause(s) {
  return s.online !== true && text(s.detail).includes('暂停');
}

function renderStatus(s) {
  s = s && typeof s === 'object' ? s : {};
  lastStatus = s;
  const detail = text(s.detail);
  noteTransition(statusKind(s.online === true, isPause(s), detail), detail);
  paintStatus(s);
}

// The run's figures: what the controller counted, else the agent's own.
function runHandled(s) {
  if (runFigures && isNum(runFigures.handled)) return runFigures.handled;
  return isNum(s.req_handled) ? s.req_handled : 0;
}

// The date, time and zone of an RFC 3339 time ("2026-12-18 09:46 UTC+8"):
// 上线于 is the relay's clock, which may not be the seller's.
function zonedTitle(t) {
  const m = /^(\d{4}-\d{2}-\d{2})T(\d{2}:\d{2}):\d{2}(?:\.\d+)?(Z|([+-])(\d{2}):(\d{2}))$/.exec(t);
  if (!m) return '';
  let zone = 'UTC';
  if (m[3] !== 'Z' && (m[5] !== '00' || m[6] !== '00')) {
    zone += m[4] + Number(m[5]) + (m[6] === '00' ? '' : ':' + m[6]);
  }
  return m[1] + ' ' + m[2] + ' ' + zone;
}

function pauseStart() {
  return runFigures && isNum(runFigures.paused_at_ms) ? runFigures.paused_at_ms : null;
}

function paintStatus(s) {
  const online = s.online === true;
  const tokenBad = s.token_invalid === true;
  const detail = text(s.detail);
  paused = isPause(s);

  $('dot').className = 'dot ' + (online ? 'on' : 'off');
  let title = '离线 · 重连中';
  if (online) title = '在线 · 出租中';
  else if (tokenBad) title = '登录已失效';
  else if (paused) title = '已暂停出租';
  setText($('stTitle'), title);
  setText($('stSub'), subText(title, detail));
  setText($('stTotalSub'), '本次运行 ' + fmtNum(runHandled(s)));
  if (paused && !online) {
    const at = pauseStart();
    // In the plan's zone, like the pause's detail and the ledger's times.
    const p = at === null ? null : zoneParts(at, planZone.name);
    setText($('stSince'), p === null ? '–' : p.hour + ':' + p.minute);
    setText($('stSinceLabel'), '暂停于');
    $('stSince').title = p === null ? '' : (p.year + '-' + p.month + '-' + p.day + ' ' + p.hour + ':' + p.minute + ' ' + planZone.label).trim();
  } else {
    const since = text(s.since);
    // HH:MM of the RFC 3339 time, in the offset the agent wrote it in.
    setText($('stSince'), since === '' ? '-' : since.substring(11, 16));
    setText($('stSinceLabel'), '上线于');
    $('stSince').title = zonedTitle(since);
  }
  setText($('pauseBtn'), paused ? '恢复出租' : '暂停出租');

  const box = $('reloginBox');
  if (tokenBad) {
    box.classList.remove('hidden');
    if ($('reUser').value === '') $('reUser').value = $('who').textContent;
  } else {
    box.classList.add('hidden');
  }
}

// Replies may arrive out of order, and after a status event newer than what
// they read: each read or event takes the next number, and a reply whose
// number is no longer the newest is stale (rendering it would flip the
// status back, and toast a pause that already ended).
let statusStamp = 0;
let runStamp = 0;

function readStatusOnce() {
  readRun();
  const stamp = ++statusStamp;
  return call('GetStatus').then((s) => { if (stamp === statusStamp) renderStatus(s); }, () => {});
}

// The run's figures; the status shown is painted again with them.
function readRun() {
  const stamp = ++runStamp;
  return call('GetRun').then((r) => {
    if (stamp !== runStamp) return;
    runFigures = r && typeof r === 'object' ? r : null;
    if (lastStatus !== null) paintStatus(lastStatus);
  }, () => {});
}

function pollStatus() {
  readStatusOnce();
  setInterval(readStatusOnce, STATUS_POLL_MS);
}

function pollStats() {
  const read = () => call('GetStats').then(renderStats, () => {});
  read();
  setInterval(read, STATS_POLL_MS);
}

// ---------------------------------------------------------------- ledger reads

let ledgerPending = false;
// Today's ledger as read last; the comparison and the pause time use it.
let lastLedger = null;
// The earlier day the panel shows ("YYYY-MM-DD"), or null for today.
let shownDay = null;
// The kept days as read last, {today, days: [{day, requests, prompt_tokens, ...}]}.
// (Not named `history`: a global of that name would hide window.history.)
let ledgerHistory = null;
const HISTORY_POLL_MS = 60000;

function readLedger() {
  // One read at a time: events may come faster than answers.
  if (ledgerPending) return;
  ledgerPending = true;
  const day = shownDay;
  const read = day === null ? call('GetLedger') : call('GetLedgerDay', day);
  read.then((l) => {
    ledgerPending = false;
    setText($('lgMsg'), '');
    l = l && typeof l === 'object' ? l : null;
    if (day === null) lastLedger = l;
    // The platform answered first: this read is the nearest to its figures.
    if (day === null && platformToday !== null && localAtPlatform === null) localAtPlatform = l;
    // A step to another day while this read was out: its answer is stale.
    if (day === shownDay) renderLedger(l);
    else readLedger();
  }, (e) => {
    ledgerPending = false;
    setText($('lgMsg'), errMsg(e));
  });
}

function pollLedger() {
  readLedger();
  setInterval(readLedger, STATUS_POLL_MS);
}

function readHistory() {
  return call('GetLedgerHistory').then((h) => {
    ledgerHistory = h && typeof h === 'object' && Array.isArray(h.days) ? h : null;
    renderChart();
    renderDayNav();
  }, () => {});
}

function pollHistory() {
  readHistory();
  setInterval(readHistory, HISTORY_POLL_MS);
}

// ---------------------------------------------------------------- ledger history

function ledgerToday() {
  if (ledgerHistory && typeof ledgerHistory.today === 'string') return ledgerHistory.today;
  if (lastLedger && typeof lastLedger.day === 'string') return lastLedger.day;
  return beijingToday();
}

function firstKeptDay() {
  return ledgerHistory && ledgerHistory.days.length > 0 ? text(ledgerHistory.days[0].day) : ledgerToday();
}

// "YYYY-MM-DD" moved by `n` days.
function addDays(day, n) {
  return new Date(Date.parse(day + 'T00:00:00Z') + n * 86400000).toISOString().substring(0, 10);
}

function showDay(day) {
  shownDay = day === null || day >= ledgerToday() ? null : day;
  renderDayNav();
  readLedger();
  renderChart();
}

function stepDay(n) {
  const next = addDays(shownDay || ledgerToday(), n);
  if (next < firstKeptDay()) return;
  showDay(next);
}

function renderDayNav() {
  const day = shownDay || ledgerToday();
  $('lgPrev').disabled = day <= firstKeptDay();
  $('lgNext').disabled = shownDay === null;
  $('lgToday').disabled = shownDay === null;
  const label = shownDay === null ? '今日' : '当日';
  setText($('lgReqsLabel'), label + '请求');
  setText($('lgTokLabel'), label + ' Tokens');
  setText($('lgModelsTitle'), label + '模型');
  setText($('lgEventsTitle'), label + '自动暂停 / 恢复');
  setText($('lgCaption'), (shownDay === null ? '今日' : shownDay + ' ') + '本机记录与平台统计对照');
  $('lgRecentBox').classList.toggle('hidden', shownDay !== null);
}

function dayTokens(d) { return num(d.prompt_tokens) + num(d.completion_tokens); }

// Tokens per kept day, as a small inline chart; a bar steps to its day.
function renderChart() {
  const box = $('lgChart');
  const days = ledgerHistory ? ledgerHistory.days : [];
  setText($('lgChartDays'), days.length > 0 ? String(days.length) : '–');
  if (days.length === 0) {
    box.replaceChildren();
    return;
  }
  const NS = 'http://www.w3.org/2000/svg';
  const W = 600, H = 80, GAP = days.length > 120 ? 0 : 1;
  const step = W / days.length;
  const top = Math.max(1, ...days.map(dayTokens));
  const svg = document.createElementNS(NS, 'svg');
  svg.setAttribute('viewBox', '0 0 ' + W + ' ' + H);
  svg.setAttribute('preserveAspectRatio', 'none');
  svg.setAttribute('class', 'lg-svg');
  svg.setAttribute('role', 'img');
  const total = days.reduce((a, d) => a + dayTokens(d), 0);
  svg.setAttribute('aria-label', '近 ' + days.length + ' 天每日 Tokens，共 ' + fmtNum(total) + '，最多一天 ' + fmtNum(top));
  const shown = shownDay || ledgerToday();
  days.forEach((d, i) => {
    const tok = dayTokens(d);
    const h = tok > 0 ? Math.max(2, Math.round(tok / top * (H - 2))) : 1;
    const r = document.createElementNS(NS, 'rect');
    r.setAttribute('x', String(i * step));
    r.setAttribute('y', String(H - h));
    r.setAttribute('width', String(Math.max(step - GAP, 0.5)));
    r.setAttribute('height', String(h));
    r.setAttribute('class', 'lg-rect' + (text(d.day) === shown ? ' shown' : ''));
    r.dataset.day = text(d.day);
    const t = document.createElementNS(NS, 'title');
    t.textContent = text(d.day) + ' · ' + fmtNum(tok) + ' tokens · ' + fmtNum(d.requests) + ' 请求' +
      (num(d.unknown_usage) > 0 ? ' · ' + fmtNum(d.unknown_usage) + ' 次未报告用量' : '');
    r.appendChild(t);
    svg.appendChild(r);
  });
  box.replaceChildren(svg);
}

function onChartClick(e) {
  const day = e.target && e.target.dataset ? e.target.dataset.day : undefined;
  if (typeof day === 'string' && day !== '') showDay(day);
}

async function downloadCsv(from, to) {
  let csv;
  try {
    csv = await call('GetLedgerCsv', from, to);
  } catch (e) {
    toast(errMsg(e), true);
    return;
  }
  const blob = new Blob([text(csv)], { type: 'text/csv;charset=utf-8' });
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = 'orvane-ledger-' + (from === to ? from : from + '_' + to) + '.csv';
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 1000);
}

function downloadAllCsv() {
  downloadCsv(firstKeptDay(), ledgerToday());
}

// A cue on tables that scroll sideways, shown only while they do.
function markScrollEnds() {
  const el = $('lgScroll');
  const wide = el.scrollWidth > el.clientWidth + 1;
  el.classList.toggle('scrolls', wide);
  el.classList.toggle('at-end', el.scrollLeft + el.clientWidth >= el.scrollWidth - 1);
  $('lgScrollCue').classList.toggle('hidden', !wide);
}

// ---------------------------------------------------------------- actions

async function togglePause() {
  const resuming = paused;
  try {
    await call(resuming ? 'Resume' : 'Pause');
  } catch (e) {
    toast(errMsg(e), true);
    return;
  }
  if (resuming) ownResume = true;
  paused = !paused;
  // The button's text follows the next rendered status, not this click.
  setTimeout(readStatusOnce, TOGGLE_REREAD_MS);
}

async function doRelogin() {
  const msg = $('reloginMsg');
  msg.textContent = '';
  const user = $('reUser').value.trim();
  const pass = $('rePass').value;
  if (user === '' || pass === '') {
    msg.textContent = '请输入账号和密码';
    return;
  }
  try {
    const name = await call('Login', user, pass);
    $('who').textContent = text(name);
    $('rePass').value = '';
    await call('RestartAgent');
  } catch (e) {
    msg.textContent = errMsg(e);
    return;
  }
  $('reloginBox').classList.add('hidden');
  toast('已重新绑定本机，正在连接…', false);
}

function openConsole() {
  call('OpenConsole').then((link) => {
    // In a browser the link comes back instead of being opened by the relay.
    if (browserMode() && typeof link === 'string' && link !== '') openUrl(link);
  }, (e) => toast(errMsg(e), true));
}

// Only web addresses leave the page: another scheme (javascript:, file:)
// in a link from outside could act inside the page or on the machine.
function webUrl(url) {
  try {
    const u = new URL(text(url));
    return (u.protocol === 'https:' || u.protocol === 'http:') && u.hostname !== '' ? u.href : null;
  } catch (e) {
    return null;
  }
}

function quitApp() {
  askConfirm('退出后将停止出租（买家无法使用），确定？', () => {
    // In a browser: stopped, whether the answer made it out or not.
    const stopped = () => { if (browserMode()) showStopped(); };
    call('Quit').then(stopped, stopped);
  });
}

// Browser mode: the relay has ended, nothing on this page works any more.
function showStopped() {
  const p = document.createElement('p');
  p.className = 'load-err';
  p.textContent = '已退出：中继已停止，本页面不再可用。';
  $('loading').replaceChildren(p);
  show('loading');
}

function openRegister() {
  openUrl(REGISTER_URL);
}

function openUrl(raw) {
  const url = webUrl(raw);
  if (url === null) {
    toast('链接无效：只能打开 http 或 https 网址', true);
    return;
  }
  const b = bridge();
  if (b && typeof b.openURL === 'function') {
    try {
      const r = b.openURL(url);
      if (r && typeof r.then === 'function') r.then(null, () => window.open(url, '_blank'));
      return;
    } catch (e) {
      // fall through to the web view's own window.open
    }
  }
  if (browserMode()) window.open(url, '_blank', 'noopener');
  else window.open(url, '_blank');
}

// ---------------------------------------------------------------- confirm dialog

// The web view has no native confirm dialog; this is the page's own.
// While it is open the page behind is inert, so keyboard focus stays in it.
// Focus goes to the dialog itself, not to a button: no key may answer it.
function askConfirm(question, action) {
  $('confirmText').textContent = question;
  if ($('confirmModal').classList.contains('hidden')) confirmReturn = document.activeElement;
  $('confirmModal').classList.remove('hidden');
  $('views').inert = true;
  confirmCb = action;
  $('confirmDialog').focus();
}

function closeConfirm() {
  $('confirmModal').classList.add('hidden');
  $('views').inert = false;
  const back = confirmReturn;
  confirmReturn = null;
  if (back && typeof back.focus === 'function') back.focus();
}

function confirmYes() {
  closeConfirm();
  const action = confirmCb;
  confirmCb = null;
  if (action) action();
}

function confirmNo() {
  closeConfirm();
  confirmCb = null;
}

// ---------------------------------------------------------------- toasts

function toast(message, bad) {
  const el = document.createElement('div');
  el.className = bad ? 'toast bad' : 'toast';
  el.textContent = message;
  $('toasts').appendChild(el);
  setTimeout(() => el.classList.add('show'), TOAST_SHOW_MS);
  setTimeout(() => {
    el.classList.remove('show');
    setTimeout(() => el.remove(), TOAST_FADE_MS);
  }, TOAST_LIFE_MS);
}

// ---------------------------------------------------------------- keyboard

function isTextField(el) {
  if (!el) return false;
  if (el.tagName === 'TEXTAREA') return true;
  if (el.tagName !== 'INPUT') return false;
  return ['text', 'password', 'search', 'email', 'url', 'tel'].includes(el.type);
}

function onKeyDown(e) {
  // Enter that confirms an input-method composition is not ours.
  if (e.isComposing || e.keyCode === 229) return;
  if (e.key === 'Escape' && !$('confirmModal').classList.contains('hidden')) {
    e.preventDefault();
    confirmNo();
    return;
  }
  const el = e.target;
  const mod = e.metaKey || e.ctrlKey;
  // A browser's own paste works; only the app's web view needs the takeover.
  if (mod && (e.key === 'v' || e.key === 'V') && isTextField(el) && !browserMode()) {
    e.preventDefault();
    pasteInto(el);
    return;
  }
  if (e.key !== 'Enter' || !el) return;
  if (el.id === 'password') {
    doLogin();
  } else if (el.id === 'rePass') {
    doRelogin();
  } else if (el.id === 'officialKey' && mod) {
    e.preventDefault();
    doSaveKey();
  }
}

// The web view's own paste does not work in this window; paste through the
// controller's clipboard bridge instead.
async function pasteInto(el) {
  let clip;
  try {
    clip = await call('ReadClipboard');
  } catch (e) {
    return;
  }
  const s = text(clip);
  if (s === '') return;
  if (typeof el.setRangeText === 'function' && el.selectionStart !== null) {
    el.setRangeText(s, el.selectionStart, el.selectionEnd, 'end');
  } else {
    el.value += s;
  }
}

// ---------------------------------------------------------------- figures

function isNum(v) { return typeof v === 'number' && Number.isFinite(v); }
function num(v) { return isNum(v) ? v : 0; }

// Counts: unit chosen on the unrounded value. toFixed rounds the stored
// double to nearest, ties to the larger, which is the rounding we want.
function fmtNum(v) {
  if (!isNum(v)) return '–';
  if (v >= 1e8) return (v / 1e8).toFixed(2) + '亿';
  if (v >= 1e4) return (v / 1e4).toFixed(1) + '万';
  return String(v);
}

function fmtCny(v) {
  if (!isNum(v)) return '–';
  if (v >= 1e4) return '¥' + (v / 1e4).toFixed(2) + '万';
  if (v >= 100) return '¥' + v.toFixed(0);
  if (v >= 1) return '¥' + v.toFixed(2);
  if (v >= 0.01) return '¥' + v.toFixed(3);
  return '¥' + v.toFixed(4);
}

function tokOf(period) {
  if (!period || typeof period !== 'object') return 0;
  return num(period.prompt_tokens) + num(period.completion_tokens);
}

function delta(today, yesterday) {
  const t = num(today);
  const y = num(yesterday);
  if (y > 0) {
    const change = Math.floor(Math.abs(t - y) / y * 100 + 0.5);
    return '昨日 ' + fmtNum(y) + ' · ' + (t >= y ? '+' : '\u2212') + change + '%';
  }
  if (t > 0) return '昨日 0 · 新增';
  return '—';
}

function esc(s) {
  return text(s).replace(/[&<>"']/g, (c) => ({
    '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;',
  })[c]);
}

function group(v) { return v && typeof v === 'object' ? v : {}; }

function renderStats(st) {
  if (!st || typeof st !== 'object') return;
  const today = group(st.today);
  platformToday = today;
  localAtPlatform = lastLedger;
  renderCompare();
  const yesterday = group(st.yesterday);
  const week = group(st.week);
  const total = group(st.total);
  const keys = group(st.keys);
  const codes = group(st.codes);

  $('stTodayReqs').textContent = fmtNum(today.requests);
  $('stTodayReqsSub').textContent = delta(today.requests, yesterday.requests);
  $('stTodayTok').textContent = fmtNum(tokOf(st.today));
  $('stTodayTokSub').textContent = num(today.errors) > 0 ? '失败 ' + fmtNum(today.errors) : '无失败';
  $('stTodayCost').textContent = fmtCny(today.cost_cny);
  $('stKeys').textContent = fmtNum(keys.active);
  $('stKeysSub').textContent = '今日在用 ' + fmtNum(num(keys.used_today)) + ' / 共 ' + fmtNum(num(keys.total));
  $('stCodes').textContent = fmtNum(codes.active);
  $('stCodesSub').textContent = '累计已售 ' + fmtNum(num(codes.sold)) + ' 次';
  $('stTotalReqs').textContent = fmtNum(total.requests);

  let week7 = fmtNum(week.requests) + ' 请求 · ' + fmtNum(tokOf(st.week)) + ' tok · ' + fmtCny(week.cost_cny);
  if (num(week.errors) > 0) week7 += ' · 失败 ' + fmtNum(week.errors);
  $('stWeekSum').textContent = week7;

  renderBars(st.by_day);
  renderMiniList($('modelList'), st.models_top, {
    empty: '近 7 天无调用',
    name: (m) => text(m.model),
    tip: (m) => text(m.model),
    mid: (m) => fmtNum(m.tokens) + ' tok',
  });
  renderMiniList($('topKeys'), st.top_keys, {
    empty: '近 7 天无用量',
    name: (k) => '*' + text(k.tail),
    tip: (k) => (text(k.label) !== '' ? text(k.label) : text(k.tail)),
    mid: (k) => text(k.label),
  });
}

// Today's date as the platform counts days: UTC+8, whatever the machine's zone.
function beijingToday() {
  return new Date(Date.now() + 8 * 3600 * 1000).toISOString().substring(0, 10);
}

function barHeight(requests, scale) {
  if (!(requests > 0)) return 2;
  return Math.max(7, Math.floor(requests / scale * 100 + 0.5));
}

function el(tag, cls, content) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (content !== undefined) e.textContent = content;
  return e;
}

// Built as elements: the page's policy refuses style attributes in markup.
function renderBars(days) {
  const box = $('bars');
  if (!Array.isArray(days) || days.length === 0) {
    box.replaceChildren();
    return;
  }
  const today = beijingToday();
  let scale = 1;
  for (const d of days) scale = Math.max(scale, num(d && d.requests));
  box.replaceChildren(...days.map((d) => {
    d = group(d);
    const day = text(d.day);
    const reqs = num(d.requests);
    const col = el('div', 'bar-col' + (day === today ? ' today' : ''));
    col.title = day + ' · ' + fmtNum(d.requests) + ' 请求 · ' + fmtNum(d.tokens) + ' tokens';
    const area = el('div', 'bar-area');
    const bar = el('div', 'bar');
    bar.style.height = barHeight(reqs, scale) + '%';
    area.appendChild(bar);
    col.append(area, el('div', 'bar-n', reqs > 0 ? fmtNum(reqs) : ''), el('div', 'bar-d mono', day.substring(5)));
    return col;
  }));
}

function renderMiniList(el, rows, how) {
  el.innerHTML = miniListHtml(rows, how);
}

function miniListHtml(rows, how) {
  if (!Array.isArray(rows) || rows.length === 0) {
    return '<div class="mini-row"><span class="dim">' + esc(how.empty) + '</span></div>';
  }
  const right = how.right || ((r) => fmtNum(r.requests) + ' 次');
  return rows.map((r) => {
    r = group(r);
    return '<div class="mini-row">' +
      '<span class="nm mono" title="' + esc(how.tip(r)) + '">' + esc(how.name(r)) + '</span>' +
      '<span class="mid">' + esc(how.mid(r)) + '</span>' +
      '<span class="sub mono">' + esc(right(r)) + '</span>' +
      '</div>';
  }).join('');
}

// ---------------------------------------------------------------- ledger panel

// Local wall-clock time of a millisecond timestamp, HH:MM:SS.
// A request's time in the plan's zone (see planZone), as the status and the
// terminal give times.
function clockOf(ms) {
  if (!isNum(ms)) return '–';
  const p = zoneParts(ms, planZone.name);
  return p.hour + ':' + p.minute + ':' + p.second;
}

function fmtMs(ms) {
  if (!isNum(ms)) return '–';
  return ms < 1000 ? String(Math.round(ms)) + ' ms' : (ms / 1000).toFixed(1) + ' s';
}

// Local minus platform, signed and grouped like every count; "一致" when
// equal, "–" while either is unknown.
function diffText(local, platform) {
  if (!isNum(local) || !isNum(platform)) return '–';
  if (local === platform) return '一致';
  return (local > platform ? '+' : '\u2212') + fmtNum(Math.abs(local - platform));
}

function ledgerTokens(l) {
  if (!isNum(l.prompt_tokens) && !isNum(l.completion_tokens)) return null;
  return num(l.prompt_tokens) + num(l.completion_tokens);
}

// What the platform had counted today before this machine's records began:
// taken once, when this page first sees both figures (the window opens with
// the relay), and shown as its own line instead of inside the difference.
let platformBefore = null;

// Today's ledger as it stood when the platform's figures arrived. The
// difference compares both sides at that one moment: the platform is read
// every 20 s, the ledger with each request, and what was relayed between
// the two reads is no difference.
let localAtPlatform = null;

// A figure with its exact value in the tooltip.
function putCount(id, v) {
  setText($(id), fmtNum(v === null ? undefined : v));
  $(id).title = isNum(v) ? String(v) + '（精确值）' : '';
}

// The day the panel shows, as read last (today's or an earlier day's).
let shownLedger = null;

function renderCompare() {
  const l = group(shownLedger);
  const today = shownDay === null;
  const localReqs = isNum(l.requests) ? l.requests : null;
  const localTok = shownLedger ? ledgerTokens(l) : null;
  // The platform's figures cover today only.
  const plat = today ? platformToday : null;
  let platReqs = plat && isNum(plat.requests) ? plat.requests : null;
  let platTok = plat && (isNum(plat.prompt_tokens) || isNum(plat.completion_tokens)) ? tokOf(plat) : null;
  // The local side of the difference: today's, at the platform's reading.
  const paired = today && localAtPlatform ? group(localAtPlatform) : l;
  const pairedReqs = isNum(paired.requests) ? paired.requests : null;
  const pairedTok = ledgerTokens(paired);
  if (today && platformBefore === null && pairedReqs !== null && platReqs !== null) {
    platformBefore = {
      requests: Math.max(0, platReqs - pairedReqs),
      tokens: platTok === null ? 0 : Math.max(0, platTok - num(pairedTok)),
    };
  }
  const before = today && platformBefore ? platformBefore : { requests: 0, tokens: 0 };
  $('lgBeforeRow').classList.toggle('hidden', !(before.requests > 0 && platReqs !== null));
  setText($('lgBefore'), fmtNum(before.requests) + ' 请求 · ' + fmtNum(before.tokens) + ' tok');
  putCount('lgReqs', localReqs);
  putCount('lgTok', localTok);
  putCount('lgPlatReqs', platReqs);
  putCount('lgPlatTok', platTok);
  if (platReqs !== null) platReqs -= before.requests;
  if (platTok !== null) platTok -= before.tokens;
  const rd = diffText(pairedReqs, platReqs);
  const unknown = num(l.unknown_usage);
  // Tokens of answers without a usage report are missing here, not there.
  const uncertain = unknown > 0 && platTok !== null;
  const td = uncertain ? '不可比（' + fmtNum(unknown) + ' 次未报告用量）' : diffText(pairedTok, platTok);
  setText($('lgReqsDiff'), rd);
  setText($('lgTokDiff'), td);
  $('lgReqsDiff').classList.toggle('lg-differs', rd !== '一致' && rd !== '–');
  $('lgTokDiff').classList.toggle('lg-differs', !uncertain && td !== '一致' && td !== '–');
  $('lgTokDiff').classList.toggle('lg-uncertain', uncertain);
}

// Writes only what changed, so a refresh every few seconds neither flickers
// nor loses a reader's scroll position or selection.
function setText(el, s) {
  if (el.textContent !== s) el.textContent = s;
}

function setHtml(el, html) {
  if (el.dataset.rendered !== html) {
    el.innerHTML = html;
    el.dataset.rendered = html;
  }
}

function endingText(r) {
  const ending = text(r.ending);
  if (ending === '' || ending === 'end') return '';
  if (ending === 'cancelled') return '已取消';
  return '出错 ' + ending;
}

function recentRow(r) {
  r = group(r);
  const model = text(r.model) === '' ? '未知模型' : text(r.model);
  const status = isNum(r.status) ? String(r.status) : '–';
  const ending = endingText(r);
  const bad = ending !== '' || (isNum(r.status) && r.status >= 400);
  const tok = isNum(r.prompt_tokens) || isNum(r.completion_tokens)
    ? fmtNum(r.prompt_tokens) + ' / ' + fmtNum(r.completion_tokens) : '未报告';
  const tip = text(r.path) + (r.streamed === true ? ' · 流式' : '') +
    (isNum(r.head_ms) ? ' · 首包 ' + fmtMs(r.head_ms) : '');
  return '<tr>' +
    '<td class="mono">' + esc(clockOf(r.started_ms)) + '</td>' +
    '<td class="mono lg-model" title="' + esc(tip) + '">' + esc(model) + '</td>' +
    '<td class="mono' + (bad ? ' lg-bad' : '') + '">' + esc(status + (ending !== '' ? ' · ' + ending : '')) + '</td>' +
    '<td class="mono">' + esc(fmtMs(r.total_ms)) + '</td>' +
    '<td class="mono">' + esc(tok) + '</td>' +
    '</tr>';
}

const EVENT_KINDS = { paused: '已暂停', resumed: '已恢复' };

// A model's tokens: "未报告" when none of its answers said, and the count
// of those without a report beside the known figure otherwise.
function modelTokens(m) {
  const reqs = num(m.requests);
  const unknown = num(m.unknown_usage);
  const tok = num(m.prompt_tokens) + num(m.completion_tokens);
  if (reqs > 0 && unknown >= reqs) return '未报告';
  return fmtNum(tok) + ' tok' + (unknown > 0 ? ' · ' + fmtNum(unknown) + ' 次未报告' : '');
}

function modelName(m) {
  if (isNum(m.others)) return '其他 ' + fmtNum(m.others) + ' 个模型';
  return text(m.model) === '' ? '未知模型' : text(m.model);
}

function renderLedger(l) {
  if (!l) return;
  shownLedger = l;
  const past = l.today === false;
  setText($('lgDay'), (text(l.day) === '' ? '今日' : text(l.day)) + '（北京时间）');
  renderCompare();

  const notes = [];
  if (num(l.unknown_usage) > 0) notes.push('<span class="dim">其中 ' + esc(fmtNum(l.unknown_usage)) + ' 次请求服务商未报告用量，其 tokens 未计入</span>');
  if (num(l.dropped) > 0) notes.push('<span class="lg-bad">' + esc(fmtNum(l.dropped)) + ' 条记录未能写入账本（磁盘繁忙或已满）</span>');
  setHtml($('lgNotes'), notes.join(''));

  const models = Array.isArray(l.by_model) ? l.by_model : [];
  setHtml($('lgModels'), miniListHtml(models, {
    empty: past ? '当日无请求' : '今日无请求',
    name: modelName,
    tip: modelName,
    mid: modelTokens,
    right: (m) => fmtNum(m.requests) + ' 次',
  }));
  const events = Array.isArray(l.events) ? l.events : [];
  setHtml($('lgEvents'), miniListHtml(events, {
    empty: past ? '当日无自动暂停' : '今日无自动暂停',
    name: (e) => clockOf(e.at_ms),
    tip: (e) => clockOf(e.at_ms),
    mid: (e) => text(e.detail),
    right: (e) => EVENT_KINDS[text(e.kind)] || text(e.kind),
  }));
  const recent = Array.isArray(l.recent) ? l.recent.slice(0, 50) : [];
  setHtml($('lgRecent'), recent.length === 0
    ? '<tr><td colspan="5" class="dim">今日还没有请求经过本机</td></tr>'
    : recent.map(recentRow).join(''));
  markScrollEnds();
}

// ---------------------------------------------------------------- plan editor

const PLAN_REASONS = {
  hours: '不在出租时段', cap: '今日 token 已达上限', quota: '服务商额度受限，冷却中', manual: '已手动暂停',
  plan_error: '出租计划无法读取',
};

// The zone the plan's hours are read in; every clock time the page shows
// is given in it, with its offset, so both faces show one instant alike.
let planZone = { name: '', label: '' };

function zoneParts(ms, zone) {
  const opts = { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23',
    year: 'numeric', month: '2-digit', day: '2-digit' };
  try {
    if (zone) opts.timeZone = zone;
    const parts = {};
    for (const p of new Intl.DateTimeFormat('en-GB', opts).formatToParts(new Date(ms))) parts[p.type] = p.value;
    return parts;
  } catch (e) {
    return zone ? zoneParts(ms, '') : {};
  }
}

// "HH:MM" in the plan's zone with its offset, the date in front when it is
// not today there.
function whenText(ms) {
  const p = zoneParts(ms, planZone.name);
  const today = zoneParts(Date.now(), planZone.name);
  let s = p.hour + ':' + p.minute;
  if (p.day !== today.day || p.month !== today.month) s = p.month + '-' + p.day + ' ' + s;
  return planZone.label ? s + ' ' + planZone.label : s;
}

function planStateText(state) {
  const st = group(state);
  let s = st.lend === false ? '当前：暂停出租' : '当前：出租中';
  const reason = text(st.reason);
  // The detail already says why and when, in the plan's zone; the reason's
  // own words stand in when it is empty.
  if (text(st.detail) !== '') s += ' · ' + text(st.detail);
  else if (reason !== '') s += ' · ' + (PLAN_REASONS[reason] || reason);
  if (st.lend !== false && isNum(st.until_ms)) s += ' · 至 ' + whenText(st.until_ms);
  return s;
}

function hourRow(value, i) {
  const row = document.createElement('div');
  row.className = 'plan-hour';
  const input = document.createElement('input');
  input.type = 'text';
  input.className = 'plan-hour-input';
  input.value = value;
  input.placeholder = '22:00-08:00';
  input.spellcheck = false;
  input.setAttribute('aria-label', '出租时段 ' + (i + 1) + '（HH:MM-HH:MM）');
  input.setAttribute('aria-describedby', 'planHoursErr');
  const del = document.createElement('button');
  del.type = 'button';
  del.className = 'plain plan-small';
  del.textContent = '删除';
  del.setAttribute('aria-label', '删除出租时段 ' + (i + 1));
  del.addEventListener('click', () => removeHour(row));
  row.append(input, del);
  return row;
}

function renumberHours() {
  [...$('planHours').children].forEach((row, i) => {
    row.querySelector('input').setAttribute('aria-label', '出租时段 ' + (i + 1) + '（HH:MM-HH:MM）');
    row.querySelector('button').setAttribute('aria-label', '删除出租时段 ' + (i + 1));
  });
}

function addHour() {
  planEdits++;
  const box = $('planHours');
  const row = hourRow('', box.children.length);
  box.appendChild(row);
  row.querySelector('input').focus();
}

function removeHour(row) {
  planEdits++;
  const box = $('planHours');
  const rows = [...box.children];
  const i = rows.indexOf(row);
  row.remove();
  renumberHours();
  // Keep the keyboard where it was: the next window, else the add button.
  const next = box.children[Math.min(i, box.children.length - 1)];
  (next ? next.querySelector('input') : $('planAddHour')).focus();
}

// The plan as last read: its version goes with a save, so a save from an
// older copy is refused instead of writing it back over another edit.
let planSeen = {};
// The zone the next save sets; undefined: keep the plan's.
let planZoneChoice;
// Keep-days 0 (no ledger) is saved only once confirmed.
let planNoLedgerConfirmed = false;

function browserZone() {
  try { return Intl.DateTimeFormat().resolvedOptions().timeZone || ''; } catch (e) { return ''; }
}

function renderPlanZone(p) {
  const inForce = text(p.zone_in_force);
  const label = text(p.zone_label);
  const chosen = planZoneChoice !== undefined ? planZoneChoice : text(p.zone);
  const name = chosen === '' ? text(p.machine_zone) || inForce : chosen;
  let s = '时区：' + name + (chosen === '' ? '（本机时区）' : '');
  if (planZoneChoice === undefined && label !== '' && label !== name) s += '，' + label;
  if (planZoneChoice !== undefined) s += '（保存后生效）';
  setText($('planZone'), s);
  const mine = browserZone();
  const offer = $('planBrowserZone');
  // Offered when this browser's zone differs from the one the hours are read in.
  if (mine !== '' && mine !== (chosen === '' ? inForce : chosen)) {
    offer.textContent = '改用本浏览器时区 ' + mine;
    offer.dataset.zone = mine;
    offer.hidden = false;
  } else {
    offer.hidden = true;
  }
}

function renderPlanToday(p) {
  const t = group(p.today);
  const cap = isNum(p.daily_tokens) ? p.daily_tokens : 0;
  if (!isNum(t.tokens)) { setText($('planToday'), ''); return; }
  const exact = (n) => Number(n).toLocaleString('en-US');
  let s = '今日已出租 ' + exact(t.tokens) + (cap > 0 ? ' / ' + exact(cap) : '') + ' tokens';
  if (isNum(t.estimated) && t.estimated > 0) s += '（含估算 ' + exact(t.estimated) + '，' + exact(t.unreported) + ' 次未报告用量）';
  s += t.whole_day === false ? ' · 自本次启动起计（未保留账本）' : ' · 按平台日（UTC+8）';
  setText($('planToday'), s);
}

function fillPlan(plan) {
  const p = group(plan);
  planSeen = p;
  planZoneChoice = undefined;
  planNoLedgerConfirmed = false;
  const hours = Array.isArray(p.hours) ? p.hours : [];
  $('planHours').replaceChildren(...hours.map((h, i) => hourRow(text(h), i)));
  const put = (id, v) => { $(id).value = isNum(v) ? String(v) : ''; };
  put('planDaily', p.daily_tokens);
  put('planKeep', p.keep_days);
  put('planRefusals', p.quota_refusals);
  put('planMinutes', p.quota_minutes);
  put('planCooldown', p.cooldown_minutes);
  clearPlanErrors();
  renderPlanState(p.state);
  renderPlanZone(p);
  renderPlanToday(p);
}

function renderPlanState(state) {
  const s = planStateText(state);
  setText($('planState'), s);
  setText($('planSide'), s.replace(/^当前：/, ''));
}

// Edits made in the editor so far: a read sent before the latest one answers
// with what the user has since changed, so it must not refill the fields.
let planEdits = 0;

// Reads the plan; the fields are refilled only while the editor is closed or
// on request, and never over an edit made while the read was on its way.
function readPlan(refill) {
  const edits = planEdits;
  return call('GetPlan').then((p) => {
    const g = group(p);
    planZone = { name: text(g.zone_in_force), label: text(g.zone_label) };
    // 暂停于 is told in this zone.
    if (lastStatus !== null) paintStatus(lastStatus);
    const untouched = edits === planEdits;
    if (untouched && (refill || !$('planBox').open || $('planForm').dataset.filled !== '1')) {
      fillPlan(p);
      $('planForm').dataset.filled = '1';
    } else {
      renderPlanState(g.state);
      renderPlanToday(g);
    }
  }, (e) => { $('planMsg').textContent = errMsg(e); });
}

const PLAN_NUMBERS = [
  ['planDaily', 'daily_tokens', '每日 token 上限'],
  ['planKeep', 'keep_days', '账本保留天数'],
  ['planRefusals', 'quota_refusals', '额度保护次数'],
  ['planMinutes', 'quota_minutes', '额度保护时长'],
  ['planCooldown', 'cooldown_minutes', '冷却时长'],
];

// Digits as a person types them: full-width ones, grouped with commas or
// spaces; "不限" for no cap.
function plainNumber(raw) {
  const s = raw.replace(/[０-９]/g, (d) => String.fromCharCode(d.charCodeAt(0) - 0xFF10 + 48))
    .replace(/[,，\s_]/g, '');
  return s === '不限' ? '0' : s;
}

function clearPlanErrors() {
  for (const el of document.querySelectorAll('#planForm .plan-err')) el.textContent = '';
  for (const el of document.querySelectorAll('#planForm [aria-invalid]')) el.removeAttribute('aria-invalid');
}

function planError(id, message) {
  const field = $(id);
  const err = $(id === 'planHours' ? 'planHoursErr' : id + 'Err');
  if (err) err.textContent = message;
  const input = id === 'planHours' ? field.querySelector('input') || $('planAddHour') : field;
  if (input.tagName === 'INPUT') input.setAttribute('aria-invalid', 'true');
  input.focus();
}

// The controller's message names its field; it is shown next to it.
function planErrorField(message) {
  if (/出租时段|时区/.test(message)) return 'planHours';
  if (/上限/.test(message)) return 'planDaily';
  if (/保留天数/.test(message)) return 'planKeep';
  if (/额度保护次数/.test(message)) return 'planRefusals';
  if (/额度保护时长/.test(message)) return 'planMinutes';
  if (/冷却时长/.test(message)) return 'planCooldown';
  return '';
}

async function savePlan(e) {
  if (e) e.preventDefault();
  const msg = $('planMsg');
  msg.textContent = '';
  clearPlanErrors();
  const plan = {
    hours: [...$('planHours').querySelectorAll('input')].map((i) => i.value.trim()).filter((h) => h !== ''),
  };
  if (text(planSeen.version) !== '') plan.version = text(planSeen.version);
  if (planZoneChoice !== undefined) plan.zone = planZoneChoice;
  for (const [id, key, name] of PLAN_NUMBERS) {
    const raw = plainNumber($(id).value.trim());
    if (!/^\d{1,15}$/.test(raw)) {
      planError(id, name + '应为不小于 0 的整数');
      return;
    }
    plan[key] = Number(raw);
  }
  if (plan.keep_days === 0 && planSeen.keep_days !== 0 && !planNoLedgerConfirmed) {
    planNoLedgerConfirmed = true;
    planError('planKeep', '设为 0 将不再保留账本（每日上限改为从每次启动时计数）。确认请再次点击保存。');
    return;
  }
  const btn = $('planSave');
  btn.disabled = true;
  try {
    await call('SavePlan', JSON.stringify(plan));
    toast('出租计划已保存', false);
    await readPlan(true);
    readStatusOnce();
  } catch (err) {
    const m = errMsg(err);
    if (/已在别处修改/.test(m)) {
      // Another program saved meanwhile: show what is saved now.
      await readPlan(true);
      msg.textContent = m;
    } else {
      const field = planErrorField(m);
      if (field !== '') planError(field, m);
      else msg.textContent = m;
    }
  }
  btn.disabled = false;
}

function initPlanEditor() {
  $('planForm').addEventListener('submit', savePlan);
  $('planAddHour').addEventListener('click', addHour);
  $('planForm').addEventListener('input', () => { planEdits++; });
  $('planBrowserZone').addEventListener('click', () => {
    planEdits++;
    planZoneChoice = $('planBrowserZone').dataset.zone || '';
    renderPlanZone(planSeen);
  });
  // Read the plan the moment the editor opens. The "toggle" event comes in a
  // later task, which a busy page may run after the first keystrokes of an
  // edit; a read started then would refill the fields over them.
  new MutationObserver(() => {
    if ($('planBox').open) readPlan(true);
  }).observe($('planBox'), { attributes: true, attributeFilter: ['open'] });
}

initPlanEditor();
start();
