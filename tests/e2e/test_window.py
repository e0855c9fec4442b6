"""The launcher's window host, driven through tests/host/harness/window_harness (a stand-in controller)
under a virtual X server: page bindings and events, the page's confinement, the window's look,
single instance, dragging, and the ways the window closes.

Usage: test_window.py GROUP  (Page, Instance, Desktop); CMake runs each group under xvfb-run and
dbus-run-session with ET_WINDOW_HARNESS set. ET_ARTEFACTS names a folder for the screenshot.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from window import (DEADLINE, Program, WindowManager, focused, geometry, private_runtime_dir,  # noqa: E402
                    run, screenshot, the_window, top_window, wait_for, windows, wm_state, xdotool)

HARNESS = os.environ.get("ET_WINDOW_HARNESS", "")


class WindowTest(unittest.TestCase):
    def setUp(self):
        self.runtime = private_runtime_dir()
        self.addCleanup(shutil.rmtree, self.runtime, True)
        self.programs = []

    def tearDown(self):
        for p in self.programs:
            p.stop()

    def launch(self, env=None, args=(), cwd=None):
        full = {"XDG_RUNTIME_DIR": self.runtime}
        full.update(env or {})
        p = Program(HARNESS, env=full, args=args, cwd=cwd)
        self.programs.append(p)
        return p


class Page(WindowTest):
    def test_bound_methods_answer_and_events_arrive_in_order(self):
        p = self.launch().wait_shown()
        # Events emitted by the start-up hook before the page could listen were held for it.
        self.assertEqual(p.eval("return window.ticks"), [[i, "t"] for i in range(1, 21)])
        self.assertEqual(p.eval("return Object.keys(window.embertide.app)"),
                         ["View", "Echo", "Fail", "Burst", "Minimise", "Quit"])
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


if __name__ == "__main__":
    if not HARNESS:
        print("ET_WINDOW_HARNESS is not set")
        sys.exit(2)
    group = sys.argv[1]
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(globals()[group])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
