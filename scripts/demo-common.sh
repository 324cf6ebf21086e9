# Shared by both demos (sourced): the simulator's ports, the build of one demo
# target, a throw-away home removed on exit, and the simulator and buyers
# started in the background.
PLATFORM_PORT=47810
PROVIDER_PORT=47811
PLATFORM="http://127.0.0.1:${PLATFORM_PORT}"
PROVIDER="http://127.0.0.1:${PROVIDER_PORT}"
PY=/usr/bin/python3

# Refuses to start when any of the given loopback ports is taken.
demo_ports_free() {
  for port in "$@"; do
    if (exec 3<>"/dev/tcp/127.0.0.1/${port}") 2>/dev/null; then
      echo "demo: port ${port} on 127.0.0.1 is in use (another demo still running?)" >&2
      exit 1
    fi
  done
}

# Builds one target in build/ with the simulator's addresses.
demo_build() {
  cmake --preset release -DORVANE_DEMO_PLATFORM="$PLATFORM" -DORVANE_DEMO_PROVIDER="$PROVIDER" >/dev/null
  cmake --build build -j "$(nproc)" --target "$1"
}

# Makes DEMO_HOME and starts the simulator and the buyers; everything started
# (pids) ends, and the home is removed, when the demo exits.
demo_start_simulator() {
  DEMO_HOME=$(mktemp -d /tmp/orvane-demo-home-XXXXXX)
  SIM_LOG="$DEMO_HOME/simulator.log"
  pids=()
  trap demo_cleanup EXIT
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
}

demo_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$DEMO_HOME"
}
