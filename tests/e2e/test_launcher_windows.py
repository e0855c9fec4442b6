#!/usr/bin/env python3
"""The Windows launcher ("EmberTide Launcher.exe") without a window (--headless), under Wine,
against stores served by nginx over HTTPS.

SelfUpdate: the running build is renamed aside as ".old", the channel's build takes the
launcher's path and is started with the same arguments (its own log line repeats the first
one's feed, channel and game folder, spaces and accents included), and ".old" is gone after the
next start; killed at moments spread over the download and the swap's steps, the launcher's
path holds one whole build every time.
Play: a test-only trigger (EMBERTIDE_TEST_PLAY, compiled out of Release) presses Play once the
game is ready; the stand-in game (record-args.exe) records its arguments, working folder and
standard handles; the launcher ends 1.5 s after the start, not before.

Run: test_launcher_windows.py GROUP (SelfUpdate, Play); CTest runs each as
e2e_wine_launcher_GROUP with ET_LAUNCHER, ET_RECORD_ARGS and ET_WINE set.
"""

import json
import os
import shutil
import time

from e2e import (E2ECase, WINE, command, kill_group, main, noise, publish, sha256_file, start_in_group, tool_env,
                 view_lines, wait_until, write_game)

LAUNCHER = os.environ.get("ET_LAUNCHER", "")
RECORD_ARGS = os.environ.get("ET_RECORD_ARGS", "")
V1_AT = "2024-03-01T10:00:00Z"
EXE_NAME = "EmberTide Launcher.exe"


def windows_path(path):
    """How a Windows program under Wine names a path of this machine."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class WineLauncherCase(E2ECase):
    def setUp(self):
        super().setUp()
        if not WINE or not LAUNCHER or not os.path.exists(LAUNCHER):
            self.skipTest("the Windows launcher is not built (ET_LAUNCHER and ET_WINE come from CTest)")
        if self.keys.pub_args:
            self.skipTest("the launcher's built-in key is a release key: no store can be signed for it")
        self.data = self.path("data")
        self.runs = 0

    def start(self, exe, feed, *args, env_extra=None):
        """The launcher in a process group of its own (with whatever it starts), output to files."""
        self.runs += 1
        env = tool_env()
        env.update(EMBERTIDE_TEST_DATA_DIR=self.data, EMBERTIDE_TEST_CACERT=self.server.ca_file,
                   EMBERTIDE_TEST_SWAP_PAUSE_MS=str(int(getattr(self, "PAUSE", 0) * 1000)))
        env.update(env_extra or {})
        self.out = self.path(f"stdout.{self.runs}")
        return start_in_group(self, command(exe, "--headless", "--feed", feed, "--dir", self.game, *args), env,
                              self.out, self.path(f"stderr.{self.runs}"))

    @staticmethod
    def group_alive(proc):
        try:
            os.killpg(proc.pid, 0)
            return True
        except ProcessLookupError:
            return False

    def output(self):
        with open(self.out, encoding="utf-8") as f:
            return f.read().splitlines()

    def views(self):
        return view_lines(self.out)

    def wait_for(self, cond, timeout, what, step=0.02):
        """wait_until, with the launcher's last output in the failure."""
        try:
            wait_until(cond, timeout, what, step)
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.outputs()}")

    def outputs(self):
        with open(self.out) as out, open(self.out.replace("stdout", "stderr")) as err:
            return f"stdout: {out.read()[-1500:]}\nstderr: {err.read()[-1500:]}"

    def log_lines(self):
        with open(os.path.join(self.data, "launcher.log"), encoding="utf-8") as f:
            return [line.split(" ", 2)[2] for line in f.read().splitlines()]


class SelfUpdate(WineLauncherCase):
    SECONDS = 2.0  # how long the new build's download takes
    PAUSE = 0.4    # between the steps of the swap (a test hook), so that kills land between them

    def setUp(self):
        super().setUp()
        self.game = self.path("game dir é")
        self.bin = self.path("bin")
        os.makedirs(self.bin)
        self.exe = os.path.join(self.bin, EXE_NAME)
        # The channel's build: this launcher with bytes after its image, which Windows ignores.
        self.fresh = self.path("new-build.exe")
        with open(LAUNCHER, "rb") as src, open(self.fresh, "wb") as dst:
            dst.write(src.read() + noise("pad", 512 << 10))
        self.builds = {sha256_file(LAUNCHER): "previous", sha256_file(self.fresh): "new"}
        store = self.path("store")
        write_game(self.path("v1"), {"game.bin": noise("game", 64 << 10)})
        publish(self.keys, store, self.path("v1"), "1.0.0", V1_AT, "game.bin",
                "--launcher", self.fresh, "--launcher-version", "9.9.9")
        self.server = self.serve(store, slow_rate=int(os.path.getsize(self.fresh) / self.SECONDS))

    def put_previous(self):
        for leftover in (".new", ".old"):
            if os.path.lexists(self.exe + leftover):
                os.remove(self.exe + leftover)
        shutil.copyfile(LAUNCHER, self.exe + ".copy")
        os.replace(self.exe + ".copy", self.exe)

    def which(self, when):
        self.assertTrue(os.path.isfile(self.exe), f"{when}: no build at the launcher's path")
        return self.builds.get(sha256_file(self.exe)) or self.fail(f"{when}: the launcher's path holds a partial build")

    def test_the_new_build_takes_the_path_starts_with_the_same_arguments_and_old_goes_next_time(self):
        self.put_previous()
        proc = self.start(self.exe, self.server.slow_feed, "--channel", "live")
        # 1: a restarted launcher is not a game ready to play.
        self.assertEqual(proc.wait(timeout=90), 1, self.outputs())
        self.assertEqual(self.which("after the update"), "new")
        # The previous build set aside, unless the new one, started once the old process had
        # ended, has already deleted it (a slow machine).
        if os.path.lexists(self.exe + ".old"):
            self.assertEqual(self.builds.get(sha256_file(self.exe + ".old")), "previous")
        # The new build runs on from here: it installs the game and reports it ready.
        self.wait_for(lambda: any(v["phase"] == "ready" for v in self.views()), 60, "the new build to install the game")
        wait_until(lambda: not self.group_alive(proc), 30, "the new build to end")
        # The game folder made absolute the Windows way: on the working folder's drive.
        first = f"lanceur 0.3.3, stockage {self.server.slow_feed}, canal live, jeu Z:{self.game}"
        lines = self.log_lines()
        self.assertIn("lanceur mis à jour vers 9.9.9", lines)
        self.assertEqual([line for line in lines if line.startswith("lanceur 0.3.3")], [first, first])

        proc = self.start(self.exe, self.server.feed, "--channel", "live")
        self.assertEqual(proc.wait(timeout=60), 0)
        self.assertFalse(os.path.exists(self.exe + ".old"), "the previous build outlived the next start")
        self.assertEqual(self.which("after the next start"), "new")

    def test_killed_at_every_moment_the_path_holds_a_whole_build(self):
        # During the download; then in the pause after ".new" was written and flushed, and in the
        # one after the two renames; past the start of the new build.
        moments = [(None, (i + 0.5) * self.SECONDS / 3) for i in range(3)]
        moments += [(".new", d * self.PAUSE) for d in (0, 0.5, 1.5, 3)]
        seen = []
        for i, (after, delay) in enumerate(moments):
            self.put_previous()
            proc = self.start(self.exe, self.server.slow_feed)
            if after:
                name = self.exe + after
                self.wait_for(lambda: os.path.exists(name) or proc.poll() is not None, 30, name, step=0.0005)
            time.sleep(delay)
            kill_group(proc)
            seen.append(self.which(f"kill {i + 1} ({after or 'start'} + {delay:.2f} s)"))
        self.assertEqual(set(seen), {"previous", "new"}, seen)


class Play(WineLauncherCase):
    ARGS = ["-windowed", "two words", 'a "quoted" \\ word\\', "ünï"]
    ACCOUNT = "https://127.0.0.1:1/account"

    def setUp(self):
        super().setUp()
        if not RECORD_ARGS:
            self.skipTest("record-args.exe is not built")
        self.game = self.path("game")
        v1 = self.path("v1")
        write_game(v1, {"data.bin": noise("data", 32 << 10)})
        os.makedirs(os.path.join(v1, "bin"))
        shutil.copyfile(RECORD_ARGS, os.path.join(v1, "bin", "game.exe"))
        store = self.path("store")
        extra = [a for arg in self.ARGS for a in ("--arg", arg)]
        publish(self.keys, store, v1, "1.0.0", V1_AT, "bin/game.exe", *extra, "--account-url", self.ACCOUNT)
        self.server = self.serve(store)

    def test_the_game_gets_its_exact_arguments_its_folder_and_null_streams_then_the_launcher_quits(self):
        proc = self.start(LAUNCHER, self.server.feed, "--noselfupdate", env_extra={"EMBERTIDE_TEST_PLAY": "1"})
        self.wait_for(lambda: any(line.startswith("play ") for line in self.output()) or proc.poll() is not None, 60,
                   "Play to be pressed", step=0.01)
        pressed = time.monotonic()
        self.assertEqual(proc.wait(timeout=30), 0)
        waited = time.monotonic() - pressed
        self.assertIn('play ""', self.output())
        # Not before the 1.5 s that follow the start (the upper side is not a speed to check).
        self.assertGreaterEqual(waited, 1.4)
        started = os.path.join(self.game, "bin", "started.json")
        wait_until(lambda: os.path.exists(started), 10, "the game to record its start")
        with open(started, encoding="utf-8") as f:
            got = json.load(f)
        self.assertEqual(got["args"], self.ARGS + ["-AccountUrl=" + self.ACCOUNT])
        self.assertEqual(got["cwd"].rstrip("\\").lower(), windows_path(os.path.join(self.game, "bin")).lower())
        self.assertEqual((got["stdin"], got["stdout"], got["stderr"]), ("char", "char", "char"))


if __name__ == "__main__":
    main()
