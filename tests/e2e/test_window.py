"""The launcher's window host, driven through tests/host/harness/window_harness (a stand-in controller)
under a virtual X server: page bindings and events, the page's confinement, the window's look,
single instance, dragging, and the ways the window closes.

The group Launcher runs the launcher itself (ET_LAUNCHER): against a store that is not there,
and against the sample game published to a store served by nginx over HTTPS, which it installs
and starts.

Usage: test_window.py GROUP  (Page, Instance, Desktop, Launcher); CMake runs each group under
xvfb-run and dbus-run-session with ET_WINDOW_HARNESS, ET_LAUNCHER and the whole-program tests'
ET_* variables set. ET_ARTEFACTS names a folder for the screenshots.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from e2e import PUBLISH, SAMPLEGAME, Keys, TestServer, publish, tree  # noqa: E402
from window import (DEADLINE, Program, WindowManager, focused, geometry, private_runtime_dir,  # noqa: E402
                    run, screenshot, the_window, top_window, wait_for, windows, wm_state, xdotool)

HARNESS = os.environ.get("ET_WINDOW_HARNESS", "")
LAUNCHER = os.environ.get("ET_LAUNCHER", "")


class WindowTest(unittest.TestCase):
    def setUp(self):
        self.runtime = private_runtime_dir()
        self.addCleanup(shutil.rmtree, self.runtime, True)
        self.programs = []

    def tearDown(self):
        for p in self.programs:
            p.stop()

    def launch(self, env=None, args=(), cwd=None, exe=None):
        full = {"XDG_RUNTIME_DIR": self.runtime}
        full.update(env or {})
        p = Program(exe or HARNESS, env=full, args=args, cwd=cwd)
        self.programs.append(p)
        return p


class Page(WindowTest):
    def test_bound_methods_answer_and_events_arrive_in_order(self):
        p = self.launch().wait_shown()
        # Events emitted by the start-up hook before the page could listen were held for it.
        self.assertEqual(p.eval("return window.ticks"), [[i, "t"] for i in range(1, 21)])
        self.assertEqual(p.eval("return Object.keys(window.embertide.app)"),
                         ["View", "Echo", "Fail", "Burst", "Slow", "Minimise", "Quit"])
        self.assertEqual(p.eval("return await window.embertide.app.View()"), {"phase": "ready", "calls": 1})
        self.assertEqual(p.eval('return await window.embertide.app.Echo(1, "a\\"b", {"c": [null]})'),
                         [1, 'a"b', {"c": [None]}])
        self.assertEqual(p.eval("return await window.embertide.app.Minimise()"), None)
        self.assertEqual(p.eval("try { await window.embertide.app.Fail(); return 'resolved' }"
                                " catch (e) { return String(e.message || e) }"), "refused")
        # Calls run side by side; a burst emitted from another thread keeps its order.
        got = p.eval("""
            window.ticks = [];
            const calls = await Promise.all([1, 2, 3].map(() => window.embertide.app.View()));
            await window.embertide.app.Burst(300);
            const end = Date.now() + 5000;
            while (window.ticks.length < 300 && Date.now() < end) await new Promise(r => setTimeout(r, 20));
            return [calls.map(c => c.calls).sort(), window.ticks.map(t => t[0])]""")
        self.assertEqual(got, [[2, 3, 4], list(range(1, 301))])

    def test_closing_waits_for_a_page_call_still_running(self):
        p = self.launch().wait_shown()
        p.eval("window.embertide.app.Slow(); await new Promise(r => setTimeout(r, 300)); return null")
        p.signal(signal.SIGTERM)
        # The call returns before the shutdown hook runs, and the program ends through main.
        p.next_line(["slow call ended"])
        p.next_line(["shutdown"])
        self.assertEqual(p.wait_exit(), 0)

    def test_page_stays_on_its_own_origin(self):
        p = self.launch().wait_shown()
        got = p.eval("""
            let blocked = 0;
            document.addEventListener("securitypolicyviolation", () => { blocked += 1; });
            const opened = window.open("https://example.org/");
            document.getElementById("away").click();
            try { await fetch("http://127.0.0.1:9/"); } catch (e) {}
            const img = new Image(); img.src = "https://example.org/x.png";
            await new Promise(r => setTimeout(r, 1500));
            return [opened, blocked >= 2]""")
        self.assertEqual(got, [None, True])
        p.eval('location.href = "https://example.org/"; return null')
        time.sleep(1.5)
        self.assertEqual(p.eval("return [location.href, typeof window.embertide]"),
                         ["embertide://app/index.html", "object"])

    def test_hints_and_new_window_links_open_no_connection(self):
        # A listener the page names in every way that bypasses its content policy.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        listener.settimeout(0.1)
        self.addCleanup(listener.close)
        port = listener.getsockname()[1]
        p = self.launch().wait_shown()
        p.eval(f"""
            for (const rel of ["preconnect", "dns-prefetch", "prefetch", "preload"]) {{
              const link = document.createElement("link");
              link.rel = rel; link.href = "http://127.0.0.1:{port}/" + rel; link.as = "image";
              document.head.appendChild(link);
            }}
            const a = document.createElement("a");
            a.href = "http://127.0.0.1:{port}/blank"; a.target = "_blank"; a.textContent = "away";
            document.body.appendChild(a);
            a.click();
            return null""")
        accepted, end = 0, time.monotonic() + 3
        while time.monotonic() < end:
            try:
                listener.accept()[0].close()
                accepted += 1
            except socket.timeout:
                pass
        self.assertEqual(accepted, 0)
        self.assertEqual(p.eval("return location.href"), "embertide://app/index.html")

    def test_window_is_960_by_600_and_shows_the_launcher_page(self):
        p = self.launch(env={"EMBERTIDE_HARNESS_PAGE": "launcher"}).wait_shown()
        win = the_window()
        g = geometry(win)
        self.assertEqual((g["WIDTH"], g["HEIGHT"]), (960, 600))
        time.sleep(1)  # let the page draw its first frames
        folder = os.environ.get("ET_ARTEFACTS") or tempfile.mkdtemp()
        os.makedirs(folder, exist_ok=True)
        shot = screenshot(win, os.path.join(folder, "window.png"))
        size = run("identify", "-format", "%w %h", shot).stdout
        self.assertEqual(size, "960 600")
        # The page is the launcher's, on the window's background colour, and it drew its picture.
        self.assertEqual(p.eval('return [getComputedStyle(document.body).backgroundColor, '
                                'getComputedStyle(document.documentElement).getPropertyValue("--bg").trim()]'),
                         ["rgb(14, 19, 29)", "#0e131d"])
        colours = int(run("identify", "-format", "%k", shot).stdout)
        self.assertGreater(colours, 20)

    def test_no_display_is_a_start_failure(self):
        env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        r = subprocess.run([HARNESS], env=env, capture_output=True, text=True, timeout=DEADLINE)
        self.assertEqual(r.returncode, 1)
        self.assertIn("aucun affichage", r.stdout)


class Instance(WindowTest):
    def test_second_launch_hands_over_and_exits_zero(self):
        first = self.launch().wait_shown()
        cwd = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, cwd, True)
        second = self.launch(args=["--channel", "beta", "two words"], cwd=cwd)
        self.assertEqual(second.wait_exit(), 0)
        line = first.next_line(["second-launch "])
        self.assertEqual(line, 'second-launch {"args":["--channel","beta","two words"],"cwd":"%s"}' % cwd)
        self.assertEqual(len(windows()), 1)

    def test_two_launches_at_once_give_one_window(self):
        a, b = self.launch(), self.launch()
        ended = wait_for("one launch to end", lambda: [p for p in (a, b) if p.proc.poll() is not None])
        self.assertEqual(len(ended), 1)
        self.assertEqual(ended[0].proc.returncode, 0)
        survivor = b if ended[0] is a else a
        survivor.wait_shown()
        time.sleep(0.5)
        self.assertEqual(len(windows()), 1)
        self.assertIsNone(survivor.proc.poll())

    def test_a_killed_first_instance_is_taken_over(self):
        first = self.launch().wait_shown()
        first.stop()  # SIGKILL: no chance to clean up its lock or socket
        wait_for("the window to go", lambda: not windows())
        second = self.launch().wait_shown()
        third = self.launch(args=["x"])
        self.assertEqual(third.wait_exit(), 0)
        self.assertEqual(second.next_line(["second-launch "]), 'second-launch {"args":["x"],"cwd":"%s"}' % os.getcwd())


class Desktop(WindowTest):
    """Needs a window manager: minimise, focus, moves and Alt+F4 are its work."""

    def setUp(self):
        super().setUp()
        self.wm = WindowManager()
        self.addCleanup(self.wm.stop)

    def test_second_launch_restores_and_raises_a_minimised_window(self):
        first = self.launch().wait_shown()
        win = the_window()
        # Another program's window (a launcher of another session) on top of ours.
        other_runtime = private_runtime_dir()
        self.addCleanup(shutil.rmtree, other_runtime, True)
        other = self.launch(env={"XDG_RUNTIME_DIR": other_runtime}).wait_shown()
        other_win = wait_for("the other window", lambda: [w for w in windows() if w != win])[0]
        wait_for("the other window on top", lambda: top_window() == other_win)
        first.eval("await window.embertide.app.Minimise(); return null")
        wait_for("the window to be minimised", lambda: wm_state(win) == "Iconic")
        self.assertEqual(self.launch().wait_exit(), 0)
        wait_for("the window to come back", lambda: wm_state(win) == "Normal")
        wait_for("the window on top", lambda: top_window() == win)
        wait_for("the window to have the focus", lambda: focused(win) and not focused(other_win))
        other.stop()

    def drag(self, win, x, y, dx, dy):
        g = geometry(win)
        xdotool("mousemove", g["X"] + x, g["Y"] + y)
        xdotool("mousedown", 1)
        for i in range(1, 11):
            xdotool("mousemove", g["X"] + x + dx * i // 10, g["Y"] + y + dy * i // 10)
            time.sleep(0.03)
        xdotool("mouseup", 1)
        time.sleep(0.5)
        return geometry(win)

    def test_drag_marker_decides_whether_a_press_moves_the_window(self):
        p = self.launch().wait_shown()
        win = the_window()
        start = geometry(win)
        # The no-drag button inside the drag bar, and the drag bar pressed without a move.
        self.assertEqual(self.drag(win, 800, 30, 120, 80), start)
        g = geometry(win)
        xdotool("mousemove", g["X"] + 40, g["Y"] + 30)
        xdotool("click", 1)
        time.sleep(0.5)
        self.assertEqual(geometry(win), start)
        moved = self.drag(win, 40, 30, 120, 80)
        self.assertEqual((moved["X"] - start["X"], moved["Y"] - start["Y"]), (120, 80))
        # The page forgot the press that became the move: the next click is a click.
        xdotool("mousemove", moved["X"] + 200, moved["Y"] + 240)
        xdotool("click", 1)
        self.assertEqual(wait_for("the click", lambda: p.eval("return window.clicks")), 1)

    def test_alt_f4_and_signals_take_the_quit_path(self):
        for how in ("alt+F4", signal.SIGTERM, signal.SIGINT):
            with self.subTest(how=str(how)):
                p = self.launch().wait_shown()
                win = the_window()
                if how == "alt+F4":
                    xdotool("windowactivate", "--sync", win)
                    xdotool("key", "alt+F4")
                else:
                    p.signal(how)
                p.next_line(["shutdown"])
                self.assertEqual(p.wait_exit(), 0)
                wait_for("the window to go", lambda: not windows())
                p.stop()

    def test_web_process_crash_shows_the_error_and_ends_with_255(self):
        p = self.launch().wait_shown()
        web = wait_for("the web process", lambda: [c for c in p.children()
                                                   if "WebKitWebProces" in run("ps", "-o", "comm=", "-p", str(c),
                                                                               check=False).stdout])
        os.kill(web[0], signal.SIGKILL)
        dialog = wait_for("the error dialog", lambda: [w for w in windows("EmberTide") if geometry(w)["WIDTH"] != 960])
        xdotool("windowactivate", "--sync", dialog[0])
        xdotool("key", "Return")
        p.next_line(["shutdown"])  # the quit sequence still cancels work and closes the log
        self.assertEqual(p.wait_exit(), 255)


class Launcher(WindowTest):
    """The launcher itself, in its window. The sample game's first version is published once, with
    the build's development key (the launcher trusts only its built-in key), to a store served by
    nginx over HTTPS with the test CA, which builds with test hooks trust through
    EMBERTIDE_TEST_CACERT."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="embertide-launcher-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        cls.server = None
        keys = Keys(cls.tmp)
        if not SAMPLEGAME or not PUBLISH or keys.pub_args:
            return  # no sample game, or no development key to sign with: only the storeless tests
        cls.game_v1 = os.path.join(cls.tmp, "game-v1")
        cls.notes = os.path.join(cls.tmp, "notes-v1.txt")
        run(SAMPLEGAME, cls.game_v1, "1", "--scale", "4", "--notes", cls.notes)
        cls.store = os.path.join(cls.tmp, "store")
        publish(keys, cls.store, cls.game_v1, "1.0.0", "2024-03-01T10:00:00Z", "bin/embertide-game",
                "--notes", cls.notes, chunk_size="256K")
        # The slow feed keeps an install running for about ten seconds (3 MB in chunks of about
        # 256 KB, 8 at a time).
        cls.server = TestServer(cls.store, slow_rate=32 << 10).start()
        cls.addClassCleanup(cls.server.stop)

    def need_store(self):
        if not self.server:
            self.skipTest("no sample game or no development key: the store cannot be made")

    def start(self, feed, game=None, env=None, cwd=None):
        self.data = tempfile.mkdtemp(prefix="embertide-data-")
        self.addCleanup(shutil.rmtree, self.data, True)
        full = {"LOCALAPPDATA": self.data}
        if self.server:
            full["EMBERTIDE_TEST_CACERT"] = self.server.ca_file
        full.update(env or {})
        args = ["--feed", feed] + (["--dir", game] if game else [])
        return self.launch(exe=LAUNCHER, env=full, args=args, cwd=cwd).wait_shown()

    def log(self):
        with open(os.path.join(self.data, "EmberTide", "launcher.log"), encoding="utf-8") as f:
            return f.read()

    @staticmethod
    def settled(p, timeout=60):
        """The view once the refresh has ended (neither connecting nor updating)."""
        return p.eval(f"""
            const end = Date.now() + {timeout * 1000};
            let v = await window.embertide.app.View();
            while (["connecting", "updating"].includes(v.phase) && Date.now() < end) {{
              await new Promise(r => setTimeout(r, 50));
              v = await window.embertide.app.View();
            }}
            return v""")

    def test_unreachable_store_every_bound_method_and_the_view_events(self):
        p = self.start("https://127.0.0.1:9/patch")
        self.settled(p)
        got = p.eval("""
            const app = window.embertide.app, seen = [];
            window.embertide.on("view", (v) => seen.push(v.phase));
            const retry = await app.Retry();
            const end = Date.now() + 10000;
            while (seen[seen.length - 1] !== "error" && Date.now() < end) await new Promise(r => setTimeout(r, 50));
            const view = await app.View();
            return [retry, seen[0], seen[seen.length - 1], view.phase, view.message,
                    document.getElementById("message").textContent, document.getElementById("play").textContent,
                    await app.Play(), await app.OpenFolder(), await app.Minimise(), await app.Repair(), view.launcher]""")
        launcher_version = got.pop()
        self.assertEqual(got, [None, "connecting", "error", "error", "Cannot reach the update server. Click Retry.",
                               "Cannot reach the update server. Click Retry.", "Retry",
                               "The game is not installed yet.", None, None, None])
        self.assertTrue(os.path.isdir(os.path.join(self.data, "EmberTide", "Game")))  # made by OpenFolder
        p.send("await window.embertide.app.Quit()")  # the process ends before it could answer
        self.assertEqual(p.wait_exit(), 0)
        self.assertIn(f"lanceur {launcher_version}, stockage https://127.0.0.1:9/patch, canal live", self.log())

    def test_installs_the_game_shows_it_ready_and_plays_it(self):
        self.need_store()
        game, record = os.path.join(self.tmp, "game"), os.path.join(self.tmp, "game-started.txt")
        self.addCleanup(shutil.rmtree, game, True)
        # The folder given relative to where the launcher was started: the game, started from
        # inside its folder, is still found.
        p = self.start(self.server.feed, os.path.relpath(game, self.tmp), env={"EMBERTIDE_GAME_RECORD": record},
                       cwd=self.tmp)
        view = self.settled(p)
        self.assertEqual((view["phase"], view["message"], view["installed"], view["canPlay"]),
                         ("ready", "Ready to play", "1.0.0", True), view)
        with open(self.notes, encoding="utf-8") as f:
            notes = f.read()
        self.assertEqual((view["notes"].strip(), view["notesFor"]), (notes.strip(), "1.0.0"))
        self.assertEqual(tree(game), tree(self.game_v1))
        # What the player reads.
        time.sleep(0.6)  # the bar's transition and the last frames
        shown = p.eval("""const text = (id) => document.getElementById(id).textContent;
            return [text("message"), text("play"), document.getElementById("play").disabled,
                    text("version").includes("1.0.0"), text("notes").includes(%s)]""" % json.dumps(notes.splitlines()[-1]))
        self.assertEqual(shown, ["Ready to play", "Play", False, True, True])
        self.compare_with_the_browser(view, p)

        started = time.monotonic()
        self.assertEqual(p.eval("return await window.embertide.app.Play()"), "")
        wait_for("the game to start", lambda: os.path.exists(record))
        self.assertEqual(p.wait_exit(timeout=DEADLINE), 0)
        self.assertGreaterEqual(time.monotonic() - started, 1.4)  # the launcher stays 1.5 s after the game
        self.assertIn("jeu lancé : ", self.log())

    def compare_with_the_browser(self, view, p):
        """The window's picture of `view` beside headless Chromium's picture of the same view."""
        folder = os.environ.get("ET_ARTEFACTS") or tempfile.mkdtemp()
        os.makedirs(folder, exist_ok=True)
        window_png = screenshot(the_window(), os.path.join(folder, "launcher-ready.png"))
        self.assertEqual(p.eval("return await window.embertide.app.View()"), view, "the view moved during the shot")
        render = os.path.join(HERE, "..", "..", "frontend", "browser", "render-view.js")
        if not shutil.which("node") or not os.path.isdir(os.path.join(HERE, "..", "..", "frontend", "node_modules")):
            self.skipTest("node or the page's npm packages are missing (scripts/install-deps)")
        view_file = os.path.join(self.tmp, "view.json")
        with open(view_file, "w", encoding="utf-8") as f:
            json.dump(view, f)
        browser_png = os.path.join(folder, "launcher-ready-browser.png")
        run("node", render, view_file, browser_png, timeout=120)
        differ = pixels_that_differ(window_png, browser_png, os.path.join(folder, "launcher-ready-diff.png"))
        # Measured: 0.07 % for the same view; 1.3 % without the notes, 3.3 % for the error view.
        self.assertLess(differ, 0.005, f"{differ:.2%} of the pixels differ; see {folder}/launcher-ready-diff.png")

    def test_alt_f4_ends_a_running_install(self):
        self.need_store()
        wm = WindowManager()
        self.addCleanup(wm.stop)
        game = os.path.join(self.tmp, "game-closed")
        self.addCleanup(shutil.rmtree, game, True)
        p = self.start(self.server.slow_feed, game)
        p.eval("""const end = Date.now() + 20000;
            while ((await window.embertide.app.View()).phase !== "updating" && Date.now() < end)
              await new Promise(r => setTimeout(r, 20));
            return null""")
        win = the_window()
        xdotool("windowactivate", "--sync", win)
        xdotool("key", "alt+F4")
        self.assertEqual(p.wait_exit(), 0)
        self.assertFalse(windows())
        # The install had begun and did not finish; what it fetched stays for the next run.
        self.assertTrue(os.path.isdir(os.path.join(game, ".patch")))
        self.assertFalse(os.path.exists(os.path.join(game, ".patch", "state.json")))
        self.assertTrue(self.log().endswith("\n"))

def pixels_that_differ(a, b, diff):
    """The share of pixels whose colours differ by more than a fifth between two pictures of the
    same size, compared at an eighth of their size: there the two engines' ways of rasterising
    text even out, while a panel, a button or a bar that differs still shows. The full-size
    difference picture is written to `diff`, for a person to look at."""
    subprocess.run(["compare", a, b, diff], capture_output=True, timeout=DEADLINE)
    small = []
    for name in (a, b):
        out = os.path.join(os.path.dirname(diff), "small-" + os.path.basename(name))
        run("convert", name, "-scale", "12.5%", out)
        small.append(out)
    r = subprocess.run(["compare", "-metric", "AE", "-fuzz", "20%", *small, "null:"], capture_output=True,
                       text=True, timeout=DEADLINE)
    if r.returncode not in (0, 1):
        raise AssertionError(f"compare failed: {r.stderr}")
    w, h = map(int, run("identify", "-format", "%w %h", small[0]).stdout.split())
    return float(r.stderr.split()[0]) / (w * h)

if __name__ == "__main__":
    if not HARNESS or not LAUNCHER:
        print("ET_WINDOW_HARNESS and ET_LAUNCHER must be set")
        sys.exit(2)
    group = sys.argv[1]
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(globals()[group])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
