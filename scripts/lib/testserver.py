#!/usr/bin/env python3
"""A throw-away HTTPS update store on 127.0.0.1: nginx serving a store folder as /patch/.

The patcher never weakens certificate checks, so the test server's certificate must chain to a
CA that the system trusts. A test CA is made once into /tmp/embertide-test-ca (root only) and
installed as /usr/local/share/ca-certificates/embertide-test-ca.crt; later runs reuse it
because update-ca-certificates takes many seconds. `testserver.py uninstall-ca` removes it.

Each server gets its own temp folder with a leaf certificate for 127.0.0.1 and localhost, the
nginx configuration, pid file, temp paths and logs. nginx runs as a child (daemon off) and is
stopped on exit. Locations:
  /patch/       the store folder
  /slow/patch/  the same folder, each response throttled to `slow_rate` bytes a second
The access log has one line per request: "$request $status $body_bytes_sent".

Python:   with TestServer(store_dir) as srv: srv.feed  -> "https://127.0.0.1:PORT/patch"
Shell:    testserver.py serve --store DIR --url-file FILE   (runs until SIGINT/SIGTERM)
"""

import argparse
import fcntl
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

CA_DIR = "/tmp/embertide-test-ca"
CA_LOCK = "/tmp/embertide-test-ca.lock"
CA_INSTALLED = "/usr/local/share/ca-certificates/embertide-test-ca.crt"
CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"


class CAUnavailable(Exception):
    """The test CA cannot be made trusted here (not root, or no openssl/ca-certificates)."""


def _run(args, **kw):
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def _pem_body(path):
    with open(path) as f:
        return "".join(line.strip() for line in f if not line.startswith("-----"))


def _bundle_has(ca_crt):
    try:
        with open(CA_BUNDLE) as f:
            bundle = "".join(line.strip() for line in f)
    except OSError:
        return False
    return _pem_body(ca_crt) in bundle


def _ca_usable(ca_crt, ca_key):
    if not (os.path.exists(ca_crt) and os.path.exists(ca_key)):
        return False
    # Still valid for a day: a server made now must not outlive its CA during a run.
    r = subprocess.run(["openssl", "x509", "-in", ca_crt, "-noout", "-checkend", "86400"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return r.returncode == 0


def _make_ca(ca_crt, ca_key, name):
    _run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
          "-nodes", "-keyout", ca_key, "-out", ca_crt, "-days", "30", "-subj", "/CN=" + name,
          "-addext", "basicConstraints=critical,CA:TRUE",
          "-addext", "keyUsage=critical,keyCertSign,cRLSign"])


def ensure_ca():
    """Returns (ca_crt, ca_key) of a test CA that the system trust store holds."""
    if shutil.which("openssl") is None:
        raise CAUnavailable("openssl is not installed (scripts/install-deps)")
    if shutil.which("update-ca-certificates") is None:
        raise CAUnavailable("update-ca-certificates is missing (package ca-certificates)")
    ca_crt, ca_key = os.path.join(CA_DIR, "ca.crt"), os.path.join(CA_DIR, "ca.key")
    if os.geteuid() != 0:
        raise CAUnavailable("installing the test CA into the system trust store needs root")
    with open(CA_LOCK, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not _ca_usable(ca_crt, ca_key):
            shutil.rmtree(CA_DIR, ignore_errors=True)
            os.makedirs(CA_DIR, mode=0o700)
            _make_ca(ca_crt, ca_key, f"EmberTide test CA {os.getpid()}-{int(time.time())}")
        installed_same = os.path.exists(CA_INSTALLED) and _pem_body(CA_INSTALLED) == _pem_body(ca_crt)
        if not installed_same or not _bundle_has(ca_crt):
            try:
                os.makedirs(os.path.dirname(CA_INSTALLED), exist_ok=True)
                shutil.copyfile(ca_crt, CA_INSTALLED)
                os.chmod(CA_INSTALLED, 0o644)
                _run(["update-ca-certificates"])
            except (OSError, subprocess.CalledProcessError) as e:
                raise CAUnavailable(f"could not install the test CA into the system trust store: {e}")
            if not _bundle_has(ca_crt):
                raise CAUnavailable(f"update-ca-certificates did not add the test CA to {CA_BUNDLE}")
    return ca_crt, ca_key


def uninstall_ca():
    with open(CA_LOCK, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        had = os.path.exists(CA_INSTALLED)
        if had:
            os.remove(CA_INSTALLED)
            _run(["update-ca-certificates", "--fresh"])
        shutil.rmtree(CA_DIR, ignore_errors=True)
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


def write_nginx_conf(tmp, server, http_extra=""):
    """Writes tmp/nginx.conf for an nginx of our own: pid, logs and temp paths under `tmp`, the
    access log "$request $status $body_bytes_sent", and one server block with `server` inside."""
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
    log_format counts '$request $status $body_bytes_sent';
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

    def __init__(self, store, slow_rate=262144, trusted=True):
        self.store = os.path.abspath(store)
        self.slow_rate = int(slow_rate)
        # trusted=False signs the certificate with a CA of its own that nobody trusts.
        self.trusted = trusted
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

    def start(self):
        ca_crt, ca_key = ensure_ca()
        self.tmp = tempfile.mkdtemp(prefix="embertide-nginx-")
        if not self.trusted:
            ca_crt, ca_key = os.path.join(self.tmp, "ca.crt"), os.path.join(self.tmp, "ca.key")
            _make_ca(ca_crt, ca_key, "EmberTide untrusted test CA")
        key, crt = os.path.join(self.tmp, "server.key"), os.path.join(self.tmp, "server.crt")
        csr, ext = os.path.join(self.tmp, "server.csr"), os.path.join(self.tmp, "server.ext")
        with open(ext, "w") as f:
            f.write("basicConstraints=critical,CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=serverAuth\n"
                    "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        _run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"])
        _run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key,
              "-CAcreateserial", "-CAserial", os.path.join(self.tmp, "ca.srl"),
              "-days", "2", "-extfile", ext, "-out", crt])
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
        store = self.store.rstrip("/") + "/"
        server = f"""listen 127.0.0.1:{self.port} ssl http2;
        server_name 127.0.0.1 localhost;
        ssl_certificate {crt};
        ssl_certificate_key {key};
        location /patch/ {{ alias {store}; }}
        location /slow/patch/ {{ alias {store}; limit_rate {self.slow_rate}; }}"""
        write_nginx_conf(self.tmp, server, "keepalive_timeout 30s;")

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
            # "$request $status $body_bytes_sent": the request line itself has spaces.
            if len(parts) < 4:
                continue
            method, target, status, sent = parts[0], parts[1], parts[-2], parts[-1]
            out.append(Request(method, target.split("?", 1)[0], int(status), int(sent)))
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
    s.add_argument("--slow-rate", type=int, default=262144)
    sub.add_parser("install-ca", help="make and trust the test CA")
    sub.add_parser("uninstall-ca", help="remove the test CA from the system trust store")
    args = p.parse_args(argv)
    if args.cmd == "serve":
        return _serve(args)
    if args.cmd == "install-ca":
        try:
            print(ensure_ca()[0])
        except CAUnavailable as e:
            print(f"testserver: {e}", file=sys.stderr)
            return 1
        return 0
    print("removed" if uninstall_ca() else "not installed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
