#!/usr/bin/python3
"""Simulated buyers for the demo: pushes buyer requests through the tunnel of
a running simulator (tests/sim/sim.py) with its control routes, one every few
seconds while an agent is connected, and prints one line per request.

Bounded: it stops after --max-requests requests or --max-minutes minutes,
and as soon as the process that started it has gone.
"""
import argparse
import base64
import itertools
import json
import os
import random
import sys
import time
import urllib.error
import urllib.request

PROMPTS = [
    "用三句话介绍一下杭州。",
    "Write a haiku about distributed systems.",
    "把这段话翻译成英文：今天的天气很好。",
    "Explain what a WebSocket is in one paragraph.",
    "给我三个周末徒步的建议。",
]
MODELS = ["glm-4.5", "glm-4.5-air", "glm-4-flash"]


def control(base, method, path, body=None, timeout=10):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method,
                                 headers={"content-type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            return resp.status, json.loads(resp.read() or b"null")
    except urllib.error.HTTPError as e:
        try:
            return e.code, json.loads(e.read() or b"null")
        except ValueError:
            return e.code, None


def buyer_frame(n):
    """One buyer request as a "req" frame: chat answers with the provider's
    usage report, some streamed, and now and then one without a report, as
    real traffic has."""
    rid = f"buyer-{n}"
    body = {"model": random.choice(MODELS), "messages": [{"role": "user", "content": random.choice(PROMPTS)}]}
    prompt, completion = random.randint(40, 900), random.randint(20, 2400)
    if n % 8 == 7:
        # Answered without a usage report: the ledger counts it as unknown.
        path, query = "/api/paas/v4/chat/completions", ""
    elif n % 4 == 0:
        # A streamed answer in small pieces, its usage in the last one.
        path, query = "/api/paas/v4/sim/chat", f"family=openai&stream=1&n=8&gap_ms=80&prompt={prompt}&completion={completion}"
    else:
        path, query = "/api/paas/v4/sim/chat", f"family=openai&prompt={prompt}&completion={completion}"
    frame = {"t": "req", "id": rid, "method": "POST", "path": path,
             "headers": {"content-type": "application/json", "authorization": "Bearer buyer-redeem-code"},
             "body_b64": base64.b64encode(json.dumps(body, ensure_ascii=False).encode()).decode()}
    if query:
        frame["query"] = query
    return frame


def outcome(frames):
    head = next((f for f in frames if f.get("t") == "head"), None)
    err = next((f for f in frames if f.get("t") == "err"), None)
    size = sum(len(base64.b64decode(f.get("data_b64", ""))) for f in frames if f.get("t") == "chunk")
    if err is not None:
        return f"err {err.get('code', '')}"
    if head is not None:
        return f"{head.get('status')} · {size} bytes"
    return "no answer"


def main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("--platform", required=True, help="simulator platform base URL, e.g. http://127.0.0.1:47810")
    p.add_argument("--min-gap", type=float, default=2.0)
    p.add_argument("--max-gap", type=float, default=5.0)
    p.add_argument("--max-requests", type=int, default=2000)
    p.add_argument("--max-minutes", type=float, default=180)
    args = p.parse_args(argv)

    parent = os.getppid()
    deadline = time.monotonic() + args.max_minutes * 60
    waiting_said = False
    sent = 0
    for n in itertools.count(1):
        if sent >= args.max_requests or time.monotonic() > deadline or os.getppid() != parent:
            break
        time.sleep(random.uniform(args.min_gap, args.max_gap))
        try:
            _, state = control(args.platform, "GET", "/_sim/tunnel/state")
        except (urllib.error.URLError, OSError):
            break  # the simulator is gone
        if not (state or {}).get("open"):
            if not waiting_said:
                print("buyers: waiting for the relay to come online…", flush=True)
                waiting_said = True
            continue
        waiting_said = False
        frame = buyer_frame(n)
        try:
            status, reply = control(args.platform, "POST", "/_sim/tunnel/request",
                                    {"frame": frame, "timeout_ms": 30000}, timeout=40)
        except (urllib.error.URLError, OSError) as e:
            print(f"buyers: {frame['id']} failed: {e}", flush=True)
            continue
        sent += 1
        # Each record carries the frame the agent sent under "frame".
        frames = [r.get("frame") or {} for r in (reply or {}).get("frames", [])]
        what = "stream" if frame["method"] == "GET" else "chat"
        print(f"buyers: {frame['id']} {what} → {outcome(frames)}" + ("" if status == 200 else f" (HTTP {status})"),
              flush=True)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:
        sys.exit(0)
