#!/usr/bin/env bash
# The release's apt repository as a Debian 12 machine meets it, in a fresh
# copy of a minimal Debian root (debootstrap --variant=minbase), run in its
# own mount and process namespaces so nothing stays mounted:
#   apt_test.sh root    CACHE           makes CACHE/bookworm.tar once: the
#                                       root, its Debian lists, and the .debs
#                                       the relay depends on, fetched ahead
#   apt_test.sh install CACHE DIST VERSION   apt-get installs a working relay
#   apt_test.sh tampered CACHE DIST VERSION  an altered repository is refused
#   apt_test.sh upgrade CACHE DIST VERSION FIXTURE_LEDGER
#       from an older package to this one; the user's configuration, ledger
#       and plan are kept, and stay after remove and purge
set -euo pipefail
mode=$1 cache=$2
fail() { echo "apt test ($mode): $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "apt test: needs root (debootstrap, chroot)"; exit 77; }
work=$(mktemp -d /tmp/orvane-apt-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
arch=$(dpkg --print-architecture)
root="$work/root"

# COMMAND... inside the root, with /proc of its own.
in_root() { unshare --mount --pid --fork --mount-proc="$root/proc" chroot "$root" "$@"; }
apt_in_root() { in_root env DEBIAN_FRONTEND=noninteractive apt-get -q -o Dpkg::Use-Pty=0 "$@"; }

if [ "$mode" = root ]; then
  tarball="$cache/bookworm.tar"
  [ -f "$tarball" ] && exit 0
  mkdir -p "$cache"
  # The mirror this machine already uses.
  mirror=$(sed -n 's/^URIs: *\(http[^ ]*debian\)$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)
  [ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $3 == "bookworm" {print $2; exit}' /etc/apt/sources.list 2>/dev/null)
  [ -n "$mirror" ] || mirror=http://deb.debian.org/debian
  debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -n 30 "$work/debootstrap.log" >&2; fail "debootstrap"; }
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  apt_in_root update >/dev/null
  # What the relay needs from Debian, in apt's cache, so each test installs
  # without waiting on the mirror; apt still works out the dependencies.
  apt_in_root install --download-only -y libcurl4 libssl3 libsqlite3-0 libstdc++6 libgcc-s1 ca-certificates \
    >/dev/null
  tar -C "$root" -cf "$tarball.new" . && mv "$tarball.new" "$tarball"
  exit 0
fi

dist=$3 version=$4
mkdir "$root"
tar -C "$root" -xf "$cache/bookworm.tar"
cp /etc/resolv.conf "$root/etc/resolv.conf"

# REPO as a source of the root, trusted through its own key only.
use_repo() {
  # The lists of the one before go too: a repository made after this one
  # (the older version's, in the upgrade) would otherwise look newer.
  rm -rf "$root/srv/orvane" "$root"/var/lib/apt/lists/*srv_orvane*
  mkdir -p "$root/srv" "$root/usr/share/keyrings"
  cp -r "$1" "$root/srv/orvane"
  cp "$1/orvane-archive-keyring.gpg" "$root/usr/share/keyrings/"
  printf 'Types: deb\nURIs: file:/srv/orvane\nSuites: stable\nComponents: main\nSigned-By: /usr/share/keyrings/orvane-archive-keyring.gpg\n' \
    >"$root/etc/apt/sources.list.d/orvane.sources"
}
installed_version() { in_root dpkg-query -W -f='${Version}' orvane-relay 2>/dev/null || true; }

case $mode in
  install)
    use_repo "$dist/apt"
    apt_in_root update >"$work/update.log" 2>&1 || { cat "$work/update.log" >&2; fail "apt-get update"; }
    apt_in_root install -y orvane-relay >"$work/install.log" 2>&1 ||
      { cat "$work/install.log" >&2; fail "apt-get install orvane-relay"; }
    [ "$(installed_version)" = "$version" ] || fail "installed $(installed_version), not $version"
    out=$(in_root orvane-relay --version 2>&1) || fail "orvane-relay --version: $out"
    [[ "$out" == *"$version"* ]] || fail "--version said: $out"
    in_root orvane-relay --help | grep -q '^usage: orvane-relay' || fail "--help"
    # Without a configuration it says so and exits 2, as it does everywhere.
    status=0
    in_root orvane-relay >"$work/run.out" 2>&1 || status=$?
    [ "$status" = 2 ] || fail "orvane-relay without a configuration ended with $status: $(cat "$work/run.out")"
    echo "apt test: orvane-relay $version installed from the signed repository"
    ;;

  tampered)
    # Each way of altering what the key signed: the signed index itself, and
    # a package list it names.
    for case in release packages; do
      use_repo "$dist/apt"
      repo="$root/srv/orvane/dists/stable"
      case $case in
        release)
          for f in "$repo/InRelease" "$repo/Release"; do sed -i 's/^Label: Orvane$/Label: Orvane (altered)/' "$f"; done
          grep -q 'altered' "$repo/InRelease" || fail "no Label line to alter"
          ;;
        packages)
          for f in "$repo/main/binary-$arch/Packages"; do sed -i 's/^Maintainer: .*/Maintainer: someone else/' "$f"; done
          gzip -9nkf "$repo/main/binary-$arch/Packages"
          ;;
      esac
      apt_in_root update >"$work/update.log" 2>&1 || true
      grep -qiE 'signature|NOSPLIT|hash sum mismatch|not signed|File has unexpected size' "$work/update.log" ||
        { cat "$work/update.log" >&2; fail "$case: apt-get update did not refuse the repository"; }
      if apt_in_root install -y orvane-relay >"$work/install.log" 2>&1; then
        fail "$case: orvane-relay installed from an altered repository"
      fi
      [ -z "$(installed_version)" ] || fail "$case: orvane-relay is installed"
    done
    echo "apt test: altered repositories refused"
    ;;

  upgrade)
    fixture=$5
    # The previous version: this package under a lower version, in a
    # repository of its own (signed with a key of its own).
    deb="$dist/orvane-relay_${version}_$arch.deb"
    old="${version}~earlier"
    dpkg-deb -R "$deb" "$work/old"
    sed -i "s/^Version: .*/Version: $old/" "$work/old/DEBIAN/control"
    mkdir "$work/old-debs"
    dpkg-deb --root-owner-group -b "$work/old" "$work/old-debs/orvane-relay_${old}_$arch.deb" >/dev/null
    "$(dirname "$0")/../../packaging/apt-repo.sh" "$work/old-repo" "$work/old-debs"/*.deb
    use_repo "$work/old-repo"
    apt_in_root update >"$work/update.log" 2>&1 || { cat "$work/update.log" >&2; fail "apt-get update (old)"; }
    apt_in_root install -y orvane-relay >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "install $old"; }
    [ "$(installed_version)" = "$old" ] || fail "installed $(installed_version), not $old"

    # A seller's files, as the relay keeps them.
    in_root useradd --create-home seller
    data="$root/home/seller/.tandemix"
    mkdir -p "$data"
    printf '{"server": "http://127.0.0.1:1", "agent_token": "tok", "official_key": "sk-kept", "username": "seller"}\n' \
      >"$data/desktop.json"
    cp "$fixture" "$data/ledger.db"
    printf '{"version": 1, "rules": []}\n' >"$data/plan.json"
    in_root chown -R seller:seller /home/seller/.tandemix
    chmod 0600 "$data"/*
    sums() { (cd "$data" && sha256sum desktop.json ledger.db plan.json); }
    before=$(sums)

    use_repo "$dist/apt"
    apt_in_root update >"$work/update.log" 2>&1 || { cat "$work/update.log" >&2; fail "apt-get update (new)"; }
    apt_in_root install -y orvane-relay >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "upgrade"; }
    [ "$(installed_version)" = "$version" ] ||
      fail "upgraded to $(installed_version), not $version:"$'\n'"$(cat "$work/update.log" "$work/install.log"; in_root apt-cache policy orvane-relay)"
    [ "$(sums)" = "$before" ] || fail "the upgrade changed the seller's files"
    # The new version reads the ledger the old one left.
    said=$(in_root su seller -s /bin/sh -c 'orvane-relay log' 2>&1) || fail "orvane-relay log after the upgrade: $said"
    [ -n "$said" ] || fail "orvane-relay log printed nothing"
    before=$(sums)

    apt_in_root remove -y orvane-relay >"$work/remove.log" 2>&1 || { cat "$work/remove.log" >&2; fail "remove"; }
    [ ! -e "$root/usr/bin/orvane-relay" ] || fail "remove left the program"
    apt_in_root purge -y orvane-relay >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "purge"; }
    [ -z "$(installed_version)" ] || fail "purge left the package"
    now=$(sums 2>&1) || true
    [ "$now" = "$before" ] || fail "remove and purge touched the seller's files:"$'\n'"$now"
    echo "apt test: $old upgraded to $version; configuration, ledger and plan kept through remove and purge"
    ;;
  *) fail "unknown mode" ;;
esac
