#!/usr/bin/env python3
"""A store run over time, as players see it through nginx with the shipped configuration.

Groups: Serving (the nginx configuration's headers and protocol), Lifecycle (a client updating
while prune and promote run, a client moved back by a rollback, a history edited to call the
live release pruned, a store without history).

Run: test_store.py GROUP (CTest runs them as e2e_store_GROUP).
"""

import json
import os
import subprocess
import time

from e2e import (Background, E2ECase, main, noise, publish, run_patch, run_publish, test_ca, tree,
                 verify_every_channel, wait_until, write_game)

T1, T2, T3 = "2024-03-01T10:00:00Z", "2024-03-08T10:00:00Z", "2024-03-15T10:00:00Z"


def game_versions():
    """Three releases of a game of incompressible files: each edits, adds or removes a few."""
    v1 = {"game.bin": noise("exe1", 60 << 10), "data/a.pak": noise("a", 700 << 10),
          "data/b.pak": noise("b", 500 << 10), "maps/old.map": noise("old", 300 << 10)}
    v2 = dict(v1, **{"game.bin": noise("exe2", 60 << 10), "maps/new.map": noise("new", 400 << 10),
                     "data/a.pak": v1["data/a.pak"][:300 << 10] + noise("a2", 300 << 10)})
    del v2["maps/old.map"]
    v3 = dict(v2, **{"data/b.pak": noise("b3", 500 << 10), "game.bin": noise("exe3", 60 << 10)})
    return v1, v2, v3


class StoreCase(E2ECase):

    def setUp(self):
        super().setUp()
        self.store = self.path("store")
        self.games = {}
        for n, files in enumerate(game_versions(), 1):
            write_game(self.path(f"v{n}"), files)
            self.games[n] = tree(self.path(f"v{n}"))

    def release(self, n, at, channel):
        publish(self.keys, self.store, self.path(f"v{n}"), str(n), at, "game.bin", "--channel", channel)

    def publisher(self, *args):
        r = run_publish(*args)
        self.assertEqual(r.returncode, 0, f"{args}\n{r.stdout}\n{r.stderr}")
        return r

    def promote(self, src, dst):
        return self.publisher("promote", "--store", self.store, "--key", self.keys.key, "--from", src, "--to", dst)

    def prune(self, *extra):
        return self.publisher("prune", "--store", self.store, "--pub", self.keys.pub, *extra)

    def assertVerifies(self):
        self.assertEqual(verify_every_channel(self.keys, self.store), {})


class Serving(StoreCase):

    def test_objects_are_immutable_descriptors_never_cached_over_http2(self):
        self.release(1, T1, "live")
        srv = self.serve(self.store)
        chunk = next(os.path.join(r, f) for r, _, fs in os.walk(os.path.join(self.store, "chunks")) for f in fs)
        manifest = next(n for n in os.listdir(os.path.join(self.store, "manifests")) if n.endswith(".json"))
        rel = lambda p: os.path.relpath(p, self.store)  # noqa: E731

        def head(key):
            # A real client's request: HTTP/2 asked for, compression offered.
            r = subprocess.run(["curl", "-sS", "--http2", "--cacert", test_ca()[0], "-H", "Accept-Encoding: gzip, br",
                                "-o", "/dev/null", "-D", "-", f"{srv.feed}/{key}"],
                               capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr)
            lines = r.stdout.replace("\r", "").splitlines()
            headers = dict(line.split(": ", 1) for line in lines[1:] if ": " in line)
            return lines[0], {k.lower(): v for k, v in headers.items()}

        immutable = "public, max-age=31536000, immutable"
        for key in (rel(chunk), f"manifests/{manifest}"):
            status, h = head(key)
            self.assertEqual(status.strip(), "HTTP/2 200", key)
            self.assertEqual(h.get("cache-control"), immutable, key)
            self.assertNotIn("content-encoding", h, key)
        # A delta is named by its own hash like a chunk; a release's delta index is asked again.
        delta, index = "deltas/ab/" + "ab" * 32 + ".zst", "deltas/" + "cd" * 32 + ".json"
        os.makedirs(os.path.join(self.store, "deltas", "ab"))
        for key in (delta, index):
            with open(os.path.join(self.store, key), "wb") as f:
                f.write(b"{}")
        status, h = head(delta)
        self.assertEqual((status.strip(), h.get("cache-control")), ("HTTP/2 200", immutable))
        self.assertNotIn("content-encoding", h)
        status, h = head(index)
        self.assertEqual((status.strip(), h.get("cache-control")), ("HTTP/2 200", "no-cache"))
        status, h = head("channels/live.json?t=abc")
        self.assertEqual(status.strip(), "HTTP/2 200")
        self.assertIn("no-store", h.get("cache-control", ""))
        self.assertIn("no-cache", h.get("cache-control", ""))
        # The publisher's own files are not served; a missing object is not cached.
        for key in ("history.json", "release.lock", "chunks/00/" + "0" * 64):
            status, h = head(key)
            self.assertEqual(status.strip(), "HTTP/2 404", key)
            self.assertNotIn("cache-control", h, key)


class Lifecycle(StoreCase):

    def test_a_client_updating_while_prune_and_promote_run_finishes(self):
        self.release(1, T1, "beta")
        self.promote("beta", "live")
        srv = self.serve(self.store, slow_rate=96 << 10)
        game = self.path("game")
        self.assertOk(run_patch(self.keys, game, srv.feed))
        self.release(2, T2, "beta")
        self.promote("beta", "live")
        self.release(3, T3, "beta")
        time.sleep(8)  # release 1 left both channels 8 s ago, outside the grace given below

        # The update to 2 over a slow line (about 0.8 MB to fetch: eight seconds).
        bg = Background(self.keys, game, srv.slow_feed, "--workers", "1")
        self.addCleanup(bg.kill)
        wait_until(lambda: os.path.exists(os.path.join(game, ".patch", "staging")), 30, "the update's downloads")
        self.promote("beta", "live")
        # Release 2 stopped being current on live just now: the grace keeps it for the update in
        # flight, while release 1 goes.
        pruned = self.prune("--keep", "1", "--grace", "4s")
        self.assertIsNone(bg.proc.poll(), "the update was still running during promote and prune")
        self.assertIn('dropped: "beta" "1"; "live" "1"', pruned.stderr)
        self.assertIn('kept: "beta" "3"; "live" "3", "2"', pruned.stderr)
        self.assertTrue(pruned.stdout.strip())
        self.assertVerifies()

        run = bg.wait(timeout=120)
        self.assertOk(run)
        self.assertEqual(run.report["version"], "2")
        self.assertEqual(tree(game), self.games[2])
        again = run_patch(self.keys, game, srv.feed)
        self.assertOk(again)
        self.assertEqual(tree(game), self.games[3])

    def test_a_client_that_installed_a_bad_release_moves_back_after_rollback(self):
        self.release(1, T1, "live")
        self.release(2, T2, "live")
        srv = self.serve(self.store)
        game = self.path("game")
        self.assertOk(run_patch(self.keys, game, srv.feed))
        self.assertEqual(tree(game), self.games[2])
        with open(os.path.join(game, ".patch", "state.json")) as f:
            floor = json.load(f)["published"]
        self.assertEqual(floor, T2)

        r = self.publisher("rollback", "--store", self.store, "--key", self.keys.key, "--channel", "live",
                           "--to", "1")
        self.assertIn("rolled back from version \"2\" to \"1\"", r.stdout)
        run = run_patch(self.keys, game, srv.feed)
        self.assertOk(run)
        self.assertEqual(run.report["version"], "1")
        self.assertEqual(tree(game), self.games[1])
        # The floor moved up to the rollback's instant, past the bad release's.
        with open(os.path.join(game, ".patch", "state.json")) as f:
            self.assertGreater(json.load(f)["published"], T2)
        self.assertOk(run_patch(self.keys, game, srv.feed))
        self.assertVerifies()

    def test_a_history_edited_to_call_the_live_release_pruned_does_not_let_prune_remove_it(self):
        self.release(1, T1, "live")
        self.release(2, T2, "live")
        history = os.path.join(self.store, "history.json")
        with open(history) as f:
            doc = json.load(f)
        for record in doc["channels"]["live"]:
            record["pruned"] = T2
        with open(history, "w") as f:
            json.dump(doc, f)
        pruned = self.prune("--keep", "1", "--grace", "0s")
        self.assertEqual([line for line in pruned.stderr.splitlines() if "contradict" in line],
                         ['history: the current descriptors contradict channel "live" record 2 (version "2": '
                          'marked pruned); each is current, and its release kept'], pruned.stderr)
        self.assertIn('kept: "live" "2"', pruned.stderr)
        self.assertVerifies()
        srv = self.serve(self.store)
        game = self.path("game")
        self.assertOk(run_patch(self.keys, game, srv.feed))
        self.assertEqual(tree(game), self.games[2])

    def test_a_store_made_without_history_is_rebuilt_from_its_descriptors(self):
        self.release(1, T1, "live")
        self.release(2, T2, "live")
        os.remove(os.path.join(self.store, "history.json"))  # as an older publisher left it
        listing = self.publisher("list", "--store", self.store, "--pub", self.keys.pub)
        self.assertIn("rebuilt from the current descriptors of 1 channel", listing.stderr)
        self.assertRegex(listing.stdout, r'channel "live": version "2"')
        refused = run_publish("prune", "--store", self.store, "--pub", self.keys.pub, "--keep", "1")
        self.assertEqual(refused.returncode, 1, refused.stderr)
        self.assertEqual(len(refused.stderr.strip().splitlines()), 1, refused.stderr)
        pruned = self.prune("--keep", "1", "--grace", "0s")
        self.assertTrue(pruned.stdout.strip())
        self.assertVerifies()
        srv = self.serve(self.store)
        game = self.path("game")
        self.assertOk(run_patch(self.keys, game, srv.feed))
        self.assertEqual(tree(game), self.games[2])
        self.assertTrue(os.path.exists(os.path.join(self.store, "history.json")))


if __name__ == "__main__":
    main()
