#!/usr/bin/python3
"""The desktop app's start-up time to a loaded page and its resident memory
at idle on the dashboard, against the loopback simulator, each beside its
anchor measured in the same run: a bare GTK + WebKitGTK window loading the
same page (build/tests/shell/orvane_bare_page, WebKit's defaults, page calls
answered with the dashboard's data).

Runs the test build of the program (build/tests/shell/orvane_gui_app, which
logs "probe: page loaded monotonic_ms=N") under the current X display, so
start it with:  xvfb-run -a dbus-run-session -- bench/app_footprint.py

Launches of the app and the anchor alternate, so both see the same load.

Start-up: from just before exec to the page's load event (CLOCK_MONOTONIC on
both sides), with a complete configuration (the dashboard), several runs.
Memory: the app and every process it started (WebKit's web and network
processes), after the relay is online and the dashboard has been idle for a
while; RSS summed (shared pages counted once per process) and PSS summed
(shared pages split between the processes that map them).
"""
import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def start_sim():
    sim = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "tests/sim/sim.py")],
                           stdout=subprocess.PIPE, text=True)
    line = sim.stdout.readline()
    m = re.match(r"READY platform=(\d+) provider=(\d+)", line)
    if not m:
        sim.kill()
        sys.exit("simulator did not start: " + line)
    return sim, int(m.group(1)), int(m.group(2))


def write_config(home, platform):
    os.makedirs(os.path.join(home, ".tandemix"), exist_ok=True)
    with open(os.path.join(home, ".tandemix", "desktop.json"), "w") as f:
        f.write('{\n  "server": "http://127.0.0.1:%d",\n  "agent_token": "agent-token-demo",\n'
                '  "official_key": "bench.key",\n  "username": "demo"\n}' % platform)


def launch(argv, home):
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/.config", XDG_CACHE_HOME=home + "/.cache",
               XDG_DATA_HOME=home + "/.local/share")
    log = open(os.path.join(home, "app.log"), "w")
    t0 = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stderr=log)
    return proc, t0, log.name


def wait_for(pattern, path, limit=60):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        with open(path) as f:
            m = re.search(pattern, f.read())
        if m:
            return m
        time.sleep(0.05)
    sys.exit("timed out waiting for %r in %s" % (pattern, path))


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def memory(pids):
    rows = []
    for p in pids:
        try:
            with open("/proc/%d/comm" % p) as f:
                name = f.read().strip()
            with open("/proc/%d/smaps_rollup" % p) as f:
                text = f.read()
        except OSError:
            continue
        rss = int(re.search(r"^Rss:\s+(\d+) kB", text, re.M).group(1))
        pss = int(re.search(r"^Pss:\s+(\d+) kB", text, re.M).group(1))
        rows.append((name, rss, pss))
    return rows


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def summary(label, starts):
    return "%-8s median %5.0f ms, min %5.0f ms, max %5.0f ms" % (
        label, statistics.median(starts), min(starts), max(starts))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--app", default=os.path.join(ROOT, "build/tests/shell/orvane_gui_app"))
    p.add_argument("--anchor", default=os.path.join(ROOT, "build/tests/shell/orvane_bare_page"))
    p.add_argument("--runs", type=int, default=10)
    p.add_argument("--idle", type=float, default=30, help="seconds on the dashboard before measuring memory")
    args = p.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("needs an X display: xvfb-run -a dbus-run-session -- %s" % sys.argv[0])

    sim, platform, provider = start_sim()
    starts = {"app": [], "anchor": []}
    rows = {}
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/_sim/account/stats" % platform) as r:
            stats = r.read()
        stats_file = tempfile.NamedTemporaryFile(suffix=".json")
        stats_file.write(stats)
        stats_file.flush()
        argv = {
            "app": [args.app, "--upstream", "http://127.0.0.1:%d" % provider],
            "anchor": [args.anchor, "--stats", stats_file.name],
        }
        # What each waits for before its idle time: the app's relay online,
        # the anchor's page loaded.
        ready = {
            "app": r'probe: event status listeners=[1-9]\d* data=\{"online":true',
            "anchor": r"probe: page loaded",
        }
        for _ in range(args.runs):
            for kind in ("app", "anchor"):
                with tempfile.TemporaryDirectory() as home:
                    write_config(home, platform)
                    proc, t0, log = launch(argv[kind], home)
                    m = wait_for(r"probe: page loaded monotonic_ms=(\d+)", log)
                    starts[kind].append(int(m.group(1)) - t0 * 1000)
                    stop(proc)

        for kind in ("app", "anchor"):
            with tempfile.TemporaryDirectory() as home:
                write_config(home, platform)
                proc, _, log = launch(argv[kind], home)
                wait_for(ready[kind], log)
                time.sleep(args.idle)
                rows[kind] = memory(descendants(proc.pid))
                stop(proc)
    finally:
        sim.terminate()
        sim.wait()

    print("start-up to a loaded page, %d launches each:" % args.runs)
    for kind in ("app", "anchor"):
        print("  " + summary(kind, starts[kind]))
    print("memory at idle on the dashboard (after %.0f s):" % args.idle)
    for kind in ("app", "anchor"):
        print("  %s:" % kind)
        for name, rss, pss in rows[kind]:
            print("    %-22s RSS %7.1f MiB   PSS %7.1f MiB" % (name, rss / 1024, pss / 1024))
        print("    %-22s RSS %7.1f MiB   PSS %7.1f MiB" % ("total", sum(r[1] for r in rows[kind]) / 1024,
                                                         sum(r[2] for r in rows[kind]) / 1024))
    app_pss = sum(r[2] for r in rows["app"]) / 1024
    anchor_pss = sum(r[2] for r in rows["anchor"]) / 1024
    print("app beyond its anchor: PSS %+.1f MiB; start-up median %+.0f ms"
          % (app_pss - anchor_pss, statistics.median(starts["app"]) - statistics.median(starts["anchor"])))


if __name__ == "__main__":
    main()
