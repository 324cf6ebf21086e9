'use strict';
// Loopback server for the page tests: serves frontend/ with the build tokens
// substituted, and answers "/ipc/<Name>" from a per-session test double that
// records every call. A session is picked by the "sid" cookie, so each browser
// context talks to its own double.

const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');

const FRONTEND = path.resolve(__dirname, '..', '..', 'frontend');

const TOKENS = {
  ORVANE_DEFAULT_SERVER: 'https://platform.test',
  ORVANE_REDEEM_HOST: 'platform.test',
  ORVANE_PROVIDER_CONSOLE: 'console.provider.test',
  ORVANE_KEY_SAMPLE: '5f2c81\u2026\u200b.Qx\u2026\u200b',
  // The Linux build's way back to a closed window (cmake/settings.cmake).
  ORVANE_RESTORE_TIP: '关窗收进后台继续出租，点托盘图标或再次打开 Orvane 唤起',
};

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

function substitute(text) {
  return text.replace(/@([A-Z0-9_]+)@/g, (m, name) => (name in TOKENS ? TOKENS[name] : m));
}

// What a fresh, never-started relay reports.
const FRESH_STATUS = { online: false, detail: '', req_handled: 0 };

// A ledger with nothing in it yet, and a plan with everything off.
const EMPTY_LEDGER = {
  day: '', requests: 0, prompt_tokens: 0, completion_tokens: 0, unknown_usage: 0, dropped: 0,
  by_model: [], recent: [], events: [],
};
const OFF_PLAN = {
  hours: [], daily_tokens: 0, quota_refusals: 0, quota_minutes: 5, cooldown_minutes: 30, keep_days: 90,
  state: { lend: true, reason: '', detail: '', until_ms: null },
};

function defaultHandlers() {
  return {
    GetInfo: () => ({ data: { configured: false, username: '', server: TOKENS.ORVANE_DEFAULT_SERVER, has_key: false } }),
    GetStatus: () => ({ data: FRESH_STATUS }),
    GetStats: () => ({ data: null }),
    GetLedger: () => ({ data: EMPTY_LEDGER }),
    GetPlan: () => ({ data: OFF_PLAN }),
    SavePlan: () => ({ data: null }),
  };
}

class Session {
  constructor() {
    this.calls = [];           // { name, args, contentType, method }
    this.handlers = defaultHandlers();
  }
  on(name, handler) { this.handlers[name] = handler; return this; }
  named(name) { return this.calls.filter((c) => c.name === name); }
}

function replyBody(r) {
  // r: { data } | { err, data } | { status, raw }
  if (r && 'raw' in r) return { status: r.status || 200, body: r.raw };
  const obj = {};
  if (r && r.err !== undefined) obj.__err = r.err;
  obj.data = r && r.data !== undefined ? r.data : null;
  return { status: (r && r.status) || 200, body: JSON.stringify(obj) + '\n' };
}

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
    req.on('error', () => resolve(''));
  });
}

function sidOf(req) {
  const m = /(?:^|;\s*)sid=([^;]+)/.exec(req.headers.cookie || '');
  return m ? m[1] : '';
}

async function serveIpc(sessions, req, res, name) {
  const session = sessions.get(sidOf(req)) || sessions.get('');
  const raw = await readBody(req);
  res.setHeader('content-type', 'application/json; charset=utf-8');
  if (!session) {
    res.writeHead(500);
    res.end(JSON.stringify({ __err: 'test double: no session' }));
    return;
  }
  let args;
  try { args = raw === '' ? [] : JSON.parse(raw); } catch (e) { args = { unparsed: raw }; }
  const call = { name, args, method: req.method, contentType: req.headers['content-type'] || '' };
  session.calls.push(call);
  const handler = session.handlers[name];
  let r;
  try {
    r = handler ? await handler(args, call) : { data: null };
  } catch (e) {
    r = { err: String(e && e.message || e) };
  }
  const { status, body } = replyBody(r);
  res.writeHead(status);
  res.end(body);
}

function serveFile(req, res, urlPath) {
  const rel = urlPath === '/' ? 'index.html' : decodeURIComponent(urlPath.slice(1));
  const file = path.resolve(FRONTEND, rel);
  if (!file.startsWith(FRONTEND + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
    res.writeHead(404, { 'content-type': 'text/plain' });
    res.end('not found');
    return;
  }
  const type = TYPES[path.extname(file)] || 'application/octet-stream';
  res.writeHead(200, { 'content-type': type, 'cache-control': 'no-store' });
  res.end(type.startsWith('text/') ? substitute(fs.readFileSync(file, 'utf8')) : fs.readFileSync(file));
}

async function startServer(port = 0) {
  const sessions = new Map();
  const fileRequests = [];
  const server = http.createServer((req, res) => {
    const urlPath = new URL(req.url, 'http://x').pathname;
    if (urlPath.startsWith('/ipc/') && urlPath.length > 5) {
      serveIpc(sessions, req, res, urlPath.slice(5)).catch(() => res.destroy());
      return;
    }
    fileRequests.push(urlPath);
    serveFile(req, res, urlPath);
  });
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}`;
  let next = 1;
  return {
    url,
    fileRequests,
    newSession() {
      const sid = `s${next++}`;
      const s = new Session();
      sessions.set(sid, s);
      return { sid, session: s };
    },
    dropSession(sid) { sessions.delete(sid); },
    // Answers requests that carry no session cookie (a browser opened by hand).
    defaultSession() {
      const s = new Session();
      sessions.set('', s);
      return s;
    },
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

module.exports = { startServer, TOKENS, FRESH_STATUS, EMPTY_LEDGER, OFF_PLAN, FRONTEND, substitute };
