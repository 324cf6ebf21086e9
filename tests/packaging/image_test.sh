#!/usr/bin/env bash
# The release's container image as a container runtime meets it: unpacked
# with umoci, its entry point run from its own root (chroot, as its user)
# against the simulator, where it must come online and relay a request.
# The relay in the unpacked root is swapped for the tests' build of the same
# source (its provider on loopback), so that no request can reach the real
# provider; its libraries, user, volume and entry point stay the image's.
#   image_test.sh DIST_DIR VERSION SOURCE_DIR LOOPBACK_RELAY
set -euo pipefail
dist=$1 version=$2 source=$3 loopback=$4
work=$(mktemp -d /tmp/orvane-image-test-XXXXXX)
sim_pid="" relay_pid=""
cleanup() {
  for pid in $relay_pid $sim_pid; do kill -9 "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "image test: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "image test: needs root (chroot)"; exit 77; }

mkdir "$work/layout"
tar -C "$work/layout" -xf "$dist/orvane-relay-$version-oci.tar"
layout="$work/layout"

# The index: both platforms, each image with its labels, as a non-root user
# with /data as its volume, and no shell.
python3 - "$layout" "$version" <<'EOF' || fail "the layout's index or an image's configuration"
import json, os, sys
layout, version = sys.argv[1:]
def blob(d):
    a, h = d.split(":")
    return json.load(open(os.path.join(layout, "blobs", a, h)))
index = json.load(open(os.path.join(layout, "index.json")))
ref = "org.opencontainers.image.ref.name"
tagged = {m.get("annotations", {}).get(ref): m for m in index["manifests"]}
multi = blob(tagged[version]["digest"])
platforms = sorted((m["platform"]["os"], m["platform"]["architecture"]) for m in multi["manifests"])
assert platforms == [("linux", "amd64"), ("linux", "arm64")], platforms
for m in multi["manifests"]:
    config = blob(blob(m["digest"])["config"]["digest"])
    assert config["architecture"] == m["platform"]["architecture"], config["architecture"]
    c = config["config"]
    assert c["User"] and not c["User"].startswith("0"), c["User"]
    assert "/data" in c.get("Volumes", {}), c.get("Volumes")
    assert c["Entrypoint"][0] == "/usr/bin/orvane-relay", c["Entrypoint"]
    assert not c.get("ExposedPorts"), "the image listens only when asked"
    labels = c["Labels"]
    for key in ("title", "version", "description", "vendor", "licenses", "revision", "created"):
        assert labels.get("org.opencontainers.image." + key), key
    assert labels["org.opencontainers.image.version"] == version
EOF

umoci unpack --image "$layout:$version-$(dpkg --print-architecture)" "$work/bundle" >/dev/null
root="$work/bundle/rootfs"
for shell in bin/sh bin/bash bin/dash usr/bin/sh; do
  [ ! -e "$root/$shell" ] || fail "the image carries a shell: /$shell"
done
read -r -a entry < <(python3 -c 'import json,sys; print(" ".join(json.load(open(sys.argv[1]))["process"]["args"]))' \
                     "$work/bundle/config.json")
user=$(python3 -c 'import json,sys; u=json.load(open(sys.argv[1]))["process"]["user"]; print("%d:%d" % (u["uid"], u["gid"]))' \
       "$work/bundle/config.json")
[ "$(stat -c %u:%g "$root/data")" = "$user" ] || fail "/data is not the image user's ($user)"
cp "$loopback" "$root/usr/bin/orvane-relay"

# The simulator, natively, on loopback.
coproc SIM { exec /usr/bin/python3 "$source/tests/sim/sim.py"; }
sim_pid=$SIM_PID
read -r ready <&"${SIM[0]}" || fail "the simulator did not start"
platform=$(sed -n 's/^READY platform=\([0-9]*\) provider=\([0-9]*\)$/\1/p' <<<"$ready")
provider=$(sed -n 's/^READY platform=\([0-9]*\) provider=\([0-9]*\)$/\2/p' <<<"$ready")
[ -n "$platform" ] || fail "the simulator said: $ready"

printf '{"server": "http://127.0.0.1:%s", "agent_token": "agent-token-demo", "official_key": "sk-test", "username": "u"}\n' \
  "$platform" >"$root/data/desktop.json"
chown "$user" "$root/data/desktop.json"
chmod 0600 "$root/data/desktop.json"

# The entry point with the image's environment and user, nothing from here.
env -i HOME=/data PATH=/usr/bin ORVANE_TEST_UPSTREAM="http://127.0.0.1:$provider" \
  "$(command -v chroot)" --userspec="$user" "$root" "${entry[@]}" >"$work/relay.out" 2>"$work/relay.err" &
relay_pid=$!
online=0
for _ in $(seq 1800); do
  if grep -q '"online":true' "$work/relay.out"; then online=1; break; fi
  kill -0 "$relay_pid" 2>/dev/null || break
  sleep 0.1
done
[ "$online" = 1 ] || fail "the relay did not come online:"$'\n'"$(cat "$work/relay.out" "$work/relay.err")"

body=$(printf '{"model":"glm-4.5","messages":[{"role":"user","content":"hi"}]}' | base64 -w0)
reply=$(curl -sS --max-time 60 -X POST -H 'content-type: application/json' \
  --data "{\"frame\":{\"t\":\"req\",\"id\":\"image-1\",\"method\":\"POST\",\"path\":\"/api/paas/v4/chat/completions\",\"headers\":{\"content-type\":\"application/json\"},\"body_b64\":\"$body\"},\"timeout_ms\":30000}" \
  "http://127.0.0.1:$platform/_sim/tunnel/request")
python3 - "$reply" <<'EOF' || fail "the request was not relayed: $reply"
import json, sys
frames = [r["frame"] for r in json.loads(sys.argv[1])["frames"]]
head = next(f for f in frames if f["t"] == "head")
assert head["status"] == 200, head
assert frames[-1]["t"] == "end", frames[-1]
EOF
[ -s "$root/data/ledger.db" ] || fail "no ledger in /data"

kill -TERM "$relay_pid"
status=0
wait "$relay_pid" || status=$?
relay_pid=""
[ "$status" = 0 ] || fail "the relay ended with $status after SIGTERM:"$'\n'"$(cat "$work/relay.err")"
echo "image test: $version-$(dpkg --print-architecture) came online from its own root and relayed a request"
