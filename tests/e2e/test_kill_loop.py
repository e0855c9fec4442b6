#!/usr/bin/env python3
"""An update of embertide-patch killed with SIGKILL at 20 moments spread over all its phases
(KillLoop; DeltaKillLoop for an update whose changed chunks come as deltas), and the publisher's
prune and promote killed at random moments (StoreKillLoop).

Each trial starts from the same installed first version, updates to the second over a throttled
line with one download worker, and is killed: at a random moment within its own twentieth of
the time one uninterrupted update takes, or just after the assembly or the install phase began
(with deltas, whose download is over quickly, also at a random moment of the download).
A run without throttling must then complete the update, and the chunk and delta bytes both runs
took (counted from nginx's access log) may exceed those of one uninterrupted update by at most
one chunk: the object in flight when the process died.

Run: test_kill_loop.py KillLoop (CTest runs it as e2e_patch_KillLoop), DeltaKillLoop
(e2e_patch_DeltaKillLoop), or StoreKillLoop (e2e_store_KillLoop).
"""

import os
import random
import re
import shutil
import signal
import subprocess
import time

from e2e import (PUBLISH, Background, E2ECase, command, delta_index, delta_requests, main, noise, object_bytes, publish,
                 run_patch, run_publish, scattered_edits, store_chunks, tool_env, tree, verify_every_channel, wait_until, write_game)

V1_AT, V2_AT = "2024-03-01T10:00:00Z", "2024-03-08T10:00:00Z"
KILLS = 20
SECONDS = 2.5  # how long the throttled download of the second version takes


STAGE_START = re.compile(r"^(check|download|install): [0-9.]+ MB$")
DOWNLOAD_END = re.compile(r"^download: [0-9.]+ MB in ([0-9.]+) s", re.M)


def stage_starts(path):
    """The stages a run began, in order, from its plain progress lines."""
    with open(path) as f:
        return [m.group(1) for m in map(STAGE_START.match, f.read().splitlines()) if m]


class KillLoop(E2ECase):

    DELTAS = False  # whether the update must rebuild chunks from deltas

    def games(self):
        """The two versions, {path: bytes} each."""
        v1 = {p: noise("v1:" + p, n) for p, n in {
            "game.bin": 200 << 10, "data/a.pak": 900 << 10, "data/b.pak": 600 << 10,
            "maps/one.map": 300 << 10, "maps/old.map": 200 << 10, "data/x": 150 << 10}.items()}
        # Changed in part, new, removed, and a file that becomes a folder.
        v2 = {"game.bin": noise("v2:game", 220 << 10),
              "data/a.pak": v1["data/a.pak"][:500 << 10] + noise("v2:a", 300 << 10),
              "data/b.pak": v1["data/b.pak"],
              "maps/one.map": noise("v2:one", 40 << 10) + v1["maps/one.map"],
              "maps/new.map": noise("v2:new", 400 << 10),
              "data/x/inner.bin": v1["data/x"] + noise("v2:x", 60 << 10)}
        return v1, v2

    def setUp(self):
        super().setUp()
        self.store = self.path("store")
        v1, v2 = self.games()
        write_game(self.path("v1"), v1)
        write_game(self.path("v2"), v2)
        self.want = tree(self.path("v2"))

        # The first version installed once; every trial starts from a copy of it.
        publish(self.keys, self.store, self.path("v1"), "1.0.0", V1_AT, "game.bin")
        v1_chunks = set(store_chunks(self.store))
        self.pristine = self.path("pristine")
        fast = self.serve(self.store)
        self.assertOk(run_patch(self.keys, self.pristine, fast.feed))
        documents = lambda: {n for n in os.listdir(os.path.join(self.store, "manifests")) if n.endswith(".json")}
        v1_manifests = documents()
        publish(self.keys, self.store, self.path("v2"), "2.0.0", V2_AT, "game.bin")
        (v2_manifest,) = documents() - v1_manifests
        self.offered = delta_index(self.store, v2_manifest[:-len(".json")])
        self.new_chunks = {h: n for h, n in store_chunks(self.store).items() if h not in v1_chunks}
        # What one update fetches, chunks and deltas, sets the line's rate.
        mark = fast.mark()
        self.assertOk(run_patch(self.keys, self.fresh_game("measure"), fast.feed))
        time.sleep(0.3)
        update_bytes = object_bytes(fast.requests_since(mark))
        self.srv = self.serve(self.store, slow_rate=max(4096, int(update_bytes / SECONDS)))

    def fresh_game(self, name):
        game = self.path(name)
        shutil.rmtree(game, ignore_errors=True)
        shutil.copytree(self.pristine, game, symlinks=True)
        return game

    def test_killed_at_twenty_moments_each_next_run_completes_without_fetching_twice(self):
        # One uninterrupted update: its time line and its bytes.
        game = self.fresh_game("reference")
        mark = self.srv.mark()
        t0 = time.monotonic()
        ref = run_patch(self.keys, game, self.srv.slow_feed, "--workers", "1")
        duration = time.monotonic() - t0
        self.assertOk(ref)
        self.assertEqual(tree(game), self.want)
        time.sleep(0.3)
        reqs = self.srv.requests_since(mark)
        ref_bytes = object_bytes(reqs)
        self.assertEqual(ref_bytes, ref.report["downloaded"], "each chunk or delta fetched once")
        whole = {r.path.rsplit("/", 1)[1] for r in reqs if "/chunks/" in r.path}
        by_delta = {self.offered[d]["target"] for d in delta_requests(reqs)}
        self.assertEqual(whole | by_delta, set(self.new_chunks), "exactly the chunks v1 lacks, whole or as deltas")
        if self.DELTAS:
            self.assertLess(ref_bytes, sum(self.new_chunks.values()) // 2)
        largest = max(self.new_chunks.values())  # a delta is always smaller than its chunk
        # Small deltas pass the throttled line at once: the download is a short part of the
        # update, which some trials aim at directly.
        download_seconds = float(DOWNLOAD_END.search(ref.stderr).group(1))

        rnd = random.Random(os.environ.get("ET_KILL_SEED", str(time.time_ns())))
        phases, extra_total, kills, trial = {}, 0, 0, 0
        while kills < KILLS and trial < 2 * KILLS:
            k, trial = trial, trial + 1
            with self.subTest(trial=k):
                game = self.fresh_game("game")
                mark = self.srv.mark()
                bg = Background(self.keys, game, self.srv.slow_feed, "--workers", "1")
                self.addCleanup(bg.kill)
                errfile = os.path.join(bg.tmp, "stderr")
                if k % 5 in (1, 3) or (self.DELTAS and k % 5 == 4):
                    # Right after a phase began: the assembly (the second "check"), the install, or
                    # anywhere in the download.
                    want, within = {1: (["check", "check"], 0.02),
                                    3: (["check", "check", "download", "install"], 0.002),
                                    4: (["check", "check", "download"], download_seconds)}[k % 5]
                    wait_until(lambda: stage_starts(errfile)[:len(want)] == want or bg.proc.poll() is not None,
                               60, f"the stage after {want}")
                    time.sleep(rnd.uniform(0, within))
                else:
                    time.sleep(0.95 * duration * (k % KILLS + rnd.random()) / KILLS)
                bg.proc.send_signal(signal.SIGKILL)
                killed = bg.proc.wait(timeout=30) == -signal.SIGKILL
                stages = stage_starts(errfile)
                bg.wait()
                if killed:
                    kills += 1
                    phase = ["start", "check", "assembly", "download", "install"][len(stages)]
                    phases[phase] = phases.get(phase, 0) + 1

                done = run_patch(self.keys, game, self.srv.feed)
                self.assertOk(done)
                self.assertEqual(tree(game), self.want)
                time.sleep(0.3)  # nginx logs a request cut by the kill once it notices
                got = object_bytes(self.srv.requests_since(mark))
                self.assertLessEqual(got, ref_bytes + largest, f"killed after {stages}")
                extra_total += max(0, got - ref_bytes)
        self.assertEqual(kills, KILLS)
        print(f"kills: {kills}, by phase: {phases}; bytes of one update: {ref_bytes}, "
              f"re-downloaded over all kills: {extra_total} (largest chunk {largest})")


class DeltaKillLoop(KillLoop):
    """The same kills during an update of large files edited in scattered places."""

    DELTAS = True

    def games(self):
        v1 = {p: noise("v1:" + p, n) for p, n in {
            "game.bin": 100 << 10, "data/a.pak": 2048 << 10, "data/b.pak": 1536 << 10}.items()}
        v2 = dict(v1, **{p: scattered_edits(v1[p], "v2:" + p, every=32 << 10) for p in ("data/a.pak", "data/b.pak")})
        return v1, v2


class StoreKillLoop(E2ECase):
    """prune and promote killed with SIGKILL at random moments of their run, on copies of one store
    with three releases on "beta" and the first on "live": after each kill every channel verifies,
    and the same command run again completes and leaves a store that verifies."""

    TRIALS = 16

    def setUp(self):
        super().setUp()
        self.pristine = self.path("pristine")
        base = {f"data/{i}.pak": noise(f"v1:{i}", 300 << 10) for i in range(8)}
        for n in (1, 2, 3):
            # Each release replaces three of the files: prune has chunks of its own to remove.
            files = dict(base, **{f"data/{i}.pak": noise(f"v{n}:{i}", 300 << 10) for i in range(n * 3 - 3, n * 3)},
                         **{"game.bin": noise(f"exe{n}", 30 << 10)})
            write_game(self.path(f"v{n}"), files)
            publish(self.keys, self.pristine, self.path(f"v{n}"), str(n), f"2024-03-0{n}T10:00:00Z", "game.bin",
                    "--channel", "beta")
            if n == 1:
                r = run_publish("promote", "--store", self.pristine, "--key", self.keys.key, "--from", "beta",
                                "--to", "live")
                self.assertEqual(r.returncode, 0, r.stderr)

    def command(self, which, store):
        if which == "prune":
            return command(PUBLISH, "prune", "--store", store, "--pub", self.keys.pub, "--keep", "1", "--grace", "0s")
        return command(PUBLISH, "promote", "--store", store, "--key", self.keys.key, "--from", "beta", "--to", "live")

    def test_prune_and_promote_killed_anywhere_leave_a_store_that_verifies(self):
        durations = {}
        for which in ("prune", "promote"):
            store = self.path(f"timing-{which}")
            shutil.copytree(self.pristine, store)
            t0 = time.monotonic()
            r = subprocess.run(self.command(which, store), capture_output=True, text=True, env=tool_env())
            durations[which] = time.monotonic() - t0
            self.assertEqual(r.returncode, 0, r.stderr)
        rnd = random.Random(os.environ.get("ET_KILL_SEED", str(time.time_ns())))
        killed = {"prune": 0, "promote": 0}
        for k in range(self.TRIALS):
            which = ("prune", "promote")[k % 2]
            with self.subTest(trial=k, command=which):
                store = self.path("store")
                shutil.rmtree(store, ignore_errors=True)
                shutil.copytree(self.pristine, store)
                proc = subprocess.Popen(self.command(which, store), stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, env=tool_env())
                time.sleep(rnd.uniform(0, durations[which]))
                proc.send_signal(signal.SIGKILL)
                if proc.wait(timeout=30) == -signal.SIGKILL:
                    killed[which] += 1
                self.assertEqual(verify_every_channel(self.keys, store), {})
                again = subprocess.run(self.command(which, store), capture_output=True, text=True, env=tool_env())
                self.assertEqual(again.returncode, 0, again.stderr)
                self.assertEqual(verify_every_channel(self.keys, store), {})
        print(f"killed during the run: {killed} of {self.TRIALS // 2} each; one run takes "
              f"prune {durations['prune']:.3f} s, promote {durations['promote']:.3f} s")


if __name__ == "__main__":
    main()
