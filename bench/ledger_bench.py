#!/usr/bin/python3
"""The relay with its ledger on beside the same relay with it off, same run.

    bench/ledger_bench.py [--only throughput,latency,many] [--skip-build | --build-dir DIR] [--rounds 3]
                          [relay_bench.py's sizes: --runs, --streams, --concurrent, ...]

Runs relay_bench.py's phases (see there: nginx anchors, the tunnel peer, the
SSE provider) with the plain bench agent ("off") and with
orvane_bench_agent given a ledger file, the same Agent writing every request into a
ledger file ("on"). Prints the relay's figures side by side: throughput
(MB/s), 200-stream event latency p99, and for 10,000 streams on one tunnel
the agent's peak RSS and its peak thread count. The two alternate for
--rounds rounds (off, on, off, on, ...), and the "off" runs are compared with
one another as well: that spread is the noise floor on this machine, printed
beside every on/off figure.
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


def compare(what, off, on, anchor, delta=False, digits=1):
    """One figure, ledger off and on per round: on against the same round's
    off, and the off runs against one another (the noise floor)."""
    print(f"  {what}   {anchor}")
    print("    per round  off " + " ".join(f"{x:.{digits}f}" for x in off) + "   on " +
          " ".join(f"{x:.{digits}f}" for x in on))
    if delta:
        d = [b - a for a, b in zip(off, on)]
        dd = [b - a for a, b in zip(off, off[1:])]
        print("    on - off, same round: " + " ".join(f"{x:+.1f}" for x in d) +
              (f"   off - previous off: " + " ".join(f"{x:+.1f}" for x in dd) if dd else ""))
        return
    r = [b / a for a, b in zip(off, on)]
    rr = [b / a for a, b in zip(off, off[1:])]
    print("    on / off, same round: " + " ".join(f"{x:.3f}" for x in r) +
          (f"   off / previous off: " + " ".join(f"{x:.3f}" for x in rr) if rr else ""))
    mo, mn = sum(off) / len(off), sum(on) / len(on)
    print(f"    mean on / mean off {mn / mo:.3f};   off runs spread {min(off) / mo:.3f}-{max(off) / mo:.3f} of their "
          f"mean, on runs {min(on) / mn:.3f}-{max(on) / mn:.3f}")


def main():
    import argparse
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--only", default=",".join(PHASES))
    ap.add_argument("--build-dir")
    ap.add_argument("--rounds", type=int, default=3, help="alternating off/on rounds per phase")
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
    out = {"off": {}, "on": {}}  # mode -> phase -> one result per round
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
        # Alternating off, on, off, on...: the spread between the "off" runs
        # themselves is the noise any on/off difference has to stand out of.
        for phase in phases:
            for rnd in range(args.rounds):
                for mode in ("off", "on"):
                    rb.BUILD = shadow if mode == "on" else real
                    print(f"\n===== round {rnd + 1}/{args.rounds}, ledger {mode}: {phase}")
                    if phase == "throughput":
                        r = rb.phase_throughput(procs, ctx, args, tls=False)
                    elif phase == "latency":
                        r = rb.phase_latency(procs, ctx, args)
                    elif phase == "many":
                        r = rb.phase_many(procs, ctx, args)
                    out[mode].setdefault(phase, []).append(r)
    finally:
        procs.stop_all()
        rb.BUILD = real
        shutil.rmtree(shadow, ignore_errors=True)
        shutil.rmtree(d, ignore_errors=True)

    print(f"\n===== ledger off vs on (same run, {args.rounds} alternating rounds)")
    if "throughput" in out["on"]:
        mb = lambda r: rb.best([x["mb_s"] for x in r["relay"]])
        anchors = [rb.best([x["mb_s"] for x in r["nginx proxy, 64k buffers"]]) for r in out["off"]["throughput"]]
        compare("throughput MB/s (best of each round's runs)", [mb(r) for r in out["off"]["throughput"]],
                [mb(r) for r in out["on"]["throughput"]], f"anchor nginx proxy 64k {min(anchors):.0f}-{max(anchors):.0f}")
        # CPU seconds depend far less on what else the machine runs than MB/s do.
        cpu = lambda r: sorted(x["agent_cpu_s"] for x in r["relay"])[len(r["relay"]) // 2]
        compare("agent CPU s per 100 MiB (median of each round's runs)", [cpu(r) for r in out["off"]["throughput"]],
                [cpu(r) for r in out["on"]["throughput"]], "", digits=3)
    if "latency" in out["on"]:
        p99 = lambda r, who: max(x[who]["p99_us"] for x in r[args.streams]) / 1000
        n = [p99(r, "nginx") for r in out["off"]["latency"]]
        compare(f"{args.streams}-stream event p99 ms", [p99(r, "relay") for r in out["off"]["latency"]],
                [p99(r, "relay") for r in out["on"]["latency"]], f"anchor nginx {min(n):.3f}-{max(n):.3f}")
    if "many" in out["on"]:
        a, b2 = out["off"]["many"], out["on"]["many"]
        compare(f"{args.concurrent} streams: agent RSS peak MB", [r["rss_peak_mb"] for r in a],
                [r["rss_peak_mb"] for r in b2], "", delta=True)
        print(f"    threads peak off {max(r['threads_peak'] for r in a)} on {max(r['threads_peak'] for r in b2)}   "
              f"complete off {min(r['complete'] for r in a)}/{a[0]['streams']} "
              f"on {min(r['complete'] for r in b2)}/{b2[0]['streams']} (worst round)")
    load1 = os.getloadavg()
    print(f"  load average before {load0[0]:.2f}, after {load1[0]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
