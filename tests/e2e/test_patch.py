#!/usr/bin/env python3
"""Whole-program tests of embertide-patch against stores made by embertide-publish, served by
nginx over HTTPS on 127.0.0.1.

Run one group: test_patch.py InstallAndUpdate (CTest runs each group as its own test).
"""

import base64
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from e2e import (HOLD_FILE, PUBLISH, SAMPLEGAME, WINE, Background, E2ECase, chunk_file, command, delta_index,
                 delta_requests, main, noise, object_bytes, publish, republish_manifest, run_captured, run_patch,
                 scattered_edits, store_chunks, tool_env, tree, wait_until, write_game)

V1_AT, V2_AT = "2024-03-01T10:00:00Z", "2024-03-08T10:00:00Z"


def manifests(store):
    """The manifest documents of a store (not their packed forms)."""
    folder = os.path.join(store, "manifests")
    return {n for n in os.listdir(folder) if n.endswith(".json")} if os.path.isdir(folder) else set()


def read_manifest(store, name):
    with open(os.path.join(store, "manifests", name), "rb") as f:
        return json.loads(f.read())


def noise_game(seed, sizes):
    """A game of incompressible files {path: size}, so stored sizes are close to real sizes."""
    return {p: noise(f"{seed}:{p}", n) for p, n in sizes.items()}


def staging(game):
    return os.path.join(game, ".patch", "staging")


class InstallAndUpdate(E2ECase):
    """The sample game: a fresh install, an update to its second version and a repair."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not SAMPLEGAME or not os.access(SAMPLEGAME, os.X_OK):
            raise unittest.SkipTest("the sample game generator is not built")
        cls.games = tempfile.mkdtemp(prefix="embertide-sample-")
        cls.v1, cls.v2 = os.path.join(cls.games, "v1"), os.path.join(cls.games, "v2")
        for out, version in ((cls.v1, "1"), (cls.v2, "2")):
            run_captured(command(SAMPLEGAME, out, version, "--scale", "2")).check_returncode()
        cls.exe = "bin/embertide-game"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.games, ignore_errors=True)

    def install_v1(self):
        store, game = self.path("store"), self.path("game")
        publish(self.keys, store, self.v1, "1.0.0", V1_AT, self.exe)
        srv = self.serve(store)
        run = run_patch(self.keys, game, srv.feed)
        self.assertOk(run)
        return store, game, srv, run

    def test_fresh_install_matches_the_game_then_is_up_to_date(self):
        store, game, srv, run = self.install_v1()
        self.assertEqual(tree(game), tree(self.v1))
        self.assertEqual(run.report["version"], "1.0.0")
        self.assertFalse(run.report["upToDate"])
        self.assertEqual(run.report["changed"], len(tree(self.v1)))
        self.assertEqual(run.report["removed"], 0)
        # Every stored chunk was needed, and fetched once.
        chunks = store_chunks(store)
        fetched = srv.chunk_requests(srv.requests())
        self.assertEqual(set(fetched), set(chunks))
        self.assertEqual(max(fetched.values()), 1)
        self.assertEqual(run.report["downloaded"], sum(chunks.values()))

        mark = srv.mark()
        again = run_patch(self.keys, game, srv.feed)
        self.assertOk(again)
        self.assertTrue(again.report["upToDate"])
        self.assertEqual((again.report["changed"], again.report["downloaded"]), (0, 0))
        self.assertFalse(srv.chunk_requests(srv.requests_since(mark)))

    def test_update_reuses_local_content_and_downloads_only_new_chunks(self):
        store, game, srv, _ = self.install_v1()
        old_chunks, old_manifests = store_chunks(store), manifests(store)
        publish(self.keys, store, self.v2, "2.0.0", V2_AT, self.exe)
        new_chunks = {h: n for h, n in store_chunks(store).items() if h not in old_chunks}
        (manifest_name,) = manifests(store) - old_manifests
        manifest = read_manifest(store, manifest_name)

        before, after = tree(self.v1), tree(self.v2)
        rebuilt = [f for f in manifest["files"] if before.get(f["path"]) != f["sha256"]]
        lower_after = {p.lower() for p in after}
        stale = [p for p in before if p.lower() not in lower_after]
        # Chunks of rebuilt files that v1 already had are copied from the game folder.
        reused = sum(c["s"] for f in rebuilt for c in f["chunks"] if c["h"] not in new_chunks)
        self.assertTrue(new_chunks and reused, "the sample's second version should share and add content")

        mark = srv.mark()
        run = run_patch(self.keys, game, srv.feed)
        self.assertOk(run)
        self.assertEqual(tree(game), after)
        reqs = srv.requests_since(mark)
        fetched = srv.chunk_requests(reqs)
        # A new chunk comes whole, or rebuilt from a delta against the chunks v1 left on the disk.
        offered = delta_index(store, manifest_name[:-len(".json")])
        deltas = delta_requests(reqs)
        by_delta = {offered[d]["target"] for d in deltas}
        delta_bytes = sum(offered[d]["size"] for d in deltas)
        self.assertEqual(run.report, {"version": "2.0.0", "upToDate": False, "changed": len(rebuilt),
                                      "removed": len(stale),
                                      "downloaded": sum(new_chunks[h] for h in fetched) + delta_bytes,
                                      "reused": reused, "deltas": len(deltas), "deltaBytes": delta_bytes})
        self.assertEqual(set(fetched) | by_delta, set(new_chunks), "exactly the chunks v1 did not have")
        self.assertFalse(set(fetched) & by_delta, "no chunk both rebuilt and fetched")
        self.assertEqual(max([*fetched.values(), *deltas.values()]), 1, "nothing fetched twice")
        self.assertFalse(os.path.exists(staging(game)), "staging area removed after the commit")

    def test_repair_finds_a_change_that_kept_size_and_time(self):
        store, game, srv, _ = self.install_v1()
        victim = max(tree(game), key=lambda p: os.path.getsize(os.path.join(game, p)))
        path = os.path.join(game, victim)
        st = os.stat(path)
        with open(path, "r+b") as f:
            f.seek(st.st_size // 2)
            b = f.read(1)
            f.seek(st.st_size // 2)
            f.write(bytes([b[0] ^ 0xFF]))
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))

        normal = run_patch(self.keys, game, srv.feed)
        self.assertOk(normal)
        self.assertTrue(normal.report["upToDate"])
        self.assertNotEqual(tree(game)[victim], tree(self.v1)[victim], "a normal run does not read the file")

        repair = run_patch(self.keys, game, srv.feed, "--repair")
        self.assertOk(repair)
        self.assertEqual((repair.report["upToDate"], repair.report["changed"]), (False, 1))
        self.assertEqual(tree(game), tree(self.v1))


class Deltas(E2ECase):
    """Large files edited in scattered places: the update rebuilds the changed chunks from deltas."""

    def test_update_fetches_deltas_far_below_the_whole_chunks_and_ends_identical(self):
        store, game = self.path("store"), self.path("game")
        v1 = noise_game("d1", {"game.bin": 64 << 10, "data/a.pak": 1536 << 10, "data/b.pak": 1024 << 10})
        v2 = dict(v1, **{p: scattered_edits(v1[p], "d2:" + p) for p in ("data/a.pak", "data/b.pak")})
        write_game(self.path("v1"), v1)
        write_game(self.path("v2"), v2)
        publish(self.keys, store, self.path("v1"), "1.0.0", V1_AT, "game.bin")
        srv = self.serve(store)
        self.assertOk(run_patch(self.keys, game, srv.feed))
        old = store_chunks(store)
        publish(self.keys, store, self.path("v2"), "2.0.0", V2_AT, "game.bin")
        whole = sum(n for h, n in store_chunks(store).items() if h not in old)

        mark = srv.mark()
        run = run_patch(self.keys, game, srv.feed)
        self.assertOk(run)
        self.assertEqual(tree(game), tree(self.path("v2")))
        sent = object_bytes(srv.requests_since(mark))
        self.assertEqual(run.report["downloaded"], sent)
        self.assertGreater(run.report["deltas"], 0)
        self.assertLess(sent, whole // 2, f"{sent} bytes fetched where the new chunks hold {whole}")
        print(f"update: {sent} bytes fetched ({run.report['deltas']} deltas, {run.report['deltaBytes']} bytes), "
              f"new chunks {whole} bytes")


class Interruptions(E2ECase):
    """Downloads stopped by kill -9, by SIGINT, and by a chunk missing for a while."""

    WORKERS = 2
    SECONDS = 6  # how long the throttled download would take in full

    def setUp(self):
        super().setUp()
        self.game_src, self.store, self.game = self.path("src"), self.path("store"), self.path("game")
        write_game(self.game_src, noise_game("int", {
            "game.bin": 96 << 10, "data/a.pak": 512 << 10, "data/b.pak": 384 << 10,
            "data/c.pak": 256 << 10, "maps/one.map": 160 << 10, "maps/two.map": 160 << 10}))
        publish(self.keys, self.store, self.game_src, "1.0.0", V1_AT, "game.bin")
        self.chunks = store_chunks(self.store)
        self.assertGreater(len(self.chunks), 40)
        # Each request is throttled so that the whole download takes about SECONDS.
        rate = max(4096, sum(self.chunks.values()) // (self.SECONDS * self.WORKERS))
        self.srv = self.serve(self.store, slow_rate=rate)

    def start_slow(self, game):
        return Background(self.keys, game, self.srv.slow_feed, "--workers", str(self.WORKERS))

    def complete_chunks(self, reqs):
        """Chunks whose whole body was sent."""
        out = set()
        for r in reqs:
            h = r.path.rsplit("/", 1)[1]
            if "/chunks/" in r.path and r.status == 200 and r.sent == self.chunks.get(h):
                out.add(h)
        return out

    def wait_for_chunks(self, n, since):
        def served():
            return len(self.srv.chunk_requests(r for r in self.srv.requests_since(since) if r.status == 200))
        wait_until(lambda: served() >= n, 60, f"{n} chunks served")

    def test_kill_during_download_then_resume_fetches_only_missing_chunks(self):
        bg = self.start_slow(self.game)
        self.addCleanup(bg.kill)
        self.wait_for_chunks(len(self.chunks) // 3, since=0)
        bg.proc.send_signal(signal.SIGKILL)
        first = bg.wait()
        self.assertEqual(first.rc, -signal.SIGKILL)
        self.assertTrue(os.path.isdir(staging(self.game)))
        time.sleep(0.5)  # nginx logs the requests cut by the kill once it notices
        done_first = self.complete_chunks(self.srv.requests())
        self.assertLess(len(done_first), len(self.chunks), "killed before the end")

        mark = self.srv.mark()
        second = run_patch(self.keys, self.game, self.srv.feed, "--workers", str(self.WORKERS))
        self.assertOk(second)
        self.assertEqual(tree(self.game), tree(self.game_src))
        fetched = self.srv.chunk_requests(self.srv.requests_since(mark))
        self.assertEqual(max(fetched.values(), default=1), 1)
        # Only chunks a worker held when the process died may come twice.
        self.assertLessEqual(len(set(fetched) & done_first), self.WORKERS, sorted(set(fetched) & done_first))
        self.assertLessEqual(len(fetched), len(self.chunks) - len(done_first) + self.WORKERS)
        self.assertEqual(second.report["downloaded"], sum(self.chunks[h] for h in fetched))

    def test_interrupt_stops_promptly_keeps_staging_and_next_run_completes(self):
        if WINE:
            # Wine turns SIGINT into Ctrl+C by starting a thread from inside its signal handler,
            # on whichever thread the signal interrupts, and the process then at times freezes
            # whole, the handler never run; Windows has no SIGTERM.
            self.skipTest("Wine cannot deliver Ctrl+C reliably")
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig.name):
                game = self.path("game-" + sig.name)
                mark = self.srv.mark()
                bg = self.start_slow(game)
                self.addCleanup(bg.kill)
                self.wait_for_chunks(len(self.chunks) // 4, since=mark)
                bg.proc.send_signal(sig)
                t0 = time.monotonic()
                first = bg.wait(timeout=30)
                self.assertLess(time.monotonic() - t0, 5, "cancellation is prompt")
                self.assertEqual(first.rc, 1, first)
                self.assertIn("error", first.report, first)
                self.assertTrue(os.listdir(staging(game)), "staging files kept for the next run")
                self.assertFalse(os.path.exists(os.path.join(game, ".patch", "state.json")))
                self.assertFalse(tree(game), "no game file before the download is complete")

                mark = self.srv.mark()
                second = run_patch(self.keys, game, self.srv.feed)
                self.assertOk(second)
                self.assertEqual(tree(game), tree(self.game_src))
                self.assertLess(len(self.srv.chunk_requests(self.srv.requests_since(mark))), len(self.chunks))

    def test_chunk_failing_twice_then_succeeding(self):
        victim = sorted(self.chunks)[len(self.chunks) // 2]
        stored = chunk_file(self.store, victim)
        aside = self.path("aside")
        os.rename(stored, aside)
        restored = []

        def restore():
            if not restored:
                os.rename(aside, stored)
                restored.append(1)
        self.addCleanup(restore)

        bg = Background(self.keys, self.game, self.srv.feed)
        self.addCleanup(bg.kill)
        statuses = lambda: [r.status for r in self.srv.requests() if r.path.endswith(victim)]  # noqa: E731
        wait_until(lambda: statuses().count(404) >= 2, 30, "two failed attempts")
        restore()  # the third attempt comes 2 s after the second
        run = bg.wait()
        self.assertOk(run)
        self.assertEqual(statuses(), [404, 404, 200])
        self.assertEqual(tree(self.game), tree(self.game_src))
        self.assertEqual(run.report["downloaded"], sum(self.chunks.values()), "counted once")


class Layout(E2ECase):
    """Game folders that differ from what the manifests say."""

    def release(self, store, name, files, version, at):
        src = self.path(name)
        write_game(src, files)
        publish(self.keys, store, src, version, at, "game.bin")
        return src

    def test_folder_in_the_way_of_a_file(self):
        store, game = self.path("store"), self.path("game")
        v1 = noise_game("v1", {"game.bin": 40 << 10, "data/a.pak": 100 << 10, "data/b.pak": 60 << 10})
        v2 = dict(v1, **{"data/a.pak": v1["data/a.pak"] + noise("more a", 30 << 10),
                         "data/b.pak": noise("new b", 8 << 10) + v1["data/b.pak"]})
        self.release(store, "v1", v1, "1.0.0", V1_AT)
        srv = self.serve(store)
        self.assertOk(run_patch(self.keys, game, srv.feed))
        src2 = self.release(store, "v2", v2, "2.0.0", V2_AT)

        # A folder holding a file of the player's: never removed, and not a file in use.
        blocked = os.path.join(game, "data", "a.pak")
        os.remove(blocked)
        os.makedirs(os.path.join(blocked, "sub"))
        notes = os.path.join(blocked, "sub", "notes.txt")
        with open(notes, "w") as f:
            f.write("the player's notes")
        run = run_patch(self.keys, game, srv.feed)
        self.assertEqual(run.rc, 1, run)
        self.assertTrue(run.report.get("error", "").startswith("data/a.pak : "), run)
        self.assertNotIn("fichiers du jeu utilisés", run.report["error"])
        with open(notes) as f:
            self.assertEqual(f.read(), "the player's notes")
        with open(os.path.join(game, "data", "b.pak"), "rb") as f:
            self.assertEqual(f.read(), v1["data/b.pak"], "nothing moved while the obstacle stays")

        # Once the notes are gone the empty folders are cleared, and nothing is fetched again.
        os.remove(notes)
        mark = srv.mark()
        again = run_patch(self.keys, game, srv.feed)
        self.assertOk(again)
        self.assertEqual(tree(game), tree(src2))
        self.assertEqual(again.report["downloaded"], 0)
        self.assertFalse(srv.chunk_requests(srv.requests_since(mark)), "the staging files were complete")

    def test_a_release_whose_paths_cannot_all_be_placed_changes_nothing(self):
        store, game = self.path("store"), self.path("game")
        v1 = noise_game("p1", {"game.bin": 40 << 10, "data/a.pak": 20 << 10})
        src1 = self.release(store, "v1", v1, "1.0.0", V1_AT)
        srv = self.serve(store)
        self.assertOk(run_patch(self.keys, game, srv.feed))
        with open(os.path.join(store, "channels", "live.json")) as f:
            manifest_hash = json.loads(base64.b64decode(json.load(f)["payload"]))["manifest"]["sha256"]
        with open(os.path.join(store, "manifests", manifest_hash + ".json")) as f:
            listed = {e["path"]: e for e in json.load(f)["files"]}
        # Paths of a release that another publisher could write, each listed with a real file's content.
        cases = [
            ("a file and a file below it", ["x", "x/y"], "fichier et dossier à la fois dans le manifeste : x et x/y"),
            ("a file below, then the file", ["data/new/y", "data/new"],
             "fichier et dossier à la fois dans le manifeste : data/new et data/new/y"),
            ("the file in another letter case", ["Maps", "maps/one.map"],
             "fichier et dossier à la fois dans le manifeste : Maps et maps/one.map"),
            ("a path out of the game folder", ["../outside"], "chemin refusé dans le manifeste : "),
            ("a path into the state folder", [".patch/state.json"], "chemin refusé dans le manifeste : "),
        ]
        for what, paths, error in cases:
            with self.subTest(what):
                files = [dict(listed["data/a.pak"], path=p) for p in paths]
                republish_manifest(self.keys, store, "live", {"version": "2.0.0", "files": files}, "2.0.0", V2_AT)
                run = run_patch(self.keys, game, srv.feed)
                self.assertEqual(run.rc, 1, run)
                self.assertEqual(tree(game), tree(src1), "nothing in the game folder changed")
                self.assertTrue(run.report.get("error", "").startswith(error), run)
                self.assertFalse(os.path.exists(os.path.join(self.tmp, "outside")))

    def test_stale_file_removed_and_case_only_rename_kept(self):
        store, game = self.path("store"), self.path("game")
        town = noise("town", 70 << 10)
        self.release(store, "v1", {"game.bin": noise("exe", 20 << 10), "Maps/Town.map": town,
                                   "Data/Old.bin": noise("old", 10 << 10)}, "1.0.0", V1_AT)
        srv = self.serve(store)
        self.assertOk(run_patch(self.keys, game, srv.feed))
        self.release(store, "v2", {"game.bin": noise("exe", 20 << 10), "maps/town.map": town}, "2.0.0", V2_AT)

        mark = srv.mark()
        run = run_patch(self.keys, game, srv.feed)
        self.assertOk(run)
        self.assertEqual((run.report["changed"], run.report["removed"], run.report["downloaded"]), (1, 1, 0))
        self.assertEqual(run.report["reused"], len(town))
        self.assertFalse(srv.chunk_requests(srv.requests_since(mark)))
        self.assertFalse(os.path.exists(os.path.join(game, "Data", "Old.bin")), "stale file removed")
        self.assertTrue(os.path.exists(os.path.join(game, "Maps", "Town.map")), "case-only rename not removed")
        with open(os.path.join(game, "maps", "town.map"), "rb") as f:
            self.assertEqual(f.read(), town)

    def test_an_update_larger_than_the_free_room_downloads_nothing(self):
        # A file system of 8 MiB of its own, so the disk is really too small.
        disk = self.path("disk")
        os.makedirs(disk)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "embertide-test", disk],
                          capture_output=True).returncode != 0:
            self.skipTest("mounting a small tmpfs is not permitted here (needs root)")
        self.addCleanup(subprocess.run, ["umount", disk], capture_output=True)
        store, game = self.path("store"), os.path.join(disk, "Game")
        self.release(store, "v1", noise_game("big", {"game.bin": 5 << 20, "data/a.pak": 5 << 20}), "1.0.0", V1_AT)
        srv = self.serve(store)
        run = run_patch(self.keys, game, srv.feed)
        self.assertEqual(run.rc, 1, run)
        sentence = run.report.get("error", "")
        self.assertRegex(sentence, r"^Not enough disk space: \d+\.\d MB more is needed in " + re.escape(game) + r"\.$")
        self.assertIn("embertide-patch: " + sentence + "\n", run.stderr)
        self.assertFalse(srv.chunk_requests(srv.requests()), "no chunk fetched")
        self.assertFalse(os.path.isdir(staging(game)) and os.listdir(staging(game)), "nothing staged")


class Trust(E2ECase):
    """Stores refused before a byte of theirs is used: a channel signed with another key, and
    servers whose certificate does not hold for 127.0.0.1 under the CA the patcher is given."""

    def test_only_the_given_ca_and_the_signing_key_are_trusted(self):
        store, src = self.path("store"), self.path("src")
        write_game(src, {"game.bin": noise("exe", 20 << 10)})
        publish(self.keys, store, src, "1.0.0", V1_AT, "game.bin")
        other = self.path("other")
        run_captured(command(PUBLISH, "keygen", other)).check_returncode()
        trusted = self.serve(store)
        self.assertOk(run_patch(self.keys, self.path("game-trusted"), trusted.feed))

        cases = [("another signing key", trusted, ["--pub", other + ".pub"], "signature du canal invalide")]
        for flaw in ("other-ca", "expired", "wrong-name"):
            srv = self.serve(store, flaw=flaw)
            # A transport error on the channel's descriptor, as for a server that cannot be reached.
            cases.append((f"certificate {flaw}", srv, [], f'GET "{srv.feed}/channels/'))
        for what, srv, extra, text in cases:
            with self.subTest(what):
                game = self.path("game-" + what.replace(" ", "-"))
                run = run_patch(self.keys, game, srv.feed, *extra)
                self.assertEqual(run.rc, 1, run)
                self.assertIn(text, run.report.get("error", "<none>"), run)
                self.assertFalse(tree(game) if os.path.isdir(game) else {}, "no game file written")
                # Wine's WinHTTP sends the request even after the check made before sending closed
                # it; its answer is never read.
                if srv is not trusted and not WINE:
                    self.assertFalse(srv.requests(), "no request went through the untrusted TLS")



class FilesInUse(E2ECase):
    """A game file that another program holds during an update: Windows keeps it from being
    replaced, and the update stops with the files-in-use error."""

    def test_a_held_file_stops_the_update_and_the_next_run_finishes_it(self):
        if not HOLD_FILE:
            self.skipTest("only Windows keeps a program from replacing a file another one holds")
        store, game = self.path("store"), self.path("game")
        v1 = noise_game("use1", {"game.bin": 40 << 10, "data/a.pak": 160 << 10, "data/b.pak": 120 << 10,
                                 "maps/m.map": 80 << 10})
        v2 = {p: data + noise("use2:" + p, 24 << 10) for p, data in v1.items()}  # every file changes
        write_game(self.path("v1"), v1)
        write_game(self.path("v2"), v2)
        publish(self.keys, store, self.path("v1"), "1.0.0", V1_AT, "game.bin")
        srv = self.serve(store)
        self.assertOk(run_patch(self.keys, game, srv.feed))
        publish(self.keys, store, self.path("v2"), "2.0.0", V2_AT, "game.bin")
        old, new = tree(self.path("v1")), tree(self.path("v2"))

        holder = subprocess.Popen(command(HOLD_FILE, os.path.join(game, "data", "b.pak")), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, env=tool_env())
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline().strip(), "held")
        run = run_patch(self.keys, game, srv.feed)
        self.assertEqual(run.rc, 1, run)
        self.assertIn("fichiers du jeu utilisés", run.report.get("error", ""), run)
        self.assertIn("data/b.pak", run.report["error"], run)
        # Nothing lost: every file is whole, in its old version or its new one.
        now = tree(game)
        self.assertEqual(set(now), set(old))
        self.assertEqual(now["data/b.pak"], old["data/b.pak"])
        for p, h in now.items():
            self.assertIn(h, (old[p], new[p]), p)

        holder.stdin.close()
        self.assertEqual(holder.wait(timeout=30), 0)
        holder.stdout.close()
        mark = srv.mark()
        again = run_patch(self.keys, game, srv.feed)
        self.assertOk(again)
        self.assertEqual(tree(game), new)
        self.assertEqual(again.report["downloaded"], 0, "the staged files were kept")
        self.assertFalse(srv.chunk_requests(srv.requests_since(mark)))

if __name__ == "__main__":
    main()
