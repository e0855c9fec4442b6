#!/usr/bin/env python3
"""The benchmark's simulated line (bench/wan/wan_proxy.py): delay, rate, one bucket per direction
shared by every connection, and bytes that arrive intact and in order.

Times are checked against what the line allows: never faster than its model (exact lower
bounds), and not much slower (generous upper bounds, for a loaded machine)."""

import hashlib
import json
import os
import socket
import socketserver
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PROXY = os.path.join(os.path.dirname(os.path.dirname(HERE)), "bench", "wan", "wan_proxy.py")

RTT = 0.1  # seconds
RATE = 2_000_000  # bytes a second (16 Mbit/s)
BURST = 128 * 1024  # what the bucket may let through at once
SLACK = 0.4  # seconds a loaded machine may add


class Echo(socketserver.BaseRequestHandler):
    def handle(self):
        while data := self.request.recv(65536):
            self.request.sendall(data)


class Source(socketserver.BaseRequestHandler):
    """Sends the number of bytes the client asks for (a decimal line), then closes."""

    def handle(self):
        n = int(self.request.makefile("rb").readline())
        block = os.urandom(65536)
        while n:
            k = min(n, len(block))
            self.request.sendall(block[:k])
            n -= k


class Sink(socketserver.BaseRequestHandler):
    """Reads to end of file, answers the SHA-256 of what it got."""

    def handle(self):
        h = hashlib.sha256()
        while data := self.request.recv(65536):
            h.update(data)
        self.request.sendall(h.hexdigest().encode())


def recv_all(s):
    out = bytearray()
    while data := s.recv(65536):
        out += data
    return bytes(out)


class WanProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.servers = []
        ports = []
        for handler in (Echo, Source, Sink):
            srv = socketserver.ThreadingTCPServer(("127.0.0.1", 0), handler)
            srv.daemon_threads = True
            threading.Thread(target=srv.serve_forever, daemon=True).start()
            cls.servers.append(srv)
            ports.append(srv.server_address[1])
        cmd = [sys.executable, PROXY, "--rtt-ms", str(RTT * 1000), "--mbit", str(RATE * 8 / 1e6), "--control", "0"]
        for p in ports:
            cmd += ["--map", f"0:127.0.0.1:{p}"]
        cls.proxy = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
        cls.echo, cls.source, cls.sink, cls.control = (int(p) for p in cls.proxy.stdout.readline().split())

    @classmethod
    def tearDownClass(cls):
        cls.proxy.terminate()
        cls.proxy.wait(timeout=10)
        for srv in cls.servers:
            srv.shutdown()
            srv.server_close()

    def connect(self, port):
        s = socket.create_connection(("127.0.0.1", port))
        self.addCleanup(s.close)
        return s

    def download(self, n, out=None, key=None):
        s = self.connect(self.source)
        s.sendall(f"{n}\n".encode())
        got = len(recv_all(s))
        if out is not None:
            out[key] = (got, time.monotonic())
        return got

    def counters(self):
        with socket.create_connection(("127.0.0.1", self.control)) as s:
            return json.loads(recv_all(s))

    def test_a_connection_costs_a_round_trip_and_each_exchange_another(self):
        t0 = time.monotonic()
        s = self.connect(self.echo)
        s.sendall(b"x")
        self.assertEqual(s.recv(1), b"x")
        first = time.monotonic() - t0
        t1 = time.monotonic()
        s.sendall(b"y")
        self.assertEqual(s.recv(1), b"y")
        second = time.monotonic() - t1
        self.assertGreaterEqual(first, 2 * RTT - 0.005)
        self.assertLess(first, 2 * RTT + SLACK)
        self.assertGreaterEqual(second, RTT - 0.005)
        self.assertLess(second, RTT + SLACK)

    def test_a_download_takes_its_bytes_at_the_line_rate(self):
        n = 2 * RATE
        t0 = time.monotonic()
        self.assertEqual(self.download(n), n)
        took = time.monotonic() - t0
        # The request goes up after the handshake, the bytes come down behind it.
        floor = 1.5 * RTT + (n - BURST) / RATE
        self.assertGreaterEqual(took, floor)
        self.assertLess(took, 1.25 * floor + SLACK)

    def test_parallel_connections_share_one_bucket_evenly(self):
        n = RATE  # each; two of them need two seconds of line
        done = {}
        t0 = time.monotonic()
        threads = [threading.Thread(target=self.download, args=(n, done, k)) for k in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        ends = sorted(end - t0 for _, end in done.values())
        self.assertEqual([got for got, _ in done.values()], [n, n])
        floor = 1.5 * RTT + (2 * n - BURST) / RATE
        self.assertGreaterEqual(ends[1], floor)
        self.assertLess(ends[1], 1.25 * floor + SLACK)
        # Even shares: the first finishes near the end too, not after half the time.
        self.assertGreater(ends[0], 0.8 * floor)

    def test_each_direction_has_its_own_bucket(self):
        n = 2 * RATE
        up = self.connect(self.sink)
        result = {}

        def send():
            up.sendall(os.urandom(n))
            up.shutdown(socket.SHUT_WR)
            result["sink"] = recv_all(up)

        t0 = time.monotonic()
        sender = threading.Thread(target=send)
        sender.start()
        self.assertEqual(self.download(n), n)
        sender.join()
        took = time.monotonic() - t0
        self.assertEqual(len(result["sink"]), 64)
        # One shared bucket would need twice the time.
        self.assertLess(took, 1.5 * RTT + 1.4 * n / RATE + SLACK)

    def test_bytes_arrive_intact_in_order_and_end_of_file_passes_through(self):
        data = os.urandom(3 * 1024 * 1024 + 7)
        before = self.counters()
        s = self.connect(self.echo)
        got = bytearray()

        def read():
            while len(got) < len(data):
                chunk = s.recv(65536)
                if not chunk:
                    break
                got.extend(chunk)

        reader = threading.Thread(target=read)
        reader.start()
        s.sendall(data)
        reader.join()
        self.assertEqual(hashlib.sha256(got).hexdigest(), hashlib.sha256(data).hexdigest())

        # A half-closed upload still gets its answer.
        s = self.connect(self.sink)
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        self.assertEqual(recv_all(s).decode(), hashlib.sha256(data).hexdigest())

        after = self.counters()
        self.assertEqual(after["connections"] - before["connections"], 2)
        self.assertEqual(after["up_bytes"] - before["up_bytes"], 2 * len(data))
        self.assertEqual(after["down_bytes"] - before["down_bytes"], len(data) + 64)


if __name__ == "__main__":
    unittest.main()
