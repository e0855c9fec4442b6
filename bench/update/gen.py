#!/usr/bin/env python3
"""Deterministic synthetic games for the update benchmark (about 1 GiB each).

  gen.py [--game G] v1 DIR          version 1
  gen.py [--game G] v2 V1DIR DIR    version 2 from a copy of version 1
  gen.py [--game G] damage DIR      damages a copy of version 1 in place: bytes overwritten with
                                    the modification time kept (silent corruption), a truncated
                                    file, deletions

Three games (G):
  mixed (default)  6,271 files: pak files, textures, audio banks, binaries, 6,000 small files;
                   version 2 has in-place edits, insertions and a deletion in the middle of files,
                   appends, added, removed and moved files
  large            200 files: pak files and large textures; version 2 changes 32 of them (16 %)
                   mostly by one to three small edits of a few KiB scattered inside, with a few
                   insertions, and adds 7 files (15 MiB) and removes 4
  scattered        version 1 of large; version 2 overwrites 1-8 KiB once per 2 MiB of every file
                   of 1 MiB or more, at random places, and changes nothing else

Version 2 also leaves every byte it wrote (overwrites, insertions, appends, new files) in
V2DIR.new, in order: its zstd size is what an update truly has to bring.

The same arguments give the same bytes on every machine. Content comes from AES-128-CTR key
streams (openssl enc over /dev/zero, far faster than Python's generators), keyed by a name, so no
two files share content by accident: a shared chunk between files would flatter every tool that
looks for chunks anywhere. Compressibility is shaped by mapping the stream onto small alphabets:
"random" stays incompressible (textures, audio), "structured" keeps 4 bits a byte (about half
compresses away), "text" maps onto letters, spaces and line feeds. Sizes scale with
EMBERTIDE_BENCH_SCALE (1.0 = about 1 GiB) so the script can be tried on small data.
"""

import hashlib
import os
import random
import shutil
import subprocess
import sys

MiB = 1 << 20
KiB = 1 << 10
T1 = 1_700_000_000  # modification time of every version 1 file
T2 = 1_710_000_000  # of every file that version 2 writes
SCALE = float(os.environ.get("EMBERTIDE_BENCH_SCALE", "1"))

STRUCT = bytes(0x30 + (i & 15) for i in range(256))
_alpha = b"etaoinshrdlucmfwypvbgkqjxz      \n"
TEXT = bytes(_alpha[i % len(_alpha)] for i in range(256))


def sz(n):
    return max(1, int(n * SCALE))


class Stream:
    """A named, endless, deterministic byte stream."""

    def __init__(self, name):
        key = hashlib.sha256(name.encode()).hexdigest()[:32]
        self.p = subprocess.Popen(
            ["openssl", "enc", "-aes-128-ctr", "-nosalt", "-K", key, "-iv", "0" * 32, "-in", "/dev/zero"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=4 * MiB)

    def read(self, n):
        out = self.p.stdout.read(n)
        if len(out) != n:
            raise RuntimeError("openssl key stream ended early")
        return out

    def close(self):
        self.p.kill()
        self.p.wait()

    def content(self, kind, n, rng):
        """n bytes of the given kind; "pak" and "exe" mix kinds in 1 MiB segments."""
        if kind == "random":
            return self.read(n)
        if kind == "structured":
            return self.read(n).translate(STRUCT)
        if kind == "text":
            return self.read(n).translate(TEXT)
        share = {"pak": 0.6, "exe": 0.8}[kind]  # share of structured segments
        parts, left = [], n
        while left:
            k = min(left, MiB)
            parts.append(self.content("structured" if rng.random() < share else "random", k, rng))
            left -= k
        return b"".join(parts)


def write(root, rel, data, mtime):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, 0o644)
    os.utime(path, (mtime, mtime))


def small_size(rng):
    r = rng.random()
    if r < 0.60:
        return rng.randint(512, 4 * KiB)
    if r < 0.95:
        return rng.randint(4 * KiB, 32 * KiB)
    return rng.randint(32 * KiB, 128 * KiB)


def layout_v1():
    """[(path, size, kind)] of version 1, in a fixed order."""
    rng = random.Random("layout-v1")
    files = [("bin/embertide-game", sz(24 * MiB), "exe")]
    files += [(f"bin/lib{n}.so", sz(8 * MiB), "exe") for n in ("core", "render", "net", "audio")]
    files += [(f"paks/pak{i:02}.pak", sz(96 * MiB), "pak") for i in range(6)]
    files += [(f"audio/bank{i:02}.bnk", sz(rng.randint(2 * MiB, 6 * MiB)), "random") for i in range(20)]
    for i in range(240):
        kind = "random" if rng.random() < 0.7 else "structured"
        files.append((f"textures/g{i % 8}/t{i:03}.tex", sz(rng.randint(256 * KiB, 2 * MiB)), kind))
    areas = ["ui", "quests", "dialogue", "maps", "config", "shaders", "locale", "scripts"]
    exts = ["json", "txt", "lua", "ini", "xml"]
    for i in range(int(6000 * min(1.0, SCALE * 4))):
        area = areas[i % len(areas)]
        files.append((f"data/{area}/s{i // 200:02}/f{i:04}.{exts[i % len(exts)]}", sz(small_size(rng)), "text"))
    files += [("data/cache/empty.flag", 0, "text"), ("data/cache/.keep", 0, "text")]
    return files


def layout_large():
    """[(path, size, kind)] of version 1 of the large game: 200 files, about 1 GiB."""
    rng = random.Random("layout-large")
    files = [("bin/embertide-game", sz(24 * MiB), "exe")]
    files += [(f"bin/lib{n}.so", sz(8 * MiB), "exe") for n in ("core", "render", "net")]
    files += [(f"paks/pak{i:02}.pak", sz(64 * MiB), "pak") for i in range(8)]
    for i in range(100):
        kind = "random" if rng.random() < 0.7 else "structured"
        files.append((f"textures/g{i % 5}/t{i:03}.tex", sz(rng.randint(2 * MiB, 6 * MiB)), kind))
    files += [(f"audio/bank{i:02}.bnk", sz(rng.randint(2 * MiB, 4 * MiB)), "random") for i in range(20)]
    for i in range(68):
        files.append((f"data/d{i % 4}/f{i:02}.json", sz(rng.randint(4 * KiB, 256 * KiB)), "text"))
    return files


def layout(game):
    return layout_large() if game in ("large", "scattered") else layout_v1()


def make_v1(root, game):
    if os.path.exists(root):
        shutil.rmtree(root)
    rng = random.Random("content-v1")
    s = Stream("content-v1")
    total = 0
    files = layout(game)
    try:
        for path, size, kind in files:
            write(root, path, s.content(kind, size, rng) if size else b"", T1)
            total += size
    finally:
        s.close()
    print(f"v1: {len(files)} files, {total / MiB:.1f} MiB in {root}")


class Editor:
    """Edits of one version on a folder, with a log of what changed."""

    def __init__(self, root, stream, rng):
        self.root, self.s, self.rng = root, stream, rng
        self.log = []
        self.new = []  # every byte version 2 wrote that version 1 does not have there

    def fresh(self, data):
        self.new.append(data)
        return data

    def p(self, rel):
        return os.path.join(self.root, rel)

    def read(self, rel):
        with open(self.p(rel), "rb") as f:
            return f.read()

    def put(self, rel, data):
        write(self.root, rel, data, T2)

    def overwrite(self, rel, count, lo, hi):
        data = bytearray(self.read(rel))
        for _ in range(count):
            n = sz(self.rng.randint(lo, hi))
            off = self.rng.randrange(0, len(data) - n)
            data[off:off + n] = self.fresh(self.s.read(n).translate(STRUCT))
        self.put(rel, bytes(data))
        self.log.append(f"edit {rel}: {count} overwrites of {lo}-{hi} bytes")

    def insert(self, rel, at_fraction, n, kind="structured"):
        data = self.read(rel)
        off = int(len(data) * at_fraction)
        self.put(rel, data[:off] + self.fresh(self.s.content(kind, sz(n), self.rng)) + data[off:])
        self.log.append(f"insert {rel}: {sz(n)} bytes at {off}")

    def delete_range(self, rel, at_fraction, n):
        data = self.read(rel)
        off = int(len(data) * at_fraction)
        self.put(rel, data[:off] + data[off + sz(n):])
        self.log.append(f"cut {rel}: {sz(n)} bytes at {off}")

    def append(self, rel, n, kind):
        self.put(rel, self.read(rel) + self.fresh(self.s.content(kind, sz(n), self.rng)))
        self.log.append(f"append {rel}: {sz(n)} bytes")

    def add(self, rel, n, kind):
        self.put(rel, self.fresh(self.s.content(kind, n, self.rng)))
        self.log.append(f"add {rel}: {n} bytes")

    def remove(self, rel):
        os.remove(self.p(rel))
        self.log.append(f"remove {rel}")

    def move(self, rel, to):
        os.makedirs(os.path.dirname(self.p(to)), exist_ok=True)
        os.rename(self.p(rel), self.p(to))
        self.log.append(f"move {rel} -> {to}")


def edit_large(e, rng, s):
    """Version 2 of the large game: 32 of its 200 files changed, 3 + 4 added, 2 + 2 removed."""
    files = layout_large()
    e.overwrite("bin/embertide-game", 6, 64, 512)
    e.insert("bin/libnet.so", 0.5, 16 * KiB)
    for i in range(6):
        e.overwrite(f"paks/pak{i:02}.pak", rng.randint(1, 3), 1 * KiB, 8 * KiB)
    e.insert("paks/pak06.pak", 0.20, 1 * KiB)
    e.insert("paks/pak06.pak", 0.80, 100 * KiB, "pak")
    tex = [f for f in files if f[0].startswith("textures/")]
    picks = rng.sample(tex, 18 + 1 + 2)
    for path, _, _ in picks[:18]:
        e.overwrite(path, rng.randint(1, 2), 1 * KiB, 8 * KiB)
    e.insert(picks[18][0], 0.3, 4 * KiB, "random")
    for path, _, _ in picks[19:]:
        e.remove(path)
    for i in range(2):
        e.add(f"textures/g5/n{i:03}.tex", sz(rng.randint(2 * MiB, 4 * MiB)), "random")
    e.add("paks/pak08.pak", sz(8 * MiB), "pak")
    small = [f for f in files if f[0].startswith("data/")]
    picks = rng.sample(small, 6)
    for path, _, _ in picks[:4]:
        data = e.read(path)
        off = rng.randrange(0, len(data) + 1)
        e.put(path, data[:off] + e.fresh(s.read(rng.randint(40, 200)).translate(TEXT)) + data[off:])
        e.log.append(f"edit {path}: one line inserted")
    for path, _, _ in picks[4:]:
        e.remove(path)
    for i in range(4):
        e.add(f"data/new/q{i:02}.json", sz(rng.randint(4 * KiB, 64 * KiB)), "text")


def edit_scattered(e):
    """Version 2 of the scattered game: one overwrite of 1-8 KiB per 2 MiB of every large file."""
    for path, size, _ in layout_large():
        if size >= sz(MiB):
            e.overwrite(path, max(1, size // sz(2 * MiB)), 1 * KiB, 8 * KiB)


def finish_v2(e, root, summary):
    with open(root + ".new", "wb") as f:
        f.write(b"".join(e.new))
    with open(root + ".changes.txt", "w") as f:
        f.write("\n".join(summary) + "\n")


def make_v2(v1, root, game):
    if os.path.exists(root):
        shutil.rmtree(root)
    subprocess.run(["cp", "-a", v1, root], check=True)
    rng = random.Random("edits-v2")
    s = Stream("content-v2")
    e = Editor(root, s, rng)
    if game in ("large", "scattered"):
        try:
            edit_large(e, rng, s) if game == "large" else edit_scattered(e)
        finally:
            s.close()
        finish_v2(e, root, e.log)
        print(f"v2: {len(e.log)} changes in {root} (list in {root}.changes.txt)")
        return
    try:
        e.overwrite("bin/embertide-game", 24, 64, 512)
        e.insert("bin/libnet.so", 0.5, 16 * KiB)
        e.remove("bin/libaudio.so")
        e.overwrite("paks/pak01.pak", 16, 4 * KiB, 64 * KiB)
        e.insert("paks/pak03.pak", 0.10, 1 * KiB)
        e.insert("paks/pak03.pak", 0.40, 100 * KiB)
        e.insert("paks/pak03.pak", 0.70, 2 * MiB, "pak")
        e.delete_range("paks/pak03.pak", 0.85, 512 * KiB)
        e.append("paks/pak05.pak", 8 * MiB, "pak")
        e.add("paks/pak06.pak", sz(32 * MiB), "pak")
        e.move("audio/bank03.bnk", "audio/remix/bank03.bnk")
        e.move("audio/bank07.bnk", "audio/remix/bank07.bnk")
        e.insert("audio/bank11.bnk", 0.5, 256 * KiB, "random")

        files = layout_v1()
        tex = [f for f in files if f[0].startswith("textures/")]
        picks = rng.sample(tex, 12 + 20 + 24)
        for path, size, kind in picks[:12]:
            e.add(path, sz(rng.randint(256 * KiB, 2 * MiB)), kind)
        for path, _, _ in picks[12:32]:
            e.remove(path)
        for path, _, _ in picks[32:]:
            e.move(path, path.replace("textures/", "textures/moved/").replace(".tex", "_hd.tex"))
        for i in range(16):
            e.add(f"textures/g8/n{i:03}.tex", sz(rng.randint(256 * KiB, 2 * MiB)), "random")

        small = [f for f in files if f[0].startswith("data/") and f[1] > 0]
        picks = rng.sample(small, min(len(small), 600))
        for path, _, _ in picks[:300]:
            data = e.read(path)
            off = rng.randrange(0, len(data) + 1)
            e.put(path, data[:off] + e.fresh(s.read(rng.randint(40, 200)).translate(TEXT)) + data[off:])
        e.log.append("edit 300 small files: one line inserted each")
        for path, _, _ in picks[300:500]:
            e.remove(path)
        for path, _, _ in picks[500:]:
            e.move(path, "data/moved/" + path[len("data/"):])
        for i in range(300):
            e.add(f"data/quests/new/q{i:03}.json", sz(small_size(rng)), "text")
    finally:
        s.close()
    # Folders emptied by removals and moves would be listed by some tools and not by others.
    for dirpath, dirnames, filenames in os.walk(root, topdown=False):
        if dirpath != root and not os.listdir(dirpath):
            os.rmdir(dirpath)
    finish_v2(e, root, [line for line in e.log if not line.startswith(("add data/", "remove data/", "move data/"))])
    print(f"v2: {len(e.log)} changes in {root} (summary in {root}.changes.txt)")


def damage(root, game):
    """Damage of an installed version 1; the same on every copy, whatever else the folder holds."""
    rng = random.Random("damage")
    files = layout(game)
    log = []

    def flip(rel, count, n, keep_time=True):
        path = os.path.join(root, rel)
        st = os.stat(path)
        with open(path, "r+b") as f:
            for _ in range(count):
                off = rng.randrange(0, max(1, st.st_size - n))
                f.seek(off)
                old = f.read(n)
                f.seek(off)
                f.write(bytes(b ^ 0x5A for b in old))
        if keep_time:
            os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
        log.append(f"corrupt {rel}: {count} x {n} bytes" + (" (time kept)" if keep_time else ""))

    def damage_small(deleted, flipped):
        small = [f[0] for f in files if f[0].startswith("data/") and f[1] > 0]
        picks = rng.sample(small, deleted + flipped)
        for rel in picks[:deleted]:
            os.remove(os.path.join(root, rel))
        log.append(f"delete {deleted} small files")
        for rel in picks[deleted:]:
            flip(rel, 1, 1)

    flip("paks/pak02.pak", 3, 4 * KiB)
    flip("bin/embertide-game", 1, 1)
    path = os.path.join(root, "paks/pak04.pak")
    with open(path, "r+b") as f:
        f.truncate(sz(40 * MiB))
    log.append("truncate paks/pak04.pak")
    os.remove(os.path.join(root, "audio/bank05.bnk"))
    log.append("delete audio/bank05.bnk")
    if game in ("large", "scattered"):
        tex = [f[0] for f in files if f[0].startswith("textures/")]
        picks = rng.sample(tex, 3)
        os.remove(os.path.join(root, picks[0]))
        log.append(f"delete {picks[0]}")
        for rel in picks[1:]:
            flip(rel, 1, 64 * KiB)
        damage_small(2, 2)
        print("damage: " + "; ".join(log))
        return
    tex = [f[0] for f in files if f[0].startswith("textures/")]
    for rel in rng.sample(tex, 5)[:3]:
        os.remove(os.path.join(root, rel))
        log.append(f"delete {rel}")
    for rel in rng.sample(tex, 2):
        if os.path.exists(os.path.join(root, rel)):
            flip(rel, 1, 64 * KiB)
    damage_small(20, 10)
    print("damage: " + "; ".join(line for line in log if not line.startswith("corrupt data/")))


def main(argv):
    game = "mixed"
    if len(argv) >= 2 and argv[0] == "--game" and argv[1] in ("mixed", "large", "scattered"):
        game, argv = argv[1], argv[2:]
    if len(argv) == 2 and argv[0] == "v1":
        make_v1(argv[1], game)
    elif len(argv) == 3 and argv[0] == "v2":
        make_v2(argv[1], argv[2], game)
    elif len(argv) == 2 and argv[0] == "damage":
        damage(argv[1], game)
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
