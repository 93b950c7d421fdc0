"""A site that ends every answer by closing the connection (no Content-Length, no chunked
framing), cutting downloads short: POP3 never gives a cut message as a complete answer, and
the IMAP side stores nothing cut and stores each message whole at a later poll."""

import time
import unittest

from imap_runner import ImapGateway, fetch_map, served_forms
from karvel_runner import KarvelRunner, as_answered, unstuff
from site_runner import SiteRunner

LOGIN = "fay@zarneo.example"
# One larger than what karvel checks before its answer begins (64 KiB), so that its cut comes
# after "+OK"; one listed in KB; one under 1 KB, listed in bytes.
SIZES = "200000,3000,700"


def retr(karvel, number):
    """One session's RETR: (status line, body up to the final "." or None when the answer
    ended without it)."""
    with karvel.raw() as pop:
        pop.login("fay", "pw")
        try:
            return pop.multi(f"RETR {number}")
        except ConnectionError:  # karvel ended the answer without its final "."
            return b"+OK", None


class CloseFramedDownloads(unittest.TestCase):
    def test_pop3_never_answers_a_cut_download_as_complete(self):
        with SiteRunner("--no-demo", "--framing", "close",
                        "--account", f"{LOGIN}:pw:sizes={SIZES}") as site, \
                KarvelRunner(site.proxy) as karvel:
            stored = [site.control_raw("message", login=LOGIN, uid=m["uid"])
                      for m in site.control("mailbox", login=LOGIN)]
            site.control("fault", fault="cut", kind="save", count=0)
            for number in (1, 2, 3):
                status, body = retr(karvel, number)
                with self.subTest(message=number, size=len(stored[number - 1])):
                    # A small message fails before its answer begins; a large one after.
                    self.assertIsNone(body, status)
                    if number > 1:
                        self.assertTrue(status.startswith(b"-ERR"), status)
            self.assertIn("cut short", karvel.log())
            site.control("faults", clear=1)
            for number in (1, 2, 3):
                status, body = retr(karvel, number)
                with self.subTest(message=number, whole=True):
                    self.assertTrue(status.startswith(b"+OK"), status)
                    self.assertEqual(as_answered(stored[number - 1]), unstuff(body or b""))
            # Nothing was deleted: the client never sent DELE.
            self.assertEqual(3, len(site.control("mailbox", login=LOGIN)))
            karvel.check_healthy(self)

    def test_imap_stores_nothing_cut_and_the_whole_message_later(self):
        with ImapGateway("--framing", "close") as gw:
            gw.site.control("add", login="demo@zarneo.example", size=200000)
            site = gw.site_messages()
            # Every download is cut while the first polls run: nothing is stored.
            gw.site.control("fault", fault="cut", kind="save", count=0)
            imap = gw.imaplib()

            def stored():
                """What the store holds now (SELECT again polls the site)."""
                status, data = imap.select("INBOX")
                self.assertEqual("OK", status)
                if int(data[0]) == 0:
                    return {}
                return fetch_map(imap, "1:*", "(UID RFC822.SIZE BODY.PEEK[])")

            for _ in range(2):
                self.assertEqual({}, stored())
                time.sleep(1.2)  # past the poll interval: the next command polls
            gw.site.control("faults", clear=1)
            deadline = time.monotonic() + 30
            while True:
                got = stored()
                literals = [entry["literal"] for entry in got.values()]
                for literal in literals:  # never a cut one
                    self.assertTrue(any(literal in served_forms(t) for _, t in site),
                                    f"a stored message of {len(literal)} bytes is not the site's")
                if len(got) == len(site) or time.monotonic() > deadline:
                    break
                time.sleep(0.2)
            self.assertEqual(len(site), len(got))
            for _, text in site:
                self.assertEqual(1, sum(lit in served_forms(text) for lit in literals))
            for entry in got.values():
                self.assertEqual(len(entry["literal"]), entry["size"])
            imap.logout()
            gw.karvel.check_healthy(self)


if __name__ == "__main__":
    unittest.main()
