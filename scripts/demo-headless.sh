#!/usr/bin/env bash
# The demo without a display (./scripts/demo.sh --headless): the simulated
# platform and provider on loopback, simulated buyers, and orvane-relay with
# its dashboard in a browser, in a throw-away home folder. Nothing leaves this
# machine. Run ./scripts/install.sh once before.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/demo-common.sh
UI_PORT=47812

demo_ports_free "$PLATFORM_PORT" "$PROVIDER_PORT" "$UI_PORT"

echo "== building the demo relay (build/, target orvane-relay-demo)"
demo_build orvane-relay-demo

demo_start_simulator
RELAY_LOG="$DEMO_HOME/relay.log"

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
