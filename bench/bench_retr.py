#!/usr/bin/env python3
"""bench_retr.py - RETR of a 50 MiB and a 200 MiB message through karvel against curl
downloading the same message straight from the same simulated site: wall time, throughput and
CPU, and karvel's peak resident set during the answer against its idle resident set.

Each figure is the median of RUNS runs (default 3). Usage: bench_retr.py [RUNS]
"""

import statistics
import sys
import time

from benchlib import (Karvel, Pop, Site, cpu_seconds, curl, inbox_uids, peak_rss_kib, ratio,
                      reset_peak_rss, rss_kib, save_path, web_login, WEBMAIL_HOST)

SIZES = (50 << 20, 200 << 20)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    sizes = ",".join(str(n) for n in SIZES)
    with Site("--no-demo", "--account", f"big:pw:sizes={sizes}") as site, \
            Karvel(site, 5) as karvel:
        pop = Pop(karvel.port)
        if pop.login("big", "pw") != b"+OK ACCESS ALLOWED":
            raise SystemExit("bench_retr: the login was refused")
        pop.cmd("STAT")
        time.sleep(0.2)
        idle = rss_kib(karvel.pid)  # logged in, inbox read, nothing downloaded yet
        peak_ok = reset_peak_rss(karvel.pid)
        pop.multi("RETR 1")  # warm-up
        sid = web_login(site.port, "big", "pw")
        uids = [u.decode() for u in inbox_uids(site.port, sid)]

        print("RETR through karvel vs curl downloading the same message from the site "
              f"(median of {runs})")
        print(f"{'size':>8} {'karvel_s':>9} {'curl_s':>8} {'time':>7} {'karvel_MB/s':>12} "
              f"{'curl_MB/s':>10} {'tput':>6} {'karvel_cpu':>11} {'curl_cpu':>9} {'cpu':>7} "
              f"{'idle_KiB':>9} {'peak_KiB':>9} {'growth_KiB':>10}")
        for n, size in enumerate(SIZES, 1):
            walls, cpus, peaks = [], [], []
            for _ in range(runs):
                time.sleep(0.2)
                cpu0 = cpu_seconds(karvel.pid)
                t0 = time.perf_counter()
                status, got = pop.multi(f"RETR {n}")
                walls.append(time.perf_counter() - t0)
                cpus.append(cpu_seconds(karvel.pid) - cpu0)
                if not status.startswith(b"+OK") or got < size:
                    raise SystemExit(f"bench_retr: RETR {n} gave {status!r}, {got} bytes")
                peaks.append(peak_rss_kib(karvel.pid) if peak_ok else rss_kib(karvel.pid))
            url = f"http://{WEBMAIL_HOST}{save_path(sid, uids[n - 1])}"
            ref = [curl(site.port, [url]) for _ in range(runs)]
            kw, kc = statistics.median(walls), statistics.median(cpus)
            cw = statistics.median(r[0] for r in ref)
            cc = statistics.median(r[1] for r in ref)
            peak = max(peaks)
            mb = size / 1e6
            print(f"{size >> 20:>5}MiB {kw:>9.3f} {cw:>8.3f} {ratio(kw, cw):>7} {mb / kw:>12.0f} "
                  f"{mb / cw:>10.0f} {ratio(cw, kw):>6} {kc:>11.2f} {cc:>9.2f} "
                  f"{ratio(kc, cc):>7} {idle:>9.0f} {peak:>9.0f} {peak - idle:>10.0f}")
        pop.cmd("QUIT")
        pop.close()
    print("time and cpu: karvel / curl; tput: karvel's throughput / curl's; growth: peak - idle")
    print("idle: logged in and inbox read, before the first RETR; peak: the highest resident set "
          "since then")


if __name__ == "__main__":
    main()
