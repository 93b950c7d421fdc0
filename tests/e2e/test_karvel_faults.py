"""The site's faults at every phase of a session, through karvel, with a client that behaves
like fetchmail without --keep: RETR each message, DELE it only after a good RETR, QUIT.

For every fault and phase, transient (the next answer of that kind) and persistent (every
answer): the client never receives a wrong or cut message as a whole one, nothing is deleted
on the site unless the client sent QUIT, everything marked is gone after "+OK" at QUIT,
karvel's threads and descriptors return to their idle counts, and a transient fault costs at
most one failed session. Runs the test build with shortened waits.
"""

import concurrent.futures
import poplib
import time
import unittest

from karvel_runner import KarvelRunner, as_answered
from site_runner import SiteRunner

LOGIN = "fay@zarneo.example"
# The first message is larger than what karvel checks before its answer begins (64 KiB), so a
# cut or a stall in it comes after "+OK": the connection must then be reset.
SIZES = "200000,1500,700,3000,900"
PHASES = {"login": "login", "first page": "inbox", "next page": "next", "download": "save",
          "deletion": "delete"}
FAULTS = ("empty", "cut", "drop", "500", "302", "stall", "lapse")
SESSIONS = 3


def one_session(port, stored):
    """One fetchmail-like session. Returns (messages received whole, QUIT sent, QUIT ok,
    the first failure or None)."""
    got, quit_sent = {}, False
    try:
        p = poplib.POP3("127.0.0.1", port, timeout=30)
        try:
            p.user("fay")
            p.pass_("pw")
            for line in p.uidl()[1]:
                number, uid = line.split()
                _, lines, _ = p.retr(int(number))
                got[uid.decode()] = b"\r\n".join(lines) + b"\r\n"
                p.dele(int(number))
            quit_sent = True
            p.quit()
            return got, True, True, None
        finally:
            p.close()
    except (poplib.error_proto, OSError) as e:
        return got, quit_sent, False, repr(e)


def idle(karvel, counts, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if karvel.threads_and_fds() == counts:
            return True
        time.sleep(0.05)
    return False


def run_case(fault, kind, count, framing):
    """Runs up to SESSIONS sessions against a fresh site and karvel; the list of problems."""
    problems = []
    with SiteRunner("--no-demo", "--page-size", "3", "--framing", framing,
                    "--account", f"{LOGIN}:pw:sizes={SIZES}") as site, \
            KarvelRunner(site.proxy, verbosity=()) as karvel:
        stored = {m["uid"]: site.control_raw("message", login=LOGIN, uid=m["uid"])
                  for m in site.control("mailbox", login=LOGIN)}
        counts = karvel.threads_and_fds()
        site.control("fault", fault=fault, kind=kind, count=count, seconds="30")
        failures = 0
        for _ in range(SESSIONS):
            before = {m["uid"] for m in site.control("mailbox", login=LOGIN)}
            got, quit_sent, quit_ok, failure = one_session(karvel.port, stored)
            after = {m["uid"] for m in site.control("mailbox", login=LOGIN)}
            for uid, text in got.items():
                if text != as_answered(stored[uid]):
                    problems.append(f"message {uid} received wrong ({len(text)} bytes)")
            if not quit_sent and after != before:
                problems.append(f"deleted without QUIT: {sorted(before - after)}")
            if quit_ok and after & set(got):
                problems.append(f"still on the site after +OK at QUIT: {sorted(after & set(got))}")
            if not idle(karvel, counts):
                problems.append(f"not idle: {karvel.threads_and_fds()} instead of {counts}")
            if failure:
                failures += 1
            if quit_ok and not after:
                break
        site.control("faults", clear="1")
        left = site.control("mailbox", login=LOGIN)
        if count == "1" and (failures > 1 or left):
            problems.append(f"transient fault: {failures} failed sessions, {len(left)} left")
        if count == "0" and failures == 0:
            problems.append("persistent fault never seen by the client")
        if karvel.proc.poll() is not None:
            problems.append("karvel ended: " + karvel.errors()[-2000:])
        for mark in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"):
            if mark in karvel.errors():
                problems.append(karvel.errors()[-2000:])
    return problems


def cases():
    for phase, kind in PHASES.items():
        for fault in FAULTS:
            for count in ("1", "0"):
                # After a fresh login a second session-ended page is the message's own text
                # and is delivered: a site that answers every download so is not a fault.
                if fault == "lapse" and kind == "save" and count == "0":
                    continue
                framings = ("length", "chunked") if fault in ("cut", "stall") else ("length",)
                for framing in framings:
                    yield phase, fault, kind, count, framing


class FaultTable(unittest.TestCase):
    def test_every_fault_at_every_phase(self):
        table = list(cases())
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            results = list(pool.map(lambda c: run_case(c[1], c[2], c[3], c[4]), table))
        for (phase, fault, _, count, framing), problems in zip(table, results):
            with self.subTest(phase=phase, fault=fault,
                              persistent=count == "0", framing=framing):
                self.assertEqual([], problems)


if __name__ == "__main__":
    unittest.main()
