#!/usr/bin/python3
"""Idle cost of the launcher's window: CPU time and memory of the launcher and its web engine
processes (web content and network) together, after the window has shown and settled.

Run it under an X server, e.g.
  xvfb-run -a -s "-screen 0 1280x800x24" bench/window/idle.py build/src/app/embertide-launcher --feed URL
Needs a build with test hooks (any build type but Release): the window reports when it shows.
Prints one line per process and the totals: CPU as a percentage of one core over the window of
measurement, and the proportional set size (PSS, shared pages split between their users).
"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))

from window import Program, private_runtime_dir, run  # noqa: E402

SETTLE = float(os.environ.get("IDLE_SETTLE", "10"))
SPAN = float(os.environ.get("IDLE_SPAN", "60"))
TICK = os.sysconf("SC_CLK_TCK")


def family(pid):
    out = [pid]
    for child in run("pgrep", "-P", str(pid), check=False).stdout.split():
        out += family(int(child))
    return out


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def pss_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def name(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()


def main():
    runtime = private_runtime_dir()
    env = {"XDG_RUNTIME_DIR": runtime, "LOCALAPPDATA": os.path.join(runtime, "data")}
    p = Program(sys.argv[1], env=env, args=sys.argv[2:])
    try:
        p.wait_shown()
        time.sleep(SETTLE)
        pids = family(p.proc.pid)
        before = {pid: cpu_ticks(pid) for pid in pids}
        start = time.monotonic()
        time.sleep(SPAN)
        elapsed = time.monotonic() - start
        total_cpu = total_pss = 0.0
        for pid in pids:
            cpu = (cpu_ticks(pid) - before[pid]) / TICK / elapsed * 100
            pss = pss_kib(pid) / 1024
            total_cpu += cpu
            total_pss += pss
            print(f"{name(pid):<24} cpu {cpu:6.2f} %   pss {pss:7.1f} MiB")
        print(f"{'together':<24} cpu {total_cpu:6.2f} %   pss {total_pss:7.1f} MiB   ({elapsed:.0f} s idle)")
    finally:
        p.stop()


if __name__ == "__main__":
    main()
