"""Unusual messages the site stores are delivered as it stores them, over POP3 and IMAP alike:
a first line that is a folded continuation, a body without any header, a digest that begins
with text, a file that begins with "//", a last line without a line end, a header alone, a NUL
in the subject (and the messages listed after it). Only what is a web page is refused."""

import poplib
import unittest

from imap_runner import LOGIN, PASSWORD, USER, ImapGateway, fetch_map, imap_text

ODD = [
    b" continued: the first line is folded\r\nSubject: odd one\r\n\r\nbody\r\n",
    b"Just a body, no header at all.\r\nSecond line.\r\n",
    b"This digest begins with text.\r\n\r\n--b\r\nFrom: a@example.org\r\n\r\none\r\n--b--\r\n",
    b"// a note kept as mail\r\nmore\r\n",
    b"Subject: unended\r\n\r\nthe last line has no line end",
    b"Subject: a header alone\r\n",
    b"Subject: a NUL \x00 in the subject\r\n\r\nafter it\r\n",
    b"Subject: listed after the NUL\r\n\r\nstill here\r\n",
]


def pop3_text(data):
    """A message as a POP3 answer carries it, before dot-stuffing: CR LF line ends, ended."""
    data = imap_text(data).replace(b"\x80", b"\x00") if b"\x00" in data else imap_text(data)
    return data if data.endswith(b"\r\n") else data + b"\r\n"


class OddMessages(unittest.TestCase):
    def test_every_odd_message_is_delivered_byte_for_byte(self):
        with ImapGateway() as gw:
            for text in ODD:
                gw.add_message(text.decode("latin-1"))
            stored = {uid: gw.site.control_raw("message", login=LOGIN, uid=uid)
                      for uid in gw.site_ids()}
            odd = [uid for uid, data in stored.items() if data in ODD]
            self.assertEqual(len(ODD), len(odd), "the site holds every odd message")

            pop = poplib.POP3("127.0.0.1", gw.karvel.port, timeout=120)
            pop.user(USER)
            pop.pass_(PASSWORD)
            listed = {line.split()[1].decode(): int(line.split()[0])
                      for line in pop.uidl()[1]}
            for uid in odd:
                with self.subTest(pop3=stored[uid][:30]):
                    self.assertIn(uid, listed, "every message is listed, after a NUL too")
                    lines = pop.retr(listed[uid])[1]
                    self.assertEqual(pop3_text(stored[uid]), b"".join(l + b"\r\n" for l in lines))
            pop.quit()

            imap = gw.imaplib()
            imap.select("INBOX")
            got = fetch_map(imap, "1:*", "(UID RFC822.SIZE BODY.PEEK[])")
            by_text = {v["literal"]: v for v in got.values()}
            for uid in odd:
                with self.subTest(imap=stored[uid][:30]):
                    want = imap_text(stored[uid])  # nothing added, not even a last line end
                    self.assertIn(want, by_text)
                    self.assertEqual(len(want), by_text[want]["size"])
            imap.logout()


if __name__ == "__main__":
    unittest.main()
