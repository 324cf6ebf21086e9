#!/usr/bin/env bash
# The demo: the simulated platform and provider on loopback, simulated buyers,
# the demo link of the app (orvane-demo: the same build, with the simulator's
# addresses) pointing at them, and a throw-away home folder.
# Nothing leaves this machine. Run ./scripts/install.sh once before.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${1:-}" = "--headless" ] && exec ./scripts/demo-headless.sh  # no display: the dashboard in a browser

. scripts/demo-common.sh

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "demo: no desktop session here (DISPLAY is not set)." >&2
  echo "      Run it from a desktop terminal, or see it headless with: xvfb-run -a ./scripts/demo.sh" >&2
  exit 1
fi
demo_ports_free "$PLATFORM_PORT" "$PROVIDER_PORT"

echo "== building the demo app (build/, target orvane-demo)"
demo_build orvane-demo

demo_start_simulator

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
