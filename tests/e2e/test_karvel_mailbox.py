"""Reading the demo mailbox through karvel with poplib, a raw client and curl, for each body
framing of the site: listings agree with the site, RETR gives every stored message byte for
byte, TOP gives the header and the wanted body lines."""

import shutil
import subprocess
import unittest

from karvel_runner import KarvelRunner, as_answered, estimated_size, top_of, unstuff
from site_runner import SiteRunner

LOGIN = "demo@zarneo.example"


def stored(site):
    box = site.control("mailbox", login=LOGIN)
    return box, [site.control_raw("message", login=LOGIN, uid=m["uid"]) for m in box]


class MailboxThroughKarvel(unittest.TestCase):
    def check_mailbox(self, site, karvel):
        box, messages = stored(site)
        self.assertGreaterEqual(len(box), 5)

        pop = karvel.poplib()
        pop.user("demo")
        pop.pass_("demo")
        sizes = [estimated_size(len(m)) for m in messages]
        self.assertEqual((len(box), sum(sizes)), pop.stat())
        self.assertEqual([b"%d %d" % (i + 1, s) for i, s in enumerate(sizes)], pop.list()[1])
        self.assertEqual([b"%d %s" % (i + 1, m["uid"].encode()) for i, m in enumerate(box)],
                         pop.uidl()[1])
        self.assertEqual(b"+OK 2 %d" % sizes[1], pop.list(2))
        self.assertEqual(b"+OK 3 " + box[2]["uid"].encode(), pop.uidl(3))
        pop.quit()

        with karvel.raw() as raw:
            self.assertTrue(raw.login("demo", "demo").startswith(b"+OK"))
            for n, data in enumerate(messages, 1):
                status, body = raw.multi(f"RETR {n}")
                self.assertEqual(b"+OK ANSWER FOLLOW", status, n)
                self.assertEqual(as_answered(data), unstuff(body), f"RETR {n}")
                for lines in (0, 1, 2, 3, 7, 40):
                    status, body = raw.multi(f"TOP {n} {lines}")
                    self.assertEqual(b"+OK ANSWER FOLLOW", status)
                    self.assertIn(unstuff(body), top_of(data, lines), f"TOP {n} {lines}")
            self.assertEqual(b"-ERR NO SUCH MESSAGE", raw.cmd(f"LIST {len(box) + 1}"))
            self.assertEqual(b"+OK BYE BYE, UPDATING", raw.cmd("QUIT"))
        self.assertEqual(len(box), len(site.control("mailbox", login=LOGIN)))

    def test_every_framing(self):
        for framing in ("length", "chunked", "close"):
            with self.subTest(framing=framing), \
                    SiteRunner("--framing", framing) as site, \
                    KarvelRunner(site.proxy) as karvel:
                self.check_mailbox(site, karvel)
                karvel.check_healthy(self)

    def test_pages_of_the_inbox_are_numbered_in_order(self):
        # 23 messages on pages of 10: messages 1 to 23, the 11th is the first of page two.
        with SiteRunner("--no-demo", "--page-size", "10", "--account", "olga:pw:gen=23") as site, \
                KarvelRunner(site.proxy) as karvel:
            box = site.control("mailbox", login="olga@zarneo.example")
            pop = karvel.poplib()
            pop.user("olga")
            pop.pass_("pw")
            self.assertEqual([b"%d %s" % (i + 1, m["uid"].encode()) for i, m in enumerate(box)],
                             pop.uidl()[1])
            pop.quit()
            kinds = [r["kind"] for r in site.control("requests")]
            self.assertEqual(["inbox", "next", "next"], [k for k in kinds if k in ("inbox", "next")])
            karvel.check_healthy(self)

    def test_failed_reading_is_done_again_from_the_first_page(self):
        # The second page fails (three attempts): the login is made afresh and, after the
        # pause, the whole inbox is read again; the rows of the failed reading are gone.
        with SiteRunner("--no-demo", "--page-size", "10", "--account", "olga:pw:gen=23",
                        "--fault", "fault=500,kind=next,count=3") as site, \
                KarvelRunner(site.proxy) as karvel:
            with karvel.raw() as pop:
                self.assertEqual(b"+OK ACCESS ALLOWED", pop.login("olga", "pw"))
                self.assertEqual(b"+OK 23 ", pop.cmd("STAT")[:7])
                self.assertEqual(b"+OK BYE BYE, UPDATING", pop.cmd("QUIT"))
            kinds = [r["kind"] for r in site.control("requests")]
            self.assertEqual(["home", "check", "login", "inbox"] + ["next"] * 3
                             + ["home", "check", "login", "inbox", "next", "next"], kinds)
            karvel.check_healthy(self)

    def test_download_cut_short_ends_with_an_error_and_no_final_line(self):
        with SiteRunner("--fault", "fault=cut,kind=save,count=0") as site, \
                KarvelRunner(site.proxy) as karvel:
            with karvel.raw() as pop:
                pop.login("demo", "demo")
                self.assertEqual(b"+OK ANSWER FOLLOW", pop.cmd("RETR 5"))
                try:
                    while True:
                        pop._fill()
                except ConnectionError:
                    pass
            self.assertTrue(pop.buf.endswith(b"-ERR [SYS/TEMP] NETWORK ERROR\r\n"),
                            pop.buf[-100:])
            self.assertNotIn(b"\r\n.\r\n", pop.buf)
            karvel.check_healthy(self)

    @unittest.skipUnless(shutil.which("curl"), "curl is not installed")
    def test_curl_lists_and_retrieves(self):
        with SiteRunner("--framing", "chunked") as site, KarvelRunner(site.proxy) as karvel:
            box, messages = stored(site)
            base = f"pop3://127.0.0.1:{karvel.port}/"

            def curl(path):
                return subprocess.run(["curl", "-s", "-S", "--max-time", "120", "-u", "demo:demo",
                                       base + path], capture_output=True, check=True).stdout

            listing = curl("")
            self.assertEqual(b"".join(b"%d %d\r\n" % (i + 1, estimated_size(len(m)))
                                      for i, m in enumerate(messages)), listing)
            for n in (2, 4, len(messages)):
                self.assertEqual(as_answered(messages[n - 1]), curl(str(n)), n)
            karvel.check_healthy(self)


if __name__ == "__main__":
    unittest.main()
