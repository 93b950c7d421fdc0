"""The daemon and its signals. SIGTERM and SIGINT stop it in order: it stops listening, ends
the sessions that wait for their client at once (nothing they marked is deleted), lets commands
in progress complete for 10 s (a QUIT that is deleting answers), then resets the connection of
a RETR still running, which the client never sees as a clean end; the exit status is 0.
SIGHUP reopens a log file that was renamed away. A log on a pipe whose reader has gone does
not end the daemon."""

import os
import signal
import socket
import subprocess
import time
import unittest

from karvel_runner import CONFIG, KARVEL_FAST, KarvelRunner, RawPop, free_port
from site_runner import SiteRunner

LOGIN = "demo@zarneo.example"


def uids(site, login=LOGIN):
    return [m["uid"] for m in site.control("mailbox", login=login)]


def ends_cleanly(sock, seconds=30):
    """True when the peer ends the stream with an orderly close, False when it resets it."""
    sock.settimeout(seconds)
    try:
        while sock.recv(65536):
            pass
        return True
    except ConnectionResetError:
        return False


def refused_within(port, seconds=10):
    """True once a connection to port is refused: nothing listens there any more."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
        except ConnectionRefusedError:
            return True
        except ConnectionResetError:
            pass  # taken into the backlog just before the listening socket closed
        time.sleep(0.05)
    return False


class Stop(unittest.TestCase):
    def test_sigterm_lets_a_quit_complete_and_resets_a_retr_still_running(self):
        # The shipped daemon: the full 10 s for commands in progress, and HTTP time-outs
        # (15 s and more) that do not end the stalled download before them.
        with SiteRunner("--account", "big:pw:sizes=2000000") as site, \
                KarvelRunner(site.proxy, fast=False) as karvel:
            first = uids(site)[0]
            retr, quit_, idle, silent = karvel.raw(), karvel.raw(), karvel.raw(), karvel.raw()
            self.assertEqual(b"+OK ACCESS ALLOWED", retr.login("big", "pw"))
            self.assertEqual(b"+OK ACCESS ALLOWED", quit_.login("demo", "demo"))
            self.assertEqual(b"+OK MESSAGE MARKED FOR DELETION", quit_.cmd("DELE 1"))
            self.assertEqual(b"+OK PLEASE ENTER PASSWORD", idle.cmd("USER ada"))

            # A RETR whose download stops half-way, and a QUIT whose deletion is slow.
            site.control("fault", fault="stall", kind="save", count="1", seconds="60")
            retr.sock.sendall(b"RETR 1\r\n")
            self.assertEqual(b"+OK ANSWER FOLLOW", retr.line())
            while len(retr.buf) < 100000:
                retr._fill()
            site.control("fault", fault="delay", kind="delete", count="1", seconds="3")
            quit_.sock.sendall(b"QUIT\r\n")
            time.sleep(0.5)  # the deletion is on its way
            started = time.monotonic()
            os.kill(karvel.pid, signal.SIGTERM)

            self.assertTrue(refused_within(karvel.port))
            for waiting in (idle, silent):  # closed at once, without a word
                self.assertTrue(ends_cleanly(waiting.sock, 5))
            self.assertEqual(b"+OK BYE BYE, UPDATING", quit_.line())
            self.assertFalse(ends_cleanly(retr.sock), "a cut message ended like a whole one")
            self.assertGreater(time.monotonic() - started, 9)
            self.assertEqual(0, karvel.proc.wait(timeout=30))
            self.assertNotIn(first, uids(site))  # the QUIT's deletion was done
            self.assertEqual(1, len(uids(site, "big")))
            log = karvel.log()
            self.assertIn("stopping: no longer listening", log)
            self.assertIn("1 session still busy after 10 seconds: connection reset", log)
            for c in (retr, quit_, idle, silent):
                c.close()

    def test_sigint_and_sigterm_end_idle_sessions_without_applying_their_deletions(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name), SiteRunner() as site, \
                    KarvelRunner(site.proxy) as karvel:
                first = uids(site)[0]
                pop = karvel.raw()
                self.assertEqual(b"+OK ACCESS ALLOWED", pop.login("demo", "demo"))
                self.assertEqual(b"+OK MESSAGE MARKED FOR DELETION", pop.cmd("DELE 1"))
                os.kill(karvel.pid, sig)
                self.assertTrue(ends_cleanly(pop.sock, 5))
                self.assertEqual(0, karvel.proc.wait(timeout=10))
                self.assertIn(first, uids(site))
                self.assertNotIn("connection reset", karvel.log())
                pop.close()


class LogFile(unittest.TestCase):
    def test_sighup_reopens_a_log_file_that_was_renamed(self):
        with SiteRunner() as site, KarvelRunner(site.proxy) as karvel:
            rotated = karvel.logfile.with_name("karvel.log.1")
            os.rename(karvel.logfile, rotated)
            os.kill(karvel.pid, signal.SIGHUP)
            deadline = time.monotonic() + 10
            while "log file reopened" not in karvel.log() and time.monotonic() < deadline:
                time.sleep(0.05)
            with karvel.raw() as pop:
                self.assertEqual(b"+OK ACCESS ALLOWED", pop.login("demo", "demo"))
                self.assertEqual(b"+OK BYE BYE, UPDATING", pop.cmd("QUIT"))
            self.assertIn("<- USER demo", karvel.log())
            self.assertNotIn("USER demo", rotated.read_text(errors="replace"))
            self.assertIn("karvel started", rotated.read_text(errors="replace"))
            karvel.check_healthy(self)

    def test_a_log_on_a_pipe_whose_reader_has_gone_does_not_end_the_daemon(self):
        with SiteRunner() as site:
            port = free_port()
            proc = subprocess.Popen(
                [str(KARVEL_FAST), "-p", str(port), "-c", str(CONFIG), "-l", "/dev/stderr",
                 "-w", "-P", site.proxy, "-u", "KarvelTest/1.0"],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                proc.stderr.readline()  # logging has begun
                proc.stderr.close()  # the reader goes: every later log line meets a closed pipe
                deadline = time.monotonic() + 30
                while True:
                    try:
                        pop = RawPop(port)
                        break
                    except OSError:
                        self.assertIsNone(proc.poll(), "karvel ended")
                        self.assertLess(time.monotonic(), deadline)
                        time.sleep(0.05)
                with pop:
                    self.assertEqual(b"+OK ACCESS ALLOWED", pop.login("demo", "demo"))
                    self.assertTrue(pop.cmd("STAT").startswith(b"+OK "))
                    self.assertEqual(b"+OK BYE BYE, UPDATING", pop.cmd("QUIT"))
                self.assertIsNone(proc.poll(), "karvel ended")
                os.kill(proc.pid, signal.SIGTERM)
                self.assertEqual(0, proc.wait(timeout=30))
            finally:
                if proc.poll() is None:
                    os.kill(proc.pid, signal.SIGKILL)
                    proc.wait()


if __name__ == "__main__":
    unittest.main()
