"""The simulated site's --save-dir: what a run changed in its accounts (messages read, added and
deleted, passwords, the uid sequence) is saved at its exit, by SIGTERM or by Ctrl-C (SIGINT),
and is there again at the next start, in place of the accounts the command line makes afresh."""

import os
import shutil
import signal
import tempfile
import unittest
from pathlib import Path

from site_runner import SiteRunner
from test_site import CFG, Browser, session_id

DEMO = "demo@zarneo.example"
SERVER = "wpop3.zarneo.example"


class SavedAccounts(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="karvel-site-save-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def start(self, *args):
        site = SiteRunner("--save-dir", self.tmp / "save", *args).start()
        self.addCleanup(site.stop)
        return site

    def session(self, site, login, password):
        browser = Browser(site, self.tmp)
        browser.jar.unlink(missing_ok=True)
        browser.visit_home()
        return browser, session_id(browser.login(SERVER, "zarneo.example", login, password,
                                                 "zarneo"))

    @staticmethod
    def contents(site):
        """Every account's listing (uids, sizes, read marks) and the messages' bytes."""
        return {login: [(m, site.control_raw("message", login=login, uid=m["uid"]))
                        for m in site.control("mailbox", login=login)]
                for login in (DEMO, "kim")}

    def test_a_run_changes_what_the_next_run_starts_with(self):
        for way in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(way.name):
                shutil.rmtree(self.tmp / "save", ignore_errors=True)
                site = self.start("--account", "kim:pw:gen=3")
                browser, sid = self.session(site, "kim", "pw")
                kim = [m["uid"] for m in site.control("mailbox", login="kim")]
                browser.page(SERVER, CFG["SAVECMD"] % (CFG["CGIURL"], sid, kim[1]))  # read
                site.control("browser_delete", login=DEMO, number=2)
                added = site.control("add", login="kim", text="Subject: added\r\n\r\nhi\r\n")
                before = self.contents(site)
                self.assertFalse(before["kim"][1][0]["unread"])
                self.assertEqual(4, len(before[DEMO]))

                os.kill(site.proc.pid, way)
                self.assertEqual(0, site.proc.wait(timeout=30))
                # The saved kim wins over the command line's; the demo comes from the save.
                site = self.start("--account", "kim:other:gen=5")
                self.assertEqual(before, self.contents(site))
                self.assertIsNotNone(self.session(site, "kim", "pw")[1])
                self.assertIsNone(self.session(site, "kim", "other")[1])
                # The uid sequence goes on: a new message never takes an earlier number.
                later = site.control("add", login="kim", size=500)[0]
                self.assertGreater(int(later.split(".")[0]), int(added[0].split(".")[0]))
                site.stop()


if __name__ == "__main__":
    unittest.main()
