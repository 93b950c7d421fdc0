"""How karvel answers when things go wrong before a message has begun: a single "-ERR" line
for a message that does not exist, also one deleted on the web since the listing, DELE as the
first command, a client that hangs up while the site is silent, and a site that accepts
connections but never answers."""

import socket
import threading
import time
import unittest

from karvel_runner import KarvelRunner, as_answered
from site_runner import SiteRunner

LOGIN = "demo@zarneo.example"


def served(karvel, seconds=10):
    """A raw connection that karvel greets; with one slot, the previous worker may still be
    finishing, and the listener turns a client away until it has."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            return karvel.raw()
        except ConnectionError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


class AnswersInStep(unittest.TestCase):
    def test_errors_before_the_answer_are_single_lines(self):
        with SiteRunner() as site, KarvelRunner(site.proxy) as karvel:
            with karvel.raw() as pop:
                self.assertEqual(b"+OK ACCESS ALLOWED", pop.login("demo", "demo"))
                # The inbox is read first; then each failure is one line, in step.
                self.assertEqual(b"-ERR NO SUCH MESSAGE", pop.cmd("RETR 99"))
                self.assertEqual(b"-ERR NO SUCH MESSAGE", pop.cmd("TOP 99 1"))
                self.assertEqual(b"-ERR SYNTAX ERROR", pop.cmd("TOP 1 -1"))
                self.assertEqual(b"+OK I'LL WAIT", pop.cmd("NOOP"))
                self.assertEqual(b"+OK MESSAGE MARKED FOR DELETION", pop.cmd("DELE 1"))
                for command in ("RETR 1", "TOP 1 0", "LIST 1", "UIDL 1", "DELE 1"):
                    self.assertEqual(b"-ERR NO SUCH MESSAGE", pop.cmd(command), command)
                self.assertTrue(pop.cmd("STAT").startswith(b"+OK 4 "))
                self.assertEqual(b"+OK MALIBOX RESTORED", pop.cmd("RSET"))
                self.assertTrue(pop.cmd("STAT").startswith(b"+OK 5 "))
                self.assertEqual(b"+OK BYE BYE, UPDATING", pop.cmd("QUIT"))
            karvel.check_healthy(self)

    def test_dele_as_the_first_command_reads_the_inbox(self):
        with SiteRunner() as site, KarvelRunner(site.proxy) as karvel:
            first = site.control("mailbox", login=LOGIN)[0]["uid"]
            with karvel.raw() as pop:
                pop.login("demo", "demo")
                self.assertEqual(b"+OK MESSAGE MARKED FOR DELETION", pop.cmd("DELE 1"))
                self.assertEqual(b"+OK BYE BYE, UPDATING", pop.cmd("QUIT"))
            self.assertNotIn(first, [m["uid"] for m in site.control("mailbox", login=LOGIN)])

    def test_client_that_hangs_up_frees_its_worker_within_seconds(self):
        with SiteRunner() as site, KarvelRunner(site.proxy, threads=1) as karvel:
            with served(karvel) as pop:  # once the start-up probe's worker has ended
                pop.login("demo", "demo")
                pop.cmd("STAT")
                idle = karvel.threads_and_fds()
                site.control("fault", fault="stall", kind="save", count="0", seconds="60")
                pop.sock.sendall(b"RETR 2\r\n")
                time.sleep(0.3)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and karvel.threads_and_fds()[0] >= idle[0]:
                time.sleep(0.05)
            self.assertLess(karvel.threads_and_fds()[0], idle[0])  # worker and fetch thread gone
            site.control("faults", clear="1")
            with served(karvel) as pop:  # the one slot is free again; the login was discarded
                self.assertEqual(b"+OK ACCESS ALLOWED", pop.login("demo", "demo"))
                self.assertEqual(b"+OK BYE BYE, UPDATING", pop.cmd("QUIT"))
            karvel.check_healthy(self)


class DeletedMeanwhile(unittest.TestCase):
    def test_a_message_deleted_on_the_web_costs_only_its_own_command(self):
        # The user deletes message 1 in a browser after the client's listing; the site answers
        # its download with 404, or (as older webmail does) with 200 and an error page.
        for answer in ("404", "page"):
            for command in ("RETR 1", "TOP 1 0"):
                with self.subTest(site_answers=answer, command=command), \
                        SiteRunner("--no-demo", "--account", "fay:pw:sizes=700,900,1100") as site, \
                        KarvelRunner(site.proxy, verbosity=("-v",)) as karvel:
                    box = site.control("mailbox", login="fay")
                    second = site.control_raw("message", login="fay", uid=box[1]["uid"])
                    site.control("missing", answer=answer)
                    with karvel.raw() as pop:
                        self.assertEqual(b"+OK ACCESS ALLOWED", pop.login("fay", "pw"))
                        self.assertTrue(pop.cmd("STAT").startswith(b"+OK 3 "))
                        site.control("browser_delete", login="fay", number="1")
                        self.assertEqual((b"-ERR NO SUCH MESSAGE", None), pop.multi(command))
                        self.assertEqual((b"+OK ANSWER FOLLOW", as_answered(second)),
                                         pop.multi("RETR 2"))
                        self.assertEqual(b"+OK MESSAGE MARKED FOR DELETION", pop.cmd("DELE 2"))
                        self.assertEqual(b"+OK BYE BYE, UPDATING", pop.cmd("QUIT"))
                    self.assertEqual([box[2]["uid"]],
                                     [m["uid"] for m in site.control("mailbox", login="fay")])
                    if answer == "page":
                        self.assertIn("Message 1: the site's answer is not a message, it begins "
                                      '"<html>\\n<head>\\n<title>Zarneo Webmail - Error</title>\\n<script "',
                                      karvel.log())
                    karvel.check_healthy(self)


class SilentSite(unittest.TestCase):
    def test_a_silent_site_is_a_network_error_in_time(self):
        # A proxy that accepts connections and never answers: PASS is answered with an error
        # within the command's deadline (90 s, 3.6 s in the test build), not after every
        # retry of every fetch.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)
        held = []
        stop = threading.Event()

        def accept():
            listener.settimeout(0.2)
            while not stop.is_set():
                try:
                    held.append(listener.accept()[0])
                except OSError:
                    pass

        thread = threading.Thread(target=accept)
        thread.start()
        try:
            with KarvelRunner(f"127.0.0.1:{listener.getsockname()[1]}") as karvel:
                with karvel.raw() as pop:
                    started = time.monotonic()
                    self.assertEqual(b"-ERR [SYS/TEMP] NETWORK ERROR", pop.login("demo", "demo"))
                    self.assertLess(time.monotonic() - started, 30)
                self.assertEqual(1, karvel.log().count("Network error while getting homepage"))
                karvel.check_healthy(self)
        finally:
            stop.set()
            thread.join()
            for s in held:
                s.close()
            listener.close()


if __name__ == "__main__":
    unittest.main()
