#!/usr/bin/env bash
# Installs every dependency from Debian's packages (idempotent), then
# configures and builds everything into build/.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git
  # Debian packages (dpkg-shlibdeps) and checking the systemd units.
  dpkg-dev systemd
  # Running the relay inside its units' fence without systemd.
  bubblewrap libseccomp2
  # Checking the packages as Debian does: lintian, the manual pages, the shell completion.
  lintian man-db groff-base bash-completion
  libboost-dev libboost-system-dev libssl-dev libcurl4-openssl-dev libnghttp2-dev
  nlohmann-json3-dev libsqlite3-dev
  # The lending hours' time zones (the system's zone files).
  libhowardhinnant-date-dev tzdata
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev desktop-file-utils
  clang libclang-rt-14-dev
  # The naming rule (.clang-tidy, scripts/tidy.sh).
  clang-tidy
  # The linker of the test-only builds (CMakePresets.json); without it they
  # link with the default one.
  lld
  python3 python3-aiohttp
  nginx-light openssl ca-certificates curl nghttp2-client
  xvfb xauth xdotool x11-utils imagemagick dbus dbus-x11 at-spi2-core openbox
  xclip wl-clipboard
  chromium nodejs npm
  # The page's Chinese text and emoji: a bare Debian has no glyphs for them.
  fonts-wqy-microhei fonts-noto-color-emoji
  # The arm64 cross build (CMakePresets.json "arm64") and its tests under
  # emulation: Debian's cross compiler and the :arm64 -dev packages.
  crossbuild-essential-arm64 qemu-user-static
  libboost-dev:arm64 libboost-system-dev:arm64 libssl-dev:arm64 libcurl4-openssl-dev:arm64 libnghttp2-dev:arm64
  libsqlite3-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64 libhowardhinnant-date-dev:arm64
  # The release (scripts/release.sh): the image, the signed apt repository,
  # and the minimal Debian root its tests install into.
  umoci apt-utils gnupg debootstrap
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# The :arm64 packages come from the same mirror once dpkg knows the architecture.
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $SUDO dpkg --add-architecture arm64
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# A machine may carry its own Node.js; Debian's is only needed when none is there.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Page tests: playwright-core and axe-core (the browser is Debian's chromium).
if [ -f tests/frontend/package.json ]; then
  (cd tests/frontend && { { [ -d node_modules/playwright-core ] && [ -d node_modules/axe-core ]; } || npm ci --no-audit --no-fund || npm install --no-audit --no-fund; })
fi

# The same configuration the test command builds first (the release preset),
# so the tests that follow reuse every object instead of building again.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
