#!/usr/bin/python3
"""Relay benchmark: throughput, event latency and many streams on one tunnel.

    bench/relay_bench.py [--h2] [--skip-build] [--bytes N] [--concurrent N]

Builds the Release programs (build-release/), starts the provider simulator
(tests/sim/sim.py), the C++ tunnel peer (bench/tunnel_peer.cpp) and a relay
agent (bench/bench_agent.cpp), and prints side by side:

  * a 100 MB body through the relay against fetching it directly from the
    same provider with curl (best of three each; ratio relay/direct);
  * added latency of server-sent events, provider write to the peer's
    receipt of the chunk, p50/p99, with 1 and with 200 concurrent streams;
  * 2,000 concurrent streaming requests on the one tunnel: how many complete
    correctly, the agent's peak RSS, its thread count and CPU seconds.

--h2 puts Debian's nginx (HTTP/2 over TLS, tests/sim/nginx/front.py) between
the agent and the provider; direct curl then also goes through nginx.
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build-release")
PY = "/usr/bin/python3"


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 65536)), hard))


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DORVANE_BUILD_SHELL=OFF", "-DORVANE_BUILD_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--target", "orvane_bench_agent", "orvane_tunnel_peer"], check=True)


def read_ready(proc, prefix):
    line = proc.stdout.readline().decode()
    if not line.startswith(prefix):
        raise SystemExit(f"expected {prefix!r}, got {line!r}")
    return dict(kv.split("=", 1) for kv in line.split()[1:])


def direct(url, runs):
    best = 0.0
    for _ in range(runs):
        ca = ["--cacert", os.environ["SSL_CERT_FILE"]] if "SSL_CERT_FILE" in os.environ else []
        out = subprocess.run(["curl", "-s", *ca, "-o", "/dev/null", "-w", "%{size_download} %{time_total}", url],
                             check=True, capture_output=True, text=True, env=os.environ).stdout.split()
        best = max(best, int(out[0]) / float(out[1]) / 1e6)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--h2", action="store_true", help="provider behind nginx with HTTP/2 over TLS")
    ap.add_argument("--skip-build", action="store_true")
    ap.add_argument("--bytes", type=int, default=100 * 1024 * 1024)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--sse-streams", type=int, default=200)
    ap.add_argument("--concurrent", type=int, default=2000)
    args = ap.parse_args()
    raise_fd_limit()
    if not args.skip_build:
        build()

    procs = []
    try:
        sim = subprocess.Popen([PY, os.path.join(ROOT, "tests/sim/sim.py")], stdout=subprocess.PIPE)
        procs.append(sim)
        provider = "http://127.0.0.1:" + read_ready(sim, "READY")["provider"]
        env = dict(os.environ)
        if args.h2:
            front = subprocess.Popen([PY, os.path.join(ROOT, "tests/sim/nginx/front.py"), "--upstream",
                                      provider.rsplit(":", 1)[1]], stdout=subprocess.PIPE, stdin=subprocess.PIPE)
            procs.append(front)
            ready = read_ready(front, "READY")
            provider = "https://127.0.0.1:" + ready["port"]
            env["SSL_CERT_FILE"] = ready["ca"]
            os.environ["SSL_CERT_FILE"] = ready["ca"]

        peer = subprocess.Popen([os.path.join(BUILD, "bench/orvane_tunnel_peer"), "--bytes", str(args.bytes),
                                 "--runs", str(args.runs), "--sse-streams", str(args.sse_streams),
                                 "--concurrent", str(args.concurrent)],
                                stdout=subprocess.PIPE, stdin=subprocess.PIPE)
        procs.append(peer)
        port = read_ready(peer, "READY")["port"]
        agent = subprocess.Popen([os.path.join(BUILD, "bench/orvane_bench_agent"), f"http://127.0.0.1:{port}",
                                  "bench-token", provider, "sk-bench-key"], env=env)
        procs.append(agent)
        peer.stdin.write(f"{agent.pid}\n".encode())
        peer.stdin.flush()
        out, _ = peer.communicate(timeout=900)
        if peer.returncode != 0:
            raise SystemExit("tunnel peer failed")
        res = json.loads(out.decode().strip().splitlines()[-1])
        large = f"{provider}/api/paas/v4/sim/large?size={args.bytes}&piece=65536"
        direct_mb = direct(large, args.runs)
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()

    relay_mb = max(res["throughput_mb_s"])
    c = res["concurrent"]
    mode = "HTTP/2 over TLS (nginx)" if args.h2 else "plain HTTP/1.1"
    print(f"provider: {mode}; tunnel: loopback WebSocket; {os.cpu_count()} CPUs")
    print(f"{'throughput, %d MB body' % (args.bytes // 1_000_000):<40} relay {relay_mb:8.1f} MB/s   direct curl "
          f"{direct_mb:8.1f} MB/s   ratio {relay_mb / direct_mb:.2f} (target >= 0.5)"
          f"{'' if res['throughput_ok'] else '   BODY MISMATCH'}")
    for streams, s in sorted(res["sse"].items(), key=lambda kv: int(kv[0])):
        print(f"{'event latency, %s stream(s)' % streams:<40} p50 {s['p50_us'] / 1000:6.3f} ms   p99 "
              f"{s['p99_us'] / 1000:6.3f} ms   max {s['max_us'] / 1000:6.3f} ms   ({s['events']} events"
              f"{'' if s['ok'] else ', INCOMPLETE'})  (target p50 < 0.5, p99 < 5)")
    print(f"{'%d concurrent streams' % c['requests']:<40} complete {c['complete']}/{c['requests']} in "
          f"{c['seconds']:.1f} s   agent RSS peak {c['rss_peak_mb']:.1f} MB (before {c['rss_before_mb']:.1f}, "
          f"high-water {c['hwm_mb']:.1f})   threads {c['threads_before']} -> peak {c['threads_peak']}   "
          f"CPU {c['cpu_seconds']:.2f} s")
    return 0 if res["throughput_ok"] and c["complete"] == c["requests"] else 1


if __name__ == "__main__":
    sys.exit(main())
