#!/usr/bin/env python3
"""A throw-away HTTPS update store on 127.0.0.1: nginx serving a store folder as /patch/.

Nothing is added to the system's trusted certificates. Each process that starts servers makes
its own test CA once, in a private temporary folder removed when the process ends; its
certificate is `srv.ca_file`, which clients are told to trust on top of the system's roots
(`embertide-patch --cacert FILE`). The CA's private key never leaves that folder. Older
versions installed a CA system-wide; `testserver.py uninstall-ca` removes it.

Each server gets its own temp folder with a leaf certificate for 127.0.0.1 and localhost, the
nginx configuration, pid file, temp paths and logs. nginx runs as a child (daemon off) and is
stopped on exit. It serves the store through the repository's packaging/nginx/store.conf (cache
headers, nothing but objects and descriptors) over HTTP/2. Locations:
  /patch/       the store folder
  /slow/patch/  the same folder, each response throttled to `slow_rate` bytes a second
Paths that match the regular expression `drip` are throttled to DRIP_RATE bytes a second
instead, under either location: a host that is never silent, yet never gets anywhere.
The access log has one line per request: "$request $status $body_bytes_sent".

Python:   with TestServer(store_dir) as srv: srv.feed  -> "https://127.0.0.1:PORT/patch",
                                             srv.ca_file -> the CA certificate to trust
Shell:    testserver.py serve --store DIR --url-file FILE --ca-file FILE   (until SIGINT/SIGTERM)
"""

import argparse
import atexit
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from collections import Counter
from dataclasses import dataclass

# Where versions before --cacert installed their CA; only `uninstall-ca` still looks there.
OLD_CA_DIR = "/tmp/embertide-test-ca"
OLD_CA_INSTALLED = "/usr/local/share/ca-certificates/embertide-test-ca.crt"
# Bytes a second of a dripping path (TestServer's `drip`).
DRIP_RATE = 64
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
# The configuration the repository ships for serving a store; the test servers include it.
STORE_CONF = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "packaging", "nginx", "store.conf"))


class CAUnavailable(Exception):
    """No test CA can be made here (openssl is missing)."""


def _run(args, **kw):
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def _make_ca(ca_crt, ca_key, name):
    _run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
          "-nodes", "-keyout", ca_key, "-out", ca_crt, "-days", "2", "-subj", "/CN=" + name,
          "-addext", "basicConstraints=critical,CA:TRUE",
          "-addext", "keyUsage=critical,keyCertSign,cRLSign"])


_process_ca = None


def test_ca():
    """(ca_crt, ca_key) of this process's test CA, made on first use in a private folder that is
    removed when the process ends."""
    global _process_ca
    if _process_ca is None:
        if shutil.which("openssl") is None:
            raise CAUnavailable("openssl is not installed (scripts/install-deps)")
        folder = tempfile.mkdtemp(prefix="embertide-test-ca-")
        atexit.register(shutil.rmtree, folder, True)
        ca_crt, ca_key = os.path.join(folder, "ca.crt"), os.path.join(folder, "ca.key")
        _make_ca(ca_crt, ca_key, f"EmberTide test CA {os.getpid()}-{int(time.time())}")
        _process_ca = (ca_crt, ca_key)
    return _process_ca


def uninstall_ca():
    """Removes the CA that versions before --cacert installed system-wide, if it is there."""
    had = os.path.exists(OLD_CA_INSTALLED)
    if had:
        os.remove(OLD_CA_INSTALLED)
        _run(["update-ca-certificates", "--fresh"])
    shutil.rmtree(OLD_CA_DIR, ignore_errors=True)
    return had


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@dataclass
class Request:
    method: str
    path: str      # without the query
    status: int
    sent: int      # body bytes sent
    at: float = 0.0    # when the answer ended, seconds since the epoch
    took: float = 0.0  # from the request's first byte to the answer's last, seconds


def write_nginx_conf(tmp, server, http_extra=""):
    """Writes tmp/nginx.conf for an nginx of our own: pid, logs and temp paths under `tmp`, the
    access log "$request $status $body_bytes_sent $msec $request_time", and one server block with `server` inside."""
    for d in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
        os.makedirs(os.path.join(tmp, d), exist_ok=True)
    # Workers would otherwise drop to "nobody" and could not read 0700 temp folders.
    user = "user root;" if os.geteuid() == 0 else ""
    conf = f"""
{user}
daemon off;
master_process on;
worker_processes 1;
pid {tmp}/nginx.pid;
error_log {tmp}/error.log warn;
events {{ worker_connections 512; }}
http {{
    types {{ application/json json; }}
    default_type application/octet-stream;
    client_body_temp_path {tmp}/client_body;
    proxy_temp_path {tmp}/proxy;
    fastcgi_temp_path {tmp}/fastcgi;
    uwsgi_temp_path {tmp}/uwsgi;
    scgi_temp_path {tmp}/scgi;
    log_format counts '$request $status $body_bytes_sent $msec $request_time';
    access_log {tmp}/access.log counts;
    sendfile on;
    {http_extra}
    server {{
        {server}
    }}
}}
"""
    with open(os.path.join(tmp, "nginx.conf"), "w") as f:
        f.write(conf)


def wait_ready(port, proc, timeout=15.0):
    """True once something accepts connections on 127.0.0.1:port; False if `proc` ends first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class TestServer:
    """nginx over TLS on 127.0.0.1 serving `store` as /patch/ (see the module text)."""

    # What may be wrong with the server's certificate: nothing, signed by a CA of its own that
    # no client is given, out of date, or made for another host name.
    FLAWS = ("none", "other-ca", "expired", "wrong-name")

    def __init__(self, store, slow_rate=262144, flaw="none", drip=None):
        self.store = os.path.abspath(store)
        self.slow_rate = int(slow_rate)
        self.drip = drip
        if flaw not in self.FLAWS:
            raise ValueError(f"unknown certificate flaw {flaw!r}")
        self.flaw = flaw
        self.proc = None
        self.tmp = None
        self.port = None

    @property
    def base(self):
        return f"https://127.0.0.1:{self.port}"

    @property
    def feed(self):
        return self.base + "/patch"

    @property
    def slow_feed(self):
        return self.base + "/slow/patch"

    @property
    def access_log(self):
        return os.path.join(self.tmp, "access.log")

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    @property
    def ca_file(self):
        """The certificate of the CA that clients trust for this server (for a server whose
        certificate another CA signed, the process's CA all the same)."""
        return test_ca()[0]

    def start(self):
        ca_crt, ca_key = test_ca()
        self.tmp = tempfile.mkdtemp(prefix="embertide-nginx-")
        if self.flaw == "other-ca":
            ca_crt, ca_key = os.path.join(self.tmp, "ca.crt"), os.path.join(self.tmp, "ca.key")
            _make_ca(ca_crt, ca_key, "EmberTide untrusted test CA")
        key, crt = os.path.join(self.tmp, "server.key"), os.path.join(self.tmp, "server.crt")
        csr, ext = os.path.join(self.tmp, "server.csr"), os.path.join(self.tmp, "server.ext")
        host, names = "127.0.0.1", "IP:127.0.0.1,DNS:localhost"
        if self.flaw == "wrong-name":
            host, names = "store.example.invalid", "DNS:store.example.invalid"
        with open(ext, "w") as f:
            f.write("basicConstraints=critical,CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=serverAuth\n"
                    f"subjectAltName={names}\n")
        _run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + host])
        # -days -1: valid from now until a day ago, so out of date from the start.
        days = "-1" if self.flaw == "expired" else "2"
        _run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key,
              "-CAcreateserial", "-CAserial", os.path.join(self.tmp, "ca.srl"),
              "-days", days, "-extfile", ext, "-out", crt])
        last = ""
        for _ in range(5):
            self.port = _free_port()
            self._write_conf(crt, key)
            err = open(os.path.join(self.tmp, "stderr.log"), "w")
            self.proc = subprocess.Popen([NGINX, "-p", self.tmp, "-c", os.path.join(self.tmp, "nginx.conf")],
                                         stdin=subprocess.DEVNULL, stdout=err, stderr=err)
            err.close()
            if self._wait_ready():
                return self
            last = self._logs()
            self._kill()
        self.stop()
        raise RuntimeError("nginx did not start:\n" + last)

    def _write_conf(self, crt, key):
        # The shipped configuration expects the store under the server's root: both prefixes
        # are links to the store folder there.
        www = os.path.join(self.tmp, "www")
        for prefix in ("patch", "slow/patch"):
            link = os.path.join(www, prefix)
            os.makedirs(os.path.dirname(link), exist_ok=True)
            if not os.path.islink(link):
                os.symlink(self.store, link)
        server = f"""listen 127.0.0.1:{self.port} ssl http2;
        server_name 127.0.0.1 localhost;
        ssl_certificate {crt};
        ssl_certificate_key {key};
        root {www};
        limit_rate $store_rate;
        include {STORE_CONF};"""
        drip = f'"~{self.drip}" {DRIP_RATE}; ' if self.drip else ""
        write_nginx_conf(self.tmp, server, "keepalive_timeout 30s;\n"
                         f"    map $uri $store_rate {{ {drip}~^/slow/ {self.slow_rate}; default 0; }}")

    def _wait_ready(self, timeout=15.0):
        return wait_ready(self.port, self.proc, timeout)

    def _logs(self):
        out = []
        for name in ("stderr.log", "error.log"):
            try:
                with open(os.path.join(self.tmp, name)) as f:
                    out.append(f.read())
            except OSError:
                pass
        return "".join(out)

    def _kill(self):
        if self.proc and self.proc.poll() is None:
            # SIGTERM is nginx's fast shutdown: the master ends its workers and exits.
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def halt(self):
        """Stops nginx (its connections close) and keeps its access log for reading."""
        self._kill()

    def stop(self):
        self._kill()
        if self.tmp:
            shutil.rmtree(self.tmp, ignore_errors=True)
            self.tmp = None

    # Access log reading.

    def requests(self):
        """Every request logged so far, oldest first."""
        out = []
        try:
            with open(self.access_log) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return out
        for line in lines:
            parts = line.split(" ")
            # "$request $status $body_bytes_sent $msec $request_time": the request line itself
            # has spaces.
            if len(parts) < 6:
                continue
            method, target, status, sent = parts[0], parts[1], parts[-4], parts[-3]
            out.append(Request(method, target.split("?", 1)[0], int(status), int(sent), float(parts[-2]),
                               float(parts[-1])))
        return out

    def mark(self):
        """A position in the access log; `requests_since(mark)` gives what came after it."""
        return len(self.requests())

    def requests_since(self, mark):
        return self.requests()[mark:]

    @staticmethod
    def chunk_requests(reqs):
        """Counter of chunk hash -> requests, for requests under .../chunks/."""
        return Counter(r.path.rsplit("/", 1)[1] for r in reqs if "/chunks/" in r.path)


def _serve(args):
    srv = TestServer(args.store, slow_rate=args.slow_rate)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    try:
        srv.start()
    except CAUnavailable as e:
        print(f"testserver: {e}", file=sys.stderr)
        return 1
    try:
        if args.ca_file:
            shutil.copyfile(srv.ca_file, args.ca_file)
        if args.url_file:
            with open(args.url_file + ".tmp", "w") as f:
                f.write(srv.feed + "\n")
            os.replace(args.url_file + ".tmp", args.url_file)
        print(f"testserver: serving {srv.store} at {srv.feed} (access log {srv.access_log})",
              file=sys.stderr, flush=True)
        while not stop and srv.proc.poll() is None:
            time.sleep(0.2)
        return 0 if stop else 1
    finally:
        srv.stop()


def main(argv):
    p = argparse.ArgumentParser(description="HTTPS test update store (nginx) on 127.0.0.1")
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("serve", help="serve a store folder until SIGINT/SIGTERM")
    s.add_argument("--store", required=True)
    s.add_argument("--url-file", help="write the feed URL here once the server answers")
    s.add_argument("--ca-file", help="copy the certificate of the CA to trust here (before the URL file)")
    s.add_argument("--slow-rate", type=int, default=262144)
    sub.add_parser("uninstall-ca", help="remove the CA that older versions installed system-wide")
    args = p.parse_args(argv)
    if args.cmd == "serve":
        return _serve(args)
    print("removed" if uninstall_ca() else "not installed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
