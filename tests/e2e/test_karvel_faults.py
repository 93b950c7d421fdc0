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
import socket
import struct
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
        counts = settled(karvel)  # the start-up probe's worker may still be ending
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


# A site that stalls while karvel waits for it, and a client that leaves meanwhile, closing
# normally or with a reset: karvel's worker, its fetch thread and its site connection must be
# gone within seconds. These rows run the shipped daemon, whose own limits (90 s for a command,
# 15 s and more for each HTTP wait) are far beyond the time allowed, so only noticing the
# hang-up can free them in time. (what waits, stalled request, commands before, waiting command)
HANGUP_SIZES = "3000,200000"
HANGUPS = [
    ("login", "login", [], "PASS pw"),
    ("listing", "inbox", ["PASS pw"], "STAT"),
    ("head, before the first piece", "save", ["PASS pw", "STAT"], "RETR 1"),
    ("stream, after the first piece", "save", ["PASS pw", "STAT"], "RETR 2"),
]
HANGUP_SECONDS = 5


def settled(karvel):
    """karvel's thread and descriptor counts once they have stayed the same for a moment."""
    last, since = karvel.threads_and_fds(), time.monotonic()
    while time.monotonic() - since < 0.5:
        time.sleep(0.05)
        now = karvel.threads_and_fds()
        if now != last:
            last, since = now, time.monotonic()
    return last


def leave(sock, how):
    """Closes the client's connection: normally (a FIN, nothing left unread) or with a reset."""
    if how == "reset":
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    else:
        sock.setblocking(False)
        try:
            while sock.recv(65536):
                pass
        except BlockingIOError:
            pass
    sock.close()


def hangup_case(kind, before, waiting, how):
    """Runs one row against a fresh site and shipped karvel; the list of problems."""
    problems = []
    with SiteRunner("--no-demo", "--account", f"{LOGIN}:pw:sizes={HANGUP_SIZES}") as site, \
            KarvelRunner(site.proxy, fast=False, threads=1, verbosity=("-v",)) as karvel:
        idle_counts = settled(karvel)
        pop = karvel.raw()
        pop.cmd("USER fay")
        for command in before:
            if not pop.cmd(command).startswith(b"+OK"):
                problems.append(f"{command} failed")
            if command == "STAT":
                pop.multi("LIST")  # nothing more for the download to wait on
        site.control("fault", fault="stall", kind=kind, count="0", seconds="120")
        pop.sock.sendall(waiting.encode() + b"\r\n")
        if waiting == "RETR 2":  # the first piece has gone out before the site stalls
            if pop.line() != b"+OK ANSWER FOLLOW":
                problems.append("no answer began")
        deadline = time.monotonic() + 30
        while not any(r["kind"] == kind and r["status"] == "200 stall"
                      for r in site.control("requests")):
            if time.monotonic() > deadline:
                problems.append("the site never stalled")
                break
            time.sleep(0.05)
        time.sleep(0.3)  # karvel is waiting now
        leave(pop.sock, how)
        left = time.monotonic()
        if not idle(karvel, idle_counts, HANGUP_SECONDS):
            problems.append(f"still busy {HANGUP_SECONDS} s after the client left: "
                            f"{karvel.threads_and_fds()} instead of {idle_counts}")
        else:
            print(f"{waiting} {how}: freed in {time.monotonic() - left:.2f} s")
        site.control("faults", clear="1")
        try:
            with karvel.raw() as again:  # the one slot is free, and so is the login key
                if again.login("fay", "pw") != b"+OK ACCESS ALLOWED":
                    problems.append("the next session was refused")
                again.cmd("QUIT")
        except ConnectionError as e:
            problems.append(f"the next client was turned away: {e}")
        for mark in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"):
            if mark in karvel.errors():
                problems.append(karvel.errors()[-2000:])
    return problems


class HangUps(unittest.TestCase):
    def test_a_client_that_leaves_frees_its_slot_within_seconds(self):
        table = [(what, kind, before, waiting, how)
                 for what, kind, before, waiting in HANGUPS for how in ("close", "reset")]
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(table)) as pool:
            results = list(pool.map(lambda c: hangup_case(*c[1:]), table))
        for (what, _, _, _, how), problems in zip(table, results):
            with self.subTest(waiting_for=what, client=how):
                self.assertEqual([], problems)

    def test_a_client_that_leaves_right_after_quit_still_has_its_deletions(self):
        # QUIT asks for the deletion: it is carried out even though the client does not wait
        # for the answer, or the messages it took would be fetched again.
        with SiteRunner("--no-demo", "--account", f"{LOGIN}:pw:sizes=700,900") as site, \
                KarvelRunner(site.proxy, fast=False) as karvel:
            first, second = [m["uid"] for m in site.control("mailbox", login=LOGIN)]
            site.control("fault", fault="delay", kind="delete", seconds="1")
            pop = karvel.raw()
            pop.login("fay", "pw")
            self.assertEqual(b"+OK MESSAGE MARKED FOR DELETION", pop.cmd("DELE 1"))
            pop.sock.sendall(b"QUIT\r\n")
            leave(pop.sock, "close")
            deadline = time.monotonic() + 20
            while len(site.control("mailbox", login=LOGIN)) != 1:
                self.assertLess(time.monotonic(), deadline, "the deletion was not made")
                time.sleep(0.05)
            self.assertEqual([second], [m["uid"] for m in site.control("mailbox", login=LOGIN)])
            karvel.check_healthy(self)


if __name__ == "__main__":
    unittest.main()
