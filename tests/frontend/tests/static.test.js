'use strict';
// The three page files are embedded as they are, with build settings
// substituted by CMake's configure_file(@ONLY).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { FRONTEND } = require('../server');

const FILES = ['index.html', 'main.js', 'styles.css'];
const ALLOWED = new Set([
  'ORVANE_DEFAULT_SERVER', 'ORVANE_REDEEM_HOST', 'ORVANE_PROVIDER_CONSOLE', 'ORVANE_KEY_SAMPLE', 'ORVANE_RESTORE_TIP',
]);
const read = (f) => fs.readFileSync(path.join(FRONTEND, f), 'utf8');

test('only the build tokens appear as @NAME@, and each is used', () => {
  const seen = new Set();
  for (const f of FILES) {
    for (const m of read(f).matchAll(/@([A-Za-z0-9_]+)@/g)) {
      assert.ok(ALLOWED.has(m[1]), `${f}: unexpected @${m[1]}@`);
      seen.add(m[1]);
    }
    // configure_file also rewrites these lines.
    assert.doesNotMatch(read(f), /#cmakedefine/);
    // ${NAME} is left alone under @ONLY, but keep the files free of it anyway.
    assert.doesNotMatch(read(f), /\$\{[A-Za-z_]+\}/, `${f}: \${...} would read as a CMake variable without @ONLY`);
  }
  assert.deepEqual([...seen].sort(), [...ALLOWED].sort());
});

test('nothing is fetched from the network: no remote scripts, styles, fonts or imports', () => {
  const html = read('index.html');
  const srcs = [...html.matchAll(/\b(?:src|href)="([^"]*)"/g)].map((m) => m[1]);
  assert.deepEqual(srcs.sort(), ['#', 'main.js', 'styles.css'].sort());
  assert.doesNotMatch(read('styles.css'), /@import|url\(/);
  // The SVG namespace is a name, never fetched.
  assert.doesNotMatch(read('main.js').replaceAll("'http://www.w3.org/2000/svg'", ''), /https?:\/\//);
});

test('the script runs last in the body and the document declares its language and charset', () => {
  const html = read('index.html');
  assert.match(html, /<script src="main\.js"><\/script>\s*<\/body>/);
  assert.match(html, /<html lang="zh-CN">/);
  assert.match(html, /<meta charset="UTF-8">/);
  assert.doesNotMatch(read('main.js'), /\b(?:alert|confirm|prompt)\s*\(/);
});
