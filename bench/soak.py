#!/usr/bin/python3
"""Soak: ten minutes of mixed churn through one tunnel, watching the agent's
memory, descriptors and threads. Not a test: run it by hand.

    bench/soak.py [--build build] [--minutes 10] [--sample 10] [--binary PATH]

The agent (build/bench/orvane_soak_agent by default: one Agent as shipped but
for a 5 s reconnect ceiling and ping period) talks to the simulator
(tests/sim) through the fault proxy (tests/faults), both on loopback. Workers
keep pushing requests through the tunnel: server-sent event streams, large
bodies both ways, cancels while waiting and while streaming, provider errors
and broken bodies. Once a minute a fault forces a reconnect (reset, cut in a
frame, garbage, black hole, close frame, abort, in turn).

Every `--sample` seconds one line: elapsed time, RSS, descriptors, threads,
requests finished and reconnects so far. At the end the first sample after
the first minute (warm) is compared with the last and the largest.
"""
import argparse
import asyncio
import base64
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

import aiohttp

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PY = "/usr/bin/python3"


def proc_figures(pid):
    rss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])  # KiB
    fds = len(os.listdir("/proc/%d/fd" % pid))
    threads = len(os.listdir("/proc/%d/task" % pid))
    return rss, fds, threads


def start_ready(argv, prefix="READY"):
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
    line = p.stdout.readline()
    if not line.startswith(prefix):
        p.kill()
        raise SystemExit("did not start: %r" % line)
    words = dict(w.split("=", 1) for w in line.split()[1:])
    return p, words


class Soak:
    def __init__(self, args):
        self.args = args
        self.done = {"ok": 0, "err": 0, "skipped": 0, "cancelled": 0}
        self.reconnects = 0
        self.stop = False

    async def control(self, session, base, route, body):
        async with session.post(base + route, json=body, timeout=aiohttp.ClientTimeout(total=120)) as r:
            text = await r.text()
            return r.status, (json.loads(text) if text else {})

    async def request(self, session, frame, timeout_ms=20000):
        status, body = await self.control(session, self.platform, "/_sim/tunnel/request",
                                          {"frame": frame, "timeout_ms": timeout_ms})
        if status == 409:
            self.done["skipped"] += 1  # between connections
            await asyncio.sleep(0.2)
            return None
        frames = body.get("frames", [])
        last = frames[-1]["frame"].get("t") if frames else None
        self.done["ok" if last == "end" else "err"] += 1
        return frames

    async def worker(self, session, n):
        rnd = random.Random(n)
        seq = 0
        while not self.stop:
            seq += 1
            rid = "w%d-%d" % (n, seq)
            kind = rnd.choice(["sse", "sse", "large", "upload", "status", "broken", "cancel_wait", "cancel_stream"])
            try:
                if kind == "sse":
                    await self.request(session, {"t": "req", "id": rid, "path": "/api/paas/v4/sim/sse",
                                                 "query": "n=40&gap_ms=10"})
                elif kind == "large":
                    await self.request(session, {"t": "req", "id": rid, "path": "/api/paas/v4/sim/large",
                                                 "query": "size=4000000&piece=65536"})
                elif kind == "upload":
                    body = base64.b64encode(os.urandom(1 << 20)).decode()
                    await self.request(session, {"t": "req", "id": rid, "method": "POST",
                                                 "path": "/api/paas/v4/sim/empty", "body_b64": body})
                elif kind == "status":
                    await self.request(session, {"t": "req", "id": rid,
                                                 "path": "/api/paas/v4/sim/status/%d" % rnd.choice([400, 429, 500, 503])})
                elif kind == "broken":
                    await self.request(session, {"t": "req", "id": rid, "path": "/api/paas/v4/sim/broken",
                                                 "query": "after=3000"})
                else:
                    path = "/api/paas/v4/sim/hang" if kind == "cancel_wait" else "/api/paas/v4/sim/sse"
                    status, _ = await self.control(session, self.platform, "/_sim/tunnel/push",
                                                   {"frame": {"t": "req", "id": rid, "path": path,
                                                              "query": "n=400&gap_ms=10"}})
                    if status != 200:
                        self.done["skipped"] += 1
                        await asyncio.sleep(0.2)
                        continue
                    await asyncio.sleep(rnd.uniform(0.05, 0.5))
                    await self.control(session, self.platform, "/_sim/tunnel/push", {"frame": {"t": "err", "id": rid}})
                    self.done["cancelled"] += 1
            except (aiohttp.ClientError, asyncio.TimeoutError):
                self.done["err"] += 1
                await asyncio.sleep(0.2)

    async def faults(self, session):
        kinds = ["reset", "cut", "garbage", "blackhole", "close", "abort"]
        i = 0
        while not self.stop:
            await asyncio.sleep(60)
            if self.stop:
                break
            kind = kinds[i % len(kinds)]
            i += 1
            if kind == "close":
                await self.control(session, self.platform, "/_sim/tunnel/close", {"code": 1011, "reason": "soak"})
            elif kind == "abort":
                await self.control(session, self.platform, "/_sim/tunnel/close", {"abort": True})
            else:
                await self.control(session, self.proxy, "/fault", {"route": "platform", "kind": kind})
            self.reconnects += 1

    async def sampler(self, pid, t0, samples):
        while not self.stop:
            rss, fds, threads = proc_figures(pid)
            t = time.monotonic() - t0
            samples.append((t, rss, fds, threads))
            print("%6.0f s  rss %7d KiB  fds %4d  threads %3d  done %s  forced reconnects %d" %
                  (t, rss, fds, threads, json.dumps(self.done), self.reconnects), flush=True)
            await asyncio.sleep(self.args.sample)

    async def run(self):
        a = self.args
        sim, sw = start_ready([PY, os.path.join(ROOT, "tests/sim/sim.py"), "--token", "soak-token"])
        proxy, pw = start_ready([PY, os.path.join(ROOT, "tests/faults/fault_proxy.py"),
                                 "--route", "platform=127.0.0.1:" + sw["platform"],
                                 "--route", "provider=127.0.0.1:" + sw["provider"]])
        self.platform = "http://127.0.0.1:" + sw["platform"]
        self.proxy = "http://127.0.0.1:" + pw["control"]
        binary = a.binary or os.path.join(ROOT, a.build, "bench/orvane_soak_agent")
        agent = subprocess.Popen([binary, "http://127.0.0.1:" + pw["platform"], "soak-token",
                                  "http://127.0.0.1:" + pw["provider"], "sk-soak", "5000", "5000"],
                                 stdout=subprocess.DEVNULL, stderr=open(os.path.join(tempfile.gettempdir(),
                                                                                     "orvane-soak-agent.log"), "w"))
        samples = []
        try:
            async with aiohttp.ClientSession() as session:
                t0 = time.monotonic()
                tasks = [asyncio.ensure_future(self.sampler(agent.pid, t0, samples)),
                         asyncio.ensure_future(self.faults(session))]
                tasks += [asyncio.ensure_future(self.worker(session, n)) for n in range(a.workers)]
                await asyncio.sleep(a.minutes * 60)
                self.stop = True
                for t in tasks:
                    t.cancel()
                await asyncio.gather(*tasks, return_exceptions=True)
                rss, fds, threads = proc_figures(agent.pid)
                samples.append((time.monotonic() - t0, rss, fds, threads))
        finally:
            for p in (agent, proxy, sim):
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        warm = next((s for s in samples if s[0] >= 60), samples[0])
        last = samples[-1]
        top = max(samples, key=lambda s: s[1])
        print("\nwarm (%.0f s): rss %d KiB, fds %d, threads %d" % warm)
        print("last (%.0f s): rss %d KiB, fds %d, threads %d" % last)
        print("largest rss (%.0f s): %d KiB" % (top[0], top[1]))
        print("rss last/warm %.3f, largest/warm %.3f; requests %s; forced reconnects %d" %
              (last[1] / warm[1], top[1] / warm[1], json.dumps(self.done), self.reconnects))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default="build")
    p.add_argument("--binary")
    p.add_argument("--minutes", type=float, default=10)
    p.add_argument("--sample", type=float, default=10)
    p.add_argument("--workers", type=int, default=4)
    asyncio.run(Soak(p.parse_args()).run())


if __name__ == "__main__":
    sys.exit(main())
