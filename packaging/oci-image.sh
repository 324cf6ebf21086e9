#!/usr/bin/env bash
# The relay's container image, without a container engine: one OCI image
# layout archive with an image for each orvane-relay package given, and an
# index naming them by platform.
#   oci-image.sh OUT.tar VERSION WORK_DIR RELAY_DEB...
#
# Each image's root holds only the relay, the shared libraries it loads (taken
# from the Debian packages its package depends on, fetched with apt-get
# download for that architecture), the CA certificates, and the few files
# under /etc that name its user. No shell, no package manager. It runs as
# orvane (10001) with its configuration, ledger and plan in the volume /data;
# the dashboard and the metrics listen only when --ui or --metrics is given.
# Needs root: the layers record the files' owners.
set -euo pipefail
out=$1 version=$2 work=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "oci-image: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || fail "run as root: the image's files keep their owners"
command -v umoci >/dev/null || fail "umoci is missing (scripts/install.sh installs it)"

uid=10001
# The label takes an SPDX expression.
licence=$(sed -n 's/^License: //p' "$here/copyright" | head -n 1)
[ "$licence" != proprietary ] || licence=LicenseRef-proprietary
layout="$work/layout"
rm -rf "$layout"
umoci init --layout "$layout"

# The Debian packages PACKAGE:ARCH needs at run time, itself included.
runtime_packages() {
  apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
    --no-enhances "$@" | grep -v '^ ' | grep -v '^<' | sort -u
}

# Where PATH inside $staging leads, its symbolic links followed inside $staging.
resolve() {
  local path=$1 target
  while [ -L "$staging$path" ]; do
    target=$(readlink "$staging$path")
    [[ "$target" == /* ]] || target="$(dirname "$path")/$target"
    path=$(realpath -m -s "$target")
  done
  echo "$path"
}

# Copies PATH from $staging into $root at the same place, and the files its
# symbolic links lead to.
take() {
  local path=$1 next
  while :; do
    [ -e "$root$path" ] || [ -L "$root$path" ] || (cd "$staging" && cp -a --parents ".$path" "$root")
    [ -L "$staging$path" ] || break
    next=$(readlink "$staging$path")
    [[ "$next" == /* ]] || next="$(dirname "$path")/$next"
    path=$(realpath -m -s "$next")
  done
}

# Finds the file that provides shared library NAME in $staging.
find_library() {
  local name=$1 dir
  for dir in /lib/$triplet /usr/lib/$triplet /lib /usr/lib; do
    if [ -e "$staging$dir/$name" ]; then echo "$dir/$name"; return; fi
  done
  fail "$arch: no package provides $name"
}

# Every library the program loads, through the libraries' own needs.
take_libraries() {
  local queue=("$1") seen=" " file lib path
  while [ ${#queue[@]} -gt 0 ]; do
    file=${queue[0]}
    queue=("${queue[@]:1}")
    for lib in $(readelf -d "$staging$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      [[ "$seen" == *" $lib "* ]] && continue
      seen+="$lib "
      path=$(find_library "$lib")
      take "$path"
      queue+=("$(resolve "$path")")
    done
  done
  local interp
  interp=$(readelf -l "$staging/usr/bin/orvane-relay" | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
  [ -n "$interp" ] || fail "$arch: the relay names no program interpreter"
  take "$interp"
}

image_for() {
  local deb=$1
  arch=$(dpkg-deb -f "$deb" Architecture)
  triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
  staging="$work/staging-$arch" root="$work/root-$arch"
  local debs="$work/debs-$arch"
  rm -rf "$staging" "$root"
  mkdir -p "$staging" "$root" "$debs"

  # What the relay's package depends on, as Debian ships it for this
  # architecture (kept between runs; only what is missing is fetched).
  local deps=() p
  mapfile -t deps < <(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/[|(].*//; s/ //g' | grep . |
                      sed "s/\$/:$arch/")
  local wanted
  wanted=$(runtime_packages "${deps[@]}")
  local missing=()
  for p in $wanted ca-certificates; do
    compgen -G "$debs/${p%%:*}_*" >/dev/null || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    (cd "$debs" && apt-get download -qq "${missing[@]}" >/dev/null) || fail "apt-get download ${missing[*]} failed"
  fi
  for p in "$debs"/*.deb; do dpkg-deb -x "$p" "$staging"; done
  dpkg-deb -x "$deb" "$staging"

  take /usr/bin/orvane-relay
  take_libraries /usr/bin/orvane-relay
  # What update-ca-certificates makes on a Debian system: one bundle, where
  # libcurl looks by default.
  mkdir -p "$root/etc/ssl/certs"
  cat "$staging"/usr/share/ca-certificates/mozilla/*.crt >"$root/etc/ssl/certs/ca-certificates.crt"
  # The licences of what the image carries.
  for p in $wanted ca-certificates orvane-relay; do
    p=${p%%:*}
    [ -f "$staging/usr/share/doc/$p/copyright" ] && take "/usr/share/doc/$p/copyright"
  done
  printf 'root:x:0:0:root:/root:/usr/sbin/nologin\norvane:x:%d:%d:Orvane relay:/data:/usr/sbin/nologin\n' \
    "$uid" "$uid" >"$root/etc/passwd"
  printf 'root:x:0:\norvane:x:%d:\n' "$uid" >"$root/etc/group"
  printf 'passwd: files\ngroup: files\nhosts: files dns\n' >"$root/etc/nsswitch.conf"
  mkdir -p "$root/data" "$root/tmp"
  chown "$uid:$uid" "$root/data"
  chmod 0700 "$root/data"
  chmod 1777 "$root/tmp"

  local tag="$version-$arch"
  umoci new --image "$layout:$tag"
  umoci insert --image "$layout:$tag" --history.created_by "orvane-relay $version and its libraries" "$root" /
  local labels=(
    "org.opencontainers.image.title=orvane-relay"
    "org.opencontainers.image.description=Relay without a desktop that lends a GLM provider account to Tandemix buyers"
    "org.opencontainers.image.version=$version"
    "org.opencontainers.image.vendor=Tandemix"
    "org.opencontainers.image.authors=Orvane maintainers <orvane@tandemix.net>"
    "org.opencontainers.image.url=https://tandemix.net"
    "org.opencontainers.image.licenses=$licence"
    "org.opencontainers.image.revision=${ORVANE_REVISION:-unknown}"
    "org.opencontainers.image.created=$(date -u -d "@${SOURCE_DATE_EPOCH:-$(date +%s)}" +%Y-%m-%dT%H:%M:%SZ)"
  )
  local args=()
  for p in "${labels[@]}"; do args+=(--config.label "$p" --manifest.annotation "$p"); done
  umoci config --image "$layout:$tag" --no-history --os linux --architecture "$arch" \
    --author "Orvane maintainers <orvane@tandemix.net>" \
    --config.user "$uid:$uid" --config.workingdir /data --config.volume /data \
    --config.env HOME=/data --config.env PATH=/usr/bin \
    --config.entrypoint /usr/bin/orvane-relay --config.entrypoint=--config \
    --config.entrypoint /data/desktop.json \
    --config.stopsignal SIGTERM "${args[@]}"
}

for deb in "$@"; do image_for "$deb"; done
umoci gc --layout "$layout"
# The top index names each image by its platform, and holds one more index
# (tagged with the bare version) listing both, as multi-platform images are
# pulled.
python3 "$here/oci_index.py" "$layout" "$version"
rm -f "$out"
tar -C "$layout" --sort=name --owner=0 --group=0 --numeric-owner -cf "$out" .
