#!/usr/bin/python3
"""The relay with its ledger on beside the same relay with it off, same run.

    bench/ledger_bench.py [--only throughput,latency,many] [--skip-build | --build-dir DIR]
                          [relay_bench.py's sizes: --runs, --streams, --concurrent, ...]

Runs relay_bench.py's phases (see there: nginx anchors, the tunnel peer, the
SSE provider) twice in turn: with the plain bench agent ("off") and with
orvane_bench_agent given a ledger file, the same Agent writing every request into a
ledger file ("on"). Prints the relay's figures side by side: throughput
(MB/s), 200-stream event latency p99, and for 10,000 streams on one tunnel
the agent's peak RSS and its peak thread count.
"""
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("relay_bench", os.path.join(HERE, "relay_bench.py"))
rb = importlib.util.module_from_spec(spec)
spec.loader.exec_module(rb)

PHASES = ["throughput", "latency", "many"]


def shadow_build(real, ledger_file):
    """A build folder whose bench agent is the ledger one (a wrapper that execs
    it, so the measured pid is the agent's); every other program is the real one."""
    d = tempfile.mkdtemp(prefix="orvane-ledger-bench-build-")
    os.makedirs(os.path.join(d, "bench"))
    for name in ("orvane_tunnel_peer", "orvane_sse_provider"):
        os.symlink(os.path.join(real, "bench", name), os.path.join(d, "bench", name))
    wrapper = os.path.join(d, "bench", "orvane_bench_agent")
    with open(wrapper, "w") as f:
        f.write(f'#!/bin/sh\nexec "{os.path.join(real, "bench/orvane_bench_agent")}" "$@" "{ledger_file}"\n')
    os.chmod(wrapper, 0o755)
    return d


def main():
    import argparse
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--only", default=",".join(PHASES))
    ap.add_argument("--build-dir")
    rb.size_arguments(ap)
    args = ap.parse_args()
    phases = [p for p in args.only.split(",") if p]
    rb.raise_fd_limit()
    real = os.path.abspath(args.build_dir) if args.build_dir else rb.BUILD
    if not args.skip_build and not args.build_dir:
        rb.build()
        subprocess.run(["cmake", "--build", real, "-j2", "--target", "orvane_bench_agent"], check=True)

    procs = rb.Procs()
    d = tempfile.mkdtemp(prefix="orvane-ledger-bench-")
    ledger_file = os.path.join(d, "ledger.db")
    shadow = shadow_build(real, ledger_file)
    load0 = os.getloadavg()
    print(f"ledger bench: {os.cpu_count()} CPUs, load average {load0[0]:.2f} {load0[1]:.2f} {load0[2]:.2f}")
    out = {"off": {}, "on": {}}
    try:
        b = args.port_base
        ports = {"plain": b, "tls": b + 1, "default": b + 2, "tuned": b + 3, "tuned_tls": b + 4}
        ctx = {"dir": d, "ports": ports}
        rb.BUILD = real
        sse = procs.start([os.path.join(real, "bench/orvane_sse_provider")], stdout=subprocess.PIPE)
        ports["sse"] = int(rb.read_ready(sse)["port"])
        if {"throughput", "latency"} & set(phases):
            rb.make_certs(d)
            rb.write_docroot(d, args.bytes)
            ctx["origin"] = rb.start_nginx(procs, d, "origin", rb.ORIGIN, ports, ports["plain"])
            ctx["proxy"] = rb.start_nginx(procs, d, "proxy", rb.PROXY, ports, ports["default"])
        for phase in phases:
            for mode in ("off", "on"):
                rb.BUILD = shadow if mode == "on" else real
                print(f"\n===== ledger {mode}: {phase}")
                if phase == "throughput":
                    out[mode][phase] = rb.phase_throughput(procs, ctx, args, tls=False)
                elif phase == "latency":
                    out[mode][phase] = rb.phase_latency(procs, ctx, args)
                elif phase == "many":
                    out[mode][phase] = rb.phase_many(procs, ctx, args)
    finally:
        procs.stop_all()
        rb.BUILD = real
        shutil.rmtree(shadow, ignore_errors=True)
        shutil.rmtree(d, ignore_errors=True)

    print("\n===== ledger off vs on (same run)")
    if "throughput" in out["on"]:
        off = rb.best([x["mb_s"] for x in out["off"]["throughput"]["relay"]])
        on = rb.best([x["mb_s"] for x in out["on"]["throughput"]["relay"]])
        anchor = rb.best([x["mb_s"] for x in out["off"]["throughput"]["nginx proxy, 64k buffers"]])
        print(f"  throughput MB/s (best of {args.runs})   off {off:.0f}   on {on:.0f}   on/off {on / off:.3f}"
              f"   (anchor nginx proxy 64k {anchor:.0f})")
    if "latency" in out["on"]:
        p = lambda m: max(r["relay"]["p99_us"] for r in out[m]["latency"][args.streams]) / 1000
        n = max(r["nginx"]["p99_us"] for r in out["off"]["latency"][args.streams]) / 1000
        print(f"  {args.streams}-stream event p99 ms   off {p('off'):.3f}   on {p('on'):.3f}   on/off "
              f"{p('on') / p('off'):.3f}   (anchor nginx {n:.3f})")
    if "many" in out["on"]:
        a, b2 = out["off"]["many"], out["on"]["many"]
        print(f"  {args.concurrent} streams: agent RSS peak MB   off {a['rss_peak_mb']:.1f}   on {b2['rss_peak_mb']:.1f}"
              f"   delta {b2['rss_peak_mb'] - a['rss_peak_mb']:+.1f}   threads peak off {a['threads_peak']} on "
              f"{b2['threads_peak']}   complete off {a['complete']}/{a['streams']} on {b2['complete']}/{b2['streams']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
