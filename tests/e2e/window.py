"""Pieces of the window tests: a launched window program driven through its test control, the
window manager, and X11 look-ups with xdotool, xprop and ImageMagick.

Runs inside an X server with a session bus (CMake starts the tests under xvfb-run and
dbus-run-session). The program under test writes "shown" when its window first shows and answers
each script line on its standard input with "result <JSON>" or "error <text>".
"""

import json
import os
import queue
import signal
import subprocess
import tempfile
import threading
import time

DEADLINE = 20  # seconds any single wait may take; every GUI step is bounded


def run(*cmd, check=True, timeout=DEADLINE):
    return subprocess.run(cmd, capture_output=True, text=True, check=check, timeout=timeout)


def wait_for(what, fn, timeout=DEADLINE, step=0.05):
    end = time.monotonic() + timeout
    while True:
        value = fn()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(step)


class Program:
    """One launch of a window program, with its output lines collected in the background."""

    def __init__(self, exe, env=None, args=(), cwd=None):
        full_env = dict(os.environ)
        full_env.update(env or {})
        full_env["EMBERTIDE_TEST_CONTROL"] = "1"
        full_env.setdefault("WEBKIT_DISABLE_COMPOSITING_MODE", "1")
        self.proc = subprocess.Popen([exe, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=full_env, cwd=cwd,
                                     start_new_session=True)
        self.lines = queue.Queue()
        self.seen = []
        self.stderr = []
        threading.Thread(target=self._read, args=(self.proc.stdout, self.lines), daemon=True).start()
        threading.Thread(target=self._drain, daemon=True).start()

    @staticmethod
    def _read(stream, q):
        for line in stream:
            q.put(line.rstrip("\n"))
        q.put(None)

    def _drain(self):
        for line in self.proc.stderr:
            self.stderr.append(line)

    def next_line(self, prefixes, timeout=DEADLINE):
        """The next output line starting with one of `prefixes`; other lines are kept in seen."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no line starting with {prefixes}; saw {self.seen}; "
                                     f"stderr {''.join(self.stderr)[-2000:]}")
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError(f"program ended before {prefixes}; saw {self.seen}; "
                                     f"stderr {''.join(self.stderr)[-2000:]}")
            self.seen.append(line)
            if line.startswith(tuple(prefixes)):
                return line

    def wait_shown(self):
        self.next_line(["shown"])
        return self

    def send(self, script):
        """Starts `script` (an async function body) in the page without waiting for it."""
        self.proc.stdin.write(script.replace("\n", " ") + "\n")
        self.proc.stdin.flush()

    def eval(self, script):
        """Runs `script` in the page (see send); its JSON result, or raises."""
        self.send(script)
        line = self.next_line(["result ", "error "])
        if line.startswith("error "):
            raise AssertionError(f"script failed: {line}")
        return json.loads(line[len("result "):])

    def wait_exit(self, timeout=DEADLINE):
        return self.proc.wait(timeout=timeout)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=DEADLINE)

    def children(self):
        out = run("pgrep", "-P", str(self.proc.pid), check=False).stdout.split()
        return [int(p) for p in out]


class WindowManager:
    """xfwm4 without compositing, for the tests that need minimising, focus and moves."""

    def __init__(self):
        self.proc = subprocess.Popen(["xfwm4", "--compositor=off", "--sm-client-disable"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("the window manager", lambda: "window id" in
                 run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK", check=False).stdout)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def windows(name="EmberTide"):
    """Visible windows titled `name`, in creation order."""
    out = run("xdotool", "search", "--onlyvisible", "--name", f"^{name}$", check=False).stdout
    return [int(w) for w in out.split()]


def the_window():
    return wait_for("one visible window", lambda: (windows() or [None])[0])


def geometry(win):
    out = run("xdotool", "getwindowgeometry", "--shell", str(win)).stdout
    values = dict(line.split("=", 1) for line in out.split())
    return {k: int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT")}


def wm_state(win):
    """"Iconic" or "Normal", from the WM_STATE property that the window manager keeps."""
    out = run("xprop", "-id", str(win), "WM_STATE", check=False).stdout
    for word in ("Iconic", "Normal", "Withdrawn"):
        if f"window state: {word}" in out:
            return word
    return ""


def focused(win):
    return "_NET_WM_STATE_FOCUSED" in run("xprop", "-id", str(win), "_NET_WM_STATE", check=False).stdout


def top_window():
    """The client window on top of the window manager's stacking order."""
    out = run("xprop", "-root", "_NET_CLIENT_LIST_STACKING", check=False).stdout
    ids = [w.strip() for w in out.split("#", 1)[-1].split(",") if w.strip()]
    return int(ids[-1], 16) if ids else 0


def screenshot(win, path):
    run("import", "-window", str(win), path)
    return path


def xdotool(*args):
    run("xdotool", *map(str, args))


def private_runtime_dir():
    folder = tempfile.mkdtemp(prefix="embertide-run-")
    os.chmod(folder, 0o700)
    return folder
