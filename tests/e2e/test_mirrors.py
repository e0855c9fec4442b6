#!/usr/bin/env python3
"""Whole-program tests of embertide-patch with a mirror: two nginx servers with the same store,
one stopped in the middle of a download, one serving wrong bytes for some chunks, or one spoiling
the delta index and the deltas of an update. Each run prints what the fail-over cost beside a run
with no failure (time and bytes). DrippingHost: the feed drips the manifest, some chunks or the
deltas a few bytes a second, with the players' default limits (the cut comes after half a minute).

Run: test_mirrors.py Mirrors DrippingHost (CTest runs them as e2e_patch_Mirrors and
e2e_patch_DrippingHost).
"""

import os
import shutil
import sys
import time

from e2e import (Background, E2ECase, delta_requests, main, noise, publish, run_patch, scattered_edits, store_chunks,
                 tree, wait_until, write_game)

AT = "2024-03-01T10:00:00Z"
AT2 = "2024-03-02T10:00:00Z"
WORKERS = 4
SECONDS = 6  # how long the throttled download takes in full


class Mirrors(E2ECase):

    def setUp(self):
        super().setUp()
        self.src, self.store = self.path("src"), self.path("store")
        write_game(self.src, {"game.bin": noise("m:exe", 96 << 10), "data/a.pak": noise("m:a", 900 << 10),
                              "data/b.pak": noise("m:b", 700 << 10), "maps/one.map": noise("m:one", 300 << 10)})
        publish(self.keys, self.store, self.src, "1.0.0", AT, "game.bin")
        self.chunks = store_chunks(self.store)
        self.assertGreater(len(self.chunks), 60)
        self.total = sum(self.chunks.values())
        # Each request is throttled so that the whole download takes about SECONDS.
        self.rate = max(4096, self.total // (SECONDS * WORKERS))

    def two_hosts(self, mirror_store=None):
        return (self.serve(self.store, slow_rate=self.rate),
                self.serve(mirror_store or self.store, slow_rate=self.rate))

    def start(self, game, a, b):
        return Background(self.keys, game, a.slow_feed, "--mirror", b.slow_feed, "--workers", str(WORKERS))

    def served(self, *servers):
        """Chunk hash -> [bytes sent] of every chunk request answered 200, on all `servers`."""
        out = {}
        for srv in servers:
            for r in srv.requests():
                if "/chunks/" in r.path and r.status == 200:
                    out.setdefault(r.path.rsplit("/", 1)[1], []).append(r.sent)
        return out

    def whole(self, served):
        """How many whole bodies of each chunk were sent."""
        return {h: sum(1 for n in sent if n == self.chunks[h]) for h, sent in served.items()}

    def baseline(self):
        """Seconds and chunk bytes of the same install from both hosts, nothing failing."""
        a, b = self.two_hosts()
        t = time.monotonic()
        run = self.start(self.path("baseline"), a, b).wait(timeout=120)
        took = time.monotonic() - t
        self.assertOk(run)
        return took, sum(sum(v) for v in self.served(a, b).values())

    def report(self, what, took, sent, base):
        print(f"{what}: {took:.2f} s, {sent} chunk bytes sent; no failure: {base[0]:.2f} s, {base[1]} bytes "
              f"(cost {took - base[0]:+.2f} s, {sent - base[1]:+d} bytes, {len(self.chunks)} chunks)",
              file=sys.stderr)

    def test_host_stopped_in_the_middle_of_a_download(self):
        base = self.baseline()
        a, b = self.two_hosts()
        game = self.path("game")
        t = time.monotonic()
        bg = self.start(game, a, b)
        self.addCleanup(bg.kill)
        # Stopped once a third of the chunks came from it, with requests under way.
        wait_until(lambda: len(a.chunk_requests(r for r in a.requests() if r.status == 200)) >= len(self.chunks) // 6,
                   60, "chunks served by the first host")
        a.halt()
        run = bg.wait(timeout=120)
        took = time.monotonic() - t
        self.assertOk(run)
        self.assertEqual(tree(game), tree(self.src))
        self.assertIn("écarté pour", run.stderr)
        time.sleep(0.5)  # nginx logs the requests cut by the stop once it notices
        served = self.served(a, b)
        # Every chunk went out whole exactly once: nothing that arrived was fetched again.
        self.assertEqual(self.whole(served), {h: 1 for h in self.chunks})
        self.assertEqual(run.report["downloaded"], self.total)
        # Only bodies cut by the stop were sent twice in part.
        sent = sum(sum(v) for v in served.values())
        self.assertLessEqual(sent - self.total, WORKERS * max(self.chunks.values()))
        self.report("first host stopped", took, sent, base)

    def test_mirror_serving_wrong_bytes_for_some_chunks(self):
        base = self.baseline()
        bad_store = self.path("bad-store")
        shutil.copytree(self.store, bad_store)
        # Every fourth chunk replaced by other bytes of the same size.
        spoiled = sorted(self.chunks)[::4]
        for h in spoiled:
            with open(os.path.join(bad_store, "chunks", h[:2], h), "wb") as f:
                f.write(noise("spoiled:" + h, self.chunks[h]))
        a, b = self.two_hosts(bad_store)
        game = self.path("game")
        t = time.monotonic()
        run = self.start(game, a, b).wait(timeout=120)
        took = time.monotonic() - t
        self.assertOk(run)
        self.assertEqual(tree(game), tree(self.src))
        self.assertEqual(run.report["downloaded"], self.total)
        self.assertIn("contenu refusé", run.stderr)
        good, bad = self.served(a), self.served(b)
        # Every chunk came whole from the sound host or was a sound chunk of the mirror.
        for h in self.chunks:
            ok = good.get(h, []).count(self.chunks[h]) + (0 if h in spoiled else bad.get(h, []).count(self.chunks[h]))
            self.assertEqual(ok, 1, h)
        sent = sum(sum(v) for v in good.values()) + sum(sum(v) for v in bad.values())
        self.report("mirror spoiling a quarter of the chunks", took, sent, base)

    def test_host_spoiling_the_delta_index_and_the_deltas(self):
        game = self.path("game")
        self.assertOk(run_patch(self.keys, game, self.serve(self.store).feed))
        v2 = self.path("v2")
        shutil.copytree(self.src, v2)
        for rel in ("data/a.pak", "data/b.pak"):
            p = os.path.join(v2, *rel.split("/"))
            with open(p, "rb") as f:
                edited = scattered_edits(f.read(), "m2:" + rel, every=64 << 10)
            with open(p, "wb") as f:
                f.write(edited)
        publish(self.keys, self.store, v2, "2.0.0", AT2, "game.bin")
        # The spoiling host: garbage for the index, packed or not, and for every delta.
        bad_store = self.path("bad-store")
        shutil.copytree(self.store, bad_store)
        for root, _, files in os.walk(os.path.join(bad_store, "deltas")):
            for name in files:
                p = os.path.join(root, name)
                n = os.path.getsize(p)
                with open(p, "wb") as f:
                    f.write(noise("spoiled:" + name, n))
        # The honest host has no packed index (a store without packed forms, or behind on them):
        # the index is then asked of the spoiling host first whenever the rotation has it so.
        for name in os.listdir(os.path.join(self.store, "deltas")):
            if name.endswith(".json.zst"):
                os.remove(os.path.join(self.store, "deltas", name))
        good, bad = self.serve(self.store), self.serve(bad_store)

        def update(feed, mirror):
            folder = self.path(f"game-{len(os.listdir(self.tmp))}")
            shutil.copytree(game, folder)
            run = run_patch(self.keys, folder, feed.feed, "--mirror", mirror.feed)
            self.assertOk(run)
            self.assertEqual(tree(folder), tree(v2))
            return run

        honest = update(good, good).report
        self.assertGreater(honest["deltas"], 0)
        # Whichever host is asked first for the index, every update rebuilds the same chunks from
        # deltas and fetches the same bytes.
        for first, second in [(bad, good), (good, bad)] * 3:
            run = update(first, second)
            self.assertEqual((run.report["deltas"], run.report["downloaded"]), (honest["deltas"], honest["downloaded"]),
                             run.stderr)
            self.assertIn("écarté pour", run.stderr)
        print(f"host spoiling the deltas: {honest['deltas']} deltas, {honest['downloaded']} bytes each run",
              file=sys.stderr)


class DrippingHost(E2ECase):
    """The feed answers some objects a few bytes a second, never silent for long; the mirror is
    fast and honest. Each install ends right, the drip cut and the feed set aside for it."""

    def setUp(self):
        super().setUp()
        self.store = self.path("store")
        self.v1 = {"game.bin": noise("d:exe", 64 << 10), "data/a.pak": noise("d:a", 1 << 20)}
        write_game(self.path("v1"), self.v1)
        publish(self.keys, self.store, self.path("v1"), "1.0.0", AT, "game.bin")

    def install(self, game, drip):
        """Installs from the feed (dripping the paths `drip` matches) and an honest mirror;
        the run, its seconds and the feed's requests of dripped paths."""
        feed, mirror = self.serve(self.store, drip=drip), self.serve(self.store)
        t = time.monotonic()
        run = run_patch(self.keys, game, feed.feed, "--mirror", mirror.feed, timeout=300)
        took = time.monotonic() - t
        self.assertOk(run)
        time.sleep(0.5)  # nginx logs a cut request once it notices
        return run, took, feed.requests()

    def assertCut(self, run, dripped):
        self.assertTrue(dripped, "the feed was never asked for a dripping object")
        self.assertIn("écarté pour", run.stderr)
        self.assertIn("moins de 4096 octets/s reçus en 30 s", run.stderr)

    def test_dripping_manifest(self):
        _, base, _ = self.install(self.path("baseline"), None)
        game = self.path("game")
        run, took, reqs = self.install(game, "/manifests/")
        self.assertEqual(tree(game), tree(self.path("v1")))
        self.assertCut(run, [r for r in reqs if "/manifests/" in r.path])
        print(f"dripping manifest: {took:.2f} s; no drip: {base:.2f} s", file=sys.stderr)

    def test_dripping_chunks(self):
        game = self.path("game")
        # A quarter of the chunks, by their hash: some of them go to the feed first.
        run, took, reqs = self.install(game, "/chunks/[0-3]./")
        self.assertEqual(tree(game), tree(self.path("v1")))
        self.assertCut(run, [r for r in reqs if "/chunks/" in r.path and r.path.rsplit("/", 1)[1][0] in "0123"])
        print(f"dripping chunks: {took:.2f} s", file=sys.stderr)

    def test_dripping_deltas(self):
        game = self.path("game")
        self.install(game, None)
        v2 = dict(self.v1, **{"data/a.pak": scattered_edits(self.v1["data/a.pak"], "d2")})
        write_game(self.path("v2"), v2)
        publish(self.keys, self.store, self.path("v2"), "2.0.0", "2024-03-02T10:00:00Z", "game.bin")
        # Every delta object; the delta index is left alone.
        run, took, reqs = self.install(game, "/deltas/.*[0-9a-f]{64}[.]zst$")
        self.assertEqual(tree(game), tree(self.path("v2")))
        self.assertGreater(run.report["deltas"], 0)
        self.assertCut(run, delta_requests(reqs))
        print(f"dripping deltas: {took:.2f} s", file=sys.stderr)


if __name__ == "__main__":
    main()
