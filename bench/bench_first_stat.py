#!/usr/bin/env python3
"""bench_first_stat.py - the first STAT of a connection, which reads the whole web inbox (ten
messages a page), for inboxes of 100, 1,000 and 5,000 messages: karvel's wall time and CPU
against one curl fetching the same pages straight from the site.

Each figure is the median of RUNS connections (default 3). Usage: bench_first_stat.py [RUNS]
"""

import statistics
import sys
import time

from benchlib import (Karvel, Pop, Site, cpu_seconds, curl, ratio, web_login, CGIURL,
                      WEBMAIL_HOST)

COUNTS = (100, 1000, 5000)
PAGE_SIZE = 10


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    accounts = [a for n in COUNTS for a in ("--account", f"s{n}:pw:gen={n}")]
    with Site("--no-demo", "--page-size", PAGE_SIZE, *accounts) as site, \
            Karvel(site, 10) as karvel:
        print(f"First STAT (the whole inbox read, {PAGE_SIZE} messages a page) vs one curl "
              f"fetching the same pages (median of {runs})")
        print(f"{'messages':>8} {'pages':>6} {'karvel_s':>9} {'karvel_cpu':>11} {'curl_s':>7} "
              f"{'curl_cpu':>9} {'time':>7} {'cpu':>7}")
        for n in COUNTS:
            walls, cpus = [], []
            for _ in range(runs):
                pop = Pop(karvel.port)
                if pop.login(f"s{n}", "pw") != b"+OK ACCESS ALLOWED":
                    raise SystemExit(f"bench_first_stat: s{n} was refused")
                cpu0 = cpu_seconds(karvel.pid)
                t0 = time.perf_counter()
                reply = pop.cmd("STAT")
                walls.append(time.perf_counter() - t0)
                cpus.append(cpu_seconds(karvel.pid) - cpu0)
                if reply.split()[:2] != [b"+OK", str(n).encode()]:
                    raise SystemExit(f"bench_first_stat: STAT of s{n} gave {reply!r}")
                pop.cmd("QUIT")
                pop.close()
                time.sleep(0.05)
            pages = (n + PAGE_SIZE - 1) // PAGE_SIZE
            sid = web_login(site.port, f"s{n}", "pw")
            base = f"http://{WEBMAIL_HOST}{CGIURL}?ID={sid}&Act_Msgs=1&Folder=INBOX"
            urls = [base] + [base + "&Page=next"] * (pages - 1)
            ref = [curl(site.port, urls) for _ in range(runs)]
            kw, kc = statistics.median(walls), statistics.median(cpus)
            cw = statistics.median(r[0] for r in ref)
            cc = statistics.median(r[1] for r in ref)
            print(f"{n:>8} {pages:>6} {kw:>9.3f} {kc:>11.2f} {cw:>7.3f} {cc:>9.2f} "
                  f"{ratio(kw, cw):>7} {ratio(kc, cc):>7}")
    print("time: karvel's wall time / curl's; cpu: karvel's CPU / curl's")


if __name__ == "__main__":
    main()
