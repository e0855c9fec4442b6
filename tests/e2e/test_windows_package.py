"""The Windows launcher's packaging: its resources read back, the per-user installer and its
uninstaller under Wine, and Authenticode signing. Run by Debian's /usr/bin/python3 (pefile).

  test_windows_package.py Resources|Installer|Signing

From CTest (tests/e2e/windows_package.cmake): ET_LAUNCHER (the built EmberTide Launcher.exe),
ET_ICON and ET_MANIFEST (the icon and manifest compiled into it), ET_INSTALLER, ET_PUBLISH, ET_WINE,
WINEPREFIX (the build's prefix, whose user is the one running the tests).
"""

import getpass
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

from e2e import command, run_captured, wait_until  # noqa: E402  (also puts scripts/lib on the path)
import e2e

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
LAUNCHER = os.environ.get("ET_LAUNCHER", "")
INSTALLER = os.environ.get("ET_INSTALLER", "")
ICON = os.environ.get("ET_ICON", "")
PREFIX = os.environ.get("WINEPREFIX", "")
WINE = os.environ.get("ET_WINE", "")


def wine(*args, timeout=60):
    """A Windows program under Wine, its output through files (see run_captured); Wine's console
    writes the system's code page, so the text outside ASCII is not kept."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        rc = subprocess.run([WINE, *args], stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                            env=e2e.tool_env(), timeout=timeout).returncode
        out.seek(0)
        err.seek(0)
        text = [f.read().decode("utf-8", "replace") for f in (out, err)]
        return subprocess.CompletedProcess(args, rc, *text)


def unix_path(windows_path):
    """The prefix's C: drive as seen from Linux."""
    assert windows_path[:3].upper() == "C:\\", windows_path
    return os.path.join(PREFIX, "drive_c", *windows_path[3:].split("\\"))


USER = getpass.getuser()
LOCAL = f"C:\\users\\{USER}\\AppData\\Local"
INSTALL_DIR = LOCAL + "\\Programs\\EmberTide"
DATA_DIR = LOCAL + "\\EmberTide"
SHORTCUT = f"C:\\users\\{USER}\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\EmberTide.lnk"
# A start of the launcher that ends at once: no window, a store address nothing answers.
QUICK_RUN = ("--headless", "--noselfupdate", "--feed", "https://127.0.0.1:9/patch")
UNINSTALL_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\EmberTide"


def ico_images(path):
    """(width, bit count, image bytes) of each entry of an .ico file, in file order."""
    with open(path, "rb") as f:
        data = f.read()
    _, kind, count = struct.unpack_from("<HHH", data, 0)
    assert kind == 1, "not an icon file"
    out = []
    for i in range(count):
        w, _, _, _, _, bits, size, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
        out.append((w or 256, bits, data[offset:offset + size]))
    return out


def shortcut_target(path):
    """The local target path a shell link (.lnk) names, from its LinkInfo."""
    with open(path, "rb") as f:
        data = f.read()
    flags = struct.unpack_from("<I", data, 0x14)[0]
    at = 0x4C
    if flags & 1:  # HasLinkTargetIDList
        at += 2 + struct.unpack_from("<H", data, at)[0]
    assert flags & 2, "the link has no LinkInfo"
    header_size, info_flags = struct.unpack_from("<II", data, at + 4)
    assert info_flags & 1, "the link's target is not a local path"
    if header_size >= 0x24:
        off = struct.unpack_from("<I", data, at + 0x1C)[0]
        end = data.index(b"\0\0", at + off)
        end += (end - (at + off)) % 2
        return data[at + off:end].decode("utf-16-le")
    off = struct.unpack_from("<I", data, at + 0x10)[0]
    return data[at + off:data.index(b"\0", at + off)].decode("mbcs" if os.name == "nt" else "latin-1")


class Resources(unittest.TestCase):
    """What Windows shows of the program (icon, properties) and what its loader reads (manifest)."""

    @classmethod
    def setUpClass(cls):
        try:
            import pefile
        except ImportError:
            raise unittest.SkipTest("pefile missing: run with Debian's /usr/bin/python3 (python3-pefile)")
        cls.pe = pefile.PE(LAUNCHER)
        cls.resources = {}
        for kind in cls.pe.DIRECTORY_ENTRY_RESOURCE.entries:
            for name in kind.directory.entries:
                for lang in name.directory.entries:
                    d = lang.data.struct
                    cls.resources[(kind.id, name.id)] = cls.pe.get_data(d.OffsetToData, d.Size)

    def test_the_icon_group_holds_the_five_sizes_exactly(self):
        group = self.resources[(14, 1)]
        _, kind, count = struct.unpack_from("<HHH", group, 0)
        self.assertEqual(kind, 1)
        entries = [struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i) for i in range(count)]
        self.assertEqual([(e[0] or 256, e[5]) for e in entries], [(s, 32) for s in (256, 64, 48, 32, 16)])
        images = ico_images(ICON)
        for (w, _, _, _, _, bits, size, icon_id), (ico_w, ico_bits, ico_data) in zip(entries, images):
            self.assertEqual((w or 256, bits), (ico_w, ico_bits))
            self.assertEqual(self.resources[(3, icon_id)], ico_data, f"{ico_w} px image")
        # The art itself: the 256 px image is the project's PNG, byte for byte.
        with open(os.path.join(ROOT, "assets", "icons", "embertide-256.png"), "rb") as f:
            self.assertEqual(self.resources[(3, entries[0][7])], f.read())

    def test_the_version_record(self):
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        self.assertEqual((fixed.FileVersionMS, fixed.FileVersionLS), (0x00000003, 0x00030000))
        self.assertEqual((fixed.ProductVersionMS, fixed.ProductVersionLS), (0x00000003, 0x00030000))
        self.assertEqual(fixed.FileType, 1)  # an application
        strings = {}
        for info in self.pe.FileInfo[0]:
            for table in getattr(info, "StringTable", []):
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
        for key, value in {"FileVersion": "0.3.3", "ProductVersion": "0.3.3", "ProductName": "EmberTide",
                           "FileDescription": "EmberTide launcher",
                           "OriginalFilename": "EmberTide Launcher.exe"}.items():
            self.assertEqual(strings.get(key), value, key)

    def test_the_manifest(self):
        self.assertEqual([k for k in self.resources if k[0] == 24], [(24, 1)], "one manifest, id 1")
        root = ET.fromstring(self.resources[(24, 1)])
        v1, v3 = "{urn:schemas-microsoft-com:asm.v1}", "{urn:schemas-microsoft-com:asm.v3}"
        compat = "{urn:schemas-microsoft-com:compatibility.v1}"
        level = root.find(f"{v3}trustInfo/{v3}security/{v3}requestedPrivileges/{v3}requestedExecutionLevel")
        self.assertEqual((level.get("level"), level.get("uiAccess")), ("asInvoker", "false"))
        settings = root.find(f"{v3}application/{v3}windowsSettings")
        self.assertEqual(settings.find("{http://schemas.microsoft.com/SMI/2005/WindowsSettings}dpiAware").text, "true")
        self.assertEqual(settings.find("{http://schemas.microsoft.com/SMI/2016/WindowsSettings}dpiAwareness").text,
                         "permonitorv2,system")
        oses = {e.get("Id") for e in root.iter(f"{compat}supportedOS")}
        self.assertEqual(oses, {"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
                                "{1f676c76-80e1-4239-95bb-83d0f6d0da78}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"})
        controls = root.find(f"{v1}dependency/{v1}dependentAssembly/{v1}assemblyIdentity")
        self.assertEqual((controls.get("name"), controls.get("version"), controls.get("publicKeyToken")),
                         ("Microsoft.Windows.Common-Controls", "6.0.0.0", "6595b64144ccf1df"))


class Installer(unittest.TestCase):
    """Silent installs and uninstalls in the build's prefix, as its one user."""

    def setUp(self):
        self.clean()
        self.addCleanup(self.clean)

    def clean(self):
        for d in (INSTALL_DIR, DATA_DIR, "C:\\Jeux"):
            shutil.rmtree(unix_path(d), True)
        if os.path.exists(unix_path(SHORTCUT)):
            os.remove(unix_path(SHORTCUT))
        wine("reg", "delete", UNINSTALL_KEY, "/f")

    def install(self, *args):
        r = wine(INSTALLER, "/S", *args, timeout=120)
        self.assertEqual(r.returncode, 0, r)
        self.assertTrue(os.path.exists(unix_path(INSTALL_DIR + "\\EmberTide Launcher.exe")), "installed")

    def uninstall(self, *args):
        # The uninstaller copies itself aside and returns at once; the copy does the work.
        r = wine(unix_path(INSTALL_DIR + "\\Uninstall.exe"), "/S", *args)
        self.assertEqual(r.returncode, 0, r)
        wait_until(lambda: not os.path.exists(unix_path(INSTALL_DIR + "\\Uninstall.exe")), 60, "the uninstaller")
        wait_until(lambda: wine("reg", "query", UNINSTALL_KEY).returncode != 0, 30, "the uninstall entry gone")

    def launcher_json(self):
        with open(unix_path(INSTALL_DIR + "\\launcher.json"), "rb") as f:
            raw = f.read()
        raw.decode("ascii")  # plain ASCII: UTF-8 whatever the system's code page
        return json.loads(raw)

    def registry(self):
        r = wine("reg", "query", UNINSTALL_KEY)
        self.assertEqual(r.returncode, 0, r)
        values = {}
        for line in r.stdout.splitlines():
            parts = line.strip().split(None, 2)
            if len(parts) == 3 and parts[1].startswith("REG_"):
                values[parts[0]] = parts[2]
        return values

    def test_a_silent_install_runs_from_its_shortcut_and_uninstalls_keeping_the_game(self):
        # The game folder inside the data folder, as by default, and with a name outside ASCII.
        game = DATA_DIR + "\\Jeu d'Été"
        self.install(f"/GAMEDIR={game}")
        with open(LAUNCHER, "rb") as a, open(unix_path(INSTALL_DIR + "\\EmberTide Launcher.exe"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertEqual(self.launcher_json(), {"dir": game})
        # Installing again, as an update of the program does, keeps the folder chosen before.
        self.install()
        self.assertEqual(self.launcher_json(), {"dir": game})
        reg = self.registry()
        self.assertEqual(reg.get("DisplayName"), "EmberTide")
        self.assertEqual(reg.get("DisplayVersion"), "0.3.3")
        self.assertEqual(reg.get("InstallLocation"), INSTALL_DIR)
        self.assertEqual(reg.get("QuietUninstallString"), f'"{INSTALL_DIR}\\Uninstall.exe" /S')

        target = shortcut_target(unix_path(SHORTCUT))
        self.assertEqual(target.lower(), (INSTALL_DIR + "\\EmberTide Launcher.exe").lower())
        # The installed launcher, without a window, against a store that is not there: it starts,
        # reads the game folder from the launcher.json beside it, logs, and ends.
        started = wine(unix_path(target), *QUICK_RUN, timeout=120)
        self.assertNotEqual(started.returncode, 0, "no store to reach")
        with open(unix_path(DATA_DIR + "\\launcher.log"), encoding="utf-8") as f:
            log = f.read().replace("\\", "/")
        self.assertIn("jeu " + game.replace("\\", "/"), log)

        os.makedirs(unix_path(game + "\\.patch"))
        with open(unix_path(game + "\\game.bin"), "w") as f:
            f.write("game")
        self.uninstall()
        self.assertFalse(os.path.exists(unix_path(INSTALL_DIR)), os.listdir(unix_path(INSTALL_DIR))
                         if os.path.exists(unix_path(INSTALL_DIR)) else "")
        self.assertFalse(os.path.exists(unix_path(SHORTCUT)))
        self.assertTrue(os.path.exists(unix_path(game + "\\game.bin")), "the game folder stays")

    def test_the_default_game_folder_and_the_box_that_removes_game_and_data(self):
        self.install()
        default = DATA_DIR + "\\Game"
        self.assertEqual(self.launcher_json(), {"dir": default})
        os.makedirs(unix_path(default + "\\.patch"))
        with open(unix_path(DATA_DIR + "\\launcher.log"), "w") as f:
            f.write("log")
        self.uninstall("/REMOVEDATA")
        self.assertFalse(os.path.exists(unix_path(DATA_DIR)))

    def test_the_box_spares_a_game_folder_the_launcher_does_not_manage(self):
        # The player pointed the game at a folder of their own: only an empty one may go.
        mine = "C:\\Jeux"
        self.install(f"/GAMEDIR={mine}")
        os.makedirs(unix_path(mine))
        with open(unix_path(mine + "\\notes.txt"), "w") as f:
            f.write("mine")
        self.uninstall("/REMOVEDATA")
        self.assertTrue(os.path.exists(unix_path(mine + "\\notes.txt")))
        self.assertFalse(os.path.exists(unix_path(INSTALL_DIR)))


class Signing(unittest.TestCase):
    """scripts/sign-windows with a throw-away certificate; the publisher's --require-signed."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="embertide-sign-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.cert, self.key = os.path.join(self.tmp, "cert.pem"), os.path.join(self.tmp, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key,
                        "-out", self.cert, "-days", "2", "-subj", "/CN=EmberTide test signing (throw-away)",
                        "-addext", "extendedKeyUsage=codeSigning", "-addext", "keyUsage=critical,digitalSignature",
                        "-addext", "basicConstraints=critical,CA:false"],
                       check=True, capture_output=True, timeout=60)

    def copy(self, src, name):
        """An unsigned copy of `src` (a build signed by scripts/sign-windows loses its signature)."""
        dst = os.path.join(self.tmp, name)
        bare = run_captured(["osslsigncode", "remove-signature", "-in", src, "-out", dst], timeout=60)
        if bare.returncode != 0:
            shutil.copyfile(src, dst)
        return dst

    def verify(self, path):
        return run_captured(["osslsigncode", "verify", "-CAfile", self.cert, "-in", path], timeout=60)

    def test_signed_files_verify_run_and_fail_after_one_byte_changes(self):
        exe, setup = self.copy(LAUNCHER, "EmberTide Launcher.exe"), self.copy(INSTALLER, "setup.exe")
        self.assertNotEqual(self.verify(exe).returncode, 0, "unsigned before")
        sign = run_captured([os.path.join(ROOT, "scripts", "sign-windows"), "--cert", self.cert, "--key", self.key,
                             "--files", exe, setup])
        self.assertEqual(sign.returncode, 0, sign)
        for path in (exe, setup):
            self.assertEqual(self.verify(path).returncode, 0, path)
        # Signing again replaces the signature rather than nesting a second one in it.
        size = os.path.getsize(exe)
        again = run_captured([os.path.join(ROOT, "scripts", "sign-windows"), "--cert", self.cert, "--key", self.key,
                              "--files", exe])
        self.assertEqual(again.returncode, 0, again)
        self.assertEqual(os.path.getsize(exe), size)
        self.assertEqual(self.verify(exe).returncode, 0)
        log = unix_path(DATA_DIR + "\\launcher.log")
        if os.path.exists(log):
            os.remove(log)
        wine(exe, *QUICK_RUN, timeout=120)
        with open(log, encoding="utf-8") as f:
            self.assertIn("lanceur", f.read(), "the signed launcher ran")

        with open(exe, "r+b") as f:
            f.seek(4096)
            b = f.read(1)
            f.seek(4096)
            f.write(bytes([b[0] ^ 1]))
        self.assertNotEqual(self.verify(exe).returncode, 0)

    def test_the_release_step_takes_only_a_signed_launcher_when_asked(self):
        game = os.path.join(self.tmp, "game")
        e2e.write_game(game, {"bin/game.exe": b"game"})
        keys = e2e.Keys(self.tmp)
        signed = self.copy(LAUNCHER, "signed.exe")
        run_captured([os.path.join(ROOT, "scripts", "sign-windows"), "--cert", self.cert, "--key", self.key,
                      "--files", signed]).check_returncode()

        def release(launcher, version):
            return e2e.run_publish("release", "--store", os.path.join(self.tmp, "store"), "--key", keys.key,
                                   "--version", version, "--executable", "bin/game.exe", "--launcher", launcher,
                                   "--launcher-version", "0.3.3", "--require-signed", game)

        refused = release(self.copy(LAUNCHER, "unsigned.exe"), "1.0.0")
        self.assertEqual(refused.returncode, 1, refused)
        self.assertIn("no Authenticode signature", refused.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "store", "channels")))
        self.assertEqual(release(signed, "1.0.0").returncode, 0)


if __name__ == "__main__":
    e2e.main()
