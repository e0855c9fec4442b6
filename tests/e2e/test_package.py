"""The Debian package: cpack makes it, dpkg installs it on this machine, the installed launcher
starts and shows its window, and the package goes again.

Usage: test_package.py BUILD_FOLDER (run by CTest under xvfb-run and dbus-run-session). Needs root
to install; exits 77 (skipped) without it.
"""

import glob
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from window import Program, geometry, private_runtime_dir, run, the_window  # noqa: E402

BUILD = sys.argv[1] if len(sys.argv) > 1 else ""


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        out = tempfile.mkdtemp()
        cls.addClassCleanup(shutil.rmtree, out, True)
        run("cpack", "-G", "DEB", "-B", out, "--config", os.path.join(BUILD, "CPackConfig.cmake"), timeout=600)
        cls.deb = glob.glob(os.path.join(out, "embertide_*.deb"))[0]
        run("dpkg", "-i", cls.deb, timeout=120)
        cls.addClassCleanup(run, "dpkg", "-r", "embertide", timeout=120)

    def test_dependencies_are_the_libraries_the_programs_link(self):
        depends = {d.split()[0] for d in run("dpkg-deb", "-f", self.deb, "Depends").stdout.split(",") if d.strip()}
        for program in ("embertide-launcher", "embertide-patch", "embertide-publish"):
            needed = {line.split("[")[1].rstrip("]") for line in
                      run("readelf", "-d", f"/usr/bin/{program}").stdout.splitlines() if "(NEEDED)" in line}
            linked = set()
            for line in run("ldd", f"/usr/bin/{program}").stdout.splitlines():
                if "=>" not in line or line.split()[0] not in needed:
                    continue
                path = line.split("=>")[1].split()[0]
                candidates = {path, os.path.realpath(path)}
                candidates |= {c.replace("/lib/", "/usr/lib/", 1) for c in candidates if c.startswith("/lib/")}
                owners = [run("dpkg", "-S", c, check=False).stdout for c in candidates]
                owner = next((o.split(":")[0] for o in owners if o), "")
                if owner:
                    linked.add(owner)
            with self.subTest(program=program):
                self.assertTrue(linked)
                self.assertEqual(linked - depends, set())
            if program != "embertide-launcher":
                self.assertFalse([p for p in linked if "gtk" in p or "webkit" in p], program)

    def test_menu_entry_and_icons_are_installed(self):
        run("desktop-file-validate", "/usr/share/applications/embertide.desktop")
        for size in (16, 32, 48, 64, 256):
            self.assertTrue(os.path.isfile(f"/usr/share/icons/hicolor/{size}x{size}/apps/embertide.png"))

    def test_installed_launcher_shows_its_window(self):
        data = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, data, True)
        runtime = private_runtime_dir()
        self.addCleanup(shutil.rmtree, runtime, True)
        p = Program("/usr/bin/embertide-launcher", env={"LOCALAPPDATA": data, "XDG_RUNTIME_DIR": runtime},
                    args=["--feed", "https://127.0.0.1:9/patch"])
        self.addCleanup(p.stop)
        p.wait_shown()
        g = geometry(the_window())
        self.assertEqual((g["WIDTH"], g["HEIGHT"]), (960, 600))
        p.send("await window.embertide.app.Quit()")
        self.assertEqual(p.wait_exit(), 0)


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("installing a package needs root: skipped")
        sys.exit(77)
    unittest.main(argv=sys.argv[:1], verbosity=2)
