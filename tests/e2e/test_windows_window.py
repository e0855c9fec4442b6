#!/usr/bin/env python3
"""The Windows window host under Wine on Xvfb, through tests/host/probe (window-probe.exe):
the window's size and place at 96 and 144 DPI, minimise and restore, quit from another thread;
the "Missing Requirements" box of a machine without the web view runtime, and the installer
never run when its download fails or its signature is not the runtime maker's.

Screenshots of the box go to ET_ARTEFACTS. Needs Xvfb, xdotool, ImageMagick's import,
osslsigncode and openssl; skips without them.
"""

import glob
import http.server
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from e2e import main, wait_until

WINE = os.environ.get("ET_WINE", "")
PROBE = os.environ.get("ET_WINDOW_PROBE", "")
ARTEFACTS = os.environ.get("ET_ARTEFACTS", tempfile.gettempdir())
FATAL = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$")


def wine(*args, env=None, timeout=60, **kw):
    return subprocess.run([WINE, *args], env=env, timeout=timeout, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, **kw)


class WineWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("Xvfb", "xdotool", "import", "osslsigncode", "openssl"):
            if not shutil.which(tool):
                raise unittest.SkipTest(f"{tool} is not installed")
        if not PROBE or not os.path.exists(PROBE) or not os.path.exists(WINE):
            raise unittest.SkipTest("window-probe.exe or Wine is missing (ET_* variables come from CTest)")
        r, w = os.pipe()
        cls.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1200x24", "-nolisten", "tcp"],
                                    pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            cls.display = ":" + f.readline().strip()
        cls.env = dict(os.environ, DISPLAY=cls.display)

    @classmethod
    def tearDownClass(cls):
        cls.xvfb.terminate()
        cls.xvfb.wait(timeout=10)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="embertide-window-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def x(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True, timeout=20)

    def find(self, title):
        """The X window whose name is `title`, once Wine has mapped it."""
        found = []
        wait_until(lambda: found.extend(self.x("search", "--onlyvisible", "--name", f"^{title}$").stdout.split()) or found,
                   90, f"the window {title!r}")
        return found[0]

    def press(self, title, key):
        w = self.find(title)
        self.x("windowfocus", "--sync", w)
        self.x("key", "--window", w, key)

    def test_window_place_minimise_restore_quit(self):
        key = r"HKCU\Control Panel\Desktop"
        # The size is scaled for the DPI first, then centred on the work area (whose size is the
        # Wine desktop's, set by the first program of the run); a window larger than the work area
        # keeps its top left corner on it.
        for dpi, size in ((96, (960, 600)), (144, (1440, 900))):
            with self.subTest(dpi=dpi):
                if dpi != 96:
                    wine("reg", "add", key, "/v", "LogPixels", "/t", "REG_DWORD", "/d", str(dpi), "/f", env=self.env)
                    self.addCleanup(wine, "reg", "delete", key, "/v", "LogPixels", "/f", env=self.env)
                run = wine(PROBE, "window", env=dict(self.env, EMBERTIDE_TEST_WINDOW_ONLY="1"))
                self.assertEqual(run.returncode, 0, run)
                lines = run.stdout.splitlines()
                self.assertEqual(len(lines), 4, run)
                place = lines[0].split()
                left, top, width, height = (int(v) for v in place[6:10])
                want = (max(left, left + (width - size[0]) // 2), max(top, top + (height - size[1]) // 2), *size)
                self.assertEqual(tuple(int(v) for v in place[1:5]), want, run.stdout)
                style = int(place[11]) & 0xFFFFFFFF
                self.assertEqual(style & 0x80000000, 0x80000000, "WS_POPUP: no frame")
                self.assertEqual(style & 0x00C00000, 0, "no caption")
                # Quit from the start-up hook's thread ends the loop; the shutdown hook runs last.
                self.assertEqual(lines[1:], ["minimised", "restored", "shutdown"], run.stdout)

    def test_alt_f4_takes_the_quit_path(self):
        proc = subprocess.Popen([WINE, PROBE, "wait"], env=dict(self.env, EMBERTIDE_TEST_WINDOW_ONLY="1"),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # Pressed again until the probe ends: a key sent while Wine is still setting the freshly
        # mapped window up can be lost on a loaded machine.
        w = self.find("EmberTide")
        deadline = time.monotonic() + 60
        while proc.poll() is None and time.monotonic() < deadline:
            self.x("windowfocus", "--sync", w)
            self.x("key", "--window", w, "alt+F4")
            try:
                proc.wait(timeout=3)
            except subprocess.TimeoutExpired:
                pass
        out, err = proc.communicate(timeout=60)
        self.assertEqual((proc.returncode, out), (0, "shutdown\n"), err)

    def start_runtime_check(self, url=None):
        env = dict(self.env)
        if url:
            env["EMBERTIDE_TEST_BOOTSTRAPPER_URL"] = url
        return subprocess.Popen([WINE, PROBE, "runtime"], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def fatal_line(self, proc):
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 1, (out, err))
        lines = err.splitlines()
        self.assertEqual(len(lines), 1, err)
        m = FATAL.match(lines[0])
        self.assertIsNotNone(m, err)
        self.assertNotIn("shutdown", out, "no window was made")
        return m.group(1)

    def test_missing_runtime_box_and_cancel(self):
        proc = self.start_runtime_check()
        self.find("Missing Requirements")
        time.sleep(0.5)  # drawn
        shot = os.path.join(ARTEFACTS, "missing-requirements.png")
        subprocess.run(["import", "-display", self.display, "-window", "root", shot], check=True, timeout=30)
        self.assertGreater(os.path.getsize(shot), 0)
        self.press("Missing Requirements", "Escape")  # Cancel
        self.assertEqual(self.fatal_line(proc), "WebView2 runtime not installed")

    def signed_probe(self, name):
        """A copy of the probe signed by a throw-away certificate of `name`."""
        key, cert, out = (os.path.join(self.tmp, n) for n in ("key.pem", "cert.pem", "signed.exe"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", f"/CN={name}/O={name}", "-addext", "extendedKeyUsage=codeSigning"],
                       check=True, capture_output=True, timeout=60)
        subprocess.run(["osslsigncode", "sign", "-certs", cert, "-key", key, "-h", "sha256", "-in", PROBE, "-out", out],
                       check=True, capture_output=True, timeout=60)
        return out

    def serve(self, path):
        folder = os.path.dirname(path)

        class Quiet(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a, **kw):
                super().__init__(*a, directory=folder, **kw)

            def log_message(self, *a):
                pass

        srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        self.addCleanup(srv.server_close)
        self.addCleanup(srv.shutdown)
        return f"http://127.0.0.1:{srv.server_address[1]}/{os.path.basename(path)}"

    def test_installer_refused_is_never_run(self):
        users = os.path.join(os.environ["WINEPREFIX"], "drive_c", "users", "*")
        temp = glob.glob(os.path.join(users, "Temp")) + glob.glob(os.path.join(users, "AppData", "Local", "Temp"))
        self.assertTrue(temp)
        installer = os.path.join(temp[0], "MicrosoftEdgeWebview2Setup.exe")
        for stale in (installer, installer + ".ran"):
            if os.path.exists(stale):
                os.remove(stale)
        unsigned = os.path.join(self.tmp, "unsigned.exe")
        shutil.copy(PROBE, unsigned)
        cases = (
            ("failed download", lambda: "http://127.0.0.1:9/MicrosoftEdgeWebview2Setup.exe", "GET "),
            ("unsigned", lambda: self.serve(unsigned), "signature refusée (0x800b0100)"),
            # Wine accepts any well-formed signature: the signer's name is what refuses this one.
            ("another signer", lambda: self.serve(self.signed_probe("EmberTide Test Signing")),
             "signé par « EmberTide Test Signing » (EmberTide Test Signing), pas par Microsoft Corporation"),
        )
        for name, url, error in cases:
            with self.subTest(name):
                proc = self.start_runtime_check(url())
                self.press("Missing Requirements", "Return")  # OK
                self.press("Error", "Return")
                self.assertIn(error, self.fatal_line(proc))
                self.assertFalse(os.path.exists(installer), "a refused installer is removed")
                self.assertFalse(os.path.exists(installer + ".ran"), "a refused installer never runs")


if __name__ == "__main__":
    main()
