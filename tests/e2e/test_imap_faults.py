"""The IMAP side under the site's faults and crashes: a download that fails is imported at a
later poll and holds back no other message; a listing that fails expunges nothing; a deletion
that fails is sent again; Karvel killed with SIGKILL during an import or an expunge loses no
message, serves no half message, reuses no UID, and still sends the deletion it had queued."""

import time
import unittest

from imap_runner import LOGIN, ImapGateway, fetch_map, served_forms


def everything(imap):
    imap.noop()
    return fetch_map(imap, "1:*", "(UID RFC822.SIZE BODY.PEEK[])")


class ImapFaults(unittest.TestCase):
    def assert_exact(self, gw, got):
        """got holds the site's messages, each whole and once, in the site's order."""
        site = gw.site_messages()
        uids = sorted(got)
        self.assertEqual(len(site), len(uids))
        for uid, (_, text) in zip(uids, site):
            self.assertIn(got[uid]["literal"], served_forms(text), uid)
            self.assertEqual(len(got[uid]["literal"]), got[uid]["size"], uid)

    def test_failed_downloads_are_imported_later(self):
        for fault in ("cut", "drop", "500", "empty", "lapse", "stall"):
            with self.subTest(fault=fault), ImapGateway() as gw:
                extra = {"seconds": 3} if fault == "stall" else {}
                gw.site.control("fault", fault=fault, kind="save", count=1, after=1, **extra)
                imap = gw.imaplib()
                imap.select("INBOX")
                site = gw.site_messages()
                first = fetch_map(imap, "1:*", "(UID BODY.PEEK[])")
                # The failed one is missing at first, never cut or replaced; the others are in.
                self.assertGreaterEqual(len(first), len(site) - 1)
                for entry in first.values():
                    self.assertIn(entry["literal"],
                                  set().union(*(served_forms(t) for _, t in site)))
                gw.wait_until(self, lambda: len(everything(imap)) == len(site))
                self.assert_exact(gw, everything(imap))
                imap.logout()
                gw.karvel.check_healthy(self)

    def test_a_failed_listing_expunges_nothing(self):
        for fault in ("cut", "drop", "500", "empty", "lapse"):
            with self.subTest(fault=fault), ImapGateway() as gw:
                imap = gw.imaplib()
                imap.select("INBOX")
                before = everything(imap)
                # The user deletes the first message in a browser while every listing fails:
                # nothing is expunged until a listing is complete again, then just that one.
                gw.site.control("fault", fault=fault, kind="inbox", count=0)
                gw.site.control("browser_delete", login=LOGIN, number=1)
                for _ in range(3):
                    time.sleep(1.2)  # past the poll interval: each NOOP lists
                    status, data = imap.noop()
                    self.assertEqual("OK", status)
                    self.assertNotIn(b"EXPUNGE", b" ".join(d for d in data if d))
                self.assertEqual(sorted(before), sorted(everything(imap)))
                gw.site.control("faults", clear=1)
                gw.wait_until(self, lambda: sorted(everything(imap)) == sorted(before)[1:])
                imap.logout()
                gw.karvel.check_healthy(self)

    def test_a_failed_deletion_is_sent_again(self):
        for fault in ("drop", "500", "lapse"):
            with self.subTest(fault=fault), ImapGateway() as gw:
                imap = gw.imaplib()
                imap.select("INBOX")
                ids = gw.site_ids()
                gw.site.control("fault", fault=fault, kind="delete", count=1)
                imap.store("2", "+FLAGS.SILENT", "(\\Deleted)")
                imap.expunge()
                self.assertEqual(len(ids) - 1, len(everything(imap)))
                gw.wait_until(self, lambda: gw.site_ids() ==
                              ids[:1] + ids[2:])
                self.assertEqual(len(ids) - 1, len(everything(imap)))
                imap.logout()
                gw.karvel.check_healthy(self)

    def test_killed_during_an_import(self):
        with ImapGateway() as gw:
            gw.site.control("add", login=LOGIN, size=3 * 1024 * 1024, count=6)
            # The fourth download stalls; Karvel is killed once two more have begun, whatever
            # its own time limits, so that imports are under way when it dies.
            gw.site.control("fault", fault="stall", kind="save", count=1, after=3, seconds=30)
            imap = gw.imaplib()
            imap.send(b"a1 SELECT INBOX\r\n")  # its answer is never awaited
            gw.wait_until(self, lambda: gw.site.control("counters").get("downloads", 0) >= 6)
            imap.shutdown()
            gw.kill_karvel()
            gw.site.control("faults", clear=1)
            imap = gw.imaplib()
            imap.select("INBOX")
            site = gw.site_messages()
            gw.wait_until(self, lambda: len(everything(imap)) == len(site), seconds=90)
            after = everything(imap)
            self.assert_exact(gw, after)
            # No UID is given twice: new mail gets one above every UID there is.
            gw.add_message("Subject: after the crash\r\n\r\nnew\r\n")
            gw.wait_until(self, lambda: len(everything(imap)) == len(site) + 1)
            self.assertGreater(max(everything(imap)), max(after))
            imap.logout()
            gw.karvel.check_healthy(self)

    def test_killed_during_an_expunge(self):
        with ImapGateway() as gw:
            imap = gw.imaplib()
            imap.select("INBOX")
            before = everything(imap)
            ids = gw.site_ids()
            gw.site.control("fault", fault="delay", kind="delete", count=1, seconds=20)
            imap.store("1:2", "+FLAGS.SILENT", "(\\Deleted)")
            imap.expunge()
            gw.wait_until(self, lambda: any(r.get("kind") == "delete"
                                            for r in gw.site.control("requests")), seconds=30)
            imap.shutdown()
            gw.kill_karvel()
            gw.site.control("faults", clear=1)
            imap = gw.imaplib()
            imap.select("INBOX")
            after = everything(imap)
            self.assertEqual(sorted(before)[2:], sorted(after))
            # The queued deletion is sent after the restart.
            gw.wait_until(self, lambda: gw.site_ids() == ids[2:],
                          seconds=60)
            # A UID is never given twice: new mail gets a UID above every one seen.
            gw.add_message("Subject: after the crash\r\n\r\nnew\r\n")
            gw.wait_until(self, lambda: len(everything(imap)) == len(ids) - 1)
            self.assertGreater(max(everything(imap)), max(before))
            imap.logout()
            gw.karvel.check_healthy(self)


if __name__ == "__main__":
    unittest.main()
