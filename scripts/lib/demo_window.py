#!/usr/bin/env python3
"""The demo's launcher window without a display: run inside a virtual X server (xvfb-run), it
starts the launcher through its test control, saves a screenshot while the game installs and
one when it is ready to play, prints what the player reads, and closes the window.

  demo_window.py --launcher EXE --out FOLDER -- LAUNCHER_ARGS...

The launcher's environment (LOCALAPPDATA, EMBERTIDE_TEST_CACERT) is passed through.
"""

import argparse
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))

from window import Program, private_runtime_dir, screenshot, the_window  # noqa: E402

WAIT = 300  # seconds an install may take on a slow machine


def view(p):
    return p.eval("return await window.embertide.app.View()")


def wait_view(p, what, pred):
    end = time.monotonic() + WAIT
    while time.monotonic() < end:
        v = view(p)
        if pred(v):
            return v
        time.sleep(0.1)
    raise SystemExit(f"the launcher never showed {what}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--launcher", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("args", nargs="*")
    a = ap.parse_args()
    runtime = private_runtime_dir()
    p = Program(a.launcher, env={"XDG_RUNTIME_DIR": runtime}, args=a.args)
    try:
        p.next_line(["shown"], timeout=60)
        win = the_window()
        install = os.path.join(a.out, "launcher-install.png")
        v = wait_view(p, "the install", lambda v: v["phase"] == "updating" and v["speed"] > 0 or v["phase"] == "ready")
        if v["phase"] == "updating":
            time.sleep(0.5)  # a frame or two with the bar moving
            screenshot(win, install)
            print(f"  installing: {v['message']}  ->  {os.path.relpath(install)}")
        v = wait_view(p, "the end of the install", lambda v: v["phase"] not in ("connecting", "updating"))
        time.sleep(0.8)  # the bar's last transition
        ready = os.path.join(a.out, "launcher-ready.png")
        screenshot(win, ready)
        print(f"  {v['phase']}: {v['message']} (installed {v['installed'] or 'nothing'})  ->  {os.path.relpath(ready)}")
        p.send("await window.embertide.app.Quit()")
        p.wait_exit(timeout=30)
        return 0 if v["phase"] == "ready" else 1
    finally:
        p.stop()
        shutil.rmtree(runtime, True)


if __name__ == "__main__":
    sys.exit(main())
