#!/usr/bin/env python3
"""bench_https_retr.py - RETR throughput of one large message over HTTPS and over plain HTTP.

Starts the simulated site with --tls (throw-away certificates made with the openssl command in
a temporary directory) and two karvel daemons that reach it as their proxy: one in plain HTTP,
one with --https (CONNECT tunnels, the site's certificate checked against the throw-away CA).
Each daemon downloads the same message several times with RETR; the best time of each is
printed in MB/s, with the ratio. Everything runs on 127.0.0.1 and is stopped by its pid.

    python3 bench/bench_https_retr.py [BUILD_DIR] [--size BYTES] [--runs N]

BUILD_DIR holds the karvel binary (default: build). Figures from a sanitizer build say little:
build with -DCMAKE_BUILD_TYPE=Release for figures worth comparing.
"""

import argparse
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"process {proc.pid} ended at start-up")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


class Pop:
    """A bare POP3 client that reads a multi-line answer without copying it again and again."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=300)
        self.rest = b""
        self.line()

    def line(self):
        while b"\r\n" not in self.rest:
            self.rest += self.sock.recv(65536)
        line, self.rest = self.rest.split(b"\r\n", 1)
        return line

    def cmd(self, text):
        self.sock.sendall(text.encode() + b"\r\n")
        return self.line()

    def retr(self, n):
        """RETR n: the byte count of the answer's body."""
        status = self.cmd(f"RETR {n}")
        if not status.startswith(b"+OK"):
            raise RuntimeError(f"RETR {n}: {status!r}")
        parts, tail, total = [self.rest], self.rest[-5:], len(self.rest)
        while not (b"\r\n" + tail).endswith(b"\r\n.\r\n"):
            data = self.sock.recv(1 << 20)
            if not data:
                raise RuntimeError("karvel closed the connection")
            parts.append(data)
            total += len(data)
            tail = (tail + data)[-5:]
        self.rest = b""
        return total - 3

    def close(self):
        self.cmd("QUIT")
        self.sock.close()


def best_retr(port, runs):
    pop = Pop(port)
    if not pop.cmd("USER bench").startswith(b"+OK") or \
            not pop.cmd("PASS pw").startswith(b"+OK"):
        raise RuntimeError("login failed")
    pop.cmd("STAT")
    best, size = None, 0
    for _ in range(runs):
        start = time.perf_counter()
        size = pop.retr(1)
        took = time.perf_counter() - start
        best = took if best is None else min(best, took)
    pop.close()
    return size, best


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build", nargs="?", default=str(ROOT / "build"))
    ap.add_argument("--size", type=int, default=32 * 1000 * 1000)
    ap.add_argument("--runs", type=int, default=3)
    opts = ap.parse_args()
    karvel = Path(opts.build) / "karvel"
    procs = []
    with tempfile.TemporaryDirectory(prefix="kvbench-") as tmp:
        try:
            subprocess.run(["bash", str(ROOT / "tests/support/make_test_certs.sh"), tmp],
                           check=True)
            site_port = free_port()
            site = subprocess.Popen(
                [sys.executable, str(ROOT / "sim/zarneo_site.py"), "--port", str(site_port),
                 "--no-demo", "--account", f"bench@zarneo.example:pw:sizes={opts.size}",
                 "--tls", f"{tmp}/site.pem", f"{tmp}/site.key"], stdout=subprocess.DEVNULL)
            procs.append(site)
            wait_listening(site_port, site)
            figures = {}
            for name, extra in (("http", []), ("https", ["--https", "--cafile", f"{tmp}/ca.pem"])):
                port = free_port()
                k = subprocess.Popen([str(karvel), "-p", str(port), "-c", str(ROOT / "zarneo.cfg"),
                                      "-l", f"{tmp}/{name}.log", "-u", "Bench/1.0",
                                      "-P", f"127.0.0.1:{site_port}", *extra],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                procs.append(k)
                wait_listening(port, k)
                figures[name] = best_retr(port, opts.runs)
            print(f"RETR of one {opts.size}-byte message, best of {opts.runs}, "
                  "karvel -> simulated site on 127.0.0.1")
            for name, (size, took) in figures.items():
                print(f"  {name:6} {size:>11} bytes  {took:7.3f} s  {size / took / 1e6:8.1f} MB/s")
            ratio = figures["http"][1] / figures["https"][1]
            print(f"  https/http throughput ratio: {ratio:.2f}")
        finally:
            for p in reversed(procs):
                if p.poll() is None:
                    os.kill(p.pid, signal.SIGTERM)
                p.wait(timeout=30)


if __name__ == "__main__":
    main()
