"""Karvel keeps its connections to the site: a POP3 session's login, inbox pages and downloads
go over a few kept connections (counted at the site), a site that frames its answers by the
close gets a connection for each request, and a site that closes idle connections quickly is
reconnected to without a failed command."""

import time
import unittest

from karvel_runner import KarvelRunner, as_answered, unstuff
from site_runner import SiteRunner

LOGIN = "kim@zarneo.example"
COUNT = 35  # four inbox pages of ten rows
# The first message is larger than a streamed piece (64 KiB): its download is read to its end
# by the worker, which keeps the connection.
SIZES = ",".join(["150000"] + ["900"] * (COUNT - 1))


class KeptConnections(unittest.TestCase):
    def check_session(self, site, karvel, pause=0.0):
        stored = [site.control_raw("message", login=LOGIN, uid=m["uid"])
                  for m in site.control("mailbox", login=LOGIN)]
        with karvel.raw() as pop:
            pop.login("kim", "pw")
            stat = pop.cmd("STAT")
            self.assertTrue(stat.startswith(f"+OK {COUNT} ".encode()), stat)
            for n in (1, 2, COUNT):
                time.sleep(pause)
                status, body = pop.multi(f"RETR {n}")
                self.assertTrue(status.startswith(b"+OK"), status)
                self.assertEqual(as_answered(stored[n - 1]), unstuff(body))
            pop.cmd("QUIT")
        return site.control("requests")

    def test_a_session_goes_over_kept_connections(self):
        with SiteRunner("--no-demo", "--account", f"{LOGIN}:pw:sizes={SIZES}") as site, \
                KarvelRunner(site.proxy) as karvel:
            requests = self.check_session(site, karvel)
            webmail = [r for r in requests if r["host"] != "www.zarneo.example"]
            kinds = [r["kind"] for r in webmail]
            self.assertEqual(3, kinds.count("next"), kinds)
            self.assertEqual(3, kinds.count("save"), kinds)
            # The login, every inbox page and every download on one connection to the webmail
            # server, one more for the home page's host.
            self.assertEqual(1, len({r["connection"] for r in webmail}), webmail)
            self.assertEqual(2, site.control("counters")["connections"])
            karvel.check_healthy(self)

    def test_answers_framed_by_the_close_get_a_connection_each(self):
        with SiteRunner("--no-demo", "--framing", "close",
                        "--account", f"{LOGIN}:pw:sizes={SIZES}") as site, \
                KarvelRunner(site.proxy) as karvel:
            requests = self.check_session(site, karvel)
            self.assertEqual(len(requests), len({r["connection"] for r in requests}))
            self.assertEqual(len(requests), site.control("counters")["connections"])
            karvel.check_healthy(self)

    def test_a_site_that_closes_idle_connections_is_connected_to_again(self):
        with SiteRunner("--no-demo", "--keep-alive", "0.2",
                        "--account", f"{LOGIN}:pw:sizes={SIZES}") as site, \
                KarvelRunner(site.proxy) as karvel:
            requests = self.check_session(site, karvel, pause=0.5)
            saves = [r for r in requests if r["kind"] == "save"]
            self.assertEqual(3, len(saves))  # each sent once: no command failed
            self.assertEqual(3, len({r["connection"] for r in saves}))
            self.assertTrue(all(r["status"] == 200 for r in requests), requests)
            karvel.check_healthy(self)


if __name__ == "__main__":
    unittest.main()
