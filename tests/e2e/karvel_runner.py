"""karvel_runner.py - starts the karvel daemon for an end-to-end test and stops it by its pid.

    with SiteRunner() as site, KarvelRunner(site.proxy) as karvel:
        pop = karvel.raw()            # a raw POP3 connection (RawPop), or karvel.poplib()

The daemon runs in its own temporary directory (log file karvel.log there) on a free
loopback port. fast=True runs karvel_fastwaits, whose long waits are divided by 25.
"""

import os
import re
import signal
import socket
import subprocess
import tempfile
import time
import poplib
from pathlib import Path

SOURCE_DIR = Path(os.environ.get("KV_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BINARY_DIR = Path(os.environ.get("KV_BINARY_DIR", SOURCE_DIR / "build"))
KARVEL = BINARY_DIR / "karvel"
KARVEL_FAST = BINARY_DIR / "tests" / "karvel_fastwaits"
KARVEL_TLS_TEST = BINARY_DIR / "tests" / "karvel_tls_test"  # first argument: the site's port
KARVEL_CRASHPOINT = BINARY_DIR / "tests" / "karvel_crashpoint"  # first argument: the step
CONFIG = SOURCE_DIR / "zarneo.cfg"
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class KarvelRunner:
    def __init__(self, proxy, *args, fast=True, threads=5, verbosity=("-w",), auth=None,
                 binary=None, leading=(), host="127.0.0.1", config=CONFIG):
        self.proxy = proxy
        self.config = config
        self.host = host  # where it listens (give "-b" the same address among args)
        self.args = [str(a) for a in args]
        self.binary = binary or (KARVEL_FAST if fast else KARVEL)
        self.leading = [str(a) for a in leading]  # arguments before karvel's own options
        self.threads = threads
        self.verbosity = list(verbosity)
        self.auth = auth
        self.proc = None
        self.port = None
        self.dir = None

    def start(self):
        # A free port may be taken by another test between free_port and karvel's bind: then
        # karvel is started again on another one.
        for attempt in range(3):
            try:
                return self.start_once()
            except RuntimeError as e:
                if attempt == 2 or f":{self.port}: Address already in use" not in str(e):
                    raise
                self.stderr.close()
                self.dir.cleanup()

    def start_once(self):
        self.dir = tempfile.TemporaryDirectory(prefix="karvel-e2e-")
        self.port = free_port()
        cmd = [str(self.binary), *self.leading, "-p", str(self.port), "-c", str(self.config),
               "-l", str(self.logfile), "-t", str(self.threads),
               "-u", "Mozilla/5.0 (X11; Linux x86_64) KarvelTest/1.0", *self.verbosity]
        if self.proxy:
            cmd += ["-P", self.proxy]
        if self.auth:
            cmd += ["-A", self.auth]
        cmd += self.args
        self.stderr = open(Path(self.dir.name) / "stderr.txt", "w+")
        env = dict(os.environ)
        for name in ("HTTP_PROXY", "http_proxy", "PROXY", "proxy"):
            env.pop(name, None)
        self.proc = subprocess.Popen(cmd, cwd=self.dir.name, stdout=self.stderr,
                                     stderr=self.stderr, env=env)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"karvel ended at start-up: {self.errors()}")
            try:
                socket.create_connection((self.host, self.port), timeout=1).close()
                return self
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("karvel did not listen")

    def stop(self):
        """Stops the daemon; returns True when it was still running (it never ends by itself)."""
        alive = False
        if self.proc:
            alive = self.proc.poll() is None
            if alive:
                os.kill(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=30)
            self.stderr.close()
        return alive

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        if self.dir:
            self.dir.cleanup()

    @property
    def pid(self):
        return self.proc.pid

    @property
    def logfile(self):
        return Path(self.dir.name) / "karvel.log"

    def log(self):
        try:
            return self.logfile.read_bytes().decode("latin-1")
        except FileNotFoundError:
            return ""

    def errors(self):
        """What the daemon wrote on standard error (sanitizer reports land there)."""
        self.stderr.flush()
        return (Path(self.dir.name) / "stderr.txt").read_text(errors="replace")

    def check_healthy(self, test):
        test.assertIsNone(self.proc.poll(), "karvel ended: " + self.errors())
        for mark in SANITIZER_MARKS:
            test.assertNotIn(mark, self.errors())

    def poplib(self):
        return poplib.POP3(self.host, self.port, timeout=120)

    def raw(self):
        return RawPop(self.port, self.host)

    def threads_and_fds(self):
        return (len(os.listdir(f"/proc/{self.pid}/task")),
                len(os.listdir(f"/proc/{self.pid}/fd")))


class RawPop:
    """A POP3 connection that keeps every byte, for exact comparisons."""

    def __init__(self, port, host="127.0.0.1"):
        self.sock = socket.create_connection((host, port), timeout=120)
        self.buf = b""
        self.greeting = self.line()
        if self.greeting.startswith(b"-ERR"):  # every worker slot is busy
            self.sock.close()
            raise ConnectionError("karvel turned the connection away: " + self.greeting.decode())

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("karvel closed the connection")
        self.buf += data

    def line(self):
        while b"\r\n" not in self.buf:
            self._fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def cmd(self, text):
        self.sock.sendall(text.encode() + b"\r\n")
        return self.line()

    def multi(self, text):
        """Status line and the raw body up to (not including) the closing ".", or None."""
        status = self.cmd(text)
        if not status.startswith(b"+OK"):
            return status, None
        while True:
            if self.buf.startswith(b".\r\n"):
                self.buf = self.buf[3:]
                return status, b""
            end = self.buf.find(b"\r\n.\r\n")
            if end >= 0:
                body, self.buf = self.buf[:end + 2], self.buf[end + 5:]
                return status, body
            self._fill()

    def login(self, user, password):
        ok = self.cmd("USER " + user)
        if not ok.startswith(b"+OK"):
            return ok
        return self.cmd("PASS " + password)


def unstuff(body):
    """A multi-line POP3 body with the doubled leading dots undone."""
    return re.sub(rb"(^|\r\n)\.", rb"\1", body)


def as_answered(data):
    """A stored message as RETR answers it (dot-stuffing undone): with a final line end."""
    return data if data.endswith(b"\r\n") else data + b"\r\n"


def estimated_size(n):
    """The size that LIST reports for a stored message of n bytes, from the site's size text."""
    return n + 2 if n < 1024 else (n // 1024 + 2) * 1024


def top_of(data, lines):
    """The header and the first lines of the body of a stored message, as TOP answers them."""
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        return [data]
    if lines == 0:
        return [head + b"\r\n\r\n"]  # the header and the empty line that ends it
    kept = body.split(b"\r\n")
    if len(kept) <= lines:
        text = data
    else:
        text = head + b"\r\n\r\n" + b"\r\n".join(kept[:lines]) + b"\r\n"
    return [text if text.endswith(b"\r\n") else text + b"\r\n"]
