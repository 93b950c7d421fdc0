"""karvel with a web site that cannot be reached: PASS ends with "-ERR [SYS/TEMP] NETWORK ERROR"
after three login attempts, and the daemon serves on."""

import socket
import unittest

from karvel_runner import KarvelRunner


class UnreachableSite(unittest.TestCase):
    def test_network_error(self):
        with socket.socket() as s:  # a loopback port where nothing listens
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        with KarvelRunner(f"127.0.0.1:{port}") as karvel:
            with karvel.raw() as pop:
                self.assertEqual(b"-ERR [SYS/TEMP] NETWORK ERROR", pop.login("demo", "demo"))
            self.assertEqual(3, karvel.log().count("Network error while getting homepage"))
            with karvel.raw() as pop:
                self.assertEqual(b"+OK PLEASE ENTER PASSWORD", pop.cmd("USER demo"))
            karvel.check_healthy(self)


if __name__ == "__main__":
    unittest.main()
