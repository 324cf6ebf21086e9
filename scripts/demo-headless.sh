#!/usr/bin/env bash
# The demo without a display (./scripts/demo.sh --headless): the simulated
# platform and provider on loopback, simulated buyers, and orvane-relay with
# its dashboard in a browser, in a throw-away home folder. Nothing leaves this
# machine. Run ./scripts/install.sh once before.
set -euo pipefail
cd "$(dirname "$0")/.."

PLATFORM_PORT=47810
PROVIDER_PORT=47811
UI_PORT=47812
PLATFORM="http://127.0.0.1:${PLATFORM_PORT}"
PROVIDER="http://127.0.0.1:${PROVIDER_PORT}"
PY=/usr/bin/python3

for port in "$PLATFORM_PORT" "$PROVIDER_PORT" "$UI_PORT"; do
  if (exec 3<>"/dev/tcp/127.0.0.1/${port}") 2>/dev/null; then
    echo "demo: port ${port} on 127.0.0.1 is in use (another demo still running?)" >&2
    exit 1
  fi
done

echo "== building the demo relay (build/, target orvane-relay-demo)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVANE_DEMO_PLATFORM="$PLATFORM" -DORVANE_DEMO_PROVIDER="$PROVIDER" >/dev/null
cmake --build build -j "$(nproc)" --target orvane-relay-demo

DEMO_HOME=$(mktemp -d /tmp/orvane-demo-home-XXXXXX)
SIM_LOG="$DEMO_HOME/simulator.log"
RELAY_LOG="$DEMO_HOME/relay.log"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$DEMO_HOME"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== starting the simulator on ${PLATFORM} (platform) and ${PROVIDER} (provider)"
"$PY" tests/sim/sim.py --platform-port "$PLATFORM_PORT" --provider-port "$PROVIDER_PORT" >"$SIM_LOG" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  grep -q '^READY' "$SIM_LOG" 2>/dev/null && break
  kill -0 "${pids[0]}" 2>/dev/null || { cat "$SIM_LOG" >&2; echo "demo: the simulator did not start" >&2; exit 1; }
  sleep 0.2
done
grep -q '^READY' "$SIM_LOG" || { echo "demo: the simulator did not report READY" >&2; exit 1; }

"$PY" tests/sim/buyers.py --platform "$PLATFORM" &
pids+=($!)

HOME="$DEMO_HOME" ./build/src/headless/orvane-relay-demo --ui "127.0.0.1:${UI_PORT}" >"$RELAY_LOG" 2>&1 &
relay=$!
pids+=("$relay")
url=""
for _ in $(seq 1 100); do
  url=$(grep -o 'http://127\.0\.0\.1:[0-9]*/?token=[0-9a-f]*' "$RELAY_LOG" || true)
  [ -n "$url" ] && break
  kill -0 "$relay" 2>/dev/null || { cat "$RELAY_LOG" >&2; echo "demo: orvane-relay did not start" >&2; exit 1; }
  sleep 0.1
done
[ -n "$url" ] || { echo "demo: orvane-relay printed no address" >&2; exit 1; }

cat <<EOF

  Orvane demo, headless. Open this address in a browser on this machine:

    ${url}

  From another machine: ssh -L ${UI_PORT}:127.0.0.1:${UI_PORT} this-host, then the same address.
  Sign in with user name demo and password demo-pass, then paste any text as
  the provider key (e.g. demo.key). Simulated buyers start sending requests
  once the relay is online. 退出 on the dashboard, or Ctrl-C here, ends the demo.
  (throw-away home: ${DEMO_HOME}; relay log: ${RELAY_LOG})

EOF
wait "$relay" || true
