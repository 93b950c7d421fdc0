"""A listing Karvel cannot trust is a failed listing: with a configuration that no longer reads
the site's inbox (a changed row pattern, a changed id pattern, a count that does not match)
POP3 answers -ERR with the cause, IMAP keeps every message with its UID and flags, the cause
is logged at the default verbosity, and the mended configuration brings everything back. A
listing that drops most kept messages is confirmed after a fresh web login before anything
is expunged, and a close-framed inbox page cut part-way expunges nothing."""

import tempfile
import unittest
from pathlib import Path

from imap_runner import ImapGateway, LOGIN, USER, PASSWORD, fetch_map
from karvel_runner import CONFIG


def broken(directory, name, key, value):
    """zarneo.cfg with one key's value replaced, written as directory/name."""
    lines = [f"{key} {value}" if line.startswith(key + " ") else line
             for line in CONFIG.read_text().splitlines()]
    path = Path(directory) / name
    path.write_text("\n".join(lines) + "\n")
    return path


def kept(imap):
    """UID -> flags of the selected mailbox."""
    return {uid: got.get("flags", set()) - {b"\\Recent"}
            for uid, got in fetch_map(imap, "1:*", "(UID FLAGS)").items()}


class Listing(unittest.TestCase):
    def test_a_configuration_that_does_not_read_empties_nothing(self):
        with tempfile.TemporaryDirectory() as d, ImapGateway() as gw:
            count = len(gw.site_ids())
            row = CONFIG.read_text().split("\nNEWFILLMESGMLEXE ")[1].split("\n")[0]
            cases = [
                (broken(d, "rows.cfg", "NEWFILLMESGMLEXE", row.replace("&msgid=", "&message_id=")),
                 f"no row matched NEWFILLMESGMLEXE; the site lists {count} messages"),
                (broken(d, "ids.cfg", "UIDLREGEX", "nomatch=[0-9]+"),
                 "UIDLREGEX found no id in row 1"),
                (broken(d, "count.cfg", "MSGCOUNTREGEX", "Page ([0-9]+) of"),
                 f"{count} rows but the site lists 1"),
            ]
            imap = gw.imaplib()
            imap.select("INBOX")
            uids = sorted(kept(imap))
            self.assertEqual(count, len(uids))
            imap.uid("STORE", str(uids[0]), "+FLAGS", "(\\Flagged)")
            imap.uid("STORE", str(uids[1]), "+FLAGS", "(\\Seen $Label1)")
            before = kept(imap)
            imap.logout()
            site_before = gw.site_ids()

            gw.verbosity = ()  # the default verbosity: errors only
            for config, cause in cases:
                with self.subTest(config.name):
                    gw.config = config
                    gw.restart()
                    says = f"does not read as {config.name} says ({cause})"
                    with gw.karvel.raw() as pop:
                        pop.login(USER, PASSWORD)
                        self.assertEqual(f"-ERR [SYS/TEMP] the inbox page {says}".encode(),
                                         pop.cmd("STAT"))
                        # The session ends; its web login (and the mailbox lock) is given back
                        # before the connection closes.
                        pop.sock.settimeout(30)
                        while pop.sock.recv(4096):
                            pass
                    imap = gw.imaplib()
                    status, data = imap.select("INBOX")
                    self.assertEqual("OK", status, data)
                    self.assertEqual(count, int(data[0]))
                    self.assertEqual(before, kept(imap))
                    imap.noop()
                    self.assertEqual(before, kept(imap))
                    imap.logout()
                    line = f"the inbox page of {LOGIN} {says}: run karvel --probe {USER}\n"
                    # Once for the account, although POP3 and IMAP both listed.
                    self.assertEqual(1, gw.karvel.log().count(line), gw.karvel.log())
                    gw.karvel.check_healthy(self)

            gw.config = CONFIG
            gw.restart()
            imap = gw.imaplib()
            imap.select("INBOX")
            self.assertEqual(before, kept(imap))
            imap.logout()
            self.assertEqual(site_before, gw.site_ids())

            # The listing that SELECT started behind its answer holds the mailbox until it ends.
            def pop_stat():
                """POP3 STAT answers once IMAP has let the mailbox go"""
                with gw.karvel.raw() as pop:
                    return (pop.login(USER, PASSWORD).startswith(b"+OK") and
                            pop.cmd("STAT").startswith(f"+OK {count} ".encode()))
            gw.wait_until(self, pop_stat)

    def test_a_listing_that_drops_most_messages_is_confirmed_first(self):
        with ImapGateway() as gw:
            gw.site.control("add", login=LOGIN, size=300, count=12)
            total = len(gw.site_ids())
            imap = gw.imaplib()
            status, data = imap.select("INBOX")
            self.assertEqual(total, int(data[0]))
            uids = sorted(kept(imap))
            logins = gw.site.control("counters")["logins"]
            # The user deletes the first 12 in a browser.
            for _ in range(12):
                gw.site.control("browser_delete", login=LOGIN, number=1)
            # SELECT answers from the store; the listing runs behind it, within a poll.
            status, data = imap.select("INBOX")

            def expunged():
                """the twelve deleted in the browser are expunged"""
                imap.noop()
                return sorted(kept(imap)) == uids[12:]
            gw.wait_until(self, expunged)
            imap.logout()
            log = gw.karvel.log()
            self.assertIn(f"Account {LOGIN}: the listing no longer shows 12 of {total} kept messages: "
                          "nothing is expunged until a second listing after a fresh web login "
                          "shows the same", log)
            self.assertIn(f"Account {LOGIN}: the second listing no longer shows 12 of them: "
                          "those are expunged", log)
            self.assertGreater(gw.site.control("counters")["logins"], logins)

    def test_a_cut_close_framed_inbox_page_expunges_nothing(self):
        with ImapGateway("--framing", "close", "--page-size", "2") as gw:
            imap = gw.imaplib()
            status, data = imap.select("INBOX")
            before = kept(imap)
            self.assertEqual(len(gw.site_ids()), len(before))
            for kind in ("inbox", "next"):
                with self.subTest(kind):
                    gw.site.control("fault", fault="cut", kind=kind, count=0)
                    status, data = imap.select("INBOX")
                    self.assertEqual("OK", status)
                    self.assertEqual(before, kept(imap))
                    gw.site.control("faults", clear=1)
            status, data = imap.select("INBOX")
            self.assertEqual(before, kept(imap))
            imap.logout()
            gw.karvel.check_healthy(self)


if __name__ == "__main__":
    unittest.main()
