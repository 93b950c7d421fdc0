"""Why a command failed, in the log: a client still gets "-ERR [SYS/TEMP] NETWORK ERROR", and the
log holds, at every verbosity and once for the command, what was asked (the site, through which
proxy) and the cause: a proxy port where nothing listens, wrong proxy credentials, a name that
does not resolve, a page the site does not have. Nothing of it goes to standard output or
standard error."""

import re
import socket
import tempfile
import unittest
from pathlib import Path

from karvel_runner import CONFIG, KarvelRunner
from site_runner import SiteRunner

PROXY_AUTH = "carla:Pr0xy-Pa55"


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class CausesInTheLog(unittest.TestCase):
    def failed_login(self, proxy, verbosity, auth=None, args=()):
        """PASS through proxy; the daemon's log and what it wrote on its terminal."""
        with KarvelRunner(proxy, *args, verbosity=verbosity, auth=auth) as karvel:
            with karvel.raw() as pop:
                self.assertEqual(b"-ERR [SYS/TEMP] NETWORK ERROR", pop.login("demo", "demo"))
            karvel.check_healthy(self)
            return karvel.log(), karvel.errors()

    def assert_cause(self, log, terminal, command, asked, cause):
        lines = [l for l in log.splitlines() if f"{command} of demo@zarneo.example: NETWORK ERROR"
                 in l]
        self.assertEqual(1, len(lines), log[-3000:])
        self.assertIn(asked, lines[0])
        self.assertIn(cause, lines[0])
        self.assertNotIn("httpget", terminal)
        self.assertNotIn("Connection refused", terminal)

    def test_the_cause_of_a_failed_login_at_every_verbosity(self):
        for verbosity in ((), ("-v",), ("-w",)):
            with self.subTest(verbosity=verbosity):
                port = closed_port()
                log, terminal = self.failed_login(f"127.0.0.1:{port}", verbosity)
                self.assert_cause(log, terminal, "PASS",
                                  f"http://www.zarneo.example/ through proxy 127.0.0.1:{port}",
                                  f"connection refused by 127.0.0.1:{port}")

    def test_a_name_that_does_not_resolve(self):
        log, terminal = self.failed_login("proxy.nosuchname.invalid:3128", ())
        self.assert_cause(log, terminal, "PASS", "through proxy proxy.nosuchname.invalid:3128",
                          "name not found: proxy.nosuchname.invalid")

    def test_proxy_credentials(self):
        cases = [("wrong", "carla:wrong", "the proxy refused the credentials (407)"),
                 ("none", None, "the proxy asks for credentials (407), none given (-A)")]
        for name, auth, cause in cases:
            with self.subTest(name), SiteRunner("--proxy-auth", PROXY_AUTH) as site:
                log, terminal = self.failed_login(site.proxy, (), auth=auth)
                self.assert_cause(log, terminal, "PASS", "http://www.zarneo.example/", cause)
                self.assertNotIn("wrong", log)

    def test_a_page_the_site_does_not_have(self):
        with tempfile.TemporaryDirectory() as d:
            cfg = Path(d) / "zarneo.cfg"
            text = CONFIG.read_text()
            text, n = re.subn(r"(?m)^FIRSTPAGECMD %s\?", "FIRSTPAGECMD %s/none?", text)
            self.assertEqual(1, n)
            cfg.write_text(text)
            with SiteRunner() as site, \
                    KarvelRunner(site.proxy, config=cfg, verbosity=()) as karvel:
                with karvel.raw() as pop:
                    self.assertEqual(b"+OK ACCESS ALLOWED", pop.login("demo", "demo"))
                    self.assertEqual(b"-ERR [SYS/TEMP] NETWORK ERROR", pop.cmd("STAT"))
                asked = "/cgi-bin/webmail/none?ID=*********&Act_Msgs=1&Folder=INBOX"
                self.assert_cause(karvel.log(), karvel.errors(), "STAT",
                                  f"{asked} through proxy {site.proxy}",
                                  "HTTP 404 Not Found from the site")
                self.assertNotIn("ACCESS", karvel.log())


if __name__ == "__main__":
    unittest.main()
