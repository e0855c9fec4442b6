#!/usr/bin/env python3
"""How closely embertide-patch keeps to --limit-rate on a line faster than the limit.

  bench/wan/limit_rate.py [--build build] [--rates 800k,5M] [--workers 8] [--mbit 100] [--rtt-ms 40]
                          [--seconds 30]

For each rate it publishes a game of incompressible files (about `seconds` of downloading at that
rate) to a store on 127.0.0.1, serves it with nginx behind bench/wan/wan_proxy.py (one simulated
home line, faster than the limit), installs it with embertide-patch --limit-rate, and samples the
proxy's count of bytes sent to the client every 100 ms. It reports the mean rate over the
download and the worst 5 s window above and below the limit: every window of 50 consecutive
samples between the first chunk byte and the last, its bytes against rate × 5 s. What the line
carries is what a player sharing it sees; it runs a little ahead of what the client has read by
the bytes in the sockets' buffers.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench", "update"))
from bench import PlainServer, WanLine  # noqa: E402

SAMPLE_S = 0.1
WINDOW = 50  # samples: 5 s


def parse_rate(text):
    unit = {"k": 1 << 10, "m": 1 << 20, "g": 1 << 30}.get(text[-1].lower(), 1)
    return int(text[:-1] if unit != 1 else text) * unit


def make_game(folder, size, seed):
    os.makedirs(os.path.join(folder, "data"), exist_ok=True)
    with open(os.path.join(folder, "game.bin"), "wb") as f:
        f.write(b"#!/bin/sh\n")
    left, n = size, 0
    rnd = __import__("random").Random(seed)
    while left > 0:
        part = min(left, 8 << 20)
        with open(os.path.join(folder, "data", f"pack{n:03}.bin"), "wb") as f:
            f.write(rnd.randbytes(part))
        left -= part
        n += 1


def windows(samples, rate):
    """(mean rate, worst window above, worst window below), as fractions of the rate."""
    # The download: from the last sample still at the small requests' count to the first at the end.
    total = samples[-1][1]
    start = next(i for i, (_, b) in enumerate(samples) if b > samples[0][1] + 64 * 1024) - 1
    end = next(i for i, (_, b) in enumerate(samples) if b >= total)
    mean = (samples[end][1] - samples[start][1]) / (samples[end][0] - samples[start][0])
    hi = lo = None
    for i in range(start, end - WINDOW + 1):
        (t0, b0), (t1, b1) = samples[i], samples[i + WINDOW]
        r = (b1 - b0) / (t1 - t0) / rate - 1
        hi = r if hi is None else max(hi, r)
        lo = r if lo is None else min(lo, r)
    return mean / rate - 1, hi, lo, samples[end][0] - samples[start][0]


def run(a, rate_text, work):
    rate = parse_rate(rate_text)
    tools = os.path.join(os.path.abspath(a.build), "tools")
    patch = os.path.join(tools, "patch", "embertide-patch")
    publish = os.path.join(tools, "publish", "embertide-publish")
    game, store, dest = (os.path.join(work, n) for n in ("game", "store", "dest"))
    key = os.path.join(work, "k")
    if not os.path.exists(key + ".key"):
        subprocess.run([publish, "keygen", key], check=True, stdout=subprocess.DEVNULL)
    for d in (game, store, dest):
        shutil.rmtree(d, ignore_errors=True)
    make_game(game, rate * a.seconds, 7)
    subprocess.run([publish, "release", "--store", store, "--key", key + ".key", "--version", "1",
                    "--executable", "game.bin", "--level", "1", game], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with PlainServer(store, os.path.join(work, "nginx")) as srv, WanLine(a.rtt_ms, a.mbit, [srv.port]) as line:
        samples, done = [], threading.Event()

        def sample():
            t0 = time.monotonic()
            while not done.is_set():
                samples.append((time.monotonic() - t0, line.counters()["down_bytes"]))
                time.sleep(max(0.0, t0 + len(samples) * SAMPLE_S - time.monotonic()))

        th = threading.Thread(target=sample)
        th.start()
        feed = f"http://127.0.0.1:{line.ports[srv.port]}/patch"
        began = time.monotonic()
        p = subprocess.run([patch, "--dir", dest, "--feed", feed, "--pub", key + ".pub", "--workers", str(a.workers),
                            "--limit-rate", rate_text, "--json"], capture_output=True, text=True)
        wall = time.monotonic() - began
        time.sleep(3 * SAMPLE_S)
        done.set()
        th.join()
    if p.returncode != 0:
        raise RuntimeError(p.stderr)
    report = json.loads(p.stdout)
    mean, hi, lo, span = windows(samples, rate)
    return {"rate": rate_text, "bytes_per_s": rate, "workers": a.workers, "line_mbit": a.mbit,
            "downloaded": report["downloaded"], "wall_s": round(wall, 1), "download_s": round(span, 1),
            "mean": round(mean * 100, 1), "worst_5s_above": round(hi * 100, 1), "worst_5s_below": round(lo * 100, 1)}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rates", default="800k,5M")
    ap.add_argument("--workers", type=int, default=8)
    ap.add_argument("--mbit", type=float, default=100)
    ap.add_argument("--rtt-ms", type=float, default=40)
    ap.add_argument("--seconds", type=int, default=30, help="length of each download at its rate")
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="embertide-limit-")
    try:
        print("rate   workers  line      downloaded  download  mean    worst 5 s above  below")
        for r in a.rates.split(","):
            res = run(a, r, work)
            print(f"{res['rate']:<6} {res['workers']:>7}  {res['line_mbit']:g} Mbit  {res['downloaded']:>10}  "
                  f"{res['download_s']:>6} s  {res['mean']:+5.1f} %  {res['worst_5s_above']:+13.1f} %  "
                  f"{res['worst_5s_below']:+5.1f} %", flush=True)
            print(json.dumps(res), file=sys.stderr)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
