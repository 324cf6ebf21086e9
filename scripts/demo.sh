#!/usr/bin/env bash
# The demo: the simulated platform and provider on loopback, simulated buyers,
# the demo link of the app (orvane-demo: the same build, with the simulator's
# addresses) pointing at them, and a throw-away home folder.
# Nothing leaves this machine. Run ./scripts/install.sh once before.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${1:-}" = "--headless" ] && exec ./scripts/demo-headless.sh  # no display: the dashboard in a browser

PLATFORM_PORT=47810
PROVIDER_PORT=47811
PLATFORM="http://127.0.0.1:${PLATFORM_PORT}"
PROVIDER="http://127.0.0.1:${PROVIDER_PORT}"
PY=/usr/bin/python3

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "demo: no desktop session here (DISPLAY is not set)." >&2
  echo "      Run it from a desktop terminal, or see it headless with: xvfb-run -a ./scripts/demo.sh" >&2
  exit 1
fi
for port in "$PLATFORM_PORT" "$PROVIDER_PORT"; do
  if (exec 3<>"/dev/tcp/127.0.0.1/${port}") 2>/dev/null; then
    echo "demo: port ${port} on 127.0.0.1 is in use (another demo still running?)" >&2
    exit 1
  fi
done

echo "== building the demo app (build/, target orvane-demo)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVANE_DEMO_PLATFORM="$PLATFORM" -DORVANE_DEMO_PROVIDER="$PROVIDER" >/dev/null
cmake --build build -j "$(nproc)" --target orvane-demo

DEMO_HOME=$(mktemp -d /tmp/orvane-demo-home-XXXXXX)
SIM_LOG="$DEMO_HOME/simulator.log"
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

cat <<EOF

  ┌─ Orvane demo ─────────────────────────────────────────────┐
  │  Sign in with   user name: demo     password: demo-pass   │
  │  Then paste any text as the provider key (e.g. demo.key). │
  │  Simulated buyers start sending requests once the relay   │
  │  is online; watch the count go up on the dashboard.       │
  │  Close the window to keep it running minimised; quit with │
  │  Ctrl-Q or the 退出 button to end the demo.               │
  └───────────────────────────────────────────────────────────┘
  (throw-away home: ${DEMO_HOME})

EOF

HOME="$DEMO_HOME" XDG_CONFIG_HOME="$DEMO_HOME/.config" XDG_DATA_HOME="$DEMO_HOME/.local/share" \
  XDG_CACHE_HOME="$DEMO_HOME/.cache" ./build/src/shell/orvane-demo
