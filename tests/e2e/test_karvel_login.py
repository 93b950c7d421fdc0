"""Web logins through karvel: the login cache across POP3 connections (no request at PASS, a
locked mailbox while in use, another password checked with the site), an expired web session
replaced at the first listing, a refused password, logins of the sibling brands."""

import unittest

from karvel_runner import KarvelRunner
from site_runner import SiteRunner

LOGIN = "demo@zarneo.example"


class LoginCache(unittest.TestCase):
    def setUp(self):
        self.site = SiteRunner().start()
        self.addCleanup(self.site.stop)
        self.karvel = KarvelRunner(self.site.proxy).start()
        self.addCleanup(self.karvel.__exit__)
        with self.karvel.raw() as pop:  # a first session stores the login
            self.assertEqual(b"+OK ACCESS ALLOWED", pop.login("demo", "demo"))
            self.assertEqual(b"+OK BYE BYE, UPDATING", pop.cmd("QUIT"))
        self.site.control("clear")

    def tearDown(self):
        self.karvel.check_healthy(self)

    def kinds(self):
        return [r["kind"] for r in self.site.control("requests")]

    def test_cached_login_makes_no_request_and_locks_the_mailbox(self):
        first = self.karvel.raw()
        self.addCleanup(first.close)
        self.assertEqual(b"+OK ACCESS ALLOWED", first.login("demo", "demo"))
        self.assertEqual([], self.kinds())
        self.assertTrue(first.cmd("STAT").startswith(b"+OK 5 "))
        self.assertEqual(["inbox"], self.kinds())

        with self.karvel.raw() as second:
            self.assertEqual(b"-ERR [IN-USE] MAILBOX LOCKED", second.login("demo@zarneo", "demo"))
            with self.assertRaises(ConnectionError):
                second.line()  # the session has ended
        status, body = first.multi("RETR 1")
        self.assertEqual(b"+OK ANSWER FOLLOW", status)
        self.assertTrue(body)
        self.assertEqual(b"+OK BYE BYE, UPDATING", first.cmd("QUIT"))

        self.site.control("clear")
        with self.karvel.raw() as third:
            self.assertEqual(b"+OK ACCESS ALLOWED", third.login("demo", "demo"))
            self.assertEqual(b"+OK BYE BYE, UPDATING", third.cmd("QUIT"))
        self.assertEqual([], self.kinds())

    def test_wrong_password_is_another_key_and_is_refused_at_once(self):
        # One refused login answers the client at once; the same key is then refused
        # without a web request while its penalty lasts.
        with self.karvel.raw() as pop:
            self.assertEqual(b"-ERR [AUTH] AUTH FAILED", pop.login("demo", "wrong"))
        self.assertEqual(["home", "check", "login"], self.kinds())
        self.assertEqual(1, self.site.control("counters")["login_failures"])
        with self.karvel.raw() as pop:
            self.assertEqual(b"-ERR [AUTH] AUTH FAILED", pop.login("demo", "wrong"))
        self.assertEqual(["home", "check", "login"], self.kinds())
        self.site.control("clear")
        with self.karvel.raw() as pop:  # the cached login of the right password is untouched
            self.assertEqual(b"+OK ACCESS ALLOWED", pop.login("demo", "demo"))
            self.assertEqual(b"+OK BYE BYE, UPDATING", pop.cmd("QUIT"))
        self.assertEqual([], self.kinds())

    def test_expired_web_session_is_replaced_at_the_first_listing(self):
        self.site.control("expire", login=LOGIN)
        with self.karvel.raw() as pop:
            self.assertEqual(b"+OK ACCESS ALLOWED", pop.login("demo", "demo"))
            self.assertTrue(pop.cmd("STAT").startswith(b"+OK 5 "))
            self.assertEqual(["inbox", "home", "check", "login", "inbox"], self.kinds())
            status, body = pop.multi("RETR 2")
            self.assertEqual(b"+OK ANSWER FOLLOW", status)
            self.assertEqual(b"+OK BYE BYE, UPDATING", pop.cmd("QUIT"))
        self.assertEqual(1, self.site.control("counters")["timeouts"])
        self.assertIn("Invalid session. Reconnect.", self.karvel.log())
        self.site.control("clear")
        with self.karvel.raw() as pop:  # the new login was stored
            self.assertEqual(b"+OK ACCESS ALLOWED", pop.login("demo", "demo"))
            self.assertTrue(pop.cmd("STAT").startswith(b"+OK 5 "))
            pop.cmd("QUIT")
        self.assertEqual(["inbox"], self.kinds())


class SiblingBrands(unittest.TestCase):
    def test_each_domain_logs_in_on_its_own_servers(self):
        accounts = [("pia", "velmo.example", "velmo"), ("rita", "ondina.example", "ondina"),
                    ("sara", "tarsia.example", "tarsia.zarneo.example")]
        args = [a for user, domain, _ in accounts for a in ("--account", f"{user}@{domain}:pw:gen=2")]
        with SiteRunner("--no-demo", *args) as site, KarvelRunner(site.proxy) as karvel:
            for user, domain, spelling in accounts:
                site.control("clear")
                with karvel.raw() as pop:
                    self.assertEqual(b"+OK ACCESS ALLOWED", pop.login(f"{user}@{spelling}", "pw"))
                    self.assertTrue(pop.cmd("STAT").startswith(b"+OK 2 "))
                    pop.cmd("QUIT")
                login = [r for r in site.control("requests") if r["kind"] == "login"]
                self.assertEqual(1, len(login), user)
                suffix = "." + domain.split(".")[0] + ".zarneo.example"
                self.assertTrue(login[0]["host"].endswith(suffix), login[0]["host"])
                self.assertIn(f"&LOGIN={user}%40{domain}&", login[0]["path"])
            karvel.check_healthy(self)


if __name__ == "__main__":
    unittest.main()
