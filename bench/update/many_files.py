#!/usr/bin/env python3
"""Peak memory of embertide-patch on a game of many small files, where the manifest, not the
content, is what the client holds: fresh install, an update that edits 1 % of the files (the
previous manifest is loaded too), and a repair that finds everything intact. Then a manifest of
2.5 million chunks (25,000 files of 100 chunks, about 236 MB), too large a game to install here:
bench/manifest_memory does with it what an update does before it touches the game (fetch-size
body, hash, write it out, decode and validate it from the file), alone and beside the previous
version's.

  many_files.py --build BUILD [--files 100000] [--data /tmp/embertide-bench/many] [--no-large]

Files are 200 B to 2 KiB of text in folders of 1,000, the same on every machine; version 2
rewrites every hundredth. Both versions are published at level 3 with the publisher's default
chunk size and served over HTTPS on 127.0.0.1. Needs root (the test CA), like bench.py.
"""

import argparse
import json
import os
import random
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench import MiB, TestServer, measure, rmtree  # noqa: E402


def make_game(root, files, version):
    rmtree(root)
    rng = random.Random(f"many-{files}")
    alpha = b"etaoinshrdlucmfwypvbgkqjxz      \n"
    text = bytes(alpha[i % len(alpha)] for i in range(256))
    for i in range(files):
        n = rng.randint(200, 2048)
        seed = i if version == 1 or i % 100 else (i, "v2")
        body = random.Random(str(seed)).randbytes(n).translate(text)
        path = os.path.join(root, f"d{i // 1000:03}", f"f{i:06}.txt")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(body)
    os.makedirs(os.path.join(root, "bin"), exist_ok=True)
    with open(os.path.join(root, "bin", "game"), "wb") as f:
        f.write(b"game")


def large_manifest(build, folder, files=25000, chunks=100):
    """Peaks of the manifest path with 2.5 million chunks; the manifests are made once."""
    tool = os.path.join(build, "bench/manifest_memory")
    os.makedirs(folder, exist_ok=True)
    paths = {v: os.path.join(folder, f"v{v}-{files}x{chunks}.json") for v in (1, 2)}
    for v, path in paths.items():
        if not os.path.exists(path):
            m = measure([tool, "write", path, "--files", str(files), "--chunks", str(chunks), "--version", str(v)])
            if m.rc != 0:
                raise RuntimeError(f"manifest_memory write failed:\n{m.err}")
    out = {"files": files, "chunks": files * chunks, "manifest_bytes": os.path.getsize(paths[2])}
    for what, extra in (("load", []), ("load beside previous", ["--previous", paths[1]])):
        m = measure([tool, "load", paths[2], *extra], limit=300)
        if m.rc != 0 or m.timed_out:
            raise RuntimeError(f"manifest_memory load failed:\n{m.err}")
        out[what] = {"wall": round(m.wall, 1), "rss_mib": round(m.rss_kib / 1024, 1)}
    return out


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True)
    p.add_argument("--files", type=int, default=100000)
    p.add_argument("--data", default="/tmp/embertide-bench/many")
    p.add_argument("--no-large", action="store_true", help="skip the 2.5-million-chunk manifest")
    a = p.parse_args(argv)
    build, data = os.path.abspath(a.build), os.path.abspath(a.data)
    patch = os.path.join(build, "tools/patch/embertide-patch")
    publish = os.path.join(build, "tools/publish/embertide-publish")
    key, pub = os.path.join(build, "dev-key/dev.key"), os.path.join(build, "dev-key/dev.pub")
    store, work = os.path.join(data, "store"), os.path.join(data, "work")
    rmtree(store)
    out = {"files": a.files}
    for version, channel in ((1, "v1"), (2, "v2")):
        game = os.path.join(data, f"game-v{version}")
        make_game(game, a.files, version)
        m = measure([publish, "release", "--store", store, "--key", key, "--version", f"{version}.0.0",
                     "--channel", channel, "--executable", "bin/game", "--level", "3", game])
        if m.rc != 0:
            raise RuntimeError(f"publish failed:\n{m.err}")
        out[f"publish_v{version}"] = {"wall": round(m.wall, 1), "rss_mib": round(m.rss_kib / 1024, 1)}
    sizes = {}
    for name in os.listdir(os.path.join(store, "manifests")):
        if not name.endswith(".json"):  # the packed forms beside each manifest
            continue
        with open(os.path.join(store, "manifests", name)) as f:
            text = f.read()
        doc = json.loads(text)
        sizes[doc["version"]] = (len(text), sum(len(x["chunks"]) for x in doc["files"]))
    out["manifest_bytes"], out["chunks"] = sizes["1.0.0"]

    rmtree(work)
    with TestServer(store) as srv:
        steps = [("fresh", "v1", []), ("update", "v2", []), ("intact repair", "v2", ["--repair"])]
        for what, channel, extra in steps:
            m = measure([patch, "--dir", work, "--feed", srv.feed, "--channel", channel, "--pub", pub, "--cacert", srv.ca_file, "--json",
                         *extra])
            if m.rc != 0:
                raise RuntimeError(f"{what} failed:\n{m.err[-2000:]}")
            out[what] = {"wall": round(m.wall, 1), "rss_mib": round(m.rss_kib / 1024, 1)}
    shutil.rmtree(work)
    if not a.no_large:
        out["large"] = large_manifest(build, os.path.join(data, "large"))

    mb = out["manifest_bytes"]
    target = 1.5 * mb / MiB + 64
    print(f"{a.files} files, manifest {mb / 1e6:.1f} MB with {out['chunks']} chunks; "
          f"target min(1.5 x manifest + 64 MiB = {target:.0f} MiB, 200 MiB)")
    for what in ("fresh", "update", "intact repair"):
        print(f"  {what:14} {out[what]['wall']:7.1f} s  peak {out[what]['rss_mib']:7.1f} MiB")
    print(f"  publish v1 {out['publish_v1']['wall']} s (peak {out['publish_v1']['rss_mib']} MiB)")
    if "large" in out:
        lg = out["large"]
        target = 1.5 * lg["manifest_bytes"] / MiB + 64
        print(f"{lg['chunks']} chunks in {lg['files']} files, manifest {lg['manifest_bytes'] / 1e6:.1f} MB; "
              f"target 1.5 x manifest + 64 MiB = {target:.0f} MiB")
        for what in ("load", "load beside previous"):
            print(f"  {what:22} {lg[what]['wall']:5.1f} s  peak {lg[what]['rss_mib']:7.1f} MiB")
    with open(os.path.join(data, "results.json"), "w") as f:
        json.dump(out, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
