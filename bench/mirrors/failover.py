#!/usr/bin/env python3
"""What a mirror fail-over costs: the same fresh install from two nginx servers of one store
(the feed and a mirror, both over HTTPS on 127.0.0.1), with no failure, then with the feed
stopped in the middle of the download, frozen (SIGSTOP: a stall, whose requests are cut after
10 s without a byte), and with a mirror serving wrong bytes for a quarter of the chunks. Prints the time and
the chunk bytes the servers sent for each, beside the run with no failure.

  bench/mirrors/failover.py --build BUILD [--mb 64] [--workers 8] [--rate BYTES] [--no-stall]

Not part of the tests. Data lives in a temporary folder, removed at the end.
"""

import argparse
import os
import shutil
import signal
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--mb", type=int, default=64, help="game size in MB (incompressible)")
    ap.add_argument("--workers", type=int, default=8)
    ap.add_argument("--rate", type=int, default=2 << 20, help="bytes per second of each request")
    ap.add_argument("--no-stall", action="store_true", help="leave out the frozen feed (about a minute)")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    os.environ.update(ET_PATCH=f"{build}/tools/patch/embertide-patch",
                      ET_PUBLISH=f"{build}/tools/publish/embertide-publish",
                      ET_DEV_KEY=f"{build}/dev-key/dev.key", ET_DEV_PUB=f"{build}/dev-key/dev.pub")
    sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
    from e2e import Background, Keys, noise, publish, store_chunks, tree, wait_until, write_game
    from testserver import TestServer

    tmp = tempfile.mkdtemp(prefix="embertide-failover-")
    servers = []
    try:
        keys = Keys(tmp)
        src, store, spoiled_store = (os.path.join(tmp, n) for n in ("src", "store", "spoiled"))
        n = max(1, args.mb // 8)
        write_game(src, {f"data/{i}.pak": noise(f"fo:{i}", (args.mb << 20) // n) for i in range(n)}
                   | {"game.bin": noise("fo:exe", 64 << 10)})
        publish(keys, store, src, "1", "2024-03-01T10:00:00Z", "game.bin", chunk_size="128K")
        chunks = store_chunks(store)
        total = sum(chunks.values())
        shutil.copytree(store, spoiled_store)
        spoiled = sorted(chunks)[::4]
        for h in spoiled:
            with open(os.path.join(spoiled_store, "chunks", h[:2], h), "wb") as f:
                f.write(noise("spoiled:" + h, chunks[h]))

        def serve(folder):
            srv = TestServer(folder, slow_rate=args.rate)
            srv.start()
            servers.append(srv)
            return srv

        def sent(*srvs):
            return sum(r.sent for s in srvs for r in s.requests() if "/chunks/" in r.path)

        def run(name, mirror_store=store, during=None):
            a, b = serve(store), serve(mirror_store)
            game = os.path.join(tmp, "game-" + name)
            t = time.monotonic()
            bg = Background(keys, game, a.slow_feed, "--mirror", b.slow_feed, "--workers", str(args.workers))
            if during:
                during(a)
            r = bg.wait(timeout=600)
            took = time.monotonic() - t
            if r.rc != 0 or tree(game) != tree(src):
                raise SystemExit(f"{name}: the install failed\n{r}")
            if a.proc:
                for pid in [a.proc.pid, *_children(a.proc.pid)]:
                    os.kill(pid, signal.SIGCONT)
            time.sleep(0.5)
            return took, sent(a, b)

        def stop_midway(a):
            wait_until(lambda: sent(a) >= total // 4, 120, "a quarter of the chunks from the feed")
            a.halt()

        def freeze_midway(a):
            wait_until(lambda: sent(a) >= total // 4, 120, "a quarter of the chunks from the feed")
            a.proc.send_signal(signal.SIGSTOP)
            # The workers too: nginx's master alone would keep serving.
            for pid in _children(a.proc.pid):
                os.kill(pid, signal.SIGSTOP)

        cases = [("no failure", {}), ("feed stopped midway", {"during": stop_midway}),
                 ("mirror spoils 1/4 of the chunks", {"mirror_store": spoiled_store})]
        if not args.no_stall:
            cases.append(("feed frozen midway", {"during": freeze_midway}))
        print(f"{len(chunks)} chunks, {total} bytes stored; {args.workers} workers; {args.rate} B/s a request")
        base = None
        for name, kw in cases:
            took, nbytes = run(name.replace(" ", "-").replace("/", "_"), **kw)
            base = base or (took, nbytes)
            print(f"{name:34} {took:7.2f} s {nbytes:12d} bytes   cost {took - base[0]:+7.2f} s {nbytes - base[1]:+10d} bytes")
    finally:
        for s in servers:
            for pid in _children(s.proc.pid) if s.proc else []:
                os.kill(pid, signal.SIGCONT)
            if s.proc:
                s.proc.send_signal(signal.SIGCONT)
            s.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def _children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        out.append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    return out


if __name__ == "__main__":
    main()
