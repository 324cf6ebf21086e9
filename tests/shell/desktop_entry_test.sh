#!/bin/sh
# The desktop entry as `cmake --install` puts it: named for the application
# id, valid for desktop-file-validate, its window class the application id,
# and its icon installed beside it.
set -eu
build_dir=$1
app_id=tandemix.orvane.desktop
prefix=$(mktemp -d /tmp/orvane-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build_dir" --prefix "$prefix" --component desktop >/dev/null
entry="$prefix/share/applications/$app_id.desktop"
test -f "$entry" || { echo "no desktop entry at $entry"; ls -R "$prefix/share"; exit 1; }
desktop-file-validate "$entry"
grep -qx "StartupWMClass=$app_id" "$entry" || { echo "StartupWMClass is not $app_id"; exit 1; }
icon=$(sed -n 's/^Icon=//p' "$entry")
test -f "$prefix/share/icons/hicolor/scalable/apps/$icon.svg" || { echo "icon $icon not installed"; exit 1; }
test -x "$prefix/bin/$(sed -n 's/^Exec=//p' "$entry")"
echo "desktop entry ok"
