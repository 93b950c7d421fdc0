"""Karvel's IMAP side against the simulated site, driven by Python's imaplib: a first sync, new
mail, flags, a deletion that reaches the site, a restart that keeps UIDVALIDITY, UIDs and
flags, the scripted first syncs of a desktop client and of a phone, and the lock between POP3
and IMAP."""

import re
import socket
import unittest

from imap_runner import LOGIN, ImapGateway, fetch_map, served_forms

NEW_MAIL = ("From: Sender <sender@example.org>\r\nTo: demo@zarneo.example\r\n"
            "Subject: news of the day\r\nDate: Wed, 23 Dec 2026 10:00:00 +0100\r\n"
            "Message-ID: <news@example.org>\r\n\r\nSomething new.\r\n")


def select(imap, mailbox="INBOX"):
    status, data = imap.select(mailbox)
    assert status == "OK", data
    return (int(data[0]), int(imap.response("UIDVALIDITY")[1][0]),
            int(imap.response("UIDNEXT")[1][0]))


class ImapLifecycle(unittest.TestCase):
    def test_sync_new_mail_flags_deletion_and_restart(self):
        with ImapGateway() as gw:
            site = gw.site_messages()
            self.assertGreaterEqual(len(site), 4)
            # Read before the import, whose downloads mark every message read on the site.
            unread = [m["unread"] for m in gw.site.control("mailbox", login=LOGIN)]
            imap = gw.imaplib()
            exists, validity, uidnext = select(imap)
            self.assertEqual(len(site), exists)

            # Every message whole and exact, UIDs ascending in the site's order.
            got = fetch_map(imap, "1:*", "(UID RFC822.SIZE FLAGS BODY.PEEK[])")
            uids = sorted(got)
            self.assertEqual(len(site), len(uids))
            self.assertLess(uids[-1], uidnext)
            # A message read on the web (the demo's welcome) comes in \Seen, the others unseen.
            self.assertIn(False, unread)
            for uid, (_, text), new in zip(uids, site, unread):
                self.assertIn(got[uid]["literal"], served_forms(text), uid)
                self.assertEqual(len(got[uid]["literal"]), got[uid]["size"], uid)
                self.assertEqual(set() if new else {b"\\Seen"},
                                 got[uid]["flags"] - {b"\\Recent"}, uid)

            # New mail on the site is announced once imported, with the next UID.
            gw.add_message(NEW_MAIL)
            def announced():
                """the new message announced"""
                imap.noop()
                return bool(imap.search(None, "ALL")[1][0].split()[len(site):])
            gw.wait_until(self, announced)
            new = fetch_map(imap, "%d:*" % (uids[-1] + 1), "(UID RFC822.SIZE BODY.PEEK[])")
            self.assertEqual(1, len(new))
            new_uid = next(iter(new))
            self.assertGreaterEqual(new_uid, uidnext)
            self.assertIn(new[new_uid]["literal"], served_forms(NEW_MAIL.encode()))

            # Flags: a fetch that is not PEEK sets \Seen (and says so); STORE sets and clears.
            fresh = uids[unread.index(True)]
            got = fetch_map(imap, str(fresh), "(UID BODY[TEXT])")
            self.assertIn(b"\\Seen", got[fresh].get("flags", set()))
            imap.uid("STORE", str(uids[1]), "+FLAGS", "(\\Flagged $Label1)")
            imap.uid("STORE", str(uids[1]), "-FLAGS", "($Label1)")

            # A deletion: gone from IMAP at once, from the site soon after.
            gone_site_id = site[2][0]
            imap.uid("STORE", str(uids[2]), "+FLAGS.SILENT", "(\\Deleted)")
            status, data = imap.expunge()
            self.assertEqual("OK", status)
            self.assertEqual([b"3"], [d for d in data if d])
            def deleted_on_site():
                """the expunged message deleted on the site"""
                return gone_site_id not in gw.site_ids()
            gw.wait_until(self, deleted_on_site)
            before = fetch_map(imap, "1:*", "(UID FLAGS)")
            imap.logout()
            gw.karvel.check_healthy(self)

            # A restart keeps UIDVALIDITY, UIDs and flags, and downloads nothing again.
            downloads = gw.site.control("counters").get("downloads")
            gw.restart()
            imap = gw.imaplib()
            exists, validity_after, _ = select(imap)
            self.assertEqual(validity, validity_after)
            after = fetch_map(imap, "1:*", "(UID FLAGS)")
            self.assertEqual({u: e["flags"] - {b"\\Recent"} for u, e in before.items()},
                             {u: e["flags"] - {b"\\Recent"} for u, e in after.items()})
            self.assertIn(b"\\Flagged", after[uids[1]]["flags"])
            self.assertNotIn(b"$Label1", after[uids[1]]["flags"])
            self.assertNotIn(uids[2], after)
            self.assertEqual(downloads, gw.site.control("counters").get("downloads"))
            imap.logout()
            gw.karvel.check_healthy(self)

    def test_pop3_and_imap_exclude_each_other(self):
        with ImapGateway() as gw:
            imap = gw.imaplib()
            select(imap)
            pop = gw.karvel.poplib()
            pop.user("demo")
            with self.assertRaises(Exception) as refused:
                pop.pass_("demo")
            self.assertIn("[IN-USE]", str(refused.exception))
            pop.close()
            imap.logout()

            # Once IMAP has let go, POP3 gets in, and then IMAP is refused.
            def pop3_gets_in():
                """POP3 logs in after the IMAP session ended"""
                p = gw.karvel.poplib()
                try:
                    p.user("demo")
                    p.pass_("demo")
                except Exception:
                    p.close()
                    return False
                gw.pop = p
                return True
            gw.wait_until(self, pop3_gets_in)
            second = gw.imaplib(login=False)
            with self.assertRaises(second.error) as refused:
                second.login("demo", "demo")
            self.assertIn("INUSE", str(refused.exception))
            second.logout()
            gw.pop.quit()
            gw.karvel.check_healthy(self)


class ScriptedClients(unittest.TestCase):
    """First syncs shaped like those of a desktop client and a phone, command by command."""

    def test_desktop_shaped_first_sync(self):
        with ImapGateway() as gw:
            site = gw.site_messages()
            imap = gw.imaplib(login=False)
            self.assertIn("IMAP4REV1", imap.capabilities)
            imap.xatom("ID", '("name" "desktop" "version" "1")')
            imap.login("demo", "demo")
            self.assertEqual("OK", imap.namespace()[0])
            status, boxes = imap.list()
            self.assertEqual("OK", status)
            self.assertTrue(any(b"INBOX" in b for b in boxes))
            select(imap)
            flags = fetch_map(imap, "1:*", "(FLAGS)")
            self.assertEqual(len(site), len(flags))
            fields = ("(UID RFC822.SIZE FLAGS BODY.PEEK[HEADER.FIELDS "
                      "(From To Cc Bcc Subject Date Message-ID Priority X-Priority References "
                      "Newsgroups In-Reply-To Content-Type Reply-To)])")
            headers = fetch_map(imap, "1:*", fields)
            structures = imap.uid("FETCH", "1:*", "(BODYSTRUCTURE)")
            self.assertEqual("OK", structures[0])
            for uid, (_, text) in zip(sorted(headers), site):
                size = headers[uid]["size"]
                self.assertTrue(headers[uid]["literal"].endswith(b"\r\n\r\n"), uid)
                # The whole message in chunks up to RFC822.SIZE gives back its exact bytes.
                whole = b""
                while len(whole) < size:
                    part = fetch_map(imap, str(uid),
                                     "(UID BODY.PEEK[]<%d.4096>)" % len(whole))[uid]["literal"]
                    self.assertTrue(part, (uid, len(whole)))
                    whole += part
                self.assertEqual(size, len(whole))
                self.assertIn(whole, served_forms(text), uid)
            imap.logout()
            gw.karvel.check_healthy(self)

    def test_phone_shaped_sync_with_idle(self):
        with ImapGateway() as gw:
            site = gw.site_messages()
            unread = sum(m["unread"] for m in gw.site.control("mailbox", login=LOGIN))
            imap = gw.imaplib()
            status, data = imap.select("INBOX", readonly=True)
            self.assertEqual("OK", status)
            status, data = imap.uid("SEARCH", "1:*", "NOT", "DELETED")
            self.assertEqual(len(site), len(data[0].split()))
            status, data = imap.uid("SEARCH", "UNSEEN", "NOT", "DELETED")
            self.assertEqual(unread, len(data[0].split()))
            fetch_map(imap, "1:*", "(UID FLAGS INTERNALDATE RFC822.SIZE "
                                   "BODY.PEEK[HEADER.FIELDS (DATE SUBJECT FROM)])")
            imap.close()
            select(imap)

            # IDLE on a raw connection: the new message arrives as "* n EXISTS".
            with socket.create_connection(("127.0.0.1", gw.imap_port), timeout=60) as s:
                f = s.makefile("rwb")
                f.readline()
                for line in (b"a LOGIN demo demo", b"b SELECT INBOX"):
                    f.write(line + b"\r\n")
                    f.flush()
                    tag = line.split()[0]
                    while not f.readline().startswith(tag + b" "):
                        pass
                f.write(b"c IDLE\r\n")
                f.flush()
                self.assertTrue(f.readline().startswith(b"+"))
                gw.add_message(NEW_MAIL)
                s.settimeout(20)  # within the poll interval (1 s) and the import
                while True:
                    line = f.readline()
                    self.assertTrue(line, "connection closed while idle")
                    if re.match(rb"\* %d EXISTS" % (len(site) + 1), line):
                        break
                # DONE is answered at once, not at the end of IDLE's time (29 minutes, or 70 s
                # with the test build's shortened waits).
                s.settimeout(20)
                f.write(b"DONE\r\n")
                f.flush()
                while True:
                    line = f.readline()
                    if line.startswith(b"c "):
                        self.assertTrue(line.startswith(b"c OK"), line)
                        break
                f.write(b"d LOGOUT\r\n")
                f.flush()
            imap.logout()
            gw.karvel.check_healthy(self)


if __name__ == "__main__":
    unittest.main()
