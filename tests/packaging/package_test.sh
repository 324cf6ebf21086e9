#!/usr/bin/env bash
# Builds the Debian packages from the binaries already in the build folder,
# checks their contents and dependencies, has Debian's lintian check each
# (no error, no warning), renders their manual pages, unpacks them into a
# throw-away root, runs orvane-relay from there and verifies every systemd
# unit.
#   package_test.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
build=$1 source=$2 version=$3
work=$(mktemp -d /tmp/orvane-package-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }

relay="$work/out/orvane-relay_${version}_$(dpkg --print-architecture).deb"
[ -f "$relay" ] || fail "no $relay"
contents=$(dpkg-deb -c "$relay" | awk '{print $6}')
for f in ./usr/bin/orvane-relay ./usr/lib/systemd/user/orvane-relay.service ./usr/lib/systemd/user/orvane-relay@.service \
  ./usr/share/man/man1/orvane-relay.1.gz ./usr/share/man/zh_CN/man1/orvane-relay.1.gz \
  ./usr/share/bash-completion/completions/orvane-relay \
  ./usr/share/doc/orvane-relay/copyright ./usr/share/doc/orvane-relay/changelog.gz; do
  grep -qx "$f" <<<"$contents" || fail "orvane-relay lacks $f"
done
depends=$(dpkg-deb -f "$relay" Depends)
for lib in libc6 libcurl4 libssl3 libstdc++6; do
  grep -q "$lib" <<<"$depends" || fail "orvane-relay does not depend on $lib: $depends"
done
grep -q "gtk\|webkit" <<<"$depends" && fail "orvane-relay needs no desktop libraries: $depends"

root="$work/root"
dpkg-deb -x "$relay" "$root"

app=$(ls "$work"/out/orvane_"${version}"_*.deb 2>/dev/null || true)
if [ -n "$app" ]; then
  contents=$(dpkg-deb -c "$app" | awk '{print $6}')
  for f in ./usr/bin/orvane ./usr/share/man/man1/orvane.1.gz ./usr/share/doc/orvane/copyright \
    ./usr/share/doc/orvane/changelog.gz; do
    grep -qx "$f" <<<"$contents" || fail "orvane lacks $f"
  done
  grep -q '^\./usr/share/applications/.*\.desktop$' <<<"$contents" || fail "orvane lacks a desktop entry"
  grep -q '^\./usr/share/icons/hicolor/.*/apps/orvane\.\(svg\|png\)$' <<<"$contents" || fail "orvane lacks its icon"
  depends=$(dpkg-deb -f "$app" Depends)
  grep -q libwebkit2gtk-4.1 <<<"$depends" || fail "orvane does not depend on WebKitGTK: $depends"
  dpkg-deb -x "$app" "$root"
  entry=$(ls "$root"/usr/share/applications/*.desktop)
  grep -q '^Exec=\(/usr/bin/\)\?orvane\( \|$\)' "$entry" || fail "the desktop entry does not start orvane"
fi

# Debian's own checker: no error and no warning.
said=$("$source/packaging/lintian-check.sh" "$relay" ${app:+"$app"} 2>&1) || fail "$said"

# The manual pages render without a warning, and each changelog's latest
# entry is the package's version.
for page in "$root"/usr/share/man/man1/*.1.gz "$root"/usr/share/man/*/man1/*.1.gz; do
  said=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) ||
    fail "man $(basename "$page") failed: $said"
  [ -z "$said" ] || fail "man --warnings $(basename "$page"): $said"
done
for changelog in "$root"/usr/share/doc/*/changelog.gz; do
  said=$(zcat "$changelog" | dpkg-parsechangelog -l - -S Version)
  [ "$said" = "$version" ] || fail "$changelog is at $said, the package at $version"
done

out=$("$root/usr/bin/orvane-relay" --version)
case "$out" in "orvane-relay $version ("*", commit "*")") ;; *) fail "--version said: $out" ;; esac
"$root/usr/bin/orvane-relay" --help | grep -q '^usage: orvane-relay' || fail "--help"

# The packaged units are the sources'; each verifies with its command where
# the package put it (systemd-analyze checks that the command exists, and
# that the manual page the unit names is there: the package's).
units="$work/units"
mkdir -p "$units"
for unit in "$source"/packaging/*.service; do
  name=$(basename "$unit")
  if [[ "$name" == orvane-relay* ]]; then
    cmp -s "$unit" "$root/usr/lib/systemd/user/$name" || fail "$name differs in the package"
  fi
  sed "s|^ExecStart=\(/usr/bin/\)\?orvane-relay|ExecStart=$root/usr/bin/orvane-relay|" "$unit" >"$units/$name"
  grep -q "^ExecStart=$root/" "$units/$name" || fail "$name: ExecStart does not name orvane-relay"
  # Unknown keys and bad values are only warnings to systemd: any output fails.
  said=$(cd "$units" && MANPATH="$root/usr/share/man" systemd-analyze verify "./$name" 2>&1) || fail "systemd-analyze verify $name: $said"
  [ -z "$said" ] || fail "systemd-analyze verify $name: $said"
done
echo "package test: $(basename "$relay")${app:+ and $(basename "$app")} ok"
