#!/usr/bin/env python3
"""bench_rtt.py - round-trip times of single commands through karvel: NOOP, STAT, LIST n, USER
and a PASS that uses the cached web login, and RETR of a 2 KB message (which downloads it from
the site). Median and 99th percentile over COUNT commands (default 1,000; PASS over a tenth as
many connections).

References measured in the same run: a minimal line server in this process that answers
"+OK" to every line (the floor of this client and the loopback), and for RETR the direct
download of the same message from the site. Usage: bench_rtt.py [COUNT]
"""

import socket
import sys
import threading
import time

from benchlib import (Karvel, Pop, Site, http_get, inbox_uids, median_p99, ratio, save_path,
                      web_login, WEBMAIL_HOST)


def echo_server():
    """A thread answering "+OK" to every line on a free port; the port."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)

    def serve(conn):
        with conn:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn.sendall(b"+OK ready\r\n")
            buf = b""
            while True:
                data = conn.recv(4096)
                if not data:
                    return
                buf += data
                while b"\r\n" in buf:
                    _, buf = buf.split(b"\r\n", 1)
                    conn.sendall(b"+OK\r\n")

    def accept():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return listener.getsockname()[1]


def timed(count, f):
    samples = []
    for _ in range(count):
        t0 = time.perf_counter()
        f()
        samples.append(time.perf_counter() - t0)
    return median_p99(samples)


def expect(reply, what):
    if not reply.startswith(b"+OK"):
        raise SystemExit(f"bench_rtt: {what} gave {reply!r}")
    return reply


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    floor_port = echo_server()
    floor_conn = Pop(floor_port)
    floor = timed(count, lambda: floor_conn.cmd("NOOP"))

    with Site("--no-demo", "--account", "rtt:pw:sizes=" + ",".join(["2048"] * 20)) as site, \
            Karvel(site, 20) as karvel:
        pop = Pop(karvel.port)
        expect(pop.login("rtt", "pw"), "the first login")
        expect(pop.cmd("STAT"), "the first STAT")  # reads the inbox: not timed
        rows = [("NOOP", timed(count, lambda: expect(pop.cmd("NOOP"), "NOOP")), floor),
                ("STAT", timed(count, lambda: expect(pop.cmd("STAT"), "STAT")), floor),
                ("LIST 7", timed(count, lambda: expect(pop.cmd("LIST 7"), "LIST 7")), floor)]
        retr = timed(count, lambda: expect(pop.multi("RETR 3")[0], "RETR 3"))
        expect(pop.cmd("QUIT"), "QUIT")
        pop.close()

        users, passes = [], []
        for _ in range(max(1, count // 10)):
            p = Pop(karvel.port)
            t0 = time.perf_counter()
            expect(p.cmd("USER rtt"), "USER")
            t1 = time.perf_counter()
            expect(p.cmd("PASS pw"), "a cached PASS")
            t2 = time.perf_counter()
            expect(p.cmd("QUIT"), "QUIT")
            p.close()
            users.append(t1 - t0)
            passes.append(t2 - t1)
            time.sleep(0.002)  # the worker hands the login back after its QUIT reply
        rows += [("USER", median_p99(users), floor), ("PASS cached", median_p99(passes), floor)]

        sid = web_login(site.port, "rtt", "pw")
        uid = inbox_uids(site.port, sid)[2].decode()
        direct = timed(count, lambda: http_get(site.port, WEBMAIL_HOST, save_path(sid, uid)))
        rows.append(("RETR 2 KB", retr, direct))

    print(f"Round trip of one command (median and p99 of {count}; PASS and USER of "
          f"{max(1, count // 10)})")
    print(f"{'command':>12} {'median_ms':>10} {'p99_ms':>9} {'ref_median_ms':>14} "
          f"{'ref_p99_ms':>11} {'ratio':>8}  reference")
    for name, (med, p99), (rmed, rp99) in rows:
        ref = "direct download from the site" if name.startswith("RETR") else "minimal line server"
        print(f"{name:>12} {med * 1e3:>10.3f} {p99 * 1e3:>9.3f} {rmed * 1e3:>14.3f} "
              f"{rp99 * 1e3:>11.3f} {ratio(med, rmed):>8}  {ref}")


if __name__ == "__main__":
    main()
