#!/usr/bin/env python3
"""The launcher without a window (--headless) against stores served by nginx over HTTPS.

Signals: SIGINT and SIGTERM during an update end it with "Update cancelled." and exit status 1,
whatever threads the window's libraries started when they loaded.
Self-update: the launcher is killed with SIGKILL at moments spread over the download of its new
build and the steps of the swap (stretched by a test hook), and just as ".new" or ".old" appear; after every kill its path holds one whole build, the
previous or the new one, and an uninterrupted run then finishes the update and starts the new
build with the same arguments.

Run: test_launcher.py GROUP (Signals, SelfUpdateKills); CTest runs each as e2e_launcher_GROUP
with ET_LAUNCHER set. Needs the build's development key (the launcher's built-in key).
"""

import hashlib
import os
import shutil
import signal
import stat
import time
import unittest

from e2e import E2ECase, kill_group, main, noise, publish, start_in_group, tool_env, view_lines, wait_until, write_game

LAUNCHER = os.environ.get("ET_LAUNCHER", "")
V1_AT = "2024-03-01T10:00:00Z"


class LauncherCase(E2ECase):
    def setUp(self):
        super().setUp()
        if not LAUNCHER or not os.access(LAUNCHER, os.X_OK):
            self.skipTest("embertide-launcher is not built (ET_LAUNCHER comes from CTest)")
        if self.keys.pub_args:
            self.skipTest("the launcher's built-in key is a release key: no store can be signed for it")
        self.data = self.path("data")

    def start(self, exe, feed, *args):
        """The launcher in a process group of its own, its output going to files."""
        env = tool_env()
        env.update(LOCALAPPDATA=self.data, EMBERTIDE_TEST_CACERT=self.server.ca_file,
                   EMBERTIDE_TEST_SWAP_PAUSE_MS=str(int(getattr(self, "PAUSE", 0) * 1000)))
        return start_in_group(self, [exe, "--headless", "--feed", feed, "--dir", self.path("game"), *args], env,
                              self.path("stdout"), self.path("stderr"))

    def views(self):
        return view_lines(self.path("stdout"))


class Signals(LauncherCase):
    def setUp(self):
        super().setUp()
        store = self.path("store")
        write_game(self.path("v1"), {f"data/{i}.pak": noise(f"pak{i}", 512 << 10) for i in range(6)})
        publish(self.keys, store, self.path("v1"), "1.0.0", V1_AT, "data/0.pak")
        # About 12 seconds for the whole game: the signal always arrives mid-download.
        self.server = self.serve(store, slow_rate=256 << 10)

    def test_sigint_and_sigterm_during_an_update_cancel_it(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                shutil.rmtree(self.path("game"), ignore_errors=True)
                proc = self.start(LAUNCHER, self.server.slow_feed, "--noselfupdate")
                wait_until(lambda: any(v.get("progress") for v in self.views()), 30, "the download to start")
                proc.send_signal(sig)
                rc = proc.wait(timeout=15)
                self.assertEqual(rc, 1, f"ended by {rc}; stderr: {open(self.path('stderr')).read()[-2000:]}")
                last = self.views()[-1]
                self.assertEqual((last["phase"], last["message"]), ("error", "Update cancelled."))


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class SelfUpdateKills(LauncherCase):
    SECONDS = 2.0  # how long the new build's download takes
    PAUSE = 0.4    # between the steps of the swap (a test hook), so that kills land between them

    def setUp(self):
        super().setUp()
        self.bin = self.path("bin")
        os.makedirs(self.bin)
        self.exe = os.path.join(self.bin, "embertide-launcher")
        self.previous = self.path("previous-build")
        shutil.copyfile(LAUNCHER, self.previous)
        # The new build: a script that records its arguments, padded so that it takes a while.
        self.record = self.path("started.txt")
        self.fresh = self.path("new-build")
        with open(self.fresh, "wb") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{self.record}'\nexit 0\n".encode())
            f.write(b"#" + noise("pad", 768 << 10).hex().encode()[: 768 << 10] + b"\n")
        self.builds = {sha256(self.previous): "previous", sha256(self.fresh): "new"}
        store = self.path("store")
        write_game(self.path("v1"), {"game.bin": noise("game", 64 << 10)})
        publish(self.keys, store, self.path("v1"), "1.0.0", V1_AT, "game.bin",
                "--launcher", self.fresh, "--launcher-version", "9.9.9")
        self.server = self.serve(store, slow_rate=int(os.path.getsize(self.fresh) / self.SECONDS))

    def put_previous(self):
        """The previous build at the launcher's path, nothing left beside it by an earlier kill."""
        for leftover in (".new", ".old"):
            if os.path.lexists(self.exe + leftover):
                os.remove(self.exe + leftover)
        tmp = self.exe + ".copy"
        shutil.copyfile(self.previous, tmp)
        os.chmod(tmp, 0o755)
        os.replace(tmp, self.exe)

    def check_whole(self, when):
        st = os.lstat(self.exe)
        self.assertTrue(stat.S_ISREG(st.st_mode), f"{when}: the launcher's path is not a file")
        self.assertEqual(st.st_mode & 0o777, 0o755, when)
        return self.builds.get(sha256(self.exe)) or self.fail(f"{when}: the launcher's path holds a partial build")

    def test_killed_at_every_moment_the_path_holds_a_whole_build(self):
        # Moments spread over the download, then after ".new" appeared: within each pause between
        # the swap's steps (written, kept as ".old", renamed into place) and past its end; and as
        # soon as ".old" appears.
        moments = [(None, (i + 0.5) * self.SECONDS / 6) for i in range(6)]
        moments += [(".new", d * self.PAUSE) for d in (0, 0.5, 1.5, 2.5, 3.5, 6)]
        moments += [(".old", 0)]
        seen = []
        for i, (after, delay) in enumerate(moments):
            self.put_previous()
            proc = self.start(self.exe, self.server.slow_feed)
            if after:
                name = self.exe + after
                wait_until(lambda: os.path.exists(name) or proc.poll() is not None, 30, name, step=0.0005)
            time.sleep(delay)
            kill_group(proc)
            seen.append(self.check_whole(f"kill {i + 1} ({after or 'start'} + {delay:.2f} s)"))
        # Both builds were seen after kills, so the kills did land on both sides of the swap.
        self.assertEqual(set(seen), {"previous", "new"}, seen)

        self.put_previous()
        proc = self.start(self.exe, self.server.slow_feed, "--channel", "live")
        proc.wait(timeout=60)  # 1: a restarted launcher is not a game ready to play
        self.assertEqual(self.check_whole("after the update"), "new")
        wait_until(lambda: os.path.exists(self.record) and open(self.record).read().endswith("live\n"), 10,
                   "the new build to start")
        with open(self.record) as f:
            self.assertEqual(f.read().splitlines(), ["--headless", "--feed", self.server.slow_feed, "--dir",
                                                     self.path("game"), "--channel", "live"])


if __name__ == "__main__":
    main()
