#!/usr/bin/env python3
"""The update benchmark: embertide-patch beside rsync --checksum and casync on the same 1 GiB game.

Run through bench/update/run.sh, which builds the tools and installs the reference programs.
Everything it makes lives under the data folder (default /tmp/embertide-bench); generated games
and published stores are kept between runs and remade only when the generator, the publisher
binary or the compression level changes. See README.md beside this file for what is measured.
"""

import argparse
import contextlib
import filecmp
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "scripts", "lib"))
from testserver import NGINX, Request, TestServer, wait_ready, write_nginx_conf  # noqa: E402

KiB, MiB = 1 << 10, 1 << 20
SIZES = [("64k", 64 * KiB), ("128k", 128 * KiB), ("256k", 256 * KiB), ("512k", 512 * KiB), ("1m", 1 * MiB),
         ("2m", 2 * MiB)]
CASES = ["fresh", "update", "repair", "intact"]
TOOLS = ["embertide-patch", "rsync --checksum", "casync"]
EXECUTABLE = "bin/embertide-game"
TIMEOUT = 900  # seconds for any one measured command


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def sha_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MiB), b""):
            h.update(block)
    return h.hexdigest()


def rmtree(path):
    if os.path.lexists(path):
        shutil.rmtree(path)


def copy_tree(src, dst):
    rmtree(dst)
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    subprocess.run(["cp", "-a", src, dst], check=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def object_kind(path):
    """What a store key is, for the request listing."""
    for pattern, kind in ((r"/channels/", "channel"), (r"/manifests/\w+\.from-\w+\.zst$", "manifest patch"),
                          (r"/manifests/\w+\.json\.zst$", "manifest packed"), (r"/manifests/", "manifest"),
                          (r"/deltas/\w+\.json\.zst$", "delta index packed"), (r"/deltas/\w+\.json$", "delta index"),
                          (r"/deltas/", "delta"), (r"/chunks/", "chunk"), (r"/launcher/", "launcher")):
        if re.search(pattern, path):
            return kind
    return path


def log_requests(title, started, reqs):
    """Every request of one run in the order nginx finished them: when its answer ended (from
    the client's start), how long nginx took over it, its body; then the totals per kind."""
    log(f"  requests of {title} (end s after start, nginx s, body bytes, status, object):")
    for r in reqs:
        log(f"    {r.at - started:7.3f} {r.took:6.3f} {r.sent:9} {r.status} {object_kind(r.path):18} {r.path.rsplit('/', 1)[1][:24]}")
    kinds = {}
    for r in reqs:
        k = kinds.setdefault(object_kind(r.path), [0, 0])
        k[0] += 1
        k[1] += r.sent
    for k, (n, b) in sorted(kinds.items()):
        log(f"    {k:18} {n:5} requests {b:10} bytes")


def tree_diff(got, want):
    """First difference between two game folders (".patch" ignored), or None."""
    def files(root):
        out = {}
        for d, dirs, names in os.walk(root):
            if d == root and ".patch" in dirs:
                dirs.remove(".patch")
            for n in names:
                p = os.path.join(d, n)
                out[os.path.relpath(p, root)] = p
        return out
    a, b = files(got), files(want)
    if a.keys() != b.keys():
        extra, missing = sorted(a.keys() - b.keys()), sorted(b.keys() - a.keys())
        return f"{len(extra)} extra {extra[:3]}, {len(missing)} missing {missing[:3]}"
    filecmp.clear_cache()
    for rel in sorted(a):
        if os.path.getsize(a[rel]) != os.path.getsize(b[rel]) or not filecmp.cmp(a[rel], b[rel], shallow=False):
            return f"{rel} differs"
    return None


class Measured:
    def __init__(self, wall, rss_kib, cpu, rc, out, err):
        self.wall, self.rss_kib, self.cpu, self.rc, self.out, self.err = wall, rss_kib, cpu, rc, out, err
        self.sent = 0
        self.requests = 0
        self.chunk_sent = 0
        self.wire = None  # the WAN proxy's counters over the run
        self.timed_out = False
        self.started = 0.0  # wall-clock start, seconds since the epoch (nginx's $msec)


def measure(cmd, cwd=None, limit=None):
    """Runs cmd under /usr/bin/time -v: wall time, peak resident memory, exit code and output.
    A command still running after `limit` seconds is stopped and reported as timed out."""
    tfile = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"embertide-bench-time-{os.getpid()}")
    t0 = time.perf_counter()
    started = time.time()
    # A session of its own, so that a stopped benchmark takes the measured command's children too.
    p = subprocess.Popen(["/usr/bin/time", "-v", "-o", tfile] + cmd, cwd=cwd, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    try:
        out, err = p.communicate(timeout=limit or TIMEOUT)
    except subprocess.TimeoutExpired:
        if not limit:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
            raise
        os.killpg(p.pid, signal.SIGKILL)
        out, err = p.communicate()
        m = Measured(float(limit), 0, 0.0, 0, out.decode(errors="replace"), err.decode(errors="replace"))
        m.timed_out = True
        return m
    except BaseException:
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()
        raise
    wall = time.perf_counter() - t0
    rss, cpu = 0, 0.0
    with open(tfile) as f:
        for line in f:
            if "Maximum resident set size" in line:
                rss = int(line.rsplit(":", 1)[1])
            elif "User time (seconds)" in line or "System time (seconds)" in line:
                cpu += float(line.rsplit(":", 1)[1])
    os.remove(tfile)
    m = Measured(wall, rss, cpu, p.returncode, out.decode(errors="replace"), err.decode(errors="replace"))
    m.started = started
    return m


class PlainServer:
    """nginx over plain HTTP/1.1 on 127.0.0.1 for casync, with the test server's access log format.

    casync's HTTPS helper against the HTTP/2 test server spends about 14 ms on each chunk request
    (233 s for a fresh install here); over HTTP/1.1 it is four times faster, so casync is measured
    at its better."""

    def __init__(self, root, folder):
        self.root, self.dir = root, folder

    def __enter__(self):
        rmtree(self.dir)
        os.makedirs(self.dir)
        self.port = free_port()
        root = self.root.rstrip("/")
        write_nginx_conf(self.dir, f"""listen 127.0.0.1:{self.port};
        location /patch/ {{ alias {root}/; }}""", "keepalive_requests 1000000;")
        self.proc = subprocess.Popen([NGINX, "-p", self.dir, "-c", os.path.join(self.dir, "nginx.conf")],
                                     stdin=subprocess.DEVNULL)
        if not wait_ready(self.port, self.proc):
            raise RuntimeError(f"nginx on port {self.port} did not start")
        self.feed = f"http://127.0.0.1:{self.port}/patch"
        return self

    def __exit__(self, *exc):
        stop(self.proc)

    def requests(self):
        # "$request $status $body_bytes_sent $msec $request_time": the request line has spaces.
        with open(os.path.join(self.dir, "access.log")) as f:
            rows = [line.split(" ") for line in f.read().splitlines()]
        return [Request(r[0], r[1].split("?", 1)[0], int(r[-4]), int(r[-3]), float(r[-2]), float(r[-1]))
                for r in rows if len(r) >= 6]

    def mark(self):
        return len(self.requests())

    def requests_since(self, mark):
        return self.requests()[mark:]


class WanLine:
    """bench/wan/wan_proxy.py in front of every server: one simulated line for all of them."""

    def __init__(self, rtt_ms, mbit, targets):
        self.rtt_ms, self.mbit, self.targets = rtt_ms, mbit, targets

    def __enter__(self):
        cmd = [sys.executable, os.path.join(ROOT, "bench", "wan", "wan_proxy.py"), "--rtt-ms", str(self.rtt_ms),
               "--mbit", str(self.mbit), "--control", "0"]
        for port in self.targets:
            cmd += ["--map", f"0:127.0.0.1:{port}"]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        ports = [int(p) for p in self.proc.stdout.readline().split()]
        if len(ports) != len(self.targets) + 1:
            raise RuntimeError("the WAN proxy did not start")
        self.ports = dict(zip(self.targets, ports))
        self.control = ports[-1]
        return self

    def __exit__(self, *exc):
        stop(self.proc)

    def counters(self):
        with socket.create_connection(("127.0.0.1", self.control)) as s:
            return json.loads(s.makefile().readline())


def wait_port(port, proc):
    if not wait_ready(port, proc):
        raise RuntimeError(f"server on port {port} did not start")


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        proc.wait(timeout=10)


def median(xs):
    return statistics.median(xs) if xs else float("nan")


# Store contents.

def manifest_chunks(store, version):
    """{hash: (size, stored)} of the release `version` in a store, and its file list."""
    mdir = os.path.join(store, "manifests")
    for name in os.listdir(mdir):
        with open(os.path.join(mdir, name)) as f:
            m = json.load(f)
        if m.get("version") == version:
            chunks = {}
            for fl in m["files"]:
                for c in fl["chunks"]:
                    chunks[c["h"]] = (c["s"], c["c"])
            return chunks, m["files"]
    raise RuntimeError(f"no manifest of {version} in {store}")


def chunks_found_in(folder, files):
    """Hashes of the chunks that `folder` holds at their place in the manifest's files."""
    found = set()
    for fl in files:
        p = os.path.join(folder, fl["path"])
        try:
            with open(p, "rb") as f:
                data = f.read()
        except OSError:
            continue
        off = 0
        for c in fl["chunks"]:
            if off + c["s"] <= len(data) and hashlib.sha256(data[off:off + c["s"]]).hexdigest() == c["h"]:
                found.add(c["h"])
            off += c["s"]
    return found


class Bench:
    def __init__(self, args):
        self.a = args
        # The default game keeps the folder layout of earlier runs; another game gets a subfolder.
        self.data = args.data if args.game == "mixed" else os.path.join(args.data, args.game)
        self.main = args.main
        self.sizes = [(n, b) for n, b in SIZES if n in args.sizes or n == args.main]
        self.wan = None
        self.build = args.build
        self.patch = os.path.join(self.build, "tools/patch/embertide-patch")
        self.publish = os.path.join(self.build, "tools/publish/embertide-publish")
        self.key = os.path.join(self.build, "dev-key/dev.key")
        self.pub = os.path.join(self.build, "dev-key/dev.pub")
        self.v1 = os.path.join(self.data, "game-v1")
        self.v2 = os.path.join(self.data, "game-v2")
        self.damaged = os.path.join(self.data, "game-v1-damaged")
        self.www = os.path.join(self.data, "www")
        self.work = os.path.join(self.data, "work")
        self.results = {"runs": args.runs, "level": args.level, "game": args.game, "main_size": args.main,
                        "wan": args.wan}
        self.tools = [t for t in TOOLS if not (args.no_casync and t == "casync")]

    # Preparation.

    def gen(self, *args, quiet=False):
        subprocess.run([sys.executable, os.path.join(HERE, "gen.py"), "--game", self.a.game, *args], check=True,
                       stdout=subprocess.DEVNULL if quiet else None)

    def prepare_games(self):
        stamp = (sha_file(os.path.join(HERE, "gen.py")) + os.environ.get("EMBERTIDE_BENCH_SCALE", "1")
                 + self.a.game)
        sfile = os.path.join(self.data, "games.stamp")
        if os.path.exists(sfile) and open(sfile).read() == stamp:
            log("games: kept from an earlier run")
        else:
            log("games: generating version 1, version 2 and the damaged copy")
            if os.path.exists(sfile):
                os.remove(sfile)
            t0 = time.perf_counter()
            self.gen("v1", self.v1)
            self.gen("v2", self.v1, self.v2)
            copy_tree(self.v1, self.damaged)
            self.gen("damage", self.damaged)
            log(f"games: generated in {time.perf_counter() - t0:.1f} s")
            with open(sfile, "w") as f:
                f.write(stamp)
        self.games_stamp = stamp

        def du(p):
            n = c = 0
            for d, _, names in os.walk(p):
                for name in names:
                    n += os.path.getsize(os.path.join(d, name))
                    c += 1
            return n, c
        self.results["games"] = {k: du(p) for k, p in (("v1", self.v1), ("v2", self.v2), ("damaged", self.damaged))}
        # What an update truly has to bring: every byte version 2 wrote (gen.py keeps them in
        # order in game-v2.new), compressed by zstd at the publishing level.
        new = self.v2 + ".new"
        if os.path.exists(new):
            z = subprocess.run(["zstd", f"-{self.a.level}", "-c", new], check=True, stdout=subprocess.PIPE).stdout
            self.results["games"]["new"] = [os.path.getsize(new), len(z)]

    def es_store(self, name):
        return os.path.join(self.www, "es-" + name)

    def prepare_stores(self):
        os.makedirs(self.www, exist_ok=True)
        stamp = f"{self.games_stamp} {sha_file(self.publish)} level {self.a.level}"
        self.results["publish"] = {}
        for name, size in self.sizes:
            store = self.es_store(name)
            sfile = store + ".stamp"
            times = None
            if os.path.exists(sfile) and open(sfile).read().split("\n")[0] == stamp:
                times = json.loads(open(sfile).read().split("\n")[1])
                log(f"store es-{name}: kept from an earlier run")
            else:
                rmtree(store)
                times = []
                # Version 1 goes to channel v2 too, untimed, before version 2: the publisher makes
                # chunk deltas against a channel's earlier release.
                for version, channel, game in (("1.0.0", "v1", self.v1), ("1.0.0", "v2", self.v1),
                                               ("2.0.0", "v2", self.v2)):
                    log(f"store es-{name}: publishing {version} on {channel} (level {self.a.level}, chunk size {size})")
                    m = measure([self.publish, "release", "--store", store, "--key", self.key, "--version", version,
                                 "--channel", channel, "--executable", EXECUTABLE, "--level", str(self.a.level),
                                 "--chunk-size", str(size), game])
                    if m.rc != 0:
                        raise RuntimeError(f"publish failed:\n{m.out}{m.err}")
                    if (version, channel) != ("1.0.0", "v2"):
                        times.append([round(m.wall, 2), m.rss_kib])
                with open(sfile, "w") as f:
                    f.write(stamp + "\n" + json.dumps(times))
            self.results["publish"][name] = times

        if self.a.no_casync:
            return
        ca = os.path.join(self.www, "ca")
        sfile = ca + ".stamp"
        if os.path.exists(sfile) and open(sfile).read().split("\n")[0] == self.games_stamp:
            times = json.loads(open(sfile).read().split("\n")[1])
            log("casync store: kept from an earlier run")
        else:
            rmtree(ca)
            os.makedirs(ca)
            times = []
            for v, game in (("v1", self.v1), ("v2", self.v2)):
                log(f"casync store: casync make {v}")
                m = measure(["casync", "make", "--store=" + os.path.join(ca, "default.castr"),
                             os.path.join(ca, v + ".caidx"), game])
                if m.rc != 0:
                    raise RuntimeError(f"casync make failed:\n{m.err}")
                times.append([round(m.wall, 2), m.rss_kib])
            with open(sfile, "w") as f:
                f.write(self.games_stamp + "\n" + json.dumps(times))
        self.results["casync_make"] = times

    def start_rsyncd(self):
        d = os.path.join(self.data, "rsyncd")
        rmtree(d)
        os.makedirs(d)
        self.rsync_port = free_port()
        conf = os.path.join(d, "rsyncd.conf")
        with open(conf, "w") as f:
            f.write(f"port = {self.rsync_port}\naddress = 127.0.0.1\nuse chroot = no\nuid = 0\ngid = 0\n"
                    f"pid file = {d}/rsyncd.pid\nlog file = {d}/rsyncd.log\nnumeric ids = yes\n"
                    f"[v1]\npath = {self.v1}\nread only = yes\n[v2]\npath = {self.v2}\nread only = yes\n")
        self.rsyncd = subprocess.Popen(["rsync", "--daemon", "--no-detach", "--config=" + conf],
                                       stdin=subprocess.DEVNULL)
        wait_port(self.rsync_port, self.rsyncd)

    def stop_rsyncd(self):
        if getattr(self, "rsyncd", None):
            stop(self.rsyncd)

    # The three tools, each as prepare + command + bytes sent.

    def base(self, store):
        return os.path.join(self.data, "base", "es-" + store)

    def es_prep(self, case, work, store):
        rmtree(work)
        if case != "fresh":
            copy_tree(self.base(store), work)
        if case == "repair":
            self.gen("damage", work, quiet=True)

    def es_cmd(self, case, work, store):
        channel = "v2" if case == "update" else "v1"
        cmd = [self.patch, "--dir", work, "--feed", f"{self.es_feed}/es-{store}", "--channel", channel,
               "--pub", self.pub, "--cacert", self.srv.ca_file, "--json"]
        return cmd + (["--repair"] if case in ("repair", "intact") else [])

    def rsync_prep(self, case, work):
        rmtree(work)
        if case == "fresh":
            os.makedirs(work)
        else:
            copy_tree(self.damaged if case == "repair" else self.v1, work)

    def rsync_cmd(self, case, work):
        module = "v2" if case == "update" else "v1"
        return ["rsync", "-a", "--checksum", "--delete", "--stats",
                f"rsync://127.0.0.1:{self.rsync_addr}/{module}/", work + "/"]

    def casync_prep(self, case, work):
        rmtree(work)
        if case != "fresh":
            copy_tree(self.damaged if case == "repair" else self.v1, work)

    def casync_cmd(self, case, work):
        index = "v2" if case == "update" else "v1"
        # The folder being extracted into is itself the seed (--seed-output, on by default):
        # the installed files are all a player's machine has to seed from.
        return ["casync", "extract", f"--store={self.plain_feed}/ca/default.castr",
                f"{self.plain_feed}/ca/{index}.caidx", work]

    def run_case(self, tool, case, store=None, runs=None):
        store = store or self.main
        runs = runs or self.a.runs
        work = os.path.join(self.work, tool.split()[0])
        want = self.v2 if case == "update" else self.v1
        out = []
        for i in range(runs):
            if tool == "embertide-patch":
                self.es_prep(case, work, store)
                cmd = self.es_cmd(case, work, store)
            elif tool.startswith("rsync"):
                self.rsync_prep(case, work)
                cmd = self.rsync_cmd(case, work)
            else:
                self.casync_prep(case, work)
                cmd = self.casync_cmd(case, work)
            # Preparation writes must not be flushed on the measured command's time.
            os.sync()
            srv = self.plain if tool == "casync" else self.srv
            mark = srv.mark()
            wire0 = self.wan.counters() if self.wan else None
            # casync fetches one chunk at a time: through the line a fresh install would take most
            # of an hour, so it gets a time limit there and is reported as slower than it.
            if self.a.profile and tool == "embertide-patch":
                # Call graphs of the client alone; the wall time then includes perf's own cost.
                os.makedirs(self.a.profile, exist_ok=True)
                out_file = os.path.join(self.a.profile, f"{case}-{store}-{i + 1}.data")
                cmd = ["perf", "record", "-q", *self.a.perf_args.split(), "-o", out_file, "--"] + cmd
            m = measure(cmd, limit=self.a.casync_limit if self.wan and tool == "casync" else None)
            if wire0:
                wire1 = self.wan.counters()
                m.wire = {k: wire1[k] - wire0[k] for k in wire1}
            if m.rc != 0:
                raise RuntimeError(f"{tool} {case} failed ({m.rc}):\n{m.out}\n{m.err[-3000:]}")
            reqs = srv.requests_since(mark)
            if tool.startswith("rsync"):
                got = re.search(r"Total bytes received: ([\d,]+)", m.out)
                m.sent = int(got.group(1).replace(",", "")) if got else -1
            else:
                m.sent = sum(r.sent for r in reqs)
                m.requests = len(reqs)
                m.chunk_sent = sum(r.sent for r in reqs if "/chunks/" in r.path or r.path.endswith(".cacnk"))
                if self.a.requests and tool == "embertide-patch":
                    log_requests(f"{case} run {i + 1}", m.started, reqs)
                bad = [r for r in reqs if r.status != 200]
                if bad:
                    raise RuntimeError(f"{tool} {case}: requests failed: {bad[:3]}")
            if i == 0 and not m.timed_out:
                diff = tree_diff(work, want)
                if diff:
                    raise RuntimeError(f"{tool} {case}: result differs from the expected game: {diff}")
            wire = f", {m.wire['down_bytes'] / 1e6:.1f} MB down the line" if m.wire else ""
            log(f"  {tool:16} {case:7} {store:5} run {i + 1}: {m.wall:6.2f} s, {m.sent / 1e6:8.1f} MB sent, "
                f"{m.requests:5} requests, peak {m.rss_kib / 1024:6.1f} MiB{wire}")
            out.append(m)
        if tool == "embertide-patch" and case == "fresh":
            copy_tree(work, self.base(store))
        mid = sorted(out, key=lambda m: m.wall)[len(out) // 2]
        return {
            "wall": round(mid.wall, 3),
            "walls": [round(m.wall, 3) for m in out],
            "sent": mid.sent,
            "chunk_sent": mid.chunk_sent,
            "requests": mid.requests,
            "rss_mib": round(max(m.rss_kib for m in out) / 1024, 1),
            "cpu": round(mid.cpu, 2),
            "phases": re.findall(r"^(\w+): ([\d.]+) MB in ([\d.]+) s", mid.err, re.M) if tool == "embertide-patch" else [],
            "report": mid.out.strip().splitlines()[-1] if tool == "embertide-patch" else "",
            "wire": mid.wire,
            "timed_out": mid.timed_out,
        }

    # Limits: what hashing the folder and fetching the stored bytes cost on this machine.

    def limits(self):
        res = {}
        if self.wan:
            return self.curl_limits(res, [("par8", ["--parallel", "--parallel-max", "8"])])
        walls = []
        for _ in range(self.a.runs):
            t0 = time.perf_counter()
            subprocess.run(f"find {self.v1} -type f -print0 | xargs -0 openssl dgst -sha256 >/dev/null",
                           shell=True, check=True)
            walls.append(time.perf_counter() - t0)
        res["dgst_1core"] = median(walls)
        walls = []
        for _ in range(self.a.runs):
            t0 = time.perf_counter()
            subprocess.run(f"find {self.v1} -type f -print0 | xargs -0 -P2 -n400 openssl dgst -sha256 >/dev/null",
                           shell=True, check=True)
            walls.append(time.perf_counter() - t0)
        res["dgst_2core"] = median(walls)
        return self.curl_limits(res, [("seq", []), ("par8", ["--parallel", "--parallel-max", "8"])])

    def curl_limits(self, res, ways):
        """curl fetching the chunk objects of the fresh install and of the update, each way."""
        c1, _ = manifest_chunks(self.es_store(self.main), "1.0.0")
        c2, _ = manifest_chunks(self.es_store(self.main), "2.0.0")
        # Every object of the fresh install, and the objects the update needs (not in 1.0.0).
        for what, hashes in (("fresh", list(c1)), ("update", [h for h in c2 if h not in c1])):
            cfg = os.path.join(self.data, f"curl-{what}.cfg")
            with open(cfg, "w") as f:
                for h in hashes:
                    f.write(f'url = "{self.es_feed}/es-{self.main}/chunks/{h[:2]}/{h}"\noutput = "/dev/null"\n')
            for name, extra in ways:
                walls, sent = [], 0
                for _ in range(self.a.runs):
                    mark = self.srv.mark()
                    t0 = time.perf_counter()
                    subprocess.run(["curl", "-sSf", "--http2", *extra, "-K", cfg], check=True,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    walls.append(time.perf_counter() - t0)
                    sent = sum(r.sent for r in self.srv.requests_since(mark))
                res[f"curl_{what}_{name}"] = median(walls)
                res[f"curl_{what}_sent"] = sent
            res[f"curl_{what}_objects"] = len(hashes)
        return res

    def ideal_bytes(self, store):
        """Stored bytes of the chunks the client cannot find locally, per case."""
        c1, f1 = manifest_chunks(self.es_store(store), "1.0.0")
        c2, _ = manifest_chunks(self.es_store(store), "2.0.0")
        out = {
            "fresh": sum(c[1] for c in c1.values()),
            "update": sum(c[1] for h, c in c2.items() if h not in c1),
            "intact": 0,
            "chunks_v1": len(c1),
            "raw_v1": sum(c[0] for c in c1.values()),
            "stored_v1": sum(c[1] for c in c1.values()),
            "chunks_update": sum(1 for h in c2 if h not in c1),
        }
        if store == self.main:
            found = chunks_found_in(self.damaged, f1)
            out["repair"] = sum(c[1] for h, c in c1.items() if h not in found)
        return out

    def run(self):
        os.makedirs(self.work, exist_ok=True)
        self.results["load_before"] = os.getloadavg()
        self.prepare_games()
        self.prepare_stores()
        self.start_rsyncd()
        try:
            with contextlib.ExitStack() as stack:
                srv = stack.enter_context(TestServer(self.www))
                self.srv = srv
                ports = {"es": srv.port, "rsync": self.rsync_port}
                if not self.a.no_casync:
                    self.plain = stack.enter_context(PlainServer(self.www, os.path.join(self.data, "nginx-plain")))
                    ports["plain"] = self.plain.port
                if self.a.wan:
                    rtt, mbit = (float(x) for x in self.a.wan.split(":"))
                    self.wan = stack.enter_context(WanLine(rtt, mbit, list(ports.values())))
                    ports = {k: self.wan.ports[p] for k, p in ports.items()}
                self.es_feed = f"https://127.0.0.1:{ports['es']}/patch"
                self.plain_feed = f"http://127.0.0.1:{ports['plain']}/patch" if "plain" in ports else None
                self.rsync_addr = ports["rsync"]
                main = {}
                for case in CASES:
                    if self.a.only and case not in self.a.only:
                        continue
                    log(f"== {case}")
                    main[case] = {tool: self.run_case(tool, case) for tool in self.tools
                                  if not self.a.only or tool.split()[0] in self.a.tools}
                self.results["main"] = main
                if self.a.only:
                    # A partial run: its figures are in the log lines above, and in the JSON.
                    with open(os.path.join(self.data, "results-only.json"), "w") as f:
                        json.dump(self.results, f, indent=1)
                    return
                log("== limits")
                self.results["limits"] = self.limits()
                sweep = {}
                for name, _ in self.sizes:
                    if name == self.main:
                        sweep[name] = {"fresh": main["fresh"]["embertide-patch"],
                                       "update": main["update"]["embertide-patch"]}
                    elif not self.a.no_sweep:
                        log(f"== chunk size {name}")
                        sweep[name] = {c: self.run_case("embertide-patch", c, name) for c in ("fresh", "update")}
                    else:
                        continue
                    sweep[name]["ideal"] = self.ideal_bytes(name)
                self.results["sweep"] = sweep
        finally:
            self.stop_rsyncd()
        self.results["load_after"] = os.getloadavg()
        name = "results-wan" if self.wan else "results"
        with open(os.path.join(self.data, name + ".json"), "w") as f:
            json.dump(self.results, f, indent=1)
        report = render(self.results)
        with open(os.path.join(self.data, name + ".txt"), "w") as f:
            f.write(report)
        print(report)


def line_rate(r):
    """Bytes a second of the simulated line, or None on loopback."""
    return float(r["wan"].split(":")[1]) * 1e6 / 8 if r.get("wan") else None


def render(r):
    L = []
    main, lim, sweep = r["main"], r["limits"], r["sweep"]
    size = r.get("main_size", "1m")
    ideal = sweep[size]["ideal"]
    rate = line_rate(r)
    g = r["games"]
    where = (f"through a simulated line of {r['wan'].split(':')[0]} ms round trip and {r['wan'].split(':')[1]} "
             f"Mbit/s each way" if rate else "on loopback")
    L.append(f"Game '{r.get('game', 'mixed')}': v1 {g['v1'][0] / MiB:.0f} MiB in {g['v1'][1]} files, v2 "
             f"{g['v2'][0] / MiB:.0f} MiB in {g['v2'][1]} files; {where}; store chunk size {size}, zstd level "
             f"{r['level']}; warm page cache; median of {r['runs']} runs; load average "
             f"{r['load_before'][0]:.2f} before, {r['load_after'][0]:.2f} after.")
    if "new" in g:
        L.append(f"Truly new in v2: {g['new'][0] / 1e6:.2f} MB written by gen.py, {g['new'][1] / 1e6:.2f} MB at zstd "
                 f"level {r['level']}.")
    L.append("")
    wire_head = f" {'down MB':>8} {'up MB':>6} {'conns':>5}" if rate else ""
    L.append(f"{'case':7} {'tool':17} {'wall s':>7} {'runs':>17} {'cpu s':>6} {'MB sent':>9}{wire_head} "
             f"{'requests':>8} {'peak MiB':>8}")
    has_ca = all("casync" in main[c] for c in CASES)
    for case in CASES:
        for tool in (t for t in TOOLS if t in main[case]):
            m = main[case][tool]
            runs = " ".join(f"{w:.2f}" for w in m["walls"])
            if m.get("timed_out"):
                runs = f"stopped at {m['wall']:.0f}"
            req = str(m["requests"]) if m["requests"] else "-"
            wire = ""
            if rate:
                w = m["wire"]
                wire = f" {w['down_bytes'] / 1e6:8.1f} {w['up_bytes'] / 1e6:6.1f} {w['connections']:5}"
            L.append(f"{case:7} {tool:17} {m['wall']:7.2f} {runs:>17} {m.get('cpu', 0):6.2f} {m['sent'] / 1e6:9.1f}"
                     f"{wire} {req:>8} {m['rss_mib']:8.1f}")
    L.append("")
    L.append("Ratios of embertide-patch (time, bytes sent, peak memory); x < 1 means embertide-patch is lower:")
    ca_head = f" {'t/casync':>8} {'casync/t':>8} {'B/casync':>8}" if has_ca else ""
    L.append(f"{'case':7} {'t/rsync':>8} {'B/rsync':>8}{ca_head} {'chunkB/ideal':>12} {'mem/rsync':>9}"
             + (f" {'mem/casync':>10}" if has_ca else ""))
    for case in CASES:
        e, rs = main[case]["embertide-patch"], main[case]["rsync --checksum"]
        ib = ideal.get(case)
        ideal_ratio = "-" if not ib else f"{e['chunk_sent'] / ib:.3f}"
        if ib == 0:
            ideal_ratio = f"{e['chunk_sent']}B/0"
        ca_cols = ""
        if has_ca:
            ca = main[case]["casync"]
            ca_cols = (f" {e['wall'] / ca['wall']:8.3f} {ca['wall'] / e['wall']:8.1f} "
                       f"{e['sent'] / max(ca['sent'], 1):8.2f}")
        L.append(f"{case:7} {e['wall'] / rs['wall']:8.2f} {e['sent'] / max(rs['sent'], 1):8.2f}{ca_cols} "
                 f"{ideal_ratio:>12} {e['rss_mib'] / rs['rss_mib']:9.2f}"
                 + (f" {e['rss_mib'] / ca['rss_mib'] if ca['rss_mib'] else 0:10.2f}" if has_ca else ""))
    L.append("")
    L.append("embertide-patch phases (median run; stage: MB in s; the first 'check' hashes, the second assembles):")
    for case in CASES:
        ph = ", ".join(f"{s} {float(mb):.0f} MB {float(t):.2f} s" for s, mb, t in main[case]["embertide-patch"]["phases"])
        L.append(f"  {case:7} {ph}")
    L.append("")
    L.append(f"Ideal bytes (stored size of the chunks not found locally, {size} store): "
             + ", ".join(f"{c} {ideal[c] / 1e6:.1f} MB" for c in CASES if c in ideal))
    L.append("")
    L.append("Limits on this machine (same run, warm):")
    if "dgst_1core" in lim:
        L.append(f"  openssl dgst -sha256 over game v1, one core          {lim['dgst_1core']:6.2f} s")
        L.append(f"  openssl dgst -sha256 over game v1, two processes     {lim['dgst_2core']:6.2f} s")
    for what in ("fresh", "update"):
        seq = f"sequential on one connection {lim[f'curl_{what}_seq']:5.2f} s, " if f"curl_{what}_seq" in lim else ""
        at_rate = f" (the line needs {lim[f'curl_{what}_sent'] / rate:.2f} s for these bytes)" if rate else ""
        L.append(f"  curl, the {lim[f'curl_{what}_objects']} chunk objects of the {what} "
                 f"({lim[f'curl_{what}_sent'] / 1e6:.1f} MB): {seq}--parallel-max 8 {lim[f'curl_{what}_par8']:5.2f} s"
                 f"{at_rate}")
    L.append("")
    L.append("Targets:")
    e = {c: main[c]["embertide-patch"] for c in CASES}
    rs = {c: main[c]["rsync --checksum"] for c in CASES}
    ca = {c: main[c]["casync"] for c in CASES} if has_ca else None

    def t(ok, text):
        L.append(f"  [{'met ' if ok else 'MISS'}] {text}")
    # Update bytes: on the line what came down it (TLS and HTTP included) for both tools, on
    # loopback the bodies the server sent against rsync's own count; against what is truly new
    # always the bodies.
    ub = e["update"]["wire"]["down_bytes"] if rate else e["update"]["sent"]
    rb = rs["update"]["wire"]["down_bytes"] if rate else rs["update"]["sent"]
    t(ub <= 0.75 * rb, f"update bytes at most 0.75x rsync --checksum's: {ub / 1e6:.2f} MB vs {rb / 1e6:.2f} MB "
      f"({ub / max(rb, 1):.2f}x)")
    if "new" in g:
        nb = g["new"][1]
        t(e["update"]["sent"] <= 1.2 * nb, f"update bytes within 1.2x of the truly new (zstd -{r['level']} of "
          f"game-v2.new): {e['update']['sent'] / 1e6:.2f} MB vs {nb / 1e6:.2f} MB ({e['update']['sent'] / nb:.2f}x)")
    if rate:
        t(e["update"]["wall"] <= rs["update"]["wall"],
          f"update no slower than rsync --checksum: {e['update']['wall']:.2f} s vs {rs['update']['wall']:.2f} s")
        need = ideal["fresh"] / rate
        t(e["fresh"]["wall"] <= 1.05 * need, f"fresh install within 1.05x of its stored bytes at line rate: "
          f"{e['fresh']['wall']:.2f} s vs {need:.2f} s ({e['fresh']['wall'] / need:.2f}x)")
    else:
        for c in ("update", "repair", "intact"):
            t(e[c]["wall"] <= rs[c]["wall"], f"{c} no slower than rsync --checksum: {e[c]['wall']:.2f} s vs "
              f"{rs[c]['wall']:.2f} s ({e[c]['wall'] / rs[c]['wall']:.2f}x)")
        t(e["fresh"]["wall"] <= 1.25 * rs["fresh"]["wall"],
          f"fresh install within 1.25x rsync --checksum: {e['fresh']['wall']:.2f} s vs {rs['fresh']['wall']:.2f} s "
          f"({e['fresh']['wall'] / rs['fresh']['wall']:.2f}x)")
        if ca:
            t(ca["fresh"]["wall"] >= 5 * e["fresh"]["wall"],
              f"fresh install at least 5x faster than casync: {ca['fresh']['wall'] / e['fresh']['wall']:.1f}x")
    pub = r["publish"].get(size)
    if pub and len(pub) > 1:
        # The timed publishes are 1.0.0 on v1 and 2.0.0 on v2; the latter makes deltas against 1.0.0.
        rate_pub = g["v2"][0] / pub[1][0] / 1e6
        t(rate_pub >= 50, f"publisher with deltas at least 50 MB/s (2.0.0, level {r['level']}): {rate_pub:.1f} MB/s "
          f"({g['v2'][0] / 1e6:.0f} MB in {pub[1][0]:.2f} s)")
    peak = max(e[c]["rss_mib"] for c in CASES)
    t(peak < 200, f"peak memory under 200 MiB: {peak:.1f} MiB")
    L.append("")
    L.append("Chunk size trade-off (embertide-patch; fresh install of v1, update v1 -> v2):")
    line_head = f" {'fresh/line':>10}" if rate else ""
    L.append(f"{'size':5} {'chunks':>6} {'stored MB':>9} {'publish s':>9} {'fresh req':>9} {'fresh s':>7}{line_head} "
             f"{'update MB':>9} {'ideal MB':>8} {'upd req':>7} {'update s':>8} {'peak MiB':>8}")
    for name, _ in SIZES:
        if name not in sweep:
            continue
        s = sweep[name]
        i = s["ideal"]
        pub = sum(p[0] for p in r["publish"][name])
        line_col = f" {s['fresh']['wall'] / (i['fresh'] / rate):10.2f}" if rate else ""
        L.append(f"{name:5} {i['chunks_v1']:6} {i['stored_v1'] / 1e6:9.1f} {pub:9.1f} {s['fresh']['requests']:9} "
                 f"{s['fresh']['wall']:7.2f}{line_col} {s['update']['chunk_sent'] / 1e6:9.1f} {i['update'] / 1e6:8.1f} "
                 f"{s['update']['requests']:7} {s['update']['wall']:8.2f} "
                 f"{max(s['fresh']['rss_mib'], s['update']['rss_mib']):8.1f}")
    if r.get("casync_make"):
        cm = r["casync_make"]
        L.append(f"casync make: v1 {cm[0][0]:.1f} s, v2 {cm[1][0]:.1f} s (default 64 KiB average chunks)")
    L.append("'cpu s' is user + system time of the client; rsync's daemon, nginx and casync's store are not in it.")
    if rate:
        L.append("'down MB', 'up MB' and 'conns' are counted by the line (payload of TCP, protocol and TLS included);")
        L.append("'MB sent' is response bodies for HTTP and rsync's own 'Total bytes received'.")
    return "\n".join(L) + "\n"


def summary(data):
    """The target lines of every report in the data folder: each game, on loopback and on the line."""
    L = []
    for game in ("large", "mixed", "scattered"):
        folder = data if game == "mixed" else os.path.join(data, game)
        for name in ("results", "results-wan"):
            path = os.path.join(folder, name + ".json")
            if not os.path.exists(path):
                L.append(f"{game}, {'line' if name.endswith('wan') else 'loopback'}: not measured")
                continue
            with open(path) as f:
                r = json.load(f)
            lines = render(r).splitlines()
            L.append(lines[0])
            at = lines.index("Targets:")
            end = lines.index("", at)
            L.extend(lines[at + 1:end])
            L.append("")
    return "\n".join(L)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--build", required=True)
    p.add_argument("--data", default="/tmp/embertide-bench")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--level", type=int, default=3)
    p.add_argument("--no-sweep", action="store_true", help="skip the chunk size trade-off")
    p.add_argument("--game", choices=["mixed", "large", "scattered"], default="mixed", help="which generated game (gen.py)")
    p.add_argument("--wan", metavar="RTT_MS:MBIT", help="run every client through a simulated line, e.g. 40:100")
    p.add_argument("--main", default="1m", choices=[n for n, _ in SIZES], help="chunk size of the main table's store")
    p.add_argument("--sizes", default="256k,512k,1m,2m", help="chunk sizes of the trade-off, comma-separated")
    p.add_argument("--only", help="run only these cases (comma-separated) of the main table, no limits, no "
                   "trade-off, no report; for measuring a case again")
    p.add_argument("--tools", default="embertide-patch,rsync,casync", help="with --only: the tools to run")
    p.add_argument("--no-casync", action="store_true", help="leave casync out (no casync store, no casync runs)")
    p.add_argument("--casync-limit", type=float, default=300, help="seconds after which casync is stopped on the line")
    p.add_argument("--profile", metavar="DIR", help="record every embertide-patch run with perf record -g into DIR "
                   "(CASE-SIZE-RUN.data); its times are then perf's too")
    p.add_argument("--perf-args", default="-g", help="perf record's options with --profile, e.g. "
                   "'-F 499 --call-graph dwarf' for call graphs of a Release build without frame pointers")
    p.add_argument("--requests", action="store_true",
                   help="list every request of each embertide-patch run: when it ended, nginx's time, its size")
    p.add_argument("--summary", action="store_true", help="print the targets of every game and line measured "
                   "so far in the data folder, and stop")
    p.add_argument("--render", action="store_true", help="print the table of the last results and stop")
    a = p.parse_args(argv)
    a.build, a.data = os.path.abspath(a.build), os.path.abspath(a.data)
    if a.profile:
        a.profile = os.path.abspath(a.profile)
    a.sizes = a.sizes.split(",")
    a.only = a.only.split(",") if a.only else []
    a.tools = a.tools.split(",")
    if a.summary:
        print(summary(a.data))
        return 0
    if a.render:
        data = a.data if a.game == "mixed" else os.path.join(a.data, a.game)
        with open(os.path.join(data, "results-wan.json" if a.wan else "results.json")) as f:
            print(render(json.load(f)))
        return 0
    # Stopping the benchmark still stops the servers it started (the with/finally blocks).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    Bench(a).run()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
