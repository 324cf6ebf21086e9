'use strict';
// Runs every page test file with node's built-in test runner; exits non-zero on any failure.
// `node run.js wizard layout` runs only the files whose names contain those words.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const dir = path.join(__dirname, 'tests');
const files = fs.readdirSync(dir).filter((f) => f.endsWith('.test.js')).sort().map((f) => path.join(dir, f));
const only = process.argv.slice(2);
const chosen = only.length ? files.filter((f) => only.some((o) => path.basename(f).includes(o))) : files;
if (chosen.length === 0) {
  console.error('no page test files found');
  process.exit(1);
}

const [major, minor] = process.versions.node.split('.').map(Number);
const args = ['--test', '--test-reporter=spec'];
// Two files at a time where the runner can (Debian 12's Node 18 cannot say so).
if (major > 20 || (major === 20 && minor >= 10)) args.push('--test-concurrency=2');

const r = spawnSync(process.execPath, [...args, ...chosen], { stdio: 'inherit', cwd: __dirname });
process.exit(r.status === null ? 1 : r.status);
