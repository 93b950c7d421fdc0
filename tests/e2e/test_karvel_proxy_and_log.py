"""karvel through a proxy that demands Basic credentials (sent only after the first 407), and
the log of whole sessions at every verbosity level, searched for every secret of the session:
POP3 and web password, web session ids, cookie values, proxy credentials."""

import base64
import unittest

from karvel_runner import KarvelRunner, as_answered, unstuff
from site_runner import SiteRunner

PASSWORD = "S3kr&t=Pa%ss"  # characters that a query must carry encoded
PROXY_AUTH = "carla:Pr0xy-Pa55"


def full_session(test, karvel, site, user):
    """Listings, downloads, a deletion, QUIT; then a cached second connection. The stored
    messages of the account must come back byte for byte."""
    login = user + "@zarneo.example"
    box = site.control("mailbox", login=login)
    with karvel.raw() as pop:
        test.assertEqual(b"+OK ACCESS ALLOWED", pop.login(user, PASSWORD))
        test.assertTrue(pop.cmd("STAT").startswith(b"+OK %d " % len(box)))
        test.assertTrue(pop.multi("LIST")[1])
        test.assertTrue(pop.multi("UIDL")[1])
        for n, m in enumerate(box, 1):
            data = site.control_raw("message", login=login, uid=m["uid"])
            test.assertEqual(as_answered(data), unstuff(pop.multi(f"RETR {n}")[1]))
        test.assertEqual(b"+OK ANSWER FOLLOW", pop.multi("TOP 2 1")[0])
        test.assertEqual(b"+OK MESSAGE MARKED FOR DELETION", pop.cmd("DELE 1"))
        test.assertEqual(b"+OK BYE BYE, UPDATING", pop.cmd("QUIT"))
    with karvel.raw() as pop:
        test.assertEqual(b"+OK ACCESS ALLOWED", pop.login(user, PASSWORD))
        test.assertTrue(pop.cmd("STAT").startswith(b"+OK %d " % (len(box) - 1)))
        test.assertEqual(b"+OK BYE BYE, UPDATING", pop.cmd("QUIT"))


def secrets_of(site):
    """Session ids and cookie values the site handed out (values of eight characters or more:
    the short ones, such as a language code or a server label, are ordinary words)."""
    found = {s["id"] for s in site.control("sessions")}
    for r in site.control("requests"):
        found.update(v for v in r["cookies"].values() if len(v) >= 8)
    return found


class ThroughAProxyWithCredentials(unittest.TestCase):
    def test_credentials_only_after_the_first_407(self):
        with SiteRunner("--proxy-auth", PROXY_AUTH, "--account", f"nina:{PASSWORD}:gen=4") as site, \
                KarvelRunner(site.proxy, auth=PROXY_AUTH) as karvel:
            full_session(self, karvel, site, "nina")
            requests = site.control("requests")
            want = "Basic " + base64.b64encode(PROXY_AUTH.encode()).decode()
            self.assertIsNone(requests[0]["proxy_authorization"])
            self.assertEqual(407, requests[0]["status"])
            self.assertEqual([want] * (len(requests) - 1),
                             [r["proxy_authorization"] for r in requests[1:]])
            self.assertEqual(1, site.control("counters")["proxy_auth_required"])
            log = karvel.log()
            self.assertNotIn("Pr0xy-Pa55", log)
            self.assertNotIn(want.split()[1], log)
            karvel.check_healthy(self)


class NoSecretInTheLog(unittest.TestCase):
    def test_every_verbosity(self):
        for verbosity in ((), ("-v",), ("-v", "-v"), ("-w",), ("-w", "-v")):
            with self.subTest(verbosity=verbosity), \
                    SiteRunner("--account", f"oscar:{PASSWORD}:gen=3") as site, \
                    KarvelRunner(site.proxy, verbosity=verbosity) as karvel:
                full_session(self, karvel, site, "oscar")
                secrets = secrets_of(site)
                if len(verbosity) > 1 or "-w" in verbosity:
                    site.control("expire")  # one more login, through the inbox retry
                    with karvel.raw() as pop:
                        pop.login("oscar", PASSWORD)
                        self.assertTrue(pop.cmd("STAT").startswith(b"+OK"))
                        pop.cmd("QUIT")
                log = karvel.log()
                if verbosity:
                    self.assertIn("Session started for oscar@zarneo.example", log)
                secrets |= secrets_of(site)
                self.assertGreaterEqual(len(secrets), 3)  # a session id and two cookies at least
                for secret in secrets | {"S3kr", "Pa%ss", "Pa%25ss"}:
                    self.assertNotIn(secret, log)
                karvel.check_healthy(self)


if __name__ == "__main__":
    unittest.main()
