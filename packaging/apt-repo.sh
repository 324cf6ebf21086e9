#!/usr/bin/env bash
# A signed apt repository of the given packages, for amd64 and arm64:
#   apt-repo.sh REPO_DIR DEB...
# REPO_DIR gets pool/, dists/stable/ (Release, InRelease, Release.gpg) and the
# public key, orvane-archive-keyring.gpg, for a source's signed-by.
#
# The signing key: ORVANE_SIGNING_KEY names one in the caller's GnuPG home
# (the project's release key). Without it a key is made for this run in a
# temporary home that is deleted afterwards; its private half is never kept.
set -euo pipefail
repo=$1
shift
suite=stable
fail() { echo "apt-repo: $*" >&2; exit 1; }
command -v apt-ftparchive >/dev/null || fail "apt-ftparchive is missing (apt-utils; scripts/install.sh installs it)"

rm -rf "$repo"
mkdir -p "$repo/pool/main/o/orvane"
cp "$@" "$repo/pool/main/o/orvane/"

cd "$repo"
for arch in amd64 arm64; do
  dir="dists/$suite/main/binary-$arch"
  mkdir -p "$dir"
  apt-ftparchive --arch "$arch" packages pool >"$dir/Packages"
  gzip -9nk "$dir/Packages"
done
apt-ftparchive \
  -o APT::FTPArchive::Release::Origin=Orvane \
  -o APT::FTPArchive::Release::Label=Orvane \
  -o APT::FTPArchive::Release::Suite=$suite \
  -o APT::FTPArchive::Release::Codename=$suite \
  -o "APT::FTPArchive::Release::Architectures=amd64 arm64" \
  -o APT::FTPArchive::Release::Components=main \
  -o "APT::FTPArchive::Release::Description=Orvane, the relay that lends a GLM provider account to Tandemix buyers" \
  release "dists/$suite" >"dists/$suite/Release.new"
mv "dists/$suite/Release.new" "dists/$suite/Release"

if [ -n "${ORVANE_SIGNING_KEY:-}" ]; then
  key=$ORVANE_SIGNING_KEY
else
  GNUPGHOME=$(mktemp -d)
  export GNUPGHOME
  trap 'gpgconf --kill all >/dev/null 2>&1 || true; rm -rf "$GNUPGHOME"' EXIT
  key="Orvane archive (made for this build) <orvane@tandemix.net>"
  gpg --batch --quiet --passphrase '' --quick-generate-key "$key" ed25519 sign 1y
fi
gpg --batch --quiet --yes --local-user "$key" --clearsign -o "dists/$suite/InRelease" "dists/$suite/Release"
gpg --batch --quiet --yes --local-user "$key" --detach-sign -o "dists/$suite/Release.gpg" "dists/$suite/Release"
gpg --batch --quiet --export "$key" >orvane-archive-keyring.gpg
[ -s orvane-archive-keyring.gpg ] || fail "no public key was exported for $key"
