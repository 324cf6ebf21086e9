#!/usr/bin/python3
"""Relay benchmark: every figure beside its nginx anchor from the same run.

    bench/relay_bench.py [--only throughput,h2,latency,many,body,idle] [--runs 3]
                         [--skip-build] [--json FILE]

Builds the Release programs (build-release/), then per phase:

  throughput  Debian's nginx serves a 100 MiB file (the origin). Anchors: curl
              straight from it (the physical limit) and through a second
              nginx as streaming reverse proxy, with default buffers
              ("proxy_buffering off") and with "proxy_buffer_size 64k;
              proxy_buffers 4 64k". The relay fetches the same file from the
              origin; the tunnel peer (bench/tunnel_peer.cpp) sends "req",
              checks every decoded chunk byte until "end". CPU seconds of the
              proxy, the agent and the peer beside each.
  h2          the same over TLS: curl with HTTP/2 straight from the origin's
              TLS port, nginx proxying from it (HTTP/1.1 over TLS upstream,
              64k buffers; nginx cannot proxy HTTP/2 upstream), and the relay
              with the HTTP/2-over-TLS origin as its provider.
  latency     server-sent events from bench/sse_provider.cpp, each stamped
              with CLOCK_MONOTONIC just before its write; the same peer code
              measures receipt through the nginx proxy (HTTP/1.1) and through
              the relay (tunnel): 1 stream, then 200 streams.
  many        10,000 event streams at once on one tunnel: completeness, the
              agent's peak RSS, its threads before/peak/after, CPU seconds.
  body        one 200 MiB request body (--body-bytes) through a fresh agent,
              sent as one WebSocket frame and fragmented: the agent's memory
              high-water mark above its RSS before, against the body's size.
  idle        orvane-relay itself, online and idle for --idle seconds: RSS,
              threads, and wake-ups per second (voluntary and involuntary
              context switches of all its threads, from /proc).

Everything listens on 127.0.0.1, nginx on --port-base .. +4, and the idle
phase's provider on [::1]:IDLE_PORT: orvane-relay's provider origin is fixed
at build time, and the bench build points it there, never off this machine
(IPv6 so that no IPv4 connection of the other phases can hold the port as its
local end).
"""
import argparse
import glob
import importlib.util
import json
import os
import resource
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build-release")
NGINX = "/usr/sbin/nginx"
IDLE_PORT = 52990
PERF_DIR = None  # --perf: profile every bench agent into this folder
STRACE_DIR = None  # --strace: count every bench agent's system calls into this folder
HEAPTRACK_DIR = None  # --heaptrack: heap-profile every bench agent into this folder
# --pin: the proxy in the middle (nginx's or the agent) alone on CPU 0; what
# feeds it and what reads from it (origin, event source, tunnel peer, curl)
# share CPU 1. The same placement for both, instead of the scheduler's choice.
PIN = False
MIDDLE_CPU, ENDS_CPU = 0, 1


def pin(pid, cpu):
    """Every thread of `pid` onto `cpu` (threads started later inherit it)."""
    if not PIN:
        return
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            os.sched_setaffinity(int(tid), {cpu})
        except ProcessLookupError:
            pass
PHASES = ["throughput", "h2", "latency", "many", "body", "idle"]


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DCMAKE_CXX_FLAGS=-g", "-DORVANE_BUILD_SHELL=OFF", "-DORVANE_BUILD_TESTS=OFF",
                    f"-DORVANE_UPSTREAM_BASE=http://[::1]:{IDLE_PORT}"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j2", "--target", "orvane_bench_agent", "orvane_tunnel_peer",
                    "orvane_sse_provider", "orvane-relay", "orvane_stall_meter"], check=True)


def cpu_seconds(pid):
    """utime + stime of a process, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def proc_status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return out


def context_switches(pid):
    total = 0
    for status in glob.glob(f"/proc/{pid}/task/*/status"):
        try:
            with open(status) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def rss_by_file(pid):
    """Resident kB per mapped file (anonymous mappings under "[anon]"), and the PSS total."""
    per, pss, name = {}, 0, "[anon]"
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if "-" in head[0] and ":" not in head[0]:
                name = head[5] if len(head) > 5 else "[anon]"
            elif head[0] == "Rss:":
                per[name] = per.get(name, 0) + int(head[1])
            elif head[0] == "Pss:":
                pss += int(head[1])
    return per, pss


class Procs:
    """Every process the bench starts; all stopped on the way out."""

    def __init__(self):
        self.procs = []

    def start(self, args, **kw):
        p = subprocess.Popen(args, **kw)
        self.procs.append(p)
        return p

    def stop(self, p):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def stop_all(self):
        for p in reversed(self.procs):
            self.stop(p)


def read_line(proc, timeout):
    """One line from a child's stdout, or SystemExit after `timeout` seconds."""
    buf = b""
    deadline = time.monotonic() + timeout
    fd = proc.stdout.fileno()
    while not buf.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise SystemExit(f"no answer from {proc.args[0]} within {timeout} s")
        chunk = os.read(fd, 1)
        if not chunk:
            raise SystemExit(f"{proc.args[0]} ended (status {proc.wait()})")
        buf += chunk
    return buf.decode()


def read_ready(proc, timeout=30):
    line = read_line(proc, timeout)
    if not line.startswith("READY"):
        raise SystemExit(f"expected READY, got {line!r}")
    return dict(kv.split("=", 1) for kv in line.split()[1:])


def wait_listening(port, proc, timeout=10):
    import socket
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing listens on {port}")


# ---------------------------------------------------------------- nginx

NGINX_COMMON = """
daemon off;
master_process off;
worker_processes 1;
worker_rlimit_nofile 30000;
pid {d}/{name}.pid;
error_log {d}/{name}-error.log warn;
events {{ worker_connections 20000; }}
"""

HTTP_COMMON = """
  access_log off;
  client_body_temp_path {d}/{name}-body;
  proxy_temp_path {d}/{name}-proxy;
  fastcgi_temp_path {d}/{name}-fastcgi;
  uwsgi_temp_path {d}/{name}-uwsgi;
  scgi_temp_path {d}/{name}-scgi;
  keepalive_requests 100000;
"""

ORIGIN = NGINX_COMMON + """
http {{
""" + HTTP_COMMON + """
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{plain};
    root {d}/www;
    location = /api/paas/v4/models {{ default_type application/json; }}
  }}
  server {{
    listen 127.0.0.1:{tls} ssl http2;
    ssl_certificate {d}/server.crt;
    ssl_certificate_key {d}/server.key;
    root {d}/www;
    location = /api/paas/v4/models {{ default_type application/json; }}
  }}
}}
"""

PROXY_LOCATION = """
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_read_timeout 1h;
"""

PROXY = NGINX_COMMON + """
http {{
""" + HTTP_COMMON + """
  upstream origin {{ server 127.0.0.1:{plain}; keepalive 32; }}
  upstream origin_tls {{ server 127.0.0.1:{tls}; keepalive 32; }}
  upstream events {{ server 127.0.0.1:{sse}; keepalive 512; }}
  server {{
    listen 127.0.0.1:{default};
    location / {{ proxy_pass http://origin; """ + PROXY_LOCATION + """ }}
    location /api/paas/v4/sse {{ proxy_pass http://events; """ + PROXY_LOCATION + """ }}
  }}
  server {{
    listen 127.0.0.1:{tuned};
    proxy_buffer_size 64k;
    proxy_buffers 4 64k;
    location / {{ proxy_pass http://origin; """ + PROXY_LOCATION + """ }}
  }}
  server {{
    listen 127.0.0.1:{tuned_tls};
    proxy_buffer_size 64k;
    proxy_buffers 4 64k;
    location / {{
      proxy_pass https://origin_tls; """ + PROXY_LOCATION + """
      proxy_ssl_trusted_certificate {d}/ca.crt;
      proxy_ssl_verify on;
      proxy_ssl_name localhost;
      proxy_ssl_session_reuse on;
    }}
  }}
}}
"""


def make_certs(d):
    spec = importlib.util.spec_from_file_location("front", os.path.join(ROOT, "tests/sim/nginx/front.py"))
    front = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(front)
    front.make_certs(d)


def write_docroot(d, size):
    www = os.path.join(d, "www/api/paas/v4")
    os.makedirs(www)
    block = bytes(i % 251 for i in range(251)) * 4177  # ~1 MiB, a whole number of periods
    with open(os.path.join(www, "big"), "wb") as f:
        left = size
        while left:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n
    with open(os.path.join(www, "models"), "w") as f:
        f.write('{"object":"list","data":[{"id":"glm-4.5"},{"id":"glm-4.5-air"}]}')


def start_nginx(procs, d, name, template, ports, listen):
    conf = os.path.join(d, name + ".conf")
    with open(conf, "w") as f:
        f.write(template.format(d=d, name=name, **ports))
    p = procs.start([NGINX, "-p", d, "-c", conf, "-e", os.path.join(d, name + "-error.log")],
                    stdin=subprocess.DEVNULL)
    wait_listening(listen, p)
    return p


def curl(url, nginx_pids, h2=False, ca=None):
    """MB/s of one download to /dev/null, and the CPU seconds of the given processes meanwhile."""
    before = [cpu_seconds(p) for p in nginx_pids]
    args = ["curl", "-s", "-f", "-o", "/dev/null", "-w", "%{size_download} %{time_total} %{http_version}"]
    if h2:
        args += ["--http2", "--cacert", ca]
    ends = (lambda: os.sched_setaffinity(0, {ENDS_CPU})) if PIN else None
    out = subprocess.run(args + [url], check=True, capture_output=True, text=True, preexec_fn=ends).stdout.split()
    cpu = [cpu_seconds(p) - b for p, b in zip(nginx_pids, before)]
    return {"mb_s": int(out[0]) / float(out[1]) / 1e6, "bytes": int(out[0]), "cpu_s": cpu, "http": out[2]}


# ---------------------------------------------------------------- relay side

class Relay:
    """One tunnel peer and one bench agent connected to it."""

    def __init__(self, procs, logdir, name, provider, env=None):
        self.procs = procs
        self.peer = procs.start([os.path.join(BUILD, "bench/orvane_tunnel_peer")],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        port = read_ready(self.peer)["port"]
        self.agent = procs.start([os.path.join(BUILD, "bench/orvane_bench_agent"), f"http://127.0.0.1:{port}",
                                  "bench-token", provider, "sk-bench-key"], env=env,
                                 stderr=open(os.path.join(logdir, f"agent-{len(procs.procs)}.log"), "w"))
        self.ask(f"agent {self.agent.pid}", 30)
        pin(self.peer.pid, ENDS_CPU)
        pin(self.agent.pid, MIDDLE_CPU)
        self.perf = None
        if PERF_DIR:
            out = os.path.join(PERF_DIR, f"agent-{name}.data")
            self.perf = procs.start(["perf", "record", "-F", "1999", "--call-graph", "dwarf,16384", "-p",
                                     str(self.agent.pid), "-o", out], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            time.sleep(1)  # perf attaches
        self.heaptrack = None
        if HEAPTRACK_DIR:
            out = os.path.join(HEAPTRACK_DIR, f"agent-{name}")
            self.heaptrack = procs.start(["heaptrack", "-o", out, "-p", str(self.agent.pid)],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(5)  # heaptrack attaches through gdb
        self.strace = None
        if STRACE_DIR:
            out = os.path.join(STRACE_DIR, f"agent-{name}.txt")
            self.strace = procs.start(["strace", "-c", "-f", "-p", str(self.agent.pid), "-o", out],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1)  # strace attaches

    def ask(self, command, timeout=300):
        self.peer.stdin.write((command + "\n").encode())
        self.peer.stdin.flush()
        return json.loads(read_line(self.peer, timeout))

    def close(self):
        if self.perf:
            self.perf.send_signal(signal.SIGINT)
            self.perf.wait(120)
        if self.strace:
            self.strace.send_signal(signal.SIGINT)  # detaches and writes its table
            self.strace.wait(120)
        self.procs.stop(self.agent)
        if self.heaptrack:
            self.heaptrack.wait(300)  # writes its file once the agent is gone
        self.procs.stop(self.peer)


def spread(values):
    return f"{min(values):7.1f} ({min(values):.0f}-{max(values):.0f})" if values else "-"


def best(values):
    return max(values) if values else 0.0


def rng(values, fmt="{:.0f}"):
    return (fmt + "-" + fmt).format(min(values), max(values))


# ---------------------------------------------------------------- phases

def phase_throughput(procs, ctx, args, tls):
    path, n = "/api/paas/v4/big", args.runs
    ports = ctx["ports"]
    origin, proxy = ctx["origin"].pid, ctx["proxy"].pid
    if tls:
        anchors = [("curl --http2 straight from nginx (TLS)", f"https://127.0.0.1:{ports['tls']}{path}", [origin], True),
                   ("nginx proxy, 64k buffers, TLS upstream", f"http://127.0.0.1:{ports['tuned_tls']}{path}",
                    [proxy, origin], False)]
        provider = f"https://127.0.0.1:{ports['tls']}"
        env = dict(os.environ, SSL_CERT_FILE=os.path.join(ctx["dir"], "ca.crt"))
    else:
        anchors = [("curl straight from nginx", f"http://127.0.0.1:{ports['plain']}{path}", [origin], False),
                   ("nginx proxy, default buffers", f"http://127.0.0.1:{ports['default']}{path}", [proxy, origin], False),
                   ("nginx proxy, 64k buffers", f"http://127.0.0.1:{ports['tuned']}{path}", [proxy, origin], False)]
        provider = f"http://127.0.0.1:{ports['plain']}"
        env = None
    relay = Relay(procs, ctx["dir"], "h2" if tls else "throughput", provider, env)
    res = {name: [] for name, *_ in anchors}
    res["relay"] = []
    try:
        for _ in range(n):
            for name, url, pids, h2 in anchors:
                res[name].append(curl(url, pids, h2, os.path.join(ctx["dir"], "ca.crt")))
            o0 = cpu_seconds(origin)
            r = relay.ask(f"get {path}")
            r["origin_cpu_s"] = cpu_seconds(origin) - o0
            if not r["ok"] or r["bytes"] != args.bytes:
                raise SystemExit(f"relay body wrong: {r}")
            res["relay"].append(r)
    finally:
        relay.close()

    title = "HTTP/2 over TLS" if tls else "plain HTTP/1.1"
    print(f"\nthroughput, {args.bytes / 2**20:.0f} MiB body, provider nginx over {title}, {n} runs: "
          "MB/s best (range); CPU seconds per run (median)")
    for name, *_ in anchors:
        mb = [x["mb_s"] for x in res[name]]
        cpu = sorted(x["cpu_s"][0] for x in res[name])[len(mb) // 2]
        who = "nginx origin" if len(res[name][0]["cpu_s"]) == 1 else "nginx proxy"
        print(f"  {name:<42} {best(mb):7.0f} MB/s ({rng(mb)})   {who} {cpu:.2f} s   [{res[name][0]['http']}]")
    mb = [x["mb_s"] for x in res["relay"]]
    med = lambda k: sorted(x[k] for x in res["relay"])[len(mb) // 2]
    secs = med("seconds")
    print(f"  {'relay (agent + tunnel peer)':<42} {best(mb):7.0f} MB/s ({rng(mb)})   agent {med('agent_cpu_s'):.2f} s, "
          f"peer {med('peer_cpu_s'):.2f} s of {secs:.2f} s wall ({med('peer_cpu_s') / secs:.0%} of a core), "
          f"{res['relay'][0]['chunks']} chunks")
    ref_name = anchors[-1][0]
    ratio = best(mb) / best([x["mb_s"] for x in res[ref_name]])
    if tls:
        print(f"  relay / nginx proxy over TLS: {ratio:.2f}")
    else:
        d = best([x["mb_s"] for x in res["nginx proxy, default buffers"]])
        print(f"  relay / 64k nginx proxy: {ratio:.2f} (target >= 0.6)   relay / default nginx proxy: "
              f"{best(mb) / d:.2f}")
    return res


def latency_line(name, r):
    flag = "" if r["ok"] else "   INCOMPLETE"
    return (f"  {name:<14} p50 {r['p50_us'] / 1000:6.3f} ms   p99 {r['p99_us'] / 1000:6.3f} ms   "
            f"max {r['max_us'] / 1000:6.3f} ms   ({r['events']} events, peer CPU {r['peer_cpu_s']:.2f} s){flag}")


def start_stall_meter(procs):
    meter = procs.start([os.path.join(BUILD, "bench/orvane_stall_meter"), "1000"], stdout=subprocess.PIPE)
    time.sleep(0.2)
    return meter


def stop_stall_meter(meter):
    meter.send_signal(signal.SIGTERM)
    out, _ = meter.communicate(timeout=30)
    return json.loads(out)


def late_events_against_stalls(name, r, stalls):
    """How many of the events over 1 ms were in flight while some CPU, or every
    CPU at once, went at least 1 ms without running the stall meter."""
    cpus = [c["stalls"] for c in stalls["cpus"]]
    def overlaps(s, start, end):
        return s[0] < end and s[0] + s[1] / 1000 > start
    any_cpu = every_cpu = 0
    for stamp, us in r.get("late", []):
        end = stamp + us / 1000
        hit = [any(overlaps(s, stamp, end) for s in c) for c in cpus]
        any_cpu += any(hit)
        every_cpu += all(hit)
    late = len(r.get("late", []))
    return (f"  {name:<14} {late} events over 1 ms: {any_cpu} in flight during a stall on some CPU, "
            f"{every_cpu} during stalls on every CPU")


def stall_cover(stalls):
    """The share of the meter's time when some CPU was in a stall: how often an
    event would meet one by chance."""
    spans = sorted((s[0], s[0] + s[1] / 1000) for c in stalls["cpus"] for s in c["stalls"])
    covered, end = 0.0, None
    for a, b in spans:
        if end is None or a > end:
            covered += b - a
            end = b
        elif b > end:
            covered += b - end
            end = b
    total = stalls.get("end_ms", 0) - stalls.get("start_ms", 0)
    return covered / total if total > 0 else float("nan")


def stall_summary(stalls):
    cpus = stalls["cpus"]
    lines = []
    for c in cpus:
        big = sorted((s[1] for s in c["stalls"]), reverse=True)
        lines.append(f"CPU {c['cpu']}: {len(big)} stalls >= 1 ms in {c['wakeups']} wake-ups, longest "
                     f"{', '.join(f'{b / 1000:.1f}' for b in big[:5]) or '-'} ms")
    kind = "real-time" if stalls.get("realtime") else "ordinary priority"
    return (f"  stall meter ({kind}): " + "; ".join(lines) +
            f"; some CPU stalled {100 * stall_cover(stalls):.1f} % of the time")


def phase_latency(procs, ctx, args):
    relay = Relay(procs, ctx["dir"], "latency", f"http://127.0.0.1:{ctx['ports']['sse']}")
    proxy = ctx["ports"]["default"]
    out = {}
    try:
        cases = [(1, args.events_one, args.gap_one_us), (args.streams, args.events_many, args.gap_many_us)]
        for streams, events, gap in cases:
            rounds = []
            for _ in range(args.latency_rounds):
                rnd = {}
                for path, command in (("nginx", f"http-sse {proxy} {streams} {events} {gap}"),
                                      ("relay", f"sse {streams} {events} {gap}")):
                    meter = start_stall_meter(procs) if args.stalls else None
                    rnd[path] = relay.ask(command)
                    if meter:
                        rnd[path]["stalls"] = stop_stall_meter(meter)
                rounds.append(rnd)
            out[streams] = rounds
            print(f"\nevent latency, {streams} stream(s), {events} events {gap / 1000:g} ms apart, "
                  "provider write to receipt, same client code")
            for i, rnd in enumerate(rounds):
                for path, name in (("nginx", "nginx proxy"), ("relay", "relay")):
                    print(latency_line(name, rnd[path]))
                    if "stalls" in rnd[path]:
                        print("  " + stall_summary(rnd[path]["stalls"]))
                        print("  " + late_events_against_stalls("late events", rnd[path], rnd[path]["stalls"]))
            ng = [r["nginx"] for r in rounds]
            re = [r["relay"] for r in rounds]
            if streams == 1:
                d50 = max(r["p50_us"] for r in re) / 1000 - max(r["p50_us"] for r in ng) / 1000
                print(f"  relay p50 - nginx p50: {d50:+.3f} ms (target <= +0.1)   relay p99 {max(r['p99_us'] for r in re) / 1000:.3f}"
                      f" vs nginx {max(r['p99_us'] for r in ng) / 1000:.3f} ms (target: no worse)")
            else:
                print(f"  relay p99 {max(r['p99_us'] for r in re) / 1000:.3f} ms (target <= 2 ms); "
                      f"nginx p99 {max(r['p99_us'] for r in ng) / 1000:.3f} ms")
    finally:
        relay.close()
    return out


def phase_many(procs, ctx, args):
    relay = Relay(procs, ctx["dir"], "many", f"http://127.0.0.1:{ctx['ports']['sse']}")
    try:
        time.sleep(1)
        c = relay.ask(f"many {args.concurrent} {args.concurrent_events} 300000", timeout=600)
    finally:
        relay.close()
    print(f"\n{args.concurrent} concurrent event streams on one tunnel ({args.concurrent_events} events each, 300 ms apart)")
    print(f"  complete {c['complete']}/{c['streams']} in {c['seconds']:.1f} s   agent RSS peak {c['rss_peak_mb']:.1f} MB "
          f"(before {c['rss_before_mb']:.1f}, high-water {c['hwm_mb']:.1f}; target < 150)   threads "
          f"{c['threads_before']} -> peak {c['threads_peak']} -> {c['threads_after']}   agent CPU {c['agent_cpu_s']:.2f} s, "
          f"peer CPU {c['peer_cpu_s']:.2f} s   event p50 {c['p50_us'] / 1000:.2f} ms p99 {c['p99_us'] / 1000:.2f} ms")
    # How many streams overlap moves the peak from run to run; per open stream it does not.
    c["kib_per_open_stream"] = (c["rss_peak_mb"] - c["rss_before_mb"]) * 1024 / max(c["open_at_peak"], 1)
    print(f"  at the peak {c['open_at_peak']} streams open: {c['kib_per_open_stream']:.1f} KiB of RSS per open stream")
    return c


def phase_body(procs, ctx, args):
    """One large request body through a fresh agent each time: its memory
    high-water mark above where it stood before (VmHWM is exact, no sampling)."""
    n = args.body_bytes
    out = {}
    print(f"\nrequest body of {n / 2**20:.0f} MiB ({4 * ((n + 2) // 3) / 2**20:.0f} MiB of base64) through the relay, "
          "provider reads and drops it")
    for frag in (0, 1):
        relay = Relay(procs, ctx["dir"], f"body{frag}", f"http://127.0.0.1:{ctx['ports']['sse']}")
        try:
            time.sleep(1)
            r = relay.ask(f"post /api/paas/v4/upload {n} {frag}", timeout=600)
        finally:
            relay.close()
        above = r["hwm_mb"] - r["rss_before_mb"]
        r["peak_over_body"] = above * 2**20 / 1e6 / (n / 1e6) if n else 0
        how = "fragmented by the sender (Beast's default)" if frag else "one WebSocket frame"
        print(f"  {how:<44} {r['final']} {r['status']}  agent RSS before {r['rss_before_mb']:.1f} MB, high-water "
              f"{r['hwm_mb']:.1f} MB: {above:.1f} MB above = {r['peak_over_body']:.2f} x the body (target <= 2.5)  "
              f"{r['seconds']:.1f} s")
        out["fragmented" if frag else "single"] = r
    return out


def phase_idle(procs, ctx, args):
    d = ctx["dir"]
    home = os.path.join(d, "home")
    sse = procs.start([os.path.join(BUILD, "bench/orvane_sse_provider"), "--port", str(IDLE_PORT), "--host", "::1"],
                      stdout=subprocess.PIPE)
    read_ready(sse)
    peer = procs.start([os.path.join(BUILD, "bench/orvane_tunnel_peer")], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    port = read_ready(peer)["port"]
    os.makedirs(os.path.join(home, ".tandemix"), mode=0o700)
    cfg = os.path.join(home, ".tandemix/desktop.json")
    with open(os.open(cfg, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        json.dump({"server": f"http://127.0.0.1:{port}", "agent_token": "bench-token",
                   "official_key": "sk-bench-key", "username": "bench"}, f)
    relay = procs.start([os.path.join(BUILD, "src/headless/orvane-relay")], env=dict(os.environ, HOME=home),
                        stdout=subprocess.PIPE, stderr=open(os.path.join(d, "relay.log"), "w"))
    try:
        peer.stdin.write(f"agent {relay.pid}\n".encode())
        peer.stdin.flush()
        read_line(peer, 30)
        while '"online":true' not in read_line(relay, 30):
            pass
        time.sleep(3)  # the first model report and its frame are done by now
        s0, c0, t0 = context_switches(relay.pid), cpu_seconds(relay.pid), time.monotonic()
        time.sleep(args.idle)
        s1, c1, t1 = context_switches(relay.pid), cpu_seconds(relay.pid), time.monotonic()
        st = proc_status(relay.pid)
        per_file, pss = rss_by_file(relay.pid)
    finally:
        procs.stop(relay)
        procs.stop(peer)
        procs.stop(sse)
    rss = int(st["VmRSS"].split()[0]) / 1024
    wakeups = (s1 - s0) / (t1 - t0)
    print(f"\norvane-relay online and idle for {t1 - t0:.0f} s")
    anon, files = (int(st[k].split()[0]) / 1024 for k in ("RssAnon", "RssFile"))
    print(f"  RSS {rss:.1f} MB (target < 10; heap and stacks {anon:.1f}, mapped files {files:.1f})   threads "
          f"{st['Threads']}   wake-ups {wakeups:.2f}/s (context switches of all threads)   CPU {c1 - c0:.3f} s")
    top = sorted(per_file.items(), key=lambda kv: -kv[1])[:8]
    print(f"  PSS {pss / 1024:.1f} MB; resident by mapping: " +
          ", ".join(f"{os.path.basename(k)} {v / 1024:.1f}" for k, v in top))
    return {"rss_mb": rss, "rss_anon_mb": anon, "rss_file_mb": files, "pss_mb": pss / 1024, "threads": int(st["Threads"]), "wakeups_per_s": wakeups, "cpu_s": c1 - c0,
            "seconds": t1 - t0}


def size_arguments(ap):
    """The options every relay bench shares: build, ports and the phases' sizes."""
    ap.add_argument("--skip-build", action="store_true")
    ap.add_argument("--port-base", type=int, default=52000)
    ap.add_argument("--runs", type=int, default=3, help="throughput runs per contender")
    ap.add_argument("--bytes", type=int, default=100 * 2**20)
    ap.add_argument("--latency-rounds", type=int, default=1)
    ap.add_argument("--events-one", type=int, default=1000)
    ap.add_argument("--gap-one-us", type=int, default=5000)
    ap.add_argument("--streams", type=int, default=200)
    ap.add_argument("--events-many", type=int, default=200)
    ap.add_argument("--gap-many-us", type=int, default=25000)
    ap.add_argument("--concurrent", type=int, default=10000)
    ap.add_argument("--concurrent-events", type=int, default=10)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--only", default=",".join(PHASES), help="comma-separated phases: " + ",".join(PHASES))
    size_arguments(ap)
    ap.add_argument("--body-bytes", type=int, default=200 * 2**20)
    ap.add_argument("--idle", type=float, default=60, help="seconds orvane-relay sits idle")
    ap.add_argument("--json", help="also write every figure to this file")
    ap.add_argument("--pin", action="store_true", help="the proxy in the middle (nginx or the agent) alone on CPU 0, "
                    "the processes on either side of it on CPU 1")
    ap.add_argument("--perf", metavar="DIR", help="record a perf profile of each bench agent into DIR "
                    "(perf from Debian's linux-perf; figures are then not comparable)")
    ap.add_argument("--strace", metavar="DIR", help="count each bench agent's system calls (strace -c -f) "
                    "into DIR (figures are then not comparable)")
    ap.add_argument("--heaptrack", metavar="DIR", help="heap-profile each bench agent (heaptrack, attached) "
                    "into DIR (figures are then not comparable)")
    ap.add_argument("--stalls", action="store_true", help="run bench/stall_meter.cpp through each latency round "
                    "and line the events over 1 ms up against the times the machine ran nothing (adds 2,000 "
                    "wake-ups a second per CPU)")
    ap.add_argument("--build-dir", help="run the programs of this build (implies --skip-build)")
    args = ap.parse_args()
    phases = [p for p in args.only.split(",") if p]
    unknown = set(phases) - set(PHASES)
    if unknown:
        ap.error(f"unknown phase(s): {', '.join(sorted(unknown))}")
    fds = raise_fd_limit()
    if args.pin:
        global PIN
        PIN = True
    if args.perf:
        global PERF_DIR
        PERF_DIR = os.path.abspath(args.perf)
        os.makedirs(PERF_DIR, exist_ok=True)
    if args.strace:
        global STRACE_DIR
        STRACE_DIR = os.path.abspath(args.strace)
        os.makedirs(STRACE_DIR, exist_ok=True)
    if args.heaptrack:
        global HEAPTRACK_DIR
        HEAPTRACK_DIR = os.path.abspath(args.heaptrack)
        os.makedirs(HEAPTRACK_DIR, exist_ok=True)
    if args.build_dir:
        global BUILD
        BUILD = os.path.abspath(args.build_dir)
    elif not args.skip_build:
        build()

    load0 = os.getloadavg()
    started = time.monotonic()
    print(f"relay bench: {os.cpu_count()} CPUs, load average {load0[0]:.2f} {load0[1]:.2f} {load0[2]:.2f}, "
          f"descriptor limit {fds}; {subprocess.run([NGINX, '-v'], capture_output=True, text=True).stderr.strip()}")
    procs = Procs()
    d = tempfile.mkdtemp(prefix="orvane-relay-bench-")
    results = {"load_before": load0}
    try:
        b = args.port_base
        ports = {"plain": b, "tls": b + 1, "default": b + 2, "tuned": b + 3, "tuned_tls": b + 4}
        ctx = {"dir": d, "ports": ports}
        sse = procs.start([os.path.join(BUILD, "bench/orvane_sse_provider")], stdout=subprocess.PIPE)
        pin(sse.pid, ENDS_CPU)
        ports["sse"] = int(read_ready(sse)["port"])
        if {"throughput", "h2", "latency"} & set(phases):
            make_certs(d)
            write_docroot(d, args.bytes)
            ctx["origin"] = start_nginx(procs, d, "origin", ORIGIN, ports, ports["plain"])
            ctx["proxy"] = start_nginx(procs, d, "proxy", PROXY, ports, ports["default"])
            pin(ctx["origin"].pid, ENDS_CPU)
            pin(ctx["proxy"].pid, MIDDLE_CPU)
        if "idle" in phases:
            results["idle"] = phase_idle(procs, ctx, args)
        if "throughput" in phases:
            results["throughput"] = phase_throughput(procs, ctx, args, tls=False)
        if "h2" in phases:
            results["h2"] = phase_throughput(procs, ctx, args, tls=True)
        if "latency" in phases:
            results["latency"] = phase_latency(procs, ctx, args)
        if "many" in phases:
            results["many"] = phase_many(procs, ctx, args)
        if "body" in phases:
            results["body"] = phase_body(procs, ctx, args)
    finally:
        procs.stop_all()
        shutil.rmtree(d, ignore_errors=True)
    load1 = os.getloadavg()
    results["load_after"] = load1
    print(f"\ndone in {time.monotonic() - started:.0f} s; load average now {load1[0]:.2f} {load1[1]:.2f} {load1[2]:.2f}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
