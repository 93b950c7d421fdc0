"""The route service as a daemon, without nginx: a bad instance file ends start-up with status 1
and the line and reason on standard error; a good one gives the ready line; at SIGHUP a bad
file is refused in the log and the old list keeps answering, a good one takes over; SIGTERM
stops it with status 0."""

import os
import signal
import socket
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from karvel_runner import KARVEL_FAST, free_port

REQUEST = ("GET /auth HTTP/1.0\r\nAuth-Method: plain\r\nAuth-User: anna\r\n"
           "Auth-Pass: pw-Secret-9\r\nAuth-Protocol: pop3\r\n\r\n")


def ask(port):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(REQUEST.encode())
        got = b""
        while chunk := s.recv(4096):
            got += chunk
    return got.decode()


class RouteServiceDaemonTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="karvel-route-")
        self.addCleanup(tmp.cleanup)
        self.dir = Path(tmp.name)
        self.file = self.dir / "instances"
        self.log = self.dir / "route.log"
        self.port = free_port()

    def start(self):
        return subprocess.Popen([str(KARVEL_FAST), "-l", str(self.log), "--route-port",
                                 str(self.port), "--route-instances", str(self.file)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def wait_for(self, what, test):
        deadline = time.monotonic() + 30
        while not test():
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.05)

    def test_bad_files_at_start(self):
        cases = [
            ("k1 127.0.0.1 2001 2143 1\nk2 127.0.0.1 2002\n",
             "line 2: expected 5 fields (name host pop3port imapport weight), found 3"),
            ("# nothing\n", "no instance listed"),
            (None, "cannot read %s: No such file or directory"),
        ]
        for text, why in cases:
            with self.subTest(text=text):
                if text is None:
                    self.file.unlink(missing_ok=True)
                else:
                    self.file.write_text(text)
                proc = self.start()
                out, err = proc.communicate(timeout=60)
                self.assertEqual(1, proc.returncode)
                expected = f"instance file {self.file}: " + (why % self.file if "%s" in why else why)
                self.assertEqual(expected + "\n", err)

    def test_reread_at_sighup(self):
        # Nothing listens on these ports: the instances are down, and say so.
        self.file.write_text(f"k1 127.0.0.1 {free_port()} {free_port()} 1\n")
        proc = self.start()
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        self.wait_for("the ready line", lambda: self.log.exists() and
                      "ready: route service on 127.0.0.1:%d for 1 instances" % self.port
                      in self.log.read_text())
        self.assertIn("Temporary server problem", ask(self.port))
        self.file.write_text("k1 127.0.0.1 2001 2143 0\n")
        os.kill(proc.pid, signal.SIGHUP)
        self.wait_for("the refusal", lambda: "the old list stays in force: line 1: weight '0'"
                      in self.log.read_text())
        self.assertIn("instance k1 (127.0.0.1) is down", self.log.read_text())
        self.file.write_text("k1 127.0.0.1 2001 2143 1\nk2 127.0.0.1 2003 2144 1\n")
        os.kill(proc.pid, signal.SIGHUP)
        self.wait_for("the new list", lambda: "instance k2 (127.0.0.1) is down"
                      in self.log.read_text())
        self.assertNotIn("pw-Secret-9", self.log.read_text())
        os.kill(proc.pid, signal.SIGTERM)
        out, err = proc.communicate(timeout=60)
        self.assertEqual(0, proc.returncode, err)
        self.assertIn("route service stopped", self.log.read_text())


if __name__ == "__main__":
    unittest.main()
