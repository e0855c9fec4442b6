#!/usr/bin/env python3
"""A home line in user space: a TCP proxy that gives every connection through it a round-trip
time and a shared bandwidth, for benchmarks on a machine whose kernel has no traffic shaping.

  wan_proxy.py --rtt-ms 40 --mbit 100 --map 8443:127.0.0.1:443 [--map ...] [--control PORT]

Each --map listens on 127.0.0.1:LISTEN and forwards to HOST:PORT. The model, per direction
(client to server, server to client):
- one token bucket for every connection of every map, like the one line of a house: bytes
  leave at the line rate, in the order they were offered, at most one read (32 KiB) of each
  connection waiting at a time, so parallel connections share the rate about evenly; the
  bucket holds 128 KiB, which lets the line catch up when the proxy was kept off the CPU;
- then a delay line of half the round trip: bytes arrive that long after they left, whatever
  follows them (a pipe, not stop-and-wait), so a window of data can be on the way at once;
- a new connection costs one round trip (the handshake) before its first byte leaves.
The TCP connections on each side are loopback connections with their own large windows:
slow start and loss are not modelled.

The control port, when given, answers every connection with one JSON line of counters
(connections, bytes each way) and closes; it is not shaped.
"""

import argparse
import asyncio
import json
import signal
import sys

READ = 32 * 1024  # what one connection offers the line at a time
BACKLOG = 8 << 20  # bytes a connection may have in its delay line before it stops reading


class Line:
    """One direction: a shared token bucket, then a fixed delay."""

    def __init__(self, bytes_per_s, delay_s, burst=4 * READ):
        self.rate, self.delay, self.burst = float(bytes_per_s), float(delay_s), float(burst)
        self.tokens = self.burst
        self.stamp = None
        self.bytes = 0

    def depart(self, n, now):
        """The time at which n bytes offered at `now` have left the bucket. Tokens may go
        negative: that is the queue of bytes other connections offered first."""
        if self.stamp is None:
            self.stamp = now
        self.tokens = min(self.burst, self.tokens + (now - self.stamp) * self.rate)
        self.stamp = now
        self.tokens -= n
        self.bytes += n
        return now + max(0.0, -self.tokens / self.rate)


async def sleep_until(loop, t):
    d = t - loop.time()
    if d > 0:
        await asyncio.sleep(d)


async def carry(loop, line, reader, writer):
    """Moves one direction of one connection through `line` until end of file."""
    queue = asyncio.Queue()
    room = asyncio.Event()
    room.set()
    held = 0

    async def deliver():
        nonlocal held
        try:
            while True:
                at, data = await queue.get()
                await sleep_until(loop, at)
                if data is None:
                    if writer.can_write_eof():
                        writer.write_eof()
                    return
                writer.write(data)
                await writer.drain()
                held -= len(data)
                if held < BACKLOG:
                    room.set()
        except (ConnectionError, OSError):
            return

    task = asyncio.ensure_future(deliver())
    try:
        while True:
            data = await reader.read(READ)
            if not data:
                break
            left = line.depart(len(data), loop.time())
            # One read of this connection waits in the bucket at a time: the next is offered only
            # once this one has left, which interleaves parallel connections.
            await sleep_until(loop, left)
            held += len(data)
            if held >= BACKLOG:
                room.clear()
            queue.put_nowait((left + line.delay, data))
            await room.wait()
    except (ConnectionError, OSError):
        pass
    queue.put_nowait((loop.time() + line.delay, None))
    await task


class Proxy:
    def __init__(self, rtt_s, bytes_per_s):
        self.rtt = rtt_s
        self.up = Line(bytes_per_s, rtt_s / 2)
        self.down = Line(bytes_per_s, rtt_s / 2)
        self.connections = 0
        self.servers = []

    def counters(self):
        return {"connections": self.connections, "up_bytes": self.up.bytes, "down_bytes": self.down.bytes}

    async def handle(self, creader, cwriter, host, port):
        loop = asyncio.get_running_loop()
        self.connections += 1
        start = loop.time()
        try:
            sreader, swriter = await asyncio.open_connection(host, port)
        except OSError:
            cwriter.close()
            return
        # The handshake: SYN out, SYN-ACK back; the client's first byte leaves after it.
        await sleep_until(loop, start + self.rtt)
        try:
            await asyncio.gather(carry(loop, self.up, creader, swriter), carry(loop, self.down, sreader, cwriter))
        finally:
            for w in (swriter, cwriter):
                w.close()

    async def control(self, reader, writer):
        writer.write((json.dumps(self.counters()) + "\n").encode())
        await writer.drain()
        writer.close()

    async def start(self, maps, control_port=None):
        for listen, host, port in maps:
            srv = await asyncio.start_server(lambda r, w, h=host, p=port: self.handle(r, w, h, p),
                                             "127.0.0.1", listen)
            self.servers.append(srv)
        if control_port is not None:
            self.servers.append(await asyncio.start_server(self.control, "127.0.0.1", control_port))

    def ports(self):
        return [s.sockets[0].getsockname()[1] for s in self.servers]


def parse_map(text):
    listen, host, port = text.split(":")
    return int(listen), host, int(port)


async def serve(a):
    proxy = Proxy(a.rtt_ms / 1000.0, a.mbit * 1e6 / 8)
    await proxy.start([parse_map(m) for m in a.map], a.control)
    # The ports actually bound (0 asks for a free one), in the order given, control last.
    print(" ".join(str(p) for p in proxy.ports()), flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--rtt-ms", type=float, required=True, help="round-trip time in milliseconds")
    p.add_argument("--mbit", type=float, required=True, help="line rate in megabits a second, each way")
    p.add_argument("--map", action="append", required=True, help="LISTEN:HOST:PORT (LISTEN 0: any free port)")
    p.add_argument("--control", type=int, help="port of the counters (0: any free port)")
    asyncio.run(serve(p.parse_args(argv)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
