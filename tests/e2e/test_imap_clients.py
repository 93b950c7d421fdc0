"""Debian's IMAP clients against Karvel and the simulated site: mbsync, offlineimap3, neomutt,
fetchmail and getmail6 in IMAP mode, and curl. Each does a first sync (every message whole), a
later one with new mail, and where the client can, a flag change and a deletion that reaches
the site; a restart of Karvel in between changes nothing the client sees (mbsync and
offlineimap stop with an error when UIDVALIDITY changes). mbsync and offlineimap sync every
folder, Karvel's own ones too, both ways.

As root (as in CI) the clients run as the user nobody with a temporary HOME of their own."""

import re
import unittest

from imap_runner import ImapGateway, fetch_map
from karvel_runner import SOURCE_DIR
from test_client_recipes import (ADDED_FIELDS, ClientHome, installed, maildir_messages,
                                 normalized)

README = SOURCE_DIR / "README.md"

NEW_MAIL = ("From: Sender <sender@example.org>\r\nTo: demo@zarneo.example\r\n"
            "Subject: later mail\r\nMessage-ID: <later@example.org>\r\n\r\nAnother one.\r\n")
# A sent copy that another client kept in Karvel's Sent, and one a Maildir client files away.
SENT_COPY = (b"From: Demo <demo@zarneo.example>\r\nTo: friend@example.org\r\n"
             b"Subject: a sent copy\r\nMessage-ID: <sent@zarneo.example>\r\n\r\nSent.\r\n")
FILED = (b"From: Demo <demo@zarneo.example>\r\nTo: archive@example.org\r\n"
         b"Subject: filed locally\r\nMessage-ID: <filed@zarneo.example>\r\n\r\nFiled.\r\n")

MBSYNC_RC = """\
IMAPAccount zarneo
Host 127.0.0.1
Port {port}
User demo
Pass demo
SSLType None
AuthMechs LOGIN

IMAPStore zarneo-remote
Account zarneo

MaildirStore zarneo-local
Path ~/Mail/zarneo/
Inbox ~/Mail/zarneo/INBOX

Channel zarneo
Far :zarneo-remote:
Near :zarneo-local:
Patterns *
Create Near
Sync All
Expunge Both
SyncState *
"""

OFFLINEIMAP_RC = """\
[general]
accounts = zarneo

[Account zarneo]
localrepository = zarneo-local
remoterepository = zarneo-remote

[Repository zarneo-local]
type = Maildir
localfolders = ~/Mail/zarneo

[Repository zarneo-remote]
type = IMAP
remotehost = 127.0.0.1
remoteport = {port}
remoteuser = demo
remotepass = demo
ssl = no
starttls = no
createfolders = False
"""

NEOMUTT_RC = """\
set folder = "imap://demo@127.0.0.1:{port}/"
set imap_pass = "demo"
set spoolfile = "+INBOX"
set imap_idle = yes
set ssl_starttls = no
set ssl_force_tls = no
set record = "~/Mail/sent"
set postponed = "~/Mail/postponed"
unset trash
"""
# What the test adds to drive neomutt by keys: no prompts, the site's order, no cache.
NEOMUTT_DRIVE = """\
set sort = mailbox-order
set resolve = no
set wait_key = no
set delete = yes
set quit = yes
set move = no
set pipe_decode = no
set header_cache = ""
"""
# It opens at the first unread message: the keys begin at the first one.
NEOMUTT_KEYS = ("<first-entry><pipe-message>cat > ~/first.eml<enter><flag-message>"
                "<next-entry><delete-message><sync-mailbox><quit>")

FETCHMAIL_RC = """\
poll 127.0.0.1 service {port} protocol IMAP auth password
    user "demo" password "demo" sslproto "" keep fetchall
    mda "/usr/bin/procmail -f %F DEFAULT=$HOME/Maildir/"
"""

GETMAIL_RC = """\
[retriever]
type = SimpleIMAPRetriever
server = 127.0.0.1
port = {port}
username = demo
password = demo
mailboxes = ("INBOX",)

[destination]
type = Maildir
path = ~/Maildir/

[options]
read_all = false
delete = false
"""


# Fields that clients add to a message's header: getmail's note of the mailbox, and the
# transaction id mbsync writes into what it stores.
CLIENT_FIELDS = {b"x-getmail-retrieved-from-mailbox", b"x-tuid"}


def without_added_fields(message):
    """A delivered message (LF line ends) without the fields a delivery put in front of it, or
    that the client added to its header."""
    lines = message.split(b"\n")
    while lines and lines[0].split(b":", 1)[0].lower() in ADDED_FIELDS:
        lines.pop(0)
        while lines and lines[0][:1] in (b" ", b"\t"):
            lines.pop(0)  # the field's continuation lines
    end = lines.index(b"") if b"" in lines else len(lines)
    header = [line for line in lines[:end] if line.split(b":", 1)[0].lower() not in CLIENT_FIELDS]
    return b"\n".join(header + lines[end:])


class ImapClients(unittest.TestCase):
    def setUp(self):
        self.gw = ImapGateway().start()
        self.addCleanup(self.gw.stop)
        self.home = ClientHome()
        self.addCleanup(self.home.remove)

    def tearDown(self):
        if self.gw.karvel:
            self.gw.karvel.check_healthy(self)

    def originals(self):
        return [text for _, text in self.gw.site_messages()]

    def run_client(self, line, ok=True):
        result = self.home.run(line)
        if ok:
            self.assertEqual(0, result.returncode,
                             (line, result.stdout[-3000:], result.stderr[-3000:]))
        return result

    def write(self, name, text, extra=""):
        self.home.write(name, text.format(port=self.gw.imap_port) + extra)

    def assert_in_readme(self, recipe):
        """The README gives the recipe as the test runs it, with port 1143."""
        self.assertIn(recipe.format(port=1143), README.read_text())

    def assert_same_messages(self, got, originals):
        """got holds the originals, each once, byte for byte but for the line ends and the
        header fields that a delivery adds in front (Received, Return-Path, ...)."""
        want = sorted(without_added_fields(normalized(m)) for m in originals)
        have = sorted(without_added_fields(normalized(m)) for m in got)
        if want != have:
            missing = [m[:300] for m in want if m not in have]
            extra = [m[:300] for m in have if m not in want]
            self.fail(f"{len(have)} messages, {len(want)} expected; missing {missing[:2]}, "
                      f"unexpected {extra[:2]}")

    def server_flags(self):
        imap = self.gw.imaplib()
        imap.select("INBOX", readonly=True)
        flags = fetch_map(imap, "1:*", "(UID FLAGS)")
        imap.logout()
        return flags

    def site_ids(self):
        return self.gw.site_ids()

    def append_sent(self):
        imap = self.gw.imaplib()
        self.assertEqual("OK", imap.append("Sent", "(\\Seen)", None, SENT_COPY)[0])
        imap.logout()

    def folder_texts(self, folder):
        imap = self.gw.imaplib()
        imap.select(folder, readonly=True)
        texts = [e["literal"] for e in fetch_map(imap, "1:*", "(UID BODY.PEEK[])").values()]
        imap.logout()
        return texts

    def file_locally(self, maildir):
        """A message put into a local Maildir folder (as the client's user), as a client files
        one."""
        name = (maildir / "new" / "1790000000.filed.local").relative_to(self.home.dir)
        self.home.write(str(name), FILED.replace(b"\r\n", b"\n").decode())

    @unittest.skipUnless(installed("mbsync"), "isync (mbsync) is missing")
    def test_mbsync(self):
        self.assert_in_readme(MBSYNC_RC)
        self.write(".mbsyncrc", MBSYNC_RC)
        self.append_sent()
        self.run_client("chmod 600 ~/.mbsyncrc && mkdir -p ~/Mail/zarneo && mbsync zarneo")
        inbox = self.home.dir / "Mail" / "zarneo" / "INBOX"
        self.assert_same_messages(maildir_messages(inbox), self.originals())
        # Every folder: Karvel's own come along, and what is filed locally goes up.
        self.assert_same_messages(maildir_messages(self.home.dir / "Mail" / "zarneo" / "Sent"),
                                  [SENT_COPY])
        for folder in ("Trash", "Drafts", "Archive", "Junk"):
            self.assertTrue((self.home.dir / "Mail" / "zarneo" / folder).is_dir(), folder)
        self.file_locally(self.home.dir / "Mail" / "zarneo" / "Archive")
        self.run_client("mbsync zarneo")
        self.assert_same_messages(self.folder_texts("Archive"), [FILED])

        self.gw.add_message(NEW_MAIL)
        self.gw.restart()
        self.gw.wait_listed(self)
        self.run_client("mbsync zarneo")
        self.assert_same_messages(maildir_messages(inbox), self.originals())

        # Flag the first message and trash the second in the Maildir, then sync both ways.
        files = sorted((inbox / "cur").iterdir()) + sorted((inbox / "new").iterdir())
        first, second = sorted(files, key=lambda f: int(re.search(r",U=(\d+)", f.name).group(1)))[:2]
        ids_before = self.site_ids()
        self.run_client(f"mv '{first}' '{inbox}/cur/{first.name.split(':')[0]}:2,FS' && "
                        f"mv '{second}' '{inbox}/cur/{second.name.split(':')[0]}:2,ST' && "
                        "mbsync zarneo")
        flags = self.server_flags()
        uids = sorted(flags)
        self.assertIn(b"\\Flagged", flags[uids[0]]["flags"])
        self.assertEqual(len(ids_before) - 1, len(uids))
        self.gw.wait_until(self, lambda: self.site_ids() == ids_before[:1] + ids_before[2:])
        self.run_client("mbsync zarneo")  # nothing left to do, no error

    @unittest.skipUnless(installed("offlineimap"), "offlineimap3 is missing")
    def test_offlineimap(self):
        self.assert_in_readme(OFFLINEIMAP_RC)
        self.write(".offlineimaprc", OFFLINEIMAP_RC)
        sync = "offlineimap -u basic"
        self.append_sent()
        self.run_client("chmod 600 ~/.offlineimaprc && " + sync)
        inbox = self.home.dir / "Mail" / "zarneo" / "INBOX"
        self.assert_same_messages(maildir_messages(inbox), self.originals())
        # Every folder: Karvel's own come along, and what is filed locally goes up.
        self.assert_same_messages(maildir_messages(self.home.dir / "Mail" / "zarneo" / "Sent"),
                                  [SENT_COPY])
        self.file_locally(self.home.dir / "Mail" / "zarneo" / "Archive")
        self.run_client(sync)
        self.assert_same_messages(self.folder_texts("Archive"), [FILED])

        self.gw.add_message(NEW_MAIL)
        self.gw.restart()
        self.gw.wait_listed(self)
        self.run_client(sync)
        self.assert_same_messages(maildir_messages(inbox), self.originals())

        # Flag one message and delete another locally; the next sync carries both over.
        files = sorted((inbox / "cur").iterdir()) + sorted((inbox / "new").iterdir())
        ids_before = self.site_ids()
        flagged, deleted = files[0], files[1]
        self.run_client(f"mv '{flagged}' '{inbox}/cur/{flagged.name.split(':')[0]}:2,FS' && "
                        f"rm '{deleted}' && {sync}")
        flags = self.server_flags()
        self.assertEqual(len(ids_before) - 1, len(flags))
        self.assertEqual(1, sum(b"\\Flagged" in e["flags"] for e in flags.values()))
        self.gw.wait_until(self, lambda: len(self.site_ids()) == len(ids_before) - 1)

    @unittest.skipUnless(installed("neomutt"), "neomutt is missing")
    def test_neomutt_reads_flags_and_deletes(self):
        originals = self.originals()
        ids_before = self.site_ids()
        self.assert_in_readme(NEOMUTT_RC)
        self.write(".neomuttrc", NEOMUTT_RC, NEOMUTT_DRIVE)
        self.run_client("chmod 600 ~/.neomuttrc && mkdir -p ~/Mail")
        status, screen = self.home.run_on_terminal(f"neomutt -e 'push \"{NEOMUTT_KEYS}\"'")
        self.assertEqual(0, status, screen[-2000:])
        self.assertEqual(normalized(originals[0]),
                         normalized((self.home.dir / "first.eml").read_bytes()))
        flags = self.server_flags()
        uids = sorted(flags)
        self.assertIn(b"\\Flagged", flags[uids[0]]["flags"])
        self.assertEqual(len(ids_before) - 1, len(uids))
        self.gw.wait_until(self, lambda: self.site_ids() == ids_before[:1] + ids_before[2:])
        # A restart keeps what neomutt changed.
        self.gw.restart()
        self.assertEqual(flags, {u: e for u, e in self.server_flags().items()})

    @unittest.skipUnless(installed("fetchmail", "procmail"), "fetchmail or procmail is missing")
    def test_fetchmail_in_imap_mode(self):
        self.write(".fetchmailrc", FETCHMAIL_RC)
        self.run_client("chmod 600 ~/.fetchmailrc && "
                        "mkdir -p ~/Maildir/new ~/Maildir/cur ~/Maildir/tmp && fetchmail")
        maildir = self.home.dir / "Maildir"
        self.assert_same_messages(maildir_messages(maildir), self.originals())
        # fetchmail marks what it fetched \Seen; kept, nothing is deleted on the site.
        flags = self.server_flags()
        self.assertTrue(all(b"\\Seen" in e["flags"] for e in flags.values()))
        self.assertEqual(len(self.originals()), len(self.site_ids()))

        # After a restart (flags and UIDs kept), new mail, then a run that deletes.
        self.gw.add_message(NEW_MAIL)
        self.gw.restart()
        self.gw.wait_listed(self)
        self.assertEqual(flags, {u: e for u, e in self.server_flags().items() if u in flags})
        originals = self.originals()
        self.run_client("sed -i 's/ keep fetchall/ fetchall/' ~/.fetchmailrc && fetchmail")
        self.assertEqual(sorted(without_added_fields(normalized(m)) for m in originals),
                         sorted(set(without_added_fields(normalized(m))
                                    for m in maildir_messages(maildir))))
        self.gw.wait_until(self, lambda: self.site_ids() == [])
        self.assertEqual({}, self.server_flags())

    @unittest.skipUnless(installed("getmail"), "getmail6 is missing")
    def test_getmail_in_imap_mode(self):
        self.write(".getmail/getmailrc", GETMAIL_RC)
        self.run_client("chmod 700 ~/.getmail && mkdir -p ~/Maildir/new ~/Maildir/cur "
                        "~/Maildir/tmp && getmail")
        maildir = self.home.dir / "Maildir"
        self.assert_same_messages(maildir_messages(maildir), self.originals())
        # A later run after a restart, with new mail, takes only the new message (getmail
        # knows messages by UIDVALIDITY and UID).
        self.gw.add_message(NEW_MAIL)
        self.gw.restart()
        self.gw.wait_listed(self)
        self.run_client("getmail")
        self.assert_same_messages(maildir_messages(maildir), self.originals())
        # With delete on, it deletes what it has: gone from IMAP and from the site.
        self.run_client("sed -i 's/^delete = false/delete = true/; s/^read_all = false/"
                        "read_all = true/' ~/.getmail/getmailrc && getmail")
        self.gw.wait_until(self, lambda: self.site_ids() == [])
        self.assertEqual({}, self.server_flags())

    @unittest.skipUnless(installed("curl"), "curl is missing")
    def test_curl(self):
        originals = self.originals()
        curl = "curl -s -u demo:demo "
        base = f"imap://127.0.0.1:{self.gw.imap_port}/INBOX"
        listing = self.run_client(f"{curl}'{base}' -X 'UID SEARCH ALL'").stdout
        uids = [int(u) for u in re.search(rb"SEARCH([\d ]*)", listing).group(1).split()]
        self.assertEqual(len(originals), len(uids))
        for uid, original in zip(uids, originals):
            got = self.run_client(f"{curl}'{base};UID={uid}'").stdout
            self.assertEqual(normalized(original), normalized(got), uid)
        # A flag and a deletion, then a restart: UIDs, flags and the deletion stay.
        ids = self.site_ids()
        self.run_client(f"{curl}'{base}' -X 'UID STORE {uids[0]} +FLAGS (\\Flagged)'")
        self.run_client(f"{curl}'{base}' -X 'UID STORE {uids[1]} +FLAGS (\\Deleted)'")
        self.run_client(f"{curl}'{base}' -X 'EXPUNGE'")
        self.gw.wait_until(self, lambda: self.site_ids() == ids[:1] + ids[2:])
        self.gw.restart()
        flags = self.server_flags()
        self.assertEqual([uids[0]] + uids[2:], sorted(flags))
        self.assertIn(b"\\Flagged", flags[uids[0]]["flags"])
        got = self.run_client(f"{curl}'{base};UID={uids[-1]}'").stdout
        self.assertEqual(normalized(originals[-1]), normalized(got))


if __name__ == "__main__":
    unittest.main()
