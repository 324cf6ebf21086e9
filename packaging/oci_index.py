#!/usr/bin/python3
"""Gives an OCI image layout's index the platforms of its images.

umoci tags each image ("VERSION-ARCH") in index.json without a platform.
This adds each image's platform (from its configuration) to its entry, and
adds an image index naming all of them, tagged VERSION: the entry a
multi-platform pull (skopeo, podman, docker) resolves by platform.

    oci_index.py LAYOUT VERSION
"""
import hashlib
import json
import os
import sys

REF = "org.opencontainers.image.ref.name"
INDEX = "application/vnd.oci.image.index.v1+json"


def blob(layout, digest):
    algo, hexd = digest.split(":", 1)
    with open(os.path.join(layout, "blobs", algo, hexd), "rb") as f:
        return json.load(f)


def main(layout, version):
    path = os.path.join(layout, "index.json")
    with open(path) as f:
        index = json.load(f)
    images = []
    for entry in index["manifests"]:
        if entry.get("mediaType") == INDEX:
            continue
        manifest = blob(layout, entry["digest"])
        config = blob(layout, manifest["config"]["digest"])
        entry["platform"] = {"architecture": config["architecture"], "os": config["os"]}
        images.append(dict(entry, annotations={k: v for k, v in entry.get("annotations", {}).items() if k != REF}))
    images.sort(key=lambda e: e["platform"]["architecture"])
    listing = {"schemaVersion": 2, "mediaType": INDEX, "manifests": images}
    data = json.dumps(listing, indent=2, sort_keys=True).encode()
    digest = hashlib.sha256(data).hexdigest()
    with open(os.path.join(layout, "blobs", "sha256", digest), "wb") as f:
        f.write(data)
    index["manifests"] = [e for e in index["manifests"] if e.get("annotations", {}).get(REF) != version]
    index["manifests"].append({"mediaType": INDEX, "digest": "sha256:" + digest, "size": len(data),
                               "annotations": {REF: version}})
    with open(path, "w") as f:
        json.dump(index, f, indent=2, sort_keys=True)


if __name__ == "__main__":
    main(*sys.argv[1:])
