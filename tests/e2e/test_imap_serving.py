"""IMAP served by the daemon beside POP3: --imap-port (and --imaps-port with a certificate)
bound on the same address, named in the ready line, a greeting line for each client, the state
directory made private at start-up (or start-up refused with the reason), and SIGTERM ending
both in order with exit status 0."""

import os
import signal
import socket
import stat
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from certs import cert, setUpModule, tearDownModule  # noqa: F401 (unittest runs the two)
from imap_runner import ImapGateway
from karvel_runner import CONFIG, KARVEL_FAST, SANITIZER_MARKS, KarvelRunner, free_port
from test_karvel_signals import refused_within


def first_line(port):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        return s.makefile("rb").readline()


def run_start_up(*args, env=None):
    """karvel_fastwaits run to its end with args; its status and standard error."""
    with tempfile.TemporaryDirectory() as d:
        r = subprocess.run([str(KARVEL_FAST), "-c", str(CONFIG), "-p", str(free_port()), "-l",
                            str(Path(d) / "karvel.log"), "-u", "Test/1.0", *args],
                           capture_output=True, text=True, timeout=60, env=env)
        return r.returncode, r.stderr


class ImapServing(unittest.TestCase):
    def test_imap_beside_pop3_and_the_orderly_stop(self):
        imap = free_port()
        with tempfile.TemporaryDirectory() as d:
            state = Path(d) / "new" / "state"
            with KarvelRunner(None, "--imap-port", imap, "--state-dir", state) as karvel:
                deadline = time.monotonic() + 30
                while "ready:" not in karvel.log() and time.monotonic() < deadline:
                    time.sleep(0.05)
                ready = [line for line in karvel.log().splitlines() if "ready:" in line]
                self.assertEqual(1, len(ready), karvel.log())
                self.assertIn(f"; POP3 on 127.0.0.1:{karvel.port}, IMAP on 127.0.0.1:{imap}; ",
                              ready[0])
                for mode in (state.stat().st_mode, state.parent.stat().st_mode):
                    self.assertEqual(0o700, stat.S_IMODE(mode))

                greeting = first_line(imap)
                self.assertTrue(greeting.startswith(b"* "), greeting)
                self.assertTrue(greeting.endswith(b"\r\n"), greeting)
                held = socket.create_connection(("127.0.0.1", imap), timeout=30)
                self.assertTrue(held.makefile("rb").readline().startswith(b"* "))
                waiting = karvel.raw()  # a POP3 session that waits for its client
                self.assertTrue(waiting.greeting.startswith(b"+OK"))

                os.kill(karvel.pid, signal.SIGTERM)
                self.assertTrue(refused_within(imap))
                self.assertTrue(refused_within(karvel.port))
                self.assertEqual(0, karvel.proc.wait(timeout=30))
                waiting.sock.settimeout(10)
                self.assertEqual(b"", waiting.sock.recv(100))  # closed at once, in order
                waiting.close()
                with held:  # an IMAP connection is told, then ends in order, never with a reset
                    held.settimeout(10)
                    said = b""
                    while chunk := held.recv(65536):
                        said += chunk
                    self.assertEqual(b"* BYE The server is shutting down\r\n", said)
                self.assertIn("stopped", karvel.log())
                for mark in SANITIZER_MARKS:
                    self.assertNotIn(mark, karvel.errors())

    def test_a_session_in_idle_is_told_of_the_stop(self):
        with ImapGateway() as gw:
            imap = gw.imaplib()
            imap.select("INBOX")
            imap.send(b"i1 IDLE\r\n")
            self.assertTrue(imap.readline().startswith(b"+ "))
            started = time.monotonic()
            os.kill(gw.karvel.pid, signal.SIGTERM)
            self.assertEqual(b"* BYE The server is shutting down\r\n", imap.readline())
            self.assertEqual(b"", imap.readline())  # then the connection ends in order
            self.assertLess(time.monotonic() - started, 9, "told at once, not at the stop's end")
            self.assertEqual(0, gw.karvel.proc.wait(timeout=30))
            imap.shutdown()

    def test_imaps_port_with_a_certificate(self):
        imap, imaps = free_port(), free_port()
        with tempfile.TemporaryDirectory() as d, \
                KarvelRunner(None, "--tls-cert", cert("site.pem"), "--tls-key",
                             cert("site.key"), "--imap-port", imap, "--imaps-port", imaps,
                             "--state-dir", Path(d) / "state") as karvel:
            deadline = time.monotonic() + 30
            while "ready:" not in karvel.log() and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertIn(f", IMAP on 127.0.0.1:{imap}, IMAPS on 127.0.0.1:{imaps}; ",
                          karvel.log())
            for port in (imap, imaps):  # both are bound
                socket.create_connection(("127.0.0.1", port), timeout=30).close()

    def test_start_up_refused_without_a_usable_state_directory(self):
        with tempfile.TemporaryDirectory() as d:
            blocker = Path(d) / "file"
            blocker.write_text("x")
            env = {k: v for k, v in os.environ.items() if k != "HOME"}
            cases = [
                (("--imap-port", str(free_port())), env,
                 "IMAP needs a state directory: $HOME is not set, so give --state-dir\n"),
                (("--imap-port", str(free_port()), "--state-dir", str(blocker / "state")), None,
                 f"Cannot make the state directory {blocker}/state: Not a directory\n"),
                (("--imap-port", str(free_port()), "--state-dir", str(blocker)), None,
                 f"Cannot use the state directory {blocker}: it is not a directory\n"),
            ]
            for args, environment, reason in cases:
                with self.subTest(args=args):
                    status, err = run_start_up(*args, env=environment)
                    self.assertEqual(1, status, err)
                    self.assertTrue(err.startswith(reason), err)

    def test_an_imap_port_in_use_ends_start_up(self):
        with socket.socket() as busy, tempfile.TemporaryDirectory() as d:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            port = busy.getsockname()[1]
            status, err = run_start_up("--imap-port", str(port), "--state-dir",
                                       str(Path(d) / "state"))
            self.assertEqual(1, status, err)
            self.assertEqual(f"cannot listen on 127.0.0.1:{port}: Address already in use\n", err)


if __name__ == "__main__":
    unittest.main()
