"""The account's own folders over IMAP against the simulated site, scripted with imaplib as the
clients speak: Thunderbird's default delete (UID MOVE to Trash) and archive (UID COPY, STORE
\\Deleted, EXPUNGE) delete the message on the site and keep it, with its flags, in Trash or
Archive; Claws Mail's start gets no NO; sent copies and drafts are appended and read back byte
for byte, after a restart too; folder names with non-ASCII letters round-trip through modified
UTF-7; a message read on the web comes in \\Seen; and Karvel killed with SIGKILL at each step
of a move loses nothing."""

import imaplib
import re
import sqlite3
import unittest

from imap_runner import LOGIN, ImapGateway, fetch_map, served_forms
from karvel_runner import KARVEL_CRASHPOINT

SENT = (b"From: Demo <demo@zarneo.example>\r\nTo: friend@example.org\r\n"
        b"Subject: sent from the desktop\r\nMessage-ID: <sent1@zarneo.example>\r\n"
        b"MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
        b"Gr\xc3\xbc\xc3\x9fe,\r\n.a line with a dot\r\n\r\nand a last line without an end")
DRAFT = b"To: someone@example.org\r\nSubject: half done\r\n\r\nso far\r\n"


def ok(result):
    status, data = result
    assert status == "OK", (status, data)
    return data


def uid_of(imap, text_forms):
    """The UID of the selected folder's message whose text is one of text_forms."""
    for uid, entry in fetch_map(imap, "1:*", "(UID BODY.PEEK[])").items():
        if entry["literal"] in text_forms:
            return uid
    return None


class ImapFolders(unittest.TestCase):
    def site_text(self, gw, number):
        """The site id and the IMAP forms of the site's message number (from 0)."""
        site_id, text = gw.site_messages()[number]
        return site_id, served_forms(text)

    def test_thunderbirds_delete_and_archive(self):
        with ImapGateway() as gw:
            imap = gw.imaplib()
            # Its start: the folder list, then Trash looked for and made if missing.
            folders = b"\n".join(ok(imap.list('""', "*")))
            for name, use in (("Trash", b"\\Trash"), ("Archive", b"\\Archive"),
                              ("Sent", b"\\Sent"), ("Drafts", b"\\Drafts"), ("Junk", b"\\Junk")):
                self.assertRegex(folders, rb"\(\\HasNoChildren " + re.escape(use) +
                                 rb'\) "/" ' + name.encode())
            status, data = imap.create('"Trash"')
            self.assertEqual("NO", status)
            self.assertIn(b"[ALREADYEXISTS]", data[0])
            ok(imap.select("INBOX"))

            # Delete: UID MOVE to Trash.
            gone_id, gone = self.site_text(gw, 1)
            uid = uid_of(imap, gone)
            ok(imap.uid("STORE", str(uid), "+FLAGS", "(\\Flagged)"))
            ok(imap.uid("MOVE", str(uid), "Trash"))
            self.assertIsNone(uid_of(imap, gone))
            gw.wait_until(self, lambda: gone_id not in gw.site_ids())

            # Archive: UID COPY, \Deleted, EXPUNGE.
            archived_id, archived = self.site_text(gw, 0)
            uid = uid_of(imap, archived)
            ok(imap.uid("COPY", str(uid), "Archive"))
            ok(imap.uid("STORE", str(uid), "+FLAGS.SILENT", "(\\Deleted)"))
            ok(imap.expunge())
            gw.wait_until(self, lambda: archived_id not in gw.site_ids())

            # Both kept, with their flags, also after a restart.
            imap.logout()
            gw.restart()
            imap = gw.imaplib()
            for folder, forms, flag in (("Trash", gone, b"\\Flagged"),
                                        ("Archive", archived, b"\\Seen")):
                ok(imap.select(folder))
                got = fetch_map(imap, "1:*", "(UID FLAGS BODY.PEEK[])")
                self.assertEqual(1, len(got), folder)
                (entry,) = got.values()
                self.assertIn(entry["literal"], forms, folder)
                if folder == "Trash":
                    self.assertIn(flag, entry["flags"])
            # Emptying Trash: gone there, and nothing more is deleted on the site.
            ids = gw.site_ids()
            ok(imap.select("Trash"))
            ok(imap.store("1:*", "+FLAGS.SILENT", "(\\Deleted)"))
            ok(imap.expunge())
            self.assertEqual([b"0"], ok(imap.select("Trash")))
            self.assertEqual(ids, gw.site_ids())
            imap.logout()
            gw.karvel.check_healthy(self)

    def test_claws_mails_start_gets_no_no(self):
        with ImapGateway() as gw:
            imap = gw.imaplib()
            answers = []
            listing = b"\n".join(ok(imap.list('""', "*")))
            for name in ("Trash", "Queue", "Sent", "Drafts"):
                if not re.search(rb'"/" "?' + name.encode() + rb'"?$', listing, re.M):
                    answers.append(imap.create(name))
            answers.append(imap.lsub('""', "*"))
            for name in ("INBOX", "Trash", "Queue", "Sent", "Drafts"):
                answers.append(imap.subscribe(name))
                answers.append(imap.status(name, "(MESSAGES UIDNEXT UNSEEN)"))
                answers.append(imap.select(name))
                answers.append(imap.uid("FETCH", "1:*", "(UID FLAGS)"))
            self.assertEqual([], [a for a in answers if a[0] != "OK"])
            self.assertIn(b"Queue", b"\n".join(ok(imap.list('""', "*"))))
            imap.logout()

    def test_sent_copies_and_drafts_read_back_byte_for_byte(self):
        with ImapGateway() as gw:
            imap = gw.imaplib()
            ids = gw.site_ids()
            date = imaplib.Time2Internaldate(1790000000)
            sent = ok(imap.append("Sent", "(\\Seen)", date, SENT))[0]
            self.assertRegex(sent, rb"\[APPENDUID \d+ 1\]")
            ok(imap.append("Drafts", "(\\Draft)", None, DRAFT))
            status, data = imap.append("INBOX", None, None, DRAFT)
            self.assertEqual("NO", status)
            self.assertIn(b"[CANNOT] the web inbox cannot receive messages", data[0])
            imap.logout()
            gw.restart()
            imap = gw.imaplib()
            for folder, text, flag in (("Sent", SENT, b"\\Seen"), ("Drafts", DRAFT, b"\\Draft")):
                ok(imap.select(folder, readonly=True))
                (entry,) = fetch_map(imap, "1:*",
                                     "(UID FLAGS RFC822.SIZE INTERNALDATE BODY.PEEK[])").values()
                self.assertEqual(text, entry["literal"], folder)
                self.assertEqual(len(text), entry["size"])
                self.assertIn(flag, entry["flags"])
            ok(imap.select("Sent", readonly=True))
            self.assertEqual(date.strip('"').encode(),
                             fetch_map(imap, "1:*", "(UID INTERNALDATE)")[1]["date"])
            self.assertEqual(ids, gw.site_ids(), "nothing goes to the site")
            imap.logout()

    def test_folder_names_round_trip_through_modified_utf7(self):
        # On the wire, and as the store keeps them (UTF-8).
        names = {"Entw&APw-rfe": "Entwürfe", "&BBoEPgRABDcEOAQ9BDA-": "Корзина",
                 "Caf&AOk-/R&AOk-sum&AOk-": "Café/Résumé", "Tom &- Jerry": "Tom & Jerry"}
        with ImapGateway() as gw:
            imap = gw.imaplib()
            for wire in names:
                ok(imap.create('"' + wire + '"'))
                ok(imap.append('"' + wire + '"', None, None, DRAFT))
            self.assertEqual("NO", imap.create('"Entw\xfcrfe"'.encode("latin-1"))[0])
            imap.logout()
            gw.restart()
            imap = gw.imaplib()
            listing = b"\n".join(ok(imap.list('""', "*"))).decode("ascii")
            for wire in names:
                self.assertIn(wire, listing)
                ok(imap.select('"' + wire + '"', readonly=True))
                self.assertEqual(DRAFT, fetch_map(imap, "1", "(UID BODY.PEEK[])")[1]["literal"])
            self.assertIn("(\\HasChildren)", re.search(r".*Caf&AOk-\"?$", listing, re.M).group(0))
            imap.logout()
            # The store has them in UTF-8; no name reached the file system.
            db = next(gw.state_dir.glob("*.db"))
            with sqlite3.connect(db) as con:
                stored = {row[0] for row in con.execute("SELECT name FROM folders")}
            self.assertLessEqual(set(names.values()), stored)
            for path in gw.state_dir.rglob("*"):
                for utf8 in names.values():
                    self.assertNotIn(utf8.split("/")[0], path.name)

    def test_a_message_read_on_the_web_comes_in_seen(self):
        with ImapGateway() as gw:
            box = gw.site.control("mailbox", login=LOGIN)
            imap = gw.imaplib()
            ok(imap.select("INBOX", readonly=True))
            flags = fetch_map(imap, "1:*", "(UID FLAGS BODY.PEEK[])")
            for m in box:
                forms = served_forms(gw.site.control_raw("message", login=LOGIN, uid=m["uid"]))
                (entry,) = [e for e in flags.values() if e["literal"] in forms]
                self.assertEqual(not m["unread"], b"\\Seen" in entry["flags"], m["subject"])
            self.assertTrue(any(not m["unread"] for m in box), "the demo has a read message")
            imap.logout()

    def test_a_kill_at_each_step_of_a_move_loses_nothing(self):
        for step in ("copy: linked", "copy: committed", "copy: done"):
            with self.subTest(step=step):
                gw = ImapGateway()
                gw.binary, gw.leading = KARVEL_CRASHPOINT, (step,)
                with gw:
                    imap = gw.imaplib()
                    ok(imap.select("INBOX"))
                    site_id, forms = self.site_text(gw, 1)
                    uid = uid_of(imap, forms)
                    with self.assertRaises((imaplib.IMAP4.abort, OSError, EOFError)):
                        imap.uid("MOVE", str(uid), "Trash")
                    imap.sock.close()
                    gw.binary, gw.leading = None, ()
                    gw.kill_karvel()  # ended already: started again as it ships
                    imap = gw.imaplib()
                    ok(imap.select("INBOX"))
                    in_inbox = uid_of(imap, forms) is not None
                    ok(imap.select("Trash"))
                    in_trash = uid_of(imap, forms) is not None
                    self.assertTrue(in_inbox or in_trash, "lost")
                    # Deleted on the site exactly when it has left INBOX; kept otherwise.
                    if in_inbox:
                        ok(imap.noop())
                        self.assertIn(site_id, gw.site_ids())
                    else:
                        gw.wait_until(self, lambda: site_id not in gw.site_ids())
                    self.assertEqual(step != "copy: linked", in_trash)
                    imap.logout()
                    gw.karvel.check_healthy(self)


if __name__ == "__main__":
    unittest.main()
