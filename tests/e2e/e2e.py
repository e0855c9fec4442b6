"""Shared pieces of the whole-program tests: the built tools, game folders, stores and runs.

The tools come from the environment that CTest sets (see CMakeLists.txt):
  ET_PATCH, ET_PUBLISH, ET_SAMPLEGAME   built executables
  ET_DEV_KEY, ET_DEV_PUB                the build's development key pair (may be absent)
  ET_WINE                               Wine's loader, which runs those of them that are Windows
                                        programs (.exe)
  ET_HOLD_FILE                          a program that holds a file open as a running game does
                                        (Windows only)
"""

import base64
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "lib"))

from testserver import CAUnavailable, TestServer, test_ca  # noqa: E402

PATCH = os.environ.get("ET_PATCH", "")
PUBLISH = os.environ.get("ET_PUBLISH", "")
SAMPLEGAME = os.environ.get("ET_SAMPLEGAME", "")
WINE = os.environ.get("ET_WINE", "")
HOLD_FILE = os.environ.get("ET_HOLD_FILE", "")


def command(program, *args):
    """The command line that runs one of the built tools with `args`."""
    return [WINE, program, *args] if WINE and program.endswith(".exe") else [program, *args]

# A small average chunk size gives small games many chunks, which the resume tests need.
CHUNK_SIZE = "16K"


def tool_env():
    env = dict(os.environ)
    env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1,localhost"
    return env


def run_captured(args, timeout=300):
    """Runs `args` to its end; a CompletedProcess with text output. The output goes through
    files, not pipes: the services Wine starts beside a program inherit its streams and would
    keep pipes open long after it ended."""
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        rc = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=tool_env(),
                            timeout=timeout).returncode
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(args, rc, out.read(), err.read())


def kill_group(proc):
    """Ends `proc` and whatever it started in its process group, and reaps it."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def start_in_group(case, args, env, out_path, err_path):
    """Starts `args` in a process group of its own, its output going to files; the group is
    killed when `case` ends."""
    out, err = open(out_path, "w+"), open(err_path, "w+")
    case.addCleanup(out.close)
    case.addCleanup(err.close)
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env, start_new_session=True)
    case.addCleanup(kill_group, proc)
    return proc


def view_lines(path):
    """The view events a launcher without a window wrote to `path`."""
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f.read().splitlines() if line.startswith("{")]


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(1 << 20):
            h.update(block)
    return h.hexdigest()


def tree(folder):
    """Relative "/" path -> SHA-256 of every file under `folder`, the state folder left out."""
    out = {}
    for root, dirs, files in os.walk(folder):
        rel_root = os.path.relpath(root, folder)
        if rel_root == ".":
            dirs[:] = [d for d in dirs if d != ".patch"]
        for name in files:
            p = os.path.join(root, name)
            rel = os.path.normpath(os.path.join(rel_root, name)).replace(os.sep, "/")
            out[rel] = sha256_file(p)
    return out


def write_game(folder, files):
    """Makes a game folder from {path: bytes}."""
    for rel, data in files.items():
        p = os.path.join(folder, *rel.split("/"))
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)


def noise(seed, n):
    """`n` incompressible bytes, the same for the same seed."""
    return random.Random(seed).randbytes(n)


def store_chunks(store):
    """Chunk hash -> stored size of every chunk object in a store folder."""
    out = {}
    base = os.path.join(store, "chunks")
    for root, _, files in os.walk(base):
        for name in files:
            if len(name) == 64:
                out[name] = os.path.getsize(os.path.join(root, name))
    return out


def chunk_file(store, h):
    return os.path.join(store, "chunks", h[:2], h)


def delta_index(store, manifest_hash):
    """Delta object hash -> its entry in the release's delta index ({} when there is none)."""
    try:
        with open(os.path.join(store, "deltas", manifest_hash + ".json"), "rb") as f:
            return {e["sha256"]: e for e in json.loads(f.read())["deltas"]}
    except FileNotFoundError:
        return {}


def object_bytes(reqs):
    """Body bytes sent for chunks and delta objects (not for delta indexes, packed or not)."""
    return sum(r.sent for r in reqs
               if "/chunks/" in r.path or ("/deltas/" in r.path and r.path.endswith(".zst")
                                           and not r.path.endswith(".json.zst")))


def delta_requests(reqs):
    """Delta object hash -> requests answered 200."""
    out = {}
    for r in reqs:
        if "/deltas/" in r.path and r.path.endswith(".zst") and not r.path.endswith(".json.zst") and r.status == 200:
            h = r.path.rsplit("/", 1)[1][:-len(".zst")]
            out[h] = out.get(h, 0) + 1
    return out


def scattered_edits(data, seed, every=96 << 10):
    """`data` with a 1-8 KiB run overwritten about every `every` bytes, its length kept."""
    rnd, out, at = random.Random(seed), bytearray(data), 0
    while True:
        at += rnd.randrange(every // 2, every + every // 2)
        n = rnd.randrange(1 << 10, 8 << 10)
        if at + n > len(out):
            return bytes(out)
        out[at:at + n] = rnd.randbytes(n)


class Keys:
    """The signing key and the --pub argument the patcher needs for it (none for the built-in key)."""

    def __init__(self, tmp):
        dev_key, dev_pub = os.environ.get("ET_DEV_KEY", ""), os.environ.get("ET_DEV_PUB", "")
        if dev_key and os.path.exists(dev_key):
            self.key, self.pub, self.pub_args = dev_key, dev_pub, []
        else:
            # A build given a release key has no development key: sign with a fresh pair.
            prefix = os.path.join(tmp, "test")
            run_captured(command(PUBLISH, "keygen", prefix)).check_returncode()
            self.key, self.pub, self.pub_args = prefix + ".key", prefix + ".pub", ["--pub", prefix + ".pub"]


def publish(keys, store, game, version, published, executable, *extra, chunk_size=CHUNK_SIZE):
    args = command(PUBLISH, "release", "--store", store, "--key", keys.key, "--version", version,
                   "--executable", executable, "--published", published, "--level", "3",
                   "--chunk-size", chunk_size, *extra, game)
    r = run_captured(args)
    if r.returncode != 0:
        raise AssertionError(f"publishing {version} failed ({r.returncode}):\n{r.stdout}\n{r.stderr}")


def republish_manifest(keys, store, channel, manifest, version, published):
    """Stores `manifest` (a dict in the manifest's JSON form, written as it is, whatever the
    publisher would refuse) and makes `channel` name it in a descriptor signed with `keys`,
    the rest of the channel's current descriptor kept."""
    text = json.dumps(manifest).encode()
    digest = hashlib.sha256(text).hexdigest()
    with open(os.path.join(store, "manifests", digest + ".json"), "wb") as f:
        f.write(text)
    descriptor = os.path.join(store, "channels", channel + ".json")
    with open(descriptor) as f:
        payload = json.loads(base64.b64decode(json.load(f)["payload"]))
    payload.update(version=version, published=published, manifest={"sha256": digest, "size": len(text)})
    payload = json.dumps(payload).encode()
    # The key file holds the Base64 of the Ed25519 seed; openssl reads it as PKCS #8.
    with open(keys.key) as f:
        seed = base64.b64decode(f.read().strip())
    der = bytes.fromhex("302e020100300506032b657004220420") + seed
    work = tempfile.mkdtemp(prefix="embertide-sign-")
    try:
        pem, data, sig = (os.path.join(work, n) for n in ("key.pem", "payload", "sig"))
        with open(os.open(pem, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("-----BEGIN PRIVATE KEY-----\n" + base64.b64encode(der).decode() + "\n-----END PRIVATE KEY-----\n")
        with open(data, "wb") as f:
            f.write(payload)
        subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", pem, "-in", data, "-out", sig],
                       check=True, capture_output=True)
        with open(sig, "rb") as f:
            signature = f.read()
    finally:
        shutil.rmtree(work, True)
    with open(descriptor, "w") as f:
        json.dump({"payload": base64.b64encode(payload).decode(), "signature": base64.b64encode(signature).decode()}, f)


def run_publish(*args, timeout=300):
    """embertide-publish with `args`; a CompletedProcess with text output."""
    return run_captured(command(PUBLISH, *args), timeout=timeout)


def verify_every_channel(keys, store):
    """The problems `verify` finds on each channel of the store: {channel: stderr} (empty: sound)."""
    out = {}
    for name in sorted(os.listdir(os.path.join(store, "channels"))):
        if name.endswith(".json"):
            channel = name[:-len(".json")]
            r = run_publish("verify", "--store", store, "--pub", keys.pub, "--channel", channel)
            if r.returncode != 0:
                out[channel] = r.stderr
    return out


class Run:
    """One finished embertide-patch run."""

    def __init__(self, rc, stdout, stderr):
        self.rc, self.stdout, self.stderr = rc, stdout, stderr
        try:
            self.report = json.loads(stdout) if stdout.strip() else {}
        except json.JSONDecodeError:
            self.report = {}

    def __repr__(self):
        return f"exit {self.rc}\nstdout: {self.stdout}\nstderr: {self.stderr[-3000:]}"


def patch_args(keys, game_dir, feed, *extra):
    pub = [] if "--pub" in extra else keys.pub_args
    # The test CA is trusted on top of the system's roots, never instead of them.
    return command(PATCH, "--dir", game_dir, "--feed", feed, "--json", "--cacert", test_ca()[0], *pub, *extra)


def run_patch(keys, game_dir, feed, *extra, timeout=120):
    r = run_captured(patch_args(keys, game_dir, feed, *extra), timeout=timeout)
    return Run(r.returncode, r.stdout, r.stderr)


class Background:
    """embertide-patch running as a child, its output going to files."""

    def __init__(self, keys, game_dir, feed, *extra):
        self.tmp = tempfile.mkdtemp(prefix="embertide-run-")
        self.out = open(os.path.join(self.tmp, "stdout"), "w+")
        self.err = open(os.path.join(self.tmp, "stderr"), "w+")
        self.proc = subprocess.Popen(patch_args(keys, game_dir, feed, *extra), stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=self.err, env=tool_env())

    def wait(self, timeout=60):
        rc = self.proc.wait(timeout=timeout)
        self.out.seek(0)
        self.err.seek(0)
        run = Run(rc, self.out.read(), self.err.read())
        self.out.close()
        self.err.close()
        shutil.rmtree(self.tmp, ignore_errors=True)
        return run

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()


def wait_until(cond, timeout, what, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = cond()
        if v:
            return v
        time.sleep(step)
    raise AssertionError(f"timed out after {timeout} s waiting for {what}")


class E2ECase(unittest.TestCase):
    """Skips when a tool is missing or no test CA can be made; gives each test a temp folder."""

    @classmethod
    def setUpClass(cls):
        for name, path in (("embertide-patch", PATCH), ("embertide-publish", PUBLISH)):
            if not path or not os.access(path, os.X_OK):
                raise unittest.SkipTest(f"{name} is not built (ET_* variables come from CTest)")
        try:
            test_ca()
        except CAUnavailable as e:
            raise unittest.SkipTest(f"no HTTPS test server: {e}")

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="embertide-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.keys = Keys(self.tmp)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def serve(self, store, **kw):
        srv = TestServer(store, **kw)
        srv.start()
        self.addCleanup(srv.stop)
        return srv

    def assertOk(self, run):
        self.assertEqual(run.rc, 0, run)
        self.assertNotIn("error", run.report, run)


def main():
    """unittest's main, but exit 77 when every test was skipped, so CTest shows them as skipped."""
    prog = unittest.main(exit=False, verbosity=2)
    res = prog.result
    if not res.wasSuccessful():
        sys.exit(1)
    # A class skipped in setUpClass adds a skip without counting as a test run.
    skipped_tests = sum(1 for test, _ in res.skipped if isinstance(test, unittest.TestCase))
    if res.skipped and res.testsRun == skipped_tests:
        for _, why in res.skipped:
            print(f"skipped: {why}", file=sys.stderr)
        sys.exit(77)
    sys.exit(0)
