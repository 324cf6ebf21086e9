#!/usr/bin/env bash
# Makes a release in dist/ from a clean tree (committed; --allow-dirty to
# make one anyway):
#   orvane-relay_<version>_amd64.deb, orvane-relay_<version>_arm64.deb,
#   orvane_<version>_amd64.deb          each checked by lintian
#   orvane-relay-<version>-oci.tar      the relay's image for linux/amd64 and
#                                       linux/arm64 (OCI image layout)
#   apt/                                a signed apt repository of the three,
#                                       its public key apt/orvane-archive-keyring.gpg
#   SHA256SUMS
# Usage: scripts/release.sh [--allow-dirty] [--out DIR]
# The programs are built in build-dist-amd64/ and build-dist-arm64/ (kept, so
# a second run only builds what changed; beside build/, so ccache finds the
# same relative paths as the development builds'); the image's libraries come from Debian's mirror (apt-get
# download). Set ORVANE_SIGNING_KEY to sign with the project's key from
# your GnuPG home; otherwise a key is made for this run (packaging/apt-repo.sh).
# Needs root for the image, and the packages scripts/install.sh installs.
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD
out=$source/dist
allow_dirty=0
while [ $# -gt 0 ]; do
  case $1 in
    --allow-dirty) allow_dirty=1 ;;
    --out) out=$(realpath -m "$2"); shift ;;
    *) echo "usage: scripts/release.sh [--allow-dirty] [--out DIR]" >&2; exit 2 ;;
  esac
  shift
done
fail() { echo "release: $*" >&2; exit 1; }

if [ "$allow_dirty" = 0 ] && [ -n "$(git status --porcelain --untracked-files=normal)" ]; then
  fail "the tree has changes that are not committed (--allow-dirty makes a release anyway)"
fi
version=$(sed -n 's/^project(orvane VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in CMakeLists.txt"
ORVANE_REVISION=$(git rev-parse HEAD 2>/dev/null || echo unknown)
export ORVANE_REVISION
# One date for every file of the release: the commit's.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
export SOURCE_DATE_EPOCH
# Objects are shared with the test builds through ccache: paths relative to
# the tree, and the build folder left out of the hash.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$source} CCACHE_NOHASHDIR=1
work=$source/build-dist
jobs=$(nproc)

# ARCH PRESET builds the shipped programs and their packages in
# build-dist-ARCH/packages; only the programs, no test, no benchmark. The
# flags are the preset's, the same as the test builds', so a release made
# after the tests (as scripts/test.sh does) compiles nothing again.
packages() {
  local arch=$1 preset=$2 dir="$source/build-dist-$1"
  cmake --preset "$preset" -B "$dir" -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_BENCH=OFF \
    >"$work/$arch-configure.log" || { cat "$work/$arch-configure.log" >&2; fail "$arch: configure"; }
  local targets=(orvane-relay)
  grep -q '^ORVANE_BUILD_SHELL:BOOL=ON' "$dir/CMakeCache.txt" && targets+=(orvane)
  cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
  rm -rf "$dir/packages"
  # dpkg-shlibdeps reads the libraries of the package's architecture.
  (cd "$dir" && DEB_HOST_ARCH=$arch cpack -G DEB -B "$dir/packages" >"$work/$arch-cpack.log" 2>&1) ||
    { cat "$work/$arch-cpack.log" >&2; fail "$arch: cpack"; }
  rm -rf "$dir/packages/_CPack_Packages"
}

mkdir -p "$work"
rm -rf "$out"
mkdir -p "$out"
echo "== packages, amd64"
packages amd64 release
echo "== packages, arm64"
packages arm64 arm64

debs=("$source/build-dist-amd64/packages/orvane-relay_${version}_amd64.deb"
      "$source/build-dist-arm64/packages/orvane-relay_${version}_arm64.deb"
      "$source/build-dist-amd64/packages/orvane_${version}_amd64.deb")
for deb in "${debs[@]}"; do [ -f "$deb" ] || fail "cpack made no $(basename "$deb")"; done
packaging/lintian-check.sh "${debs[@]}"
cp "${debs[@]}" "$out/"

echo "== image"
packaging/oci-image.sh "$out/orvane-relay-$version-oci.tar" "$version" "$work/image" "${debs[0]}" "${debs[1]}"

echo "== apt repository"
packaging/apt-repo.sh "$out/apt" "${debs[@]}"

(cd "$out" && find . -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort | xargs sha256sum >SHA256SUMS)
echo "== $out"
ls -l "$out"
