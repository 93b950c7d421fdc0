#!/usr/bin/env python3
"""bench_burst.py - a burst of SESSIONS concurrent POP3 sessions (default 1,000), released at
one instant, each on its own account: USER, PASS, STAT, RETR 1 (a 2 KB message), QUIT.
Prints the errors, the wall time, and karvel's peak threads, descriptors and resident set.

Reference measured in the same run: the same burst of clients doing the web side of those
sessions straight against the site (log in, read the inbox, download the message).
Usage: bench_burst.py [SESSIONS]
"""

import json
import sys
import tempfile
import threading
import time

from benchlib import (Karvel, Pop, Site, http_get, inbox_uids, peak_rss_kib, ratio,
                      reset_peak_rss, rss_kib, save_path, threads_and_fds, web_login,
                      WEBMAIL_HOST)


def burst(n, session):
    """Runs session(i) on n threads released together; (wall seconds, list of errors)."""
    errors = []
    gate = threading.Barrier(n + 1)
    done = [0.0]

    def client(i):
        try:
            gate.wait()
            session(i)
        except Exception as e:  # counted and shown by the caller
            errors.append(f"b{i:04d}: {e!r}")
        done[0] = max(done[0], time.perf_counter())

    threads = [threading.Thread(target=client, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    gate.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    return done[0] - t0, errors


def pop_session(port):
    def run(i):
        pop = Pop(port, timeout=120)
        try:
            for command, want in ((f"USER b{i:04d}", b"+OK"), ("PASS pw", b"+OK"),
                                  ("STAT", b"+OK 1 ")):
                reply = pop.cmd(command)
                if not reply.startswith(want):
                    raise RuntimeError(f"{command.split()[0]} gave {reply!r}")
            status, size = pop.multi("RETR 1")
            if not status.startswith(b"+OK") or size < 2048:
                raise RuntimeError(f"RETR gave {status!r}, {size} bytes")
            reply = pop.cmd("QUIT")
            if not reply.startswith(b"+OK"):
                raise RuntimeError(f"QUIT gave {reply!r}")
        finally:
            pop.close()
    return run


def web_session(site_port):
    def run(i):
        sid = web_login(site_port, f"b{i:04d}", "pw")
        uids = inbox_uids(site_port, sid)
        status, _, body = http_get(site_port, WEBMAIL_HOST, save_path(sid, uids[0].decode()))
        if status != 200 or len(body) != 2048:
            raise RuntimeError(f"download gave {status}, {len(body)} bytes")
    return run


class Monitor(threading.Thread):
    """Samples karvel's threads and descriptors until stopped; keeps the peaks."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.threads, self.fds = pid, 0, 0
        self.running = True

    def run(self):
        while self.running:
            try:
                t, f = threads_and_fds(self.pid)
            except OSError:  # a descriptor or thread went while the directory was read
                continue
            self.threads, self.fds = max(self.threads, t), max(self.fds, f)
            time.sleep(0.002)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    accounts = [{"login": f"b{i:04d}", "password": "pw", "sizes": [2048]} for i in range(n)]
    with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
        json.dump(accounts, f)
        f.flush()
        with Site("--no-demo", "--accounts", f.name) as site, Karvel(site, 2 * n) as karvel:
            idle_threads, idle_fds = threads_and_fds(karvel.pid)
            idle_rss = rss_kib(karvel.pid)
            peak_ok = reset_peak_rss(karvel.pid)
            monitor = Monitor(karvel.pid)
            monitor.start()
            wall, errors = burst(n, pop_session(karvel.port))
            monitor.running = False
            monitor.join()
            peak_rss = peak_rss_kib(karvel.pid) if peak_ok else rss_kib(karvel.pid)
            time.sleep(0.5)
            ref_wall, ref_errors = burst(n, web_session(site.port))

    print(f"A burst of {n} concurrent sessions (USER/PASS/STAT/RETR/QUIT), each on its own "
          "account, vs the same clients doing the web side directly")
    print(f"{'':>10} {'errors':>7} {'wall_s':>8} {'peak_threads':>13} {'peak_fds':>9} "
          f"{'idle_KiB':>9} {'peak_KiB':>9}")
    print(f"{'karvel':>10} {len(errors):>7} {wall:>8.2f} {monitor.threads:>13} {monitor.fds:>9} "
          f"{idle_rss:>9} {peak_rss:>9}")
    print(f"{'direct':>10} {len(ref_errors):>7} {ref_wall:>8.2f}")
    print(f"wall time karvel / direct: {ratio(wall, ref_wall)}; karvel idle: {idle_threads} "
          f"threads, {idle_fds} descriptors")
    for e in (errors + ref_errors)[:10]:
        print("  " + e)


if __name__ == "__main__":
    main()
