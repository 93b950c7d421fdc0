"""Start-up at the default verbosity: one line in the log once karvel listens (version,
configuration file, address and port, the way to the site); a port that cannot be bound is
reported once on standard error, with the system's reason, and the exit status is 1."""

import socket
import subprocess
import tempfile
import unittest
from pathlib import Path

from karvel_runner import CONFIG, KARVEL, KarvelRunner
from site_runner import SiteRunner


class StartUp(unittest.TestCase):
    def test_the_ready_line_at_every_verbosity(self):
        for verbosity in ((), ("-v",), ("-w",)):
            with self.subTest(verbosity=verbosity), SiteRunner() as site, \
                    KarvelRunner(site.proxy, verbosity=verbosity) as karvel:
                want = (f"karvel 0.1.1 ready: configuration {CONFIG}; POP3 on "
                        f"127.0.0.1:{karvel.port}; web site over HTTP, through proxy "
                        f"{site.proxy}")
                lines = [l for l in karvel.log().splitlines() if "ready:" in l]
                self.assertEqual(1, len(lines), karvel.log())
                self.assertTrue(lines[0].endswith(want), lines[0])

    def test_a_port_in_use_is_reported_once(self):
        with socket.socket() as busy, tempfile.TemporaryDirectory() as d:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            port = busy.getsockname()[1]
            log = Path(d) / "karvel.log"
            r = subprocess.run([str(KARVEL), "-c", str(CONFIG), "-p", str(port), "-l", str(log),
                                "-u", "Test/1.0"], capture_output=True, text=True, timeout=60)
            self.assertEqual(1, r.returncode, r.stderr)
            told = f"cannot listen on 127.0.0.1:{port}: Address already in use\n"
            self.assertEqual(told, r.stderr)
            self.assertEqual("", r.stdout)
            self.assertEqual(1, log.read_text().count(told))
            self.assertNotIn("ready:", log.read_text())


if __name__ == "__main__":
    unittest.main()
