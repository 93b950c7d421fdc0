"""The web side under load and scrutiny: a deletion of thousands of messages goes out in
requests of bounded length and removes exactly the marked messages, QUIT says "+OK" only when
every one of those requests succeeded, and no request after the login carries the password."""

import unittest
from urllib.parse import parse_qs, urlsplit

from karvel_runner import KarvelRunner
from site_runner import SiteRunner

LOGIN = "demo@zarneo.example"
PASSWORD = "demo"
URL_LIMIT = 8000  # the longest deletion address


class WebSide(unittest.TestCase):
    def setUp(self):
        self.site = SiteRunner("--page-size", "1000").start()
        self.addCleanup(self.site.stop)
        self.karvel = KarvelRunner(self.site.proxy).start()
        self.addCleanup(self.karvel.__exit__)

    def tearDown(self):
        self.karvel.check_healthy(self)

    def uids(self):
        return [m["uid"] for m in self.site.control("mailbox", login=LOGIN)]

    def requests(self, kind=None):
        return [r for r in self.site.control("requests") if kind is None or r["kind"] == kind]

    def fill(self, total):
        have = len(self.uids())
        self.site.control("add", login=LOGIN, size="300", count=str(total - have))
        return self.uids()

    def delete(self, numbers):
        """Logs in, reads the inbox, marks the messages numbered, and returns QUIT's reply."""
        with self.karvel.raw() as pop:
            self.assertEqual(b"+OK ACCESS ALLOWED", pop.login("demo", PASSWORD))
            self.assertTrue(pop.cmd("STAT").startswith(b"+OK "))
            for n in numbers:
                self.assertEqual(b"+OK MESSAGE MARKED FOR DELETION", pop.cmd(f"DELE {n}"))
            return pop.cmd("QUIT")

    def deleted_in(self, request):
        query = parse_qs(urlsplit(request["path"]).query)
        return [v[0] for k, v in query.items() if k.startswith("Del_")]

    def test_thousands_of_deletions_go_in_bounded_requests(self):
        box = self.fill(3200)
        marked = list(range(1, 3001))
        self.assertEqual(b"+OK BYE BYE, UPDATING", self.delete(marked))
        deletions = self.requests("delete")
        self.assertGreater(len(deletions), 1)
        for r in deletions:
            self.assertEqual(200, r["status"], r["request_line"][:80])
            url = r["request_line"].split(" ")[1]
            self.assertLess(len(url), URL_LIMIT)
        sent = [uid for r in deletions for uid in self.deleted_in(r)]
        self.assertEqual(box[:3000], sent)  # each once, in number order
        self.assertEqual(box[3000:], self.uids())

    def test_a_failure_after_some_requests_is_an_error_at_quit(self):
        box = self.fill(3000)
        # The first deletion request is answered, every later one is answered 500 (the site
        # may have done it all the same): Karvel stops at the first request that failed.
        self.site.control("fault", fault="500", kind="delete", count="0", after="1")
        reply = self.delete(range(1, 3001))
        self.site.control("faults", clear="1")
        self.assertEqual(b"-ERR [SYS/TEMP] some deleted messages not removed", reply)
        deletions = self.requests("delete")
        self.assertEqual(200, deletions[0]["status"])
        self.assertEqual([500] * 3, [r["status"] for r in deletions[1:]])  # one request, retried
        sent = {uid for r in deletions for uid in self.deleted_in(r)}
        self.assertTrue(0 < len(sent) < 3000)
        self.assertEqual([u for u in box if u not in sent], self.uids())

    def test_no_request_after_the_login_carries_the_password(self):
        self.fill(12)
        self.site.control("expire", login=LOGIN)  # a login cached from before would hide it
        with self.karvel.raw() as pop:
            self.assertEqual(b"+OK ACCESS ALLOWED", pop.login("demo", PASSWORD))
            self.assertTrue(pop.cmd("STAT").startswith(b"+OK "))
            self.assertTrue(pop.multi("RETR 1")[0].startswith(b"+OK"))
            self.assertEqual(b"+OK BYE BYE, UPDATING", pop.cmd("QUIT"))
        with self.karvel.raw() as pop:
            self.assertEqual(b"+OK ACCESS ALLOWED", pop.login("demo", PASSWORD))
            self.assertTrue(pop.cmd("STAT").startswith(b"+OK "))
            self.assertEqual(b"+OK MESSAGE MARKED FOR DELETION", pop.cmd("DELE 2"))
            self.site.control("expire", login=LOGIN)  # the deletion logs in again first
            self.assertEqual(b"+OK BYE BYE, UPDATING", pop.cmd("QUIT"))
        requests = self.requests()
        logins = [i for i, r in enumerate(requests) if r["kind"] == "login"]
        self.assertEqual(2, len(logins))
        for r in requests:
            if r["kind"] == "login":
                continue
            self.assertNotIn("PASSWD", r["referer"] or "", r["kind"])
            self.assertNotIn("Act_Login", r["referer"] or "", r["kind"])
            self.assertNotIn("PASSWD", r["path"], r["kind"])
        after = requests[logins[0] + 1]
        self.assertEqual("inbox", after["kind"])
        self.assertIn("Act_Parse=login-inbox", after["referer"])
        self.assertIn("delete", [r["kind"] for r in requests[logins[1] + 1:]])


if __name__ == "__main__":
    unittest.main()
