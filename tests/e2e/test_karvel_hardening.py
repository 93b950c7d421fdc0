"""Crafted input through karvel: a command line longer than the line buffer is refused whole and
deletes nothing, a user name with a line feed cannot forge a log line, and a client that sends
no complete command line (silent or trickling) is logged out without any deletion."""

import re
import socket
import threading
import time
import unittest

from karvel_runner import KarvelRunner
from site_runner import SiteRunner

LOGIN = "demo@zarneo.example"


class CraftedInput(unittest.TestCase):
    def setUp(self):
        self.site = SiteRunner("--account", "eve:pw:gen=3").start()
        self.addCleanup(self.site.stop)

    def karvel(self, **options):
        karvel = KarvelRunner(self.site.proxy, **options).start()
        self.addCleanup(karvel.__exit__)
        return karvel

    def uids(self):
        return [m["uid"] for m in self.site.control("mailbox", login=LOGIN)]

    def deletions(self):
        return [r for r in self.site.control("requests") if r["kind"] == "delete"]

    def test_a_long_line_after_a_listing_deletes_nothing(self):
        karvel = self.karvel()
        box = self.uids()
        with karvel.raw() as pop:
            self.assertEqual(b"+OK ACCESS ALLOWED", pop.login("demo", "demo"))
            self.assertIsNotNone(pop.multi("LIST")[1])
            for filler in (1018, 1019, 5000):
                # The first 1023 characters (or more), then a command that must never run.
                line = "NOOP " + "x" * filler + "DELE 1"
                self.assertEqual(b"-ERR COMMAND LINE TOO LONG", pop.cmd(line), filler)
                self.assertEqual(b"+OK I'LL WAIT", pop.cmd("NOOP"), filler)  # still in step
            self.assertEqual(b"+OK BYE BYE, UPDATING", pop.cmd("QUIT"))
        self.assertEqual([], self.deletions())
        self.assertEqual(box, self.uids())
        karvel.check_healthy(self)

    def test_a_user_name_with_a_line_feed_cannot_forge_a_log_line(self):
        forged = "ERROR(karvel,1):forged"  # no blank: a user name ends at one
        for verbosity in ("-v", "-w"):
            with self.subTest(verbosity):
                karvel = self.karvel(verbosity=(verbosity,))
                with karvel.raw() as pop:
                    self.assertEqual(b"+OK PLEASE ENTER PASSWORD",
                                     pop.cmd("USER bob\n" + forged + "\t\x1b"))
                    pop.sock.sendall(b"PASS x\r\n")  # the login is logged before it starts
                    deadline = time.monotonic() + 60
                    while "Session started for" not in karvel.log():
                        self.assertLess(time.monotonic(), deadline, karvel.log())
                        time.sleep(0.05)
                log = karvel.log()
                self.assertIn("Session started for bob\\n" + forged + "\\t\\x1B@zarneo.example",
                              log)
                if verbosity == "-w":
                    self.assertIn("<- USER bob\\n" + forged + "\\t\\x1B", log)
                lines = re.split(r"\r\n|\n|\r", log)
                self.assertEqual([], [l for l in lines if forged in l and not
                                      ("bob\\n" + forged) in l])
                self.assertNotIn("\x1b", log)
                karvel.check_healthy(self)
                karvel.stop()

    def test_clients_without_a_complete_line_are_logged_out(self):
        # karvel_fastwaits: the 10 minutes of autologout take 24 s.
        # Three slots: the start-up probe's worker may still hold one when the two connect.
        karvel = self.karvel(threads=3)
        box = self.uids()
        silent, trickling = karvel.raw(), karvel.raw()
        self.addCleanup(silent.close)
        self.addCleanup(trickling.close)
        # Two accounts: a second session of one account would be refused as locked.
        for pop, user, password in ((silent, "demo", "demo"), (trickling, "eve", "pw")):
            self.assertEqual(b"+OK ACCESS ALLOWED", pop.login(user, password))
            self.assertTrue(pop.cmd("STAT").startswith(b"+OK "))
            self.assertEqual(b"+OK MESSAGE MARKED FOR DELETION", pop.cmd("DELE 1"))
        silent.sock.settimeout(120)
        trickling.sock.settimeout(120)

        # One byte every 2 s: each read comes quickly, but the line is never complete.
        stop = threading.Event()
        sent = []

        def trickle():
            while not stop.wait(2):
                try:
                    trickling.sock.sendall(b"N")
                except OSError:
                    return
                sent.append(1)

        t = threading.Thread(target=trickle)
        t.start()
        try:
            for pop in (silent, trickling):
                try:
                    self.assertEqual(b"", pop.sock.recv(100))  # closed without a reply
                except ConnectionResetError:
                    pass
        finally:
            stop.set()
            t.join()
        self.assertLess(len(sent), 60)  # logged out while it was still trickling
        self.assertEqual([], self.deletions())
        self.assertEqual(box, self.uids())
        self.assertEqual(2, karvel.log().count("No complete command line for 600 seconds"))
        with karvel.raw() as pop:  # the slots are free again
            self.assertEqual(b"+OK ACCESS ALLOWED", pop.login("demo", "demo"))
            self.assertEqual(b"+OK BYE BYE, UPDATING", pop.cmd("QUIT"))
        karvel.check_healthy(self)


if __name__ == "__main__":
    unittest.main()
