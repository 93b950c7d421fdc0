"""DELE, RSET and QUIT through karvel: one deletion request for exactly the marked messages at
QUIT in the transaction state, and no deletion when the connection ends any other way."""

import unittest

from karvel_runner import KarvelRunner
from site_runner import SiteRunner

LOGIN = "demo@zarneo.example"


class DeletionAtQuit(unittest.TestCase):
    def setUp(self):
        self.site = SiteRunner().start()
        self.addCleanup(self.site.stop)
        self.karvel = KarvelRunner(self.site.proxy).start()
        self.addCleanup(self.karvel.__exit__)
        self.box = [m["uid"] for m in self.site.control("mailbox", login=LOGIN)]

    def tearDown(self):
        self.karvel.check_healthy(self)

    def uids(self):
        return [m["uid"] for m in self.site.control("mailbox", login=LOGIN)]

    def requests(self, kind=None):
        return [r for r in self.site.control("requests") if kind is None or r["kind"] == kind]

    def session(self, *commands):
        """Logs in, lists, sends the commands, and returns their replies."""
        with self.karvel.raw() as pop:
            self.assertEqual(b"+OK ACCESS ALLOWED", pop.login("demo", "demo"))
            self.assertTrue(pop.cmd("STAT").startswith(b"+OK"))
            return [pop.cmd(c) for c in commands]

    def test_marked_messages_go_with_one_request(self):
        replies = self.session("DELE 2", "DELE 4", "DELE 2", "QUIT")
        self.assertEqual([b"+OK MESSAGE MARKED FOR DELETION"] * 2 + [b"-ERR NO SUCH MESSAGE",
                                                                     b"+OK BYE BYE, UPDATING"],
                         replies)
        deletions = self.requests("delete")
        self.assertEqual(1, len(deletions))
        self.assertTrue(deletions[0]["path"].endswith(
            f"&Count={len(self.box)}&Del_2={self.box[1]}&Del_4={self.box[3]}"),
            deletions[0]["path"])
        self.assertEqual([u for i, u in enumerate(self.box) if i not in (1, 3)], self.uids())

    def test_no_request_without_marks_or_after_rset(self):
        self.assertEqual(b"+OK BYE BYE, UPDATING", self.session("DELE 3", "RSET", "QUIT")[-1])
        self.assertEqual(b"+OK BYE BYE, UPDATING", self.session("QUIT")[0])
        with self.karvel.raw() as pop:  # QUIT right after PASS
            pop.login("demo", "demo")
            self.assertEqual(b"+OK BYE BYE, UPDATING", pop.cmd("QUIT"))
        self.assertEqual([], self.requests("delete"))
        self.assertEqual(self.box, self.uids())

    def test_broken_connection_and_quit_before_login_delete_nothing(self):
        with self.karvel.raw() as pop:
            pop.login("demo", "demo")
            pop.cmd("STAT")
            self.assertEqual(b"+OK MESSAGE MARKED FOR DELETION", pop.cmd("DELE 1"))
        with self.karvel.raw() as pop:
            self.assertEqual(b"+OK PLEASE ENTER PASSWORD", pop.cmd("USER demo"))
            self.assertEqual(b"+OK BYE BYE", pop.cmd("QUIT"))
        self.assertEqual(b"+OK BYE BYE, UPDATING", self.session("QUIT")[0])
        self.assertEqual([], self.requests("delete"))
        self.assertEqual(self.box, self.uids())
        # The broken connection discarded its login, so the next one logged in afresh.
        self.assertEqual(2, len(self.requests("login")))

    def test_failed_deletion_is_reported_to_the_client(self):
        # RFC 1939: "-ERR some deleted messages not removed"; never "+OK ... UPDATING".
        self.site.control("fault", fault="500", kind="delete", count="0")
        self.assertEqual(b"-ERR [SYS/TEMP] some deleted messages not removed",
                         self.session("DELE 1", "QUIT")[-1])
        self.site.control("faults", clear="1")
        self.assertEqual(3, len(self.requests("delete")))  # one request, three attempts
        self.site.control("clear")
        with self.karvel.raw() as pop:  # the session ended as a broken one: a fresh login
            self.assertEqual(b"+OK ACCESS ALLOWED", pop.login("demo", "demo"))
            self.assertEqual(1, len(self.requests("login")))
            self.assertTrue(pop.cmd("STAT").startswith(b"+OK "))
            self.assertEqual(b"+OK BYE BYE, UPDATING", pop.cmd("QUIT"))

    def test_deletion_after_a_lapsed_session_is_sent_again_after_a_new_login(self):
        with self.karvel.raw() as pop:
            self.assertEqual(b"+OK ACCESS ALLOWED", pop.login("demo", "demo"))
            self.assertTrue(pop.cmd("STAT").startswith(b"+OK"))
            self.assertEqual(b"+OK MESSAGE MARKED FOR DELETION", pop.cmd("DELE 3"))
            self.site.control("expire", login=LOGIN)
            self.assertEqual(b"+OK BYE BYE, UPDATING", pop.cmd("QUIT"))
        self.assertEqual(2, len(self.requests("delete")))
        self.assertEqual([u for i, u in enumerate(self.box) if i != 2], self.uids())

if __name__ == "__main__":
    unittest.main()
