"""bench_held.py - what connections that wait for their clients cost karvel: its resident set
and threads with 10,000 IMAP connections held (9,999 in IDLE in INBOX and the one whose NOOP
latency is measured, the --imap-connections maximum) and with 10,000 POP3 connections waiting
between commands (after USER, within the minute a client has to log in, as the site cannot
log 10,000 POP3 sessions in to one mailbox), and the NOOP latency of one more connection
meanwhile: median and 99th percentile of 2,000 round trips.

    python3 bench_held.py [COUNT]

KARVEL_BUILD names the build (see benchlib); with KARVEL_BEFORE naming another build (for
instance one of the commit before a change), the same figures of that build follow, and the
ratios of the two. The open-file limit is raised to its hard limit (at least COUNT + 100
descriptors are needed on each side).
"""

import os
import resource
import socket
import sys
import tempfile
import time
from pathlib import Path

import benchlib
from benchlib import Karvel, Pop, Site, free_port, median_p99, rss_kib, threads_and_fds

COUNT = 10000
NOOPS = 2000
BATCH = 200  # connections opened at once: well within the listener's backlog
SETTLE_S = 30  # at most, for the threads of the daemon to come down once every client waits


def raise_open_files(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < need:
        raise SystemExit(f"the open-file limit is {hard}, {need} are needed (ulimit -Hn)")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def read_until(sock, marker, buf=b""):
    while marker not in buf:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError(f"closed before {marker!r}: {buf[-200:]!r}")
        buf += chunk
    return buf


def hold(port, count, script, marker):
    """count connections, each sent script at once and read until marker: the sockets."""
    held = []
    while len(held) < count:
        batch = []
        for _ in range(min(BATCH, count - len(held))):
            s = socket.create_connection(("127.0.0.1", port), timeout=120)
            s.sendall(script)
            batch.append(s)
        for s in batch:
            got = read_until(s, marker)
            if b" NO " in got or b" BAD " in got or b"-ERR" in got:
                raise RuntimeError(f"refused: {got!r}")
        held += batch
    return held


def settled(pid):
    """Threads and resident KiB once the thread count has stopped falling for 3 seconds."""
    deadline = time.monotonic() + SETTLE_S
    best, since = threads_and_fds(pid)[0], time.monotonic()
    while time.monotonic() < deadline and time.monotonic() - since < 3:
        time.sleep(0.25)
        n = threads_and_fds(pid)[0]
        if n < best:
            best, since = n, time.monotonic()
    return threads_and_fds(pid)[0], rss_kib(pid)


def noop_latency(send, read):
    samples = []
    for _ in range(NOOPS):
        t0 = time.perf_counter()
        send()
        read()
        samples.append((time.perf_counter() - t0) * 1e6)
    return median_p99(samples)


def imap_figures(count):
    with Site("--no-demo", "--account", "bench:pw:gen=10") as site, \
            tempfile.TemporaryDirectory() as tmp:
        imap_port = free_port()
        with Karvel(site, 5, "--imap-port", imap_port, "--imap-connections", count,
                    "--state-dir", str(Path(tmp) / "state"), "--imap-poll", 3600) as k:
            one = socket.create_connection(("127.0.0.1", imap_port), timeout=120)
            one.sendall(b"a LOGIN bench pw\r\nb SELECT INBOX\r\n")
            read_until(one, b"b OK")
            held = hold(imap_port, count - 1, b"a LOGIN bench pw\r\nb SELECT INBOX\r\nc IDLE\r\n",
                        b"+ idling\r\n")
            threads, rss = settled(k.pid)

            def send():
                one.sendall(b"n NOOP\r\n")

            def read():
                read_until(one, b"n OK NOOP completed\r\n")

            median, p99 = noop_latency(send, read)
            for s in held:
                s.close()
            one.close()
            return rss, threads, median, p99


def pop3_figures(count):
    with Site("--no-demo", "--account", "bench:pw:gen=10") as site:
        with Karvel(site, count + 1) as k:
            one = Pop(k.port)
            if not one.login("bench", "pw").startswith(b"+OK"):
                raise RuntimeError("the POP3 login failed")
            held = hold(k.port, count, b"USER bench\r\n", b"+OK PLEASE ENTER PASSWORD\r\n")
            threads, rss = settled(k.pid)

            def send():
                one.sock.sendall(b"NOOP\r\n")

            def read():
                if not one.line().startswith(b"+OK"):
                    raise RuntimeError("NOOP failed")

            median, p99 = noop_latency(send, read)
            for s in held:
                s.close()
            one.cmd("QUIT")
            one.close()
            return rss, threads, median, p99


def run_build(build, count):
    """The figures of the karvel in build: {name: (rss KiB, threads, median µs, p99 µs)}."""
    benchlib.KARVEL = Path(build) / "karvel"
    return {"IMAP IDLE": imap_figures(count), "POP3 waiting": pop3_figures(count)}


def show(title, figures):
    print(f"\n{title}")
    print(f"{'connections':<14}{'resident_MB':>12}{'threads':>9}{'noop_med_us':>13}{'noop_p99_us':>13}")
    for name, (rss, threads, median, p99) in figures.items():
        print(f"{name:<14}{rss / 1024:12.1f}{threads:9d}{median:13.0f}{p99:13.0f}")


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else COUNT
    raise_open_files(count + 200)
    print(f"{count} connections held; goal: at most 100 MB resident and 50 threads, "
          "NOOP latency within 1.2x of the build before")
    after = run_build(benchlib.BUILD_DIR, count)
    show(f"this build ({benchlib.BUILD_DIR})", after)
    before_dir = os.environ.get("KARVEL_BEFORE")
    if not before_dir:
        return
    before = run_build(before_dir, count)
    show(f"the build before ({before_dir})", before)
    print(f"\n{'this / before':<14}{'resident':>12}{'threads':>9}{'noop_med':>13}{'noop_p99':>13}")
    for name in after:
        a, b = after[name], before[name]
        print(f"{name:<14}" + "".join(f"{benchlib.ratio(x, y):>{w}}"
                                       for x, y, w in zip(a, b, (12, 9, 13, 13))))


if __name__ == "__main__":
    main()
