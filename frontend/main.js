// Orvane page: setup wizard, dashboard and figures.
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

async function call(name, ...args) {
  const headers = { 'content-type': 'application/json' };
  if (callSecret) headers['x-orvane-session'] = callSecret;
  const res = await fetch('/ipc/' + name, {
    method: 'POST',
    headers,
    body: JSON.stringify(args),
  });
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
  for (const v of ['step1', 'step2', 'main', 'loading']) $(v).classList.add('hidden');
  $(id).classList.remove('hidden');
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
}

function onStatusEvent(data) {
  if (typeof data === 'string') {
    try { data = JSON.parse(data); } catch (e) { return; }
  }
  renderStatus(data);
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

function renderStatus(s) {
  s = s && typeof s === 'object' ? s : {};
  const online = s.online === true;
  const tokenBad = s.token_invalid === true;
  const detail = text(s.detail);
  paused = !online && detail.includes('暂停');

  $('dot').className = 'dot ' + (online ? 'on' : 'off');
  let title = '离线 · 重连中';
  if (online) title = '在线 · 出租中';
  else if (tokenBad) title = '登录已失效';
  else if (paused) title = '已暂停出租';
  $('stTitle').textContent = title;
  $('stSub').textContent = detail;
  const handled = s.req_handled === undefined || s.req_handled === null ? 0 : s.req_handled;
  $('stTotalSub').textContent = '本次运行 ' + String(handled);
  const since = text(s.since);
  // HH:MM of the RFC 3339 time, in the offset the agent wrote it in.
  $('stSince').textContent = since === '' ? '-' : since.substring(11, 16);
  $('pauseBtn').textContent = paused ? '恢复出租' : '暂停出租';

  const box = $('reloginBox');
  if (tokenBad) {
    box.classList.remove('hidden');
    if ($('reUser').value === '') $('reUser').value = $('who').textContent;
  } else {
    box.classList.add('hidden');
  }
}

function readStatusOnce() {
  return call('GetStatus').then(renderStatus, () => {});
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

// ---------------------------------------------------------------- actions

async function togglePause() {
  try {
    await call(paused ? 'Resume' : 'Pause');
  } catch (e) {
    toast(errMsg(e), true);
    return;
  }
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

function openUrl(url) {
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
function askConfirm(question, action) {
  $('confirmText').textContent = question;
  $('confirmModal').classList.remove('hidden');
  confirmCb = action;
}

function confirmYes() {
  $('confirmModal').classList.add('hidden');
  const action = confirmCb;
  confirmCb = null;
  if (action) action();
}

function confirmNo() {
  $('confirmModal').classList.add('hidden');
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

function plain(v, absent) {
  return v === undefined || v === null ? absent : String(v);
}

function group(v) { return v && typeof v === 'object' ? v : {}; }

function renderStats(st) {
  if (!st || typeof st !== 'object') return;
  const today = group(st.today);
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
  $('stKeys').textContent = plain(keys.active, '–');
  $('stKeysSub').textContent =
    '今日在用 ' + plain(keys.used_today, '0') + ' / 共 ' + plain(keys.total, '0');
  $('stCodes').textContent = plain(codes.active, '–');
  $('stCodesSub').textContent = '累计已售 ' + plain(codes.sold, '0') + ' 次';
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

function renderBars(days) {
  const box = $('bars');
  if (!Array.isArray(days) || days.length === 0) {
    box.innerHTML = '';
    return;
  }
  const today = beijingToday();
  let scale = 1;
  for (const d of days) scale = Math.max(scale, num(d && d.requests));
  box.innerHTML = days.map((d) => {
    d = group(d);
    const day = text(d.day);
    const reqs = num(d.requests);
    const tip = day + ' · ' + fmtNum(d.requests) + ' 请求 · ' + fmtNum(d.tokens) + ' tokens';
    return '<div class="bar-col' + (day === today ? ' today' : '') + '" title="' + esc(tip) + '">' +
      '<div class="bar-area"><div class="bar" style="height:' + barHeight(reqs, scale) + '%"></div></div>' +
      '<div class="bar-n">' + (reqs > 0 ? esc(fmtNum(reqs)) : '') + '</div>' +
      '<div class="bar-d mono">' + esc(day.substring(5)) + '</div>' +
      '</div>';
  }).join('');
}

function renderMiniList(el, rows, how) {
  if (!Array.isArray(rows) || rows.length === 0) {
    el.innerHTML = '<div class="mini-row"><span class="dim">' + esc(how.empty) + '</span></div>';
    return;
  }
  el.innerHTML = rows.map((r) => {
    r = group(r);
    return '<div class="mini-row">' +
      '<span class="nm mono" title="' + esc(how.tip(r)) + '">' + esc(how.name(r)) + '</span>' +
      '<span class="mid">' + esc(how.mid(r)) + '</span>' +
      '<span class="sub mono">' + esc(fmtNum(r.requests) + ' 次') + '</span>' +
      '</div>';
  }).join('');
}

start();
