#!/usr/bin/python3
"""`orvane-relay log` over ledgers of growing size: its peak memory per form.

    bench/log_memory.py [--build-dir build] [--rows 100000,1000000,3000000] [--models 1000]

Fills a throw-away ledger with ROWS requests spread over 90 days (MODELS
distinct model names, one request in four without a usage report), then runs
the relay's `log` over all of it in each form, its output thrown away, and
prints each run's peak RSS (the kernel's figure for the child) and wall time.
The table form shows every request (--limit all), so every form reads every
row. Reading row by row, the RSS stays the same from the smallest ledger to
the largest; a form that gathered the rows first would grow with ROWS.
"""
import argparse
import os
import sqlite3
import subprocess
import sys
import tempfile
import time

SCHEMA = """
CREATE TABLE requests(id INTEGER PRIMARY KEY, started_ms INTEGER NOT NULL, path TEXT NOT NULL, model TEXT,
  streamed INTEGER NOT NULL, status INTEGER NOT NULL, ending TEXT NOT NULL, head_ms INTEGER,
  total_ms INTEGER NOT NULL, request_bytes INTEGER NOT NULL, answer_bytes INTEGER NOT NULL,
  prompt_tokens INTEGER, completion_tokens INTEGER);
CREATE INDEX requests_started ON requests(started_ms);
CREATE TABLE events(id INTEGER PRIMARY KEY, at_ms INTEGER NOT NULL, kind TEXT NOT NULL, detail TEXT NOT NULL);
CREATE INDEX events_at ON events(at_ms);
"""

FORMS = [
    ("table", ["--limit", "all"]),
    ("wide", ["--wide", "--limit", "all"]),
    ("json", ["--json"]),
    ("csv", ["--csv"]),
    ("summary", ["--summary"]),
]


def fill(path, rows, models):
    db = sqlite3.connect(path)
    db.executescript(SCHEMA)
    now = int(time.time() * 1000)
    start = now - 89 * 86400000
    step = max(1, (now - start) // rows)

    def gen():
        for i in range(rows):
            known = i % 4 != 0
            yield (start + i * step, "/api/paas/v4/chat/completions", f"glm-model-{i % models}", 1, 200, "end", 120,
                   3400, 800, 9000, 1000 + i % 97 if known else None, 2000 + i % 89 if known else None)

    db.executemany("INSERT INTO requests(started_ms, path, model, streamed, status, ending, head_ms, total_ms,"
                   " request_bytes, answer_bytes, prompt_tokens, completion_tokens) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)",
                   gen())
    db.commit()
    db.close()


def run(relay, home, args):
    env = {k: v for k, v in os.environ.items() if k not in ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG")}
    env["HOME"] = home
    with open(os.devnull, "wb") as sink:
        began = time.monotonic()
        p = subprocess.Popen([relay, "log", "--since", "2000-01-01"] + args, stdout=sink, stderr=subprocess.PIPE,
                             env=env)
        _, status, usage = os.wait4(p.pid, 0)
        took = time.monotonic() - began
    err = p.stderr.read().decode()
    p.stderr.close()
    if status != 0:
        sys.exit(f"log {' '.join(args)} failed ({status}): {err}")
    return usage.ru_maxrss / 1024, took


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build-dir", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build"))
    ap.add_argument("--rows", default="100000,1000000,3000000")
    ap.add_argument("--models", type=int, default=1000)
    a = ap.parse_args()
    relay = os.path.join(a.build_dir, "src", "headless", "orvane-relay")
    if not os.access(relay, os.X_OK):
        sys.exit(f"no {relay}: build the orvane-relay target first")
    sizes = [int(x) for x in a.rows.split(",")]
    print(f"{'rows':>9}  " + "  ".join(f"{name:>16}" for name, _ in FORMS))
    print(f"{'':>9}  " + "  ".join(f"{'MB RSS   s':>16}" for _ in FORMS))
    for rows in sizes:
        with tempfile.TemporaryDirectory(prefix="orvane-log-bench-") as home:
            os.makedirs(os.path.join(home, ".tandemix"), mode=0o700)
            fill(os.path.join(home, ".tandemix", "ledger.db"), rows, a.models)
            cells = []
            for _, args in FORMS:
                rss, took = run(relay, home, args)
                cells.append(f"{rss:8.1f} {took:6.1f}")
            print(f"{rows:>9}  " + "  ".join(f"{c:>16}" for c in cells), flush=True)


if __name__ == "__main__":
    main()
