#!/usr/bin/env bash
# Debian's own checker on built packages: no error and no warning; the
# informational tags it may still show are listed with their reasons in
# packaging/lintian-info.
#   lintian-check.sh DEB...
set -euo pipefail
info="$(dirname "$0")/lintian-info"
for deb in "$@"; do
  said=$(lintian --allow-root --display-info --fail-on error,warning "$deb" 2>&1) ||
    { echo "lintian $(basename "$deb"):"$'\n'"$said" >&2; exit 1; }
  while IFS= read -r line; do
    [[ "$line" == "I: "* ]] || continue
    tag=${line#I: *: }   # the tag and what it names, without the file
    tag=${tag% \[*\]}
    known=0
    while IFS= read -r entry; do [[ "$entry" == "$tag: "* ]] && known=1; done <"$info"
    [ "$known" = 1 ] ||
      { echo "lintian $(basename "$deb"): '$tag' is not in packaging/lintian-info:"$'\n'"$said" >&2; exit 1; }
  done <<<"$said"
done
