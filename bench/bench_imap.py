#!/usr/bin/env python3
"""bench_imap.py - Karvel's IMAP side, each figure against a reference measured in the same run:

1. A first sync of 1,000 messages shaped like a desktop client's (CAPABILITY, ID, LOGIN,
   NAMESPACE, LIST, SELECT, UID FETCH 1:* (FLAGS), the header fields of every message,
   BODYSTRUCTURE, then BODY.PEEK[]<0.n> chunks up to RFC822.SIZE) against one POP3 client
   downloading the same 1,000 messages through Karvel (RETR of each), with the state
   directory in the temporary folder and again on tmpfs (/dev/shm), where the file system
   adds nothing of its own.
2. A later sync with nothing new (SELECT, UID FETCH 1:* (FLAGS)): its wall time, the site
   requests it made, and Karvel's CPU time against that of the same listing read for a POP3
   STAT (the difference is what the IMAP side adds beyond the listing).
3. BODY[] of a stored 50 MiB message against sending its spool file with sendfile over a kept
   loopback connection, in turn: throughput, and Karvel's resident set during the answer against at rest.
4. The heap an import of four 100 MiB messages at once takes (they go into their spool files
   as they download).
5. IDLE: the time from a message added on the site to its "* n EXISTS", with --imap-poll 1.

Usage: bench_imap.py [RUNS]   (RUNS: runs of the timed steps, median shown; default 3)
"""

import os
import re
import socket
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

from benchlib import (Karvel, LineConnection, Pop, Site, cpu_seconds, free_port, peak_rss_kib,
                      reset_peak_rss, rss_kib, status_kib)

COUNT = 1000
BIG = 50 << 20
CHUNK = 65536  # the partial fetches' size, as desktop clients use
BLOCK = 5  # later syncs whose CPU is read as one figure
LARGE = 100 << 20  # the messages of the large import
BODY_RUNS = 30  # BODY[] fetches at least: each takes some 5 to 25 ms


class Imap(LineConnection):
    """A raw IMAP connection that reads literals by their counts."""

    def __init__(self, port, timeout=300):
        self.tag = 0
        super().__init__(port, timeout)

    def take(self, n):
        """n bytes of a literal; only their count is kept."""
        got = min(n, len(self.buf))
        del self.buf[:got]
        left = n - got
        while left:
            k = self.sock.recv_into(self.view[:min(left, len(self.scratch))])
            if k == 0:
                raise ConnectionError("the server closed the connection")
            left -= k
        return n

    def command(self, text):
        """Sends a command; returns its untagged lines (literals as their sizes) and status."""
        self.tag += 1
        tag = b"b%d" % self.tag
        self.sock.sendall(tag + b" " + text.encode() + b"\r\n")
        lines, literal_bytes = [], 0
        while True:
            line = self.line()
            while True:
                m = re.search(rb"\{(\d+)\}$", line)
                if not m:
                    break
                literal_bytes += self.take(int(m.group(1)))
                line = line[:m.start()] + b"<literal>" + self.line()
            if line.startswith(tag + b" "):
                if not line.startswith(tag + b" OK"):
                    raise RuntimeError(f"{text}: {line!r}")
                return lines, literal_bytes
            lines.append(line)


def desktop_first_sync(port):
    imap = Imap(port)
    imap.command("CAPABILITY")
    imap.command('ID ("name" "bench" "version" "1")')
    imap.command("LOGIN bench pw")
    imap.command("NAMESPACE")
    imap.command('LIST "" "*"')
    imap.command("SELECT INBOX")
    flags, _ = imap.command("UID FETCH 1:* (FLAGS)")
    headers, _ = imap.command(
        "UID FETCH 1:* (UID RFC822.SIZE FLAGS BODY.PEEK[HEADER.FIELDS (From To Cc Bcc Subject "
        "Date Message-ID Priority X-Priority References Newsgroups In-Reply-To Content-Type "
        "Reply-To)])")
    imap.command("UID FETCH 1:* (BODYSTRUCTURE)")
    total = 0
    for line in headers:
        uid = int(re.search(rb"UID (\d+)", line).group(1))
        size = int(re.search(rb"RFC822\.SIZE (\d+)", line).group(1))
        for offset in range(0, size, CHUNK):
            _, n = imap.command(f"UID FETCH {uid} (BODY.PEEK[]<{offset}.{CHUNK}>)")
            total += n
    imap.command("LOGOUT")
    imap.close()
    if len(flags) != COUNT:
        raise SystemExit(f"bench_imap: the first sync saw {len(flags)} messages, not {COUNT}")
    return total


def pop3_download(port):
    pop = Pop(port)
    if not pop.login("bench", "pw").startswith(b"+OK"):
        raise SystemExit("bench_imap: the POP3 login was refused")
    total = 0
    for n in range(1, COUNT + 1):
        status, got = pop.multi(f"RETR {n}")
        if not status.startswith(b"+OK"):
            raise SystemExit(f"bench_imap: RETR {n}: {status!r}")
        total += got
    pop.cmd("QUIT")
    pop.close()
    return total


def later_sync(port):
    imap = Imap(port)
    imap.command("LOGIN bench pw")
    imap.command("SELECT INBOX")
    imap.command("UID FETCH 1:* (FLAGS)")
    imap.command("LOGOUT")
    imap.close()


def state_dir(tmp):
    return str(Path(tmp) / "state")


def bench_first_sync(runs, kept, where):
    """kept: a folder for the runs' state directories, removed only after the benchmark. A file
    system may make new files slow for minutes after many were removed (ext4 without a journal
    passes over every inode freed lately in the same group), which would charge one run's
    cleanup to the next run's imports; where says what file system kept is on."""
    print(f"First sync of {COUNT} messages (desktop-shaped) against POP3 RETR of each, "
          f"median of {runs}, the state directory {where}")
    imap_walls, pop_walls = [], []
    for run in range(runs):
        tmp = Path(kept) / f"first-{run}"
        with Site("--no-demo", "--account", f"bench:pw:gen={COUNT}") as site:
            imap_port = free_port()
            with Karvel(site, 5, "--imap-port", imap_port, "--state-dir", state_dir(tmp)) as k:
                t0 = time.perf_counter()
                pop3_download(k.port)
                pop_walls.append(time.perf_counter() - t0)
                time.sleep(0.5)  # the POP3 session lets go of the mailbox
                t0 = time.perf_counter()
                desktop_first_sync(imap_port)
                imap_walls.append(time.perf_counter() - t0)
    # Each run's IMAP time against the POP3 time of the same run, so that a machine that gets
    # faster or slower between runs moves both sides of a ratio alike.
    pairs = sorted(i / p for i, p in zip(imap_walls, pop_walls))
    iw, pw = statistics.median(imap_walls), statistics.median(pop_walls)
    print(f"{'imap_s':>8} {'pop3_s':>8} {'ratio':>6} {'runs':>12}   (goal: at most 1.0x)")
    print(f"{iw:8.2f} {pw:8.2f} {statistics.median(pairs):5.2f}x "
          f"{pairs[0]:5.2f}-{pairs[-1]:.2f}x")


def bench_later_sync(runs, kept):
    print(f"\nLater sync with nothing new ({COUNT} messages stored), median of {runs}")
    tmp = Path(kept) / "later"
    with Site("--no-demo", "--account", f"bench:pw:gen={COUNT}") as site:
        imap_port = free_port()
        with Karvel(site, 5, "--imap-port", imap_port, "--state-dir", state_dir(tmp)) as k:
            desktop_first_sync(imap_port)
            # Each figure spans a block of syncs.
            walls, cpus, listings, pop_cpus = [], [], [], []
            for _ in range(runs):
                cpu0 = cpu_seconds(k.pid)
                for _ in range(BLOCK):
                    time.sleep(0.5)  # the account closes once its last session has gone
                    before = site_counters(site)
                    t0 = time.perf_counter()
                    later_sync(imap_port)
                    walls.append(time.perf_counter() - t0)
                    after = site_counters(site)
                    listings.append({key: after.get(key, 0) - before.get(key, 0)
                                     for key in ("downloads", "inbox_pages", "logins")})
                cpus.append((cpu_seconds(k.pid) - cpu0) / BLOCK)
                cpu0 = cpu_seconds(k.pid)
                for _ in range(BLOCK):
                    time.sleep(0.5)
                    pop3_listing(k.port)
                pop_cpus.append((cpu_seconds(k.pid) - cpu0) / BLOCK)
            imap_cpu, pop_cpu = statistics.median(cpus), statistics.median(pop_cpus)
            print(f"{'wall_ms':>8} {'karvel_cpu_ms':>14} {'pop3_stat_cpu_ms':>17} "
                  f"{'beyond_listing_ms':>18}  site requests of one later sync")
            print(f"{statistics.median(walls) * 1000:8.1f} {imap_cpu * 1000:14.1f} "
                  f"{pop_cpu * 1000:17.1f} {(imap_cpu - pop_cpu) * 1000:18.1f}  {listings[-1]}"
                  "   (goal: beyond the listing under 5 ms)")


def pop3_listing(port):
    """The same listing through POP3 (USER, PASS, STAT, QUIT): the reference for a later sync's
    cost beyond the listing."""
    pop = Pop(port)
    pop.login("bench", "pw")
    pop.cmd("STAT")
    pop.cmd("QUIT")
    pop.close()


def site_counters(site):
    import json
    import urllib.request
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(f"http://127.0.0.1:{site.port}/_sim/counters", timeout=30) as r:
        return json.loads(r.read())


class SendfileReference:
    """The reference for BODY[]: a file sent with sendfile over one kept loopback connection
    (as the client's IMAP connection is kept), read as the benchmark's IMAP client reads."""

    def __init__(self, path):
        self.path = path
        self.size = os.path.getsize(path)
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(1)
        self.thread = threading.Thread(target=self.serve)
        self.thread.start()
        self.client = socket.create_connection(self.server.getsockname())
        self.client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.view = memoryview(bytearray(256 << 10))

    def serve(self):
        conn, _ = self.server.accept()
        with conn, open(self.path, "rb") as f:
            while conn.recv(1):  # one byte asks for the file once more
                conn.sendfile(f, 0)

    def once(self):
        t0 = time.perf_counter()
        self.client.sendall(b"x")
        left = self.size
        while left:
            n = self.client.recv_into(self.view[:min(left, len(self.view))])
            if n == 0:
                raise ConnectionError("the reference server closed the connection")
            left -= n
        return time.perf_counter() - t0

    def close(self):
        self.client.close()
        self.thread.join()
        self.server.close()


def bench_big_body(runs):
    print(f"\nBODY[] of a stored {BIG >> 20} MiB message against sendfile of its spool file, "
          f"{max(runs, BODY_RUNS)} runs each")
    with Site("--no-demo", "--account", f"bench:pw:sizes={BIG}") as site, \
            tempfile.TemporaryDirectory() as tmp:
        imap_port = free_port()
        with Karvel(site, 5, "--imap-port", imap_port, "--state-dir", state_dir(tmp)) as k:
            imap = Imap(imap_port)
            imap.command("LOGIN bench pw")
            imap.command("SELECT INBOX")
            spool = max(Path(state_dir(tmp)).glob("*.spool/m*"), key=lambda p: p.stat().st_size)
            size = spool.stat().st_size
            time.sleep(0.5)
            rest = rss_kib(k.pid)
            peak_ok = reset_peak_rss(k.pid)
            # Each fetch is followed by its reference: this machine's loopback moves between a
            # fast and a slow state (some 4x apart) for a second or so at a time, which would
            # otherwise fall on one side of the ratio. The best of each side shows the two
            # without that state.
            reference = SendfileReference(spool)
            imap.sock.settimeout(None)  # blocking receives, as the reference's client makes
            walls, references, peaks = [], [], []
            for _ in range(max(runs, BODY_RUNS)):
                t0 = time.perf_counter()
                _, n = imap.command("UID FETCH 1:* (BODY.PEEK[])")
                walls.append(time.perf_counter() - t0)
                peaks.append(peak_rss_kib(k.pid) if peak_ok else rss_kib(k.pid))
                if n < BIG:
                    raise SystemExit(f"bench_imap: BODY[] gave {n} bytes")
                references.append(reference.once())
            reference.close()
            imap.command("LOGOUT")
            imap.close()
            pairs = sorted(r / w for w, r in zip(walls, references))
            kw, rw = statistics.median(walls), statistics.median(references)
            print(f"{'':8} {'karvel_MB/s':>12} {'sendfile_MB/s':>14} {'ratio':>6}")
            print(f"{'median':8} {size / kw / 1e6:12.0f} {size / rw / 1e6:14.0f} "
                  f"{statistics.median(pairs):5.2f}x (each run's pair: {pairs[0]:.2f}-{pairs[-1]:.2f}x)")
            print(f"{'best':8} {size / min(walls) / 1e6:12.0f} {size / min(references) / 1e6:14.0f} "
                  f"{min(references) / min(walls):5.2f}x   (goal: at least 0.9x)")
            print(f"resident set: {rest} KiB at rest, {max(peaks)} KiB at the peak, "
                  f"growth {max(peaks) - rest} KiB   (goal: under 256)")


def bench_large_import():
    """The heap that importing large messages takes: four of LARGE bytes, downloaded at once,
    with the anonymous resident set (not the page cache of the spool files) read every few
    milliseconds during the SELECT that imports them."""
    print(f"\nImport of four {LARGE >> 20} MiB messages at once (SELECT), Karvel's heap")
    sizes = ",".join([str(LARGE)] * 4)
    with Site("--no-demo", "--account", f"bench:pw:sizes={sizes}") as site, \
            tempfile.TemporaryDirectory() as tmp:
        imap_port = free_port()
        with Karvel(site, 5, "--imap-port", imap_port, "--state-dir", state_dir(tmp)) as k:
            time.sleep(0.3)
            rest = status_kib(k.pid, "RssAnon")
            peak, done = [rest], threading.Event()

            def watch():
                while not done.is_set():
                    peak[0] = max(peak[0], status_kib(k.pid, "RssAnon"))
                    time.sleep(0.002)

            watcher = threading.Thread(target=watch)
            watcher.start()
            imap = Imap(imap_port)
            imap.command("LOGIN bench pw")
            t0 = time.perf_counter()
            imap.command("SELECT INBOX")
            wall = time.perf_counter() - t0
            done.set()
            watcher.join()
            imap.command("LOGOUT")
            imap.close()
            print(f"{'import_s':>9} {'heap_rest_KiB':>14} {'heap_peak_KiB':>14} {'growth_KiB':>11}")
            print(f"{wall:9.2f} {rest:14d} {peak[0]:14d} {peak[0] - rest:11d}")


def bench_idle(runs):
    print(f"\nIDLE: a message added on the site until its EXISTS, --imap-poll 1, median of {runs}")
    with Site("--no-demo", "--account", "bench:pw:gen=10") as site, \
            tempfile.TemporaryDirectory() as tmp:
        imap_port = free_port()
        with Karvel(site, 5, "--imap-port", imap_port, "--state-dir", state_dir(tmp),
                    "--imap-poll", 1):
            imap = Imap(imap_port)
            imap.command("LOGIN bench pw")
            imap.command("SELECT INBOX")
            delays = []
            for _ in range(runs):
                imap.tag += 1
                tag = b"b%d" % imap.tag
                imap.sock.sendall(tag + b" IDLE\r\n")
                imap.line()  # "+ idling"
                t0 = time.perf_counter()
                import urllib.request
                opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
                opener.open(f"http://127.0.0.1:{site.port}/_sim/add?login=bench&size=2000",
                            timeout=30).read()
                while not imap.line().endswith(b"EXISTS"):
                    pass
                delays.append(time.perf_counter() - t0)
                imap.sock.sendall(b"DONE\r\n")
                while not imap.line().startswith(tag):
                    pass
            imap.close()
            print(f"{'announced_s':>12}   (goal: within the poll interval, 1 s, plus the import)")
            print(f"{statistics.median(delays):12.2f}")


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    with tempfile.TemporaryDirectory() as kept:
        bench_first_sync(runs, kept, f"on {tempfile.gettempdir()}")
        bench_later_sync(runs, kept)
    # The same on tmpfs: what the IMAP side costs without the file system's own work.
    if os.access("/dev/shm", os.W_OK):
        print()
        with tempfile.TemporaryDirectory(dir="/dev/shm") as kept:
            bench_first_sync(runs, kept, "on tmpfs (/dev/shm)")
    bench_big_body(runs)
    bench_large_import()
    bench_idle(runs)


if __name__ == "__main__":
    main()
