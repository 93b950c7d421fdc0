#!/usr/bin/env python3
"""bench_retr.py - RETR of a 50 MiB and a 200 MiB message through karvel against curl
downloading the same message straight from the same simulated site, and against curl
downloading it through a plain relay (bench/plain_relay: the cost of the extra connection that
any proxy adds, and nothing else): wall time, throughput and CPU (karvel's against curl's, and
against the relay's own while it relays the same message), and karvel's peak resident set
during the answers against its resident set at rest.

The three downloads run in turn, RUNS times (default 7). Each figure is the median of the runs;
each throughput ratio is the median of the ratios of the runs (karvel's download against the
one right after it), and the CPU ratios are of the totals of the runs. Usage: bench_retr.py
[RUNS]
"""

import statistics
import sys
import time

from benchlib import (Karvel, Pop, Relay, Site, cpu_seconds, curl, inbox_uids, peak_rss_kib,
                      ratio, reset_peak_rss, rss_kib, save_path, web_login, WEBMAIL_HOST)

SIZES = (50 << 20, 200 << 20)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    sizes = ",".join(str(n) for n in SIZES)
    with Site("--no-demo", "--account", f"big:pw:sizes={sizes}") as site, \
            Karvel(site, 5) as karvel, Relay(site) as relay:
        pop = Pop(karvel.port)
        if pop.login("big", "pw") != b"+OK ACCESS ALLOWED":
            raise SystemExit("bench_retr: the login was refused")
        pop.cmd("STAT")
        time.sleep(0.2)
        cold = rss_kib(karvel.pid)  # logged in, inbox read, nothing downloaded yet
        pop.multi("RETR 1")  # warm-up
        time.sleep(0.2)
        rest = rss_kib(karvel.pid)  # the same after one download: the allocator's caches filled
        peak_ok = reset_peak_rss(karvel.pid)
        sid = web_login(site.port, "big", "pw")
        uids = [u.decode() for u in inbox_uids(site.port, sid)]

        print("RETR through karvel vs curl downloading the same message from the site, directly "
              f"and through a plain relay (median of {runs})")
        print(f"{'size':>8} {'karvel_s':>9} {'curl_s':>7} {'relay_s':>8} {'karvel_MB/s':>12} "
              f"{'curl_MB/s':>10} {'relay_MB/s':>11} {'tput':>6} {'vs_relay':>9} "
              f"{'karvel_cpu':>11} {'curl_cpu':>9} {'cpu':>6} {'relay_cpu':>10} {'cpu_vs_relay':>13} "
              f"{'rest_KiB':>9} {'peak_KiB':>9} "
              f"{'growth_KiB':>10} {'cold_KiB':>9}")
        for n, size in enumerate(SIZES, 1):
            url = f"http://{WEBMAIL_HOST}{save_path(sid, uids[n - 1])}"
            walls, cpus, peaks, direct, relayed, relay_cpus = [], [], [], [], [], []
            # The three downloads in turn, run after run, so that each ratio compares figures
            # taken moments apart on a machine whose speed drifts.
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
                direct.append(curl(site.port, [url]))
                cpu0 = cpu_seconds(relay.pid)
                relayed.append(curl(relay.port, [url]))
                relay_cpus.append(cpu_seconds(relay.pid) - cpu0)
            curl_cpus = [r[1] for r in direct]
            kw, kc = statistics.median(walls), statistics.median(cpus)
            cw = statistics.median(r[0] for r in direct)
            rw = statistics.median(r[0] for r in relayed)
            peak = max(peaks)
            mb = size / 1e6
            tput = statistics.median(d[0] / k for d, k in zip(direct, walls))
            vs_relay = statistics.median(r[0] / k for r, k in zip(relayed, walls))
            print(f"{size >> 20:>5}MiB {kw:>9.3f} {cw:>7.3f} {rw:>8.3f} {mb / kw:>12.0f} "
                  f"{mb / cw:>10.0f} {mb / rw:>11.0f} {tput:>5.2f}x {vs_relay:>8.2f}x "
                  f"{kc:>11.2f} {statistics.median(curl_cpus):>9.2f} "
                  f"{ratio(sum(cpus), sum(curl_cpus)):>6} {statistics.median(relay_cpus):>10.2f} "
                  f"{ratio(sum(cpus), sum(relay_cpus)):>13} {rest:>9.0f} {peak:>9.0f} "
                  f"{peak - rest:>10.0f} {peak - cold:>9.0f}")
        pop.cmd("QUIT")
        pop.close()
    print("tput: karvel's throughput / curl's direct; vs_relay: karvel's / curl's through the "
          "plain relay; cpu: karvel / curl; cpu_vs_relay: karvel / the relay relaying the same "
          "message (both: totals of the runs)")
    print("rest: karvel's resident set after a first download; peak: the highest since then; "
          "growth: peak - rest; cold: peak - the resident set before any download")


if __name__ == "__main__":
    main()
