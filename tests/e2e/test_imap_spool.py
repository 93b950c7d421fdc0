"""Spool files lost or changed while Karvel is stopped: one deleted, one cut, one grown and one
changed in place are each downloaded again from the site at their first FETCH after the next
start, served whole under their UIDs with their flags, and logged at the default verbosity."""

import sqlite3
import unittest

from imap_runner import ImapGateway, fetch_map, served_forms
from karvel_runner import KarvelRunner


def spool_files(state_dir):
    """{uid: path of its spool file}, read from the store of the one account (Karvel stopped)."""
    (db_path,) = state_dir.glob("*.db")
    db = sqlite3.connect(db_path)
    try:
        # INBOX is folder 0: its rows' ids are its UIDs.
        rows = db.execute("SELECT id, spool FROM messages WHERE id < 4294967296").fetchall()
    finally:
        db.close()
    spool_dir = db_path.with_suffix(".spool")
    return {uid: spool_dir / name for uid, name in rows}


def change_in_place(path):
    """One byte in the middle changed, the size kept."""
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0x20
    path.write_bytes(bytes(data))


class SpoolFilesBehindTheStore(unittest.TestCase):
    def test_lost_cut_grown_and_changed_files_are_served_after_a_restart(self):
        with ImapGateway() as gw:
            site = gw.site_messages()
            self.assertGreaterEqual(len(site), 5)
            imap = gw.imaplib()
            imap.select("INBOX")
            before = fetch_map(imap, "1:*", "(UID FLAGS BODY.PEEK[])")
            uids = sorted(before)
            self.assertEqual(len(site), len(uids))
            imap.uid("STORE", str(uids[1]), "+FLAGS", "(\\Flagged $Work)")
            imap.logout()
            gw.stop_karvel()

            files = spool_files(gw.state_dir)
            damages = {
                uids[0]: lambda p: p.unlink(),
                uids[1]: lambda p: p.write_bytes(p.read_bytes()[: p.stat().st_size // 2]),
                uids[2]: lambda p: p.write_bytes(p.read_bytes() + b"grown\r\n"),
                uids[3]: change_in_place,
            }
            for uid, damage in damages.items():
                damage(files[uid])

            # Started at the default verbosity, which still logs each mend.
            gw.karvel = KarvelRunner(gw.site.proxy, "--imap-port", gw.imap_port,
                                     "--state-dir", gw.state_dir, "--imap-poll", 1,
                                     threads=gw.threads, verbosity=())
            gw.karvel.start()
            downloads = gw.site.control("counters").get("downloads", 0)
            imap = gw.imaplib()
            imap.select("INBOX")
            after = fetch_map(imap, "1:*", "(UID FLAGS RFC822.SIZE BODY.PEEK[])")
            self.assertEqual(uids, sorted(after))
            for uid, (site_id, text) in zip(uids, site):
                self.assertIn(after[uid]["literal"], served_forms(text), uid)
                self.assertEqual(len(after[uid]["literal"]), after[uid]["size"], uid)
            self.assertLessEqual({b"\\Flagged", b"$Work"}, after[uids[1]]["flags"])
            # Only the four damaged ones came from the site again.
            self.assertEqual(downloads + 4, gw.site.control("counters").get("downloads", 0))
            log = gw.karvel.log()
            for uid, (site_id, _) in zip(uids[:4], site):
                mark = "uid %d (site id %s): " % (uid, site_id)
                self.assertIn(mark + "its spool file ", log)
                self.assertIn(mark + "downloaded again, the same text: served again", log)
            self.assertNotIn("uid %d (site id" % uids[4], log)
            imap.logout()
            gw.karvel.check_healthy(self)


if __name__ == "__main__":
    unittest.main()
