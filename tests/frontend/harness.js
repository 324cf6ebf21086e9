'use strict';
// Shared set-up for the page tests: one headless Chromium and one loopback
// server per test file, a fresh browser context (own cookie jar, own test
// double) per page.

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const os = require('node:os');
const path = require('node:path');
const fs = require('node:fs');
const { chromium } = require('playwright-core');
const { startServer } = require('./server');

const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];
const SHOTS = path.join(__dirname, 'screenshots');
// Generous: a loaded 2-core CI machine can be slow, and passing waits return early.
const WAIT_MS = 15000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(what, fn, timeout = WAIT_MS) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    last = await fn();
    if (last.ok) return last.value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; last seen: ${JSON.stringify(last.value)}`);
    await sleep(15);
  }
}

function deferred() {
  let resolve;
  const promise = new Promise((r) => { resolve = r; });
  return { promise, resolve };
}

// A bridge like the window shell's, recording what the page does with it.
function bridgeScript(kind) {
  return `(() => {
    window.__opens = [];
    window.open = (url, target) => { window.__opens.push([String(url), String(target)]); return null; };
    window.__bridge = { subs: [], opened: [] };
    const kind = ${JSON.stringify(kind)};
    if (kind === 'none') return;
    const b = {};
    if (kind !== 'no-on') b.on = (name, cb) => { window.__bridge.subs.push([name, cb]); };
    if (kind === 'throwing') b.openURL = () => { throw new Error('no browser'); };
    else if (kind === 'rejecting') b.openURL = () => Promise.reject(new Error('no browser'));
    else if (kind !== 'no-open') b.openURL = (url) => { window.__bridge.opened.push(url); };
    window.orvaneBridge = b;
    window.__emit = (name, data) => {
      for (const [n, cb] of window.__bridge.subs) if (n === name) cb(data);
    };
  })();`;
}

class Env {
  // Started once, on first need (hooks of one file may run in any order).
  start() {
    if (!this.started) {
      this.started = (async () => {
        this.server = await startServer();
        this.browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
        fs.mkdirSync(SHOTS, { recursive: true });
      })();
    }
    return this.started;
  }

  async stop() {
    if (this.started) await this.started.catch(() => {});
    if (this.browser) await this.browser.close();
    if (this.server) await this.server.close();
  }

  // opts: handlers {Name: fn(args) -> reply}, bridge ('fake'|'none'|'throwing'|'rejecting'|'no-open'|'no-on'),
  // clock (true, or the Date at which a fake clock stands paused), viewport, timezoneId, goto (default true)
  async open(opts = {}) {
    await this.start();
    const ctx = await this.browser.newContext({
      viewport: opts.viewport || { width: 1080, height: 740 },
      timezoneId: opts.timezoneId,
      locale: 'zh-CN',
    });
    const { sid, session } = this.server.newSession();
    for (const [name, fn] of Object.entries(opts.handlers || {})) session.on(name, fn);
    await ctx.addCookies([{ name: 'sid', value: sid, url: this.server.url }]);
    const page = await ctx.newPage();
    const p = new PageHandle(this, ctx, page, session, sid);
    await page.addInitScript(bridgeScript(opts.bridge || 'fake'));
    if (opts.clock !== undefined && opts.clock !== false) {
      // Installed a minute early and paused at the moment asked for: the page
      // is not loaded yet, so nothing runs in between, and real time spent
      // setting up can never overtake the pause.
      const at = opts.clock === true ? new Date('2026-03-01T04:00:00Z') : new Date(opts.clock);
      await page.clock.install({ time: new Date(at.getTime() - 60000) });
      await page.clock.pauseAt(at);
    }
    if (opts.goto !== false) await p.load();
    return p;
  }
}

class PageHandle {
  constructor(env, ctx, page, session, sid) {
    Object.assign(this, { env, ctx, page, session, sid });
    this.errors = [];
    this.dialogs = [];
    this.requests = [];
    page.on('pageerror', (e) => this.errors.push(String(e)));
    page.on('dialog', (d) => { this.dialogs.push(d.message()); d.dismiss().catch(() => {}); });
    page.on('request', (r) => this.requests.push(r.url()));
  }

  async load() {
    await this.page.goto(this.env.server.url + '/');
  }

  async close() {
    assert.deepEqual(this.errors, [], 'uncaught errors in the page');
    assert.deepEqual(this.dialogs, [], 'the page must not open native dialogs');
    await this.ctx.close();
    this.env.server.dropSession(this.sid);
  }

  on(name, fn) { this.session.on(name, fn); return this; }
  calls(name) { return this.session.named(name).map((c) => c.args); }

  async waitCalls(name, n) {
    return waitFor(`${n} call(s) of ${name}`, () => {
      const c = this.calls(name);
      return { ok: c.length >= n, value: c.length };
    });
  }

  // Lets pending replies land; used before asserting that something did NOT happen.
  // (Real time on purpose: the fake clock may be paused.)
  async settle() {
    await this.page.evaluate(() => 0);
    await sleep(150);
    await this.page.evaluate(() => 0);
  }

  text(sel) { return this.page.$eval(sel, (el) => el.textContent); }
  value(sel) { return this.page.$eval(sel, (el) => el.value); }
  hidden(sel) { return this.page.$eval(sel, (el) => el.classList.contains('hidden')); }

  async expect(what, fn, pred) {
    return waitFor(what, async () => {
      const v = await fn();
      return { ok: pred(v), value: v };
    });
  }

  async expectText(sel, want) {
    return this.expect(`text of ${sel} to be ${JSON.stringify(want)}`, () => this.text(sel), (v) => v === want);
  }

  async visibleView() {
    return this.page.$$eval('#loading, #step1, #step2, #main',
      (els) => els.filter((e) => !e.classList.contains('hidden')).map((e) => e.id));
  }

  async expectView(id) {
    return this.expect(`view ${id}`, () => this.visibleView(), (v) => v.length === 1 && v[0] === id);
  }

  emit(name, data) { return this.page.evaluate(([n, d]) => window.__emit(n, d), [name, data]); }

  async advance(ms) { await this.page.clock.runFor(ms); }

  async shot(name) {
    // Endless animations rest at their start: the cursor shows, the light is full.
    await this.page.screenshot({ path: path.join(SHOTS, name + '.png'), animations: 'disabled' });
  }
}

// One browser and server per test file.
function useEnv(t) {
  const env = new Env();
  t.before(() => env.start());
  t.after(() => env.stop());
  return env;
}

// The relay's loopback test build (tests/headless/CMakeLists.txt).
const ROOT = path.resolve(__dirname, '..', '..');
const RELAY = process.env.ORVANE_RELAY_LOOPBACK ||
  path.join(ROOT, 'build', 'tests', 'headless', 'orvane-relay-loopback');

// A program with its output collected; `ended` resolves with its exit code
// once its output is all read.
function startProcess(cmd, args, opts) {
  const p = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...opts });
  p.out = '';
  p.err = '';
  p.stdout.on('data', (d) => { p.out += d; });
  p.stderr.on('data', (d) => { p.err += d; });
  p.ended = new Promise((resolve) => p.on('close', (code) => resolve(code)));
  return p;
}

// `orvane-relay --ui` in a fresh home, in front of the loopback simulator,
// its configuration file `config(platformOrigin)`. Resolves once the relay
// has printed its dashboard address; `close()` ends both programs and
// removes the home.
async function startRelayUi(config) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-ui-page-'));
  const run = {
    home,
    configPath: path.join(home, '.tandemix', 'desktop.json'),
    sim: startProcess('/usr/bin/python3', [path.join(ROOT, 'tests', 'sim', 'sim.py')]),
    relay: null,
    async close() {
      if (run.relay && run.relay.exitCode === null && run.relay.signalCode === null) run.relay.kill('SIGKILL');
      if (run.relay) await run.relay.ended;
      run.sim.kill('SIGTERM');
      await run.sim.ended;
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
  try {
    const port = await waitFor('the simulator', async () => {
      const m = /READY platform=(\d+)/.exec(run.sim.out);
      return { ok: !!m, value: m ? m[1] : run.sim.err };
    });
    run.platform = 'http://127.0.0.1:' + port;
    fs.mkdirSync(path.dirname(run.configPath), { mode: 0o700 });
    fs.writeFileSync(run.configPath, JSON.stringify(config(run.platform)));
    run.relay = startProcess(RELAY, ['--ui', '127.0.0.1:0'], { env: { ...process.env, HOME: home } });
    run.url = await waitFor('the printed URL', async () => {
      const m = /dashboard at (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32})\n/.exec(run.relay.err);
      return { ok: !!m, value: m ? m[1] : run.relay.err };
    });
    run.origin = new URL(run.url).origin;
    return run;
  } catch (e) {
    await run.close();
    throw e;
  }
}

module.exports = { useEnv, deferred, waitFor, sleep, SHOTS, CHROMIUM_ARGS, RELAY, startRelayUi };
