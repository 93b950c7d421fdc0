"""The README's client recipes, each run as written (port replaced) against the demo account
through karvel: fetchmail delivering through procmail to an mbox and to a Maildir, mpop, getmail6,
neomutt, curl and Python's poplib over POP3, the refill of the demo account, and over IMAP curl,
Python's imaplib and mbsync after a lost state directory. Every message arrives whole (headers
in order, body byte for byte, dotted lines unstuffed), the clients that keep the mail leave the
web mailbox as it was, and the ones that delete empty it. Each recipe must appear verbatim in
the README (with port 2000 for POP3, 1143 for IMAP, 8080 for the site).

Tests run as root, as CI does: the clients then run as the user nobody (through runuser) with a
temporary HOME of their own, as they would for a normal user."""

import hashlib
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from imap_runner import ImapGateway, fetch_map
from karvel_runner import (SOURCE_DIR, KarvelRunner, as_answered, estimated_size, top_of,
                           unstuff)
from site_runner import SiteRunner

LOGIN = "demo@zarneo.example"
README = SOURCE_DIR / "README.md"
CLIENT_USER = "nobody"  # the user the clients run as when the tests run as root

# Header fields that a client or its delivery adds in front of (or after) a message's own.
ADDED_FIELDS = {b"received", b"delivered-to", b"return-path", b"status", b"x-status",
                b"content-length", b"lines"}

# The recipes: files (path under HOME, text) and commands, as the README shows them.
FETCHMAIL_MBOX_RC = """\
poll 127.0.0.1 service {port} protocol pop3 auth password
    user "demo" password "demo" sslproto "" keep
    mda "/usr/bin/procmail -f %F DEFAULT=$HOME/Mail/zarneo.mbox"
"""
FETCHMAIL_MAILDIR_RC = """\
poll 127.0.0.1 service {port} protocol pop3 auth password
    user "demo" password "demo" sslproto "" fetchall
    mda "/usr/bin/procmail -f %F DEFAULT=$HOME/Maildir/"
"""
MPOP_RC = """\
account zarneo
host 127.0.0.1
port {port}
user demo
password demo
auth user
tls off
keep on
delivery mbox ~/Mail/zarneo.mbox
"""
GETMAIL_RC = """\
[retriever]
type = SimplePOP3Retriever
server = 127.0.0.1
port = {port}
username = demo
password = demo

[destination]
type = Maildir
path = ~/Maildir/

[options]
read_all = false
delete = false
"""
NEOMUTT_RC = """\
set pop_host = "pop://demo@127.0.0.1:{port}"
set pop_pass = "demo"
set pop_delete = no
set ssl_starttls = no
set ssl_force_tls = no
set spoolfile = "~/Mail/zarneo.mbox"
"""
# The steps after writing a file, one command a line, as the README gives them.
FETCHMAIL_MBOX_STEPS = """\
chmod 600 ~/.fetchmailrc
mkdir -p ~/Mail && touch ~/Mail/zarneo.mbox
fetchmail
"""
FETCHMAIL_MAILDIR_STEPS = """\
chmod 600 ~/.fetchmailrc
fetchmail
"""
MPOP_STEPS = """\
chmod 600 ~/.mpoprc
mkdir -p ~/Mail && touch ~/Mail/zarneo.mbox
mpop zarneo
"""
CHMOD_GETMAIL = "chmod 600 ~/.getmail/getmailrc"
CHMOD_NEOMUTT = "chmod 600 ~/.neomuttrc"
MKDIR_MAIL = "mkdir -p ~/Mail && touch ~/Mail/zarneo.mbox"
MKDIR_MAILDIR = "mkdir -p ~/Maildir/cur ~/Maildir/new ~/Maildir/tmp"
NEOMUTT_FETCH = """neomutt -e 'push "<fetch-mail><quit>"'"""
CURL_LIST = "curl -u demo:demo pop3://127.0.0.1:{port}/"
CURL_UIDL = "curl -u demo:demo pop3://127.0.0.1:{port}/ -X UIDL"
CURL_RETRIEVE = "curl -u demo:demo pop3://127.0.0.1:{port}/2"
CURL_TOP = "curl -u demo:demo pop3://127.0.0.1:{port}/ -X 'TOP 3 5'"
CURL_DELETE = "curl -u demo:demo -X DELE -I pop3://127.0.0.1:{port}/5"
REFILL = "curl 'http://127.0.0.1:8080/_sim/add?login=demo&count=5&size=2000'"
# The Python recipes, with the port as the README gives it (they hold braces of their own).
POPLIB_SCRIPT = """\
import poplib

pop = poplib.POP3("127.0.0.1", 2000, timeout=120)
pop.user("demo")
pop.pass_("demo")
for line in pop.uidl()[1]:
    number, uid = line.decode().split()
    lines = pop.retr(int(number))[1]
    with open(f"zarneo-{uid}.eml", "wb") as f:
        f.write(b"\\r\\n".join(lines) + b"\\r\\n")
pop.quit()
"""
IMAPLIB_SCRIPT = """\
import imaplib

with imaplib.IMAP4("127.0.0.1", 1143, timeout=120) as imap:
    imap.login("demo", "demo")
    imap.select("INBOX")
    for uid in imap.uid("SEARCH", "UNSEEN")[1][0].split():
        message = imap.uid("FETCH", uid, "(BODY.PEEK[])")[1][0][1]
        with open(f"zarneo-{uid.decode()}.eml", "wb") as f:
            f.write(message)
        imap.uid("STORE", uid, "+FLAGS", "(\\\\Seen)")
"""
CURL_IMAP = """\
curl -u demo:demo imap://127.0.0.1:{port}/
curl -u demo:demo imap://127.0.0.1:{port}/INBOX -X 'UID SEARCH ALL'
curl -u demo:demo 'imap://127.0.0.1:{port}/INBOX;UID=1'
curl -u demo:demo imap://127.0.0.1:{port}/INBOX -X 'UID STORE 1 +FLAGS (\\Flagged)'
curl -u demo:demo imap://127.0.0.1:{port}/INBOX -X 'UID STORE 2 +FLAGS (\\Deleted)'
curl -u demo:demo imap://127.0.0.1:{port}/INBOX -X EXPUNGE
"""
MBSYNC_STEPS = ("chmod 600 ~/.mbsyncrc", "mkdir -p ~/Mail/zarneo", "mbsync zarneo")
MBSYNC_AFTER_LOSS = """\
rm -rf ~/Mail/zarneo/INBOX
mbsync zarneo
"""


def readme_block(first_line):
    """The README's one fenced block that begins with first_line."""
    blocks = [b for b in re.findall(r"(?ms)^```\n(.*?)^```$", README.read_text())
              if b.startswith(first_line)]
    assert len(blocks) == 1, (first_line, len(blocks))
    return blocks[0]


def written_messages(home):
    """The files zarneo-UID.eml that a recipe wrote into HOME: {UID: bytes}."""
    return {f.name[len("zarneo-"):-len(".eml")]: f.read_bytes()
            for f in sorted(home.dir.glob("zarneo-*.eml"))}


def installed(*programs):
    return all(shutil.which(p) for p in programs)


def normalized(data):
    """A message with LF line ends and exactly one final line end."""
    return data.replace(b"\r\n", b"\n").rstrip(b"\n") + b"\n"


def header_fields(block):
    """The header fields of a header block, each with its continuation lines."""
    fields = []
    for line in block.split(b"\n"):
        if line[:1] in (b" ", b"\t") and fields:
            fields[-1] += b"\n" + line
        elif line:
            fields.append(line)
    return fields


def mbox_messages(data):
    """The messages of an mbox file, without their "From " lines and with ">From " undone."""
    parts = re.split(rb"(?:^|\n)From [^\n]*\n", data)
    return [re.sub(rb"(?m)^>(>*From )", rb"\1", p) for p in parts[1:]]


def maildir_messages(path):
    return [f.read_bytes() for sub in ("new", "cur") for f in sorted((path / sub).iterdir())]


class ClientHome:
    """A temporary HOME for a mail client, owned by the user the client runs as."""

    def __init__(self):
        self.dir = Path(tempfile.mkdtemp(prefix="karvel-client-"))
        self.as_other = os.geteuid() == 0
        if self.as_other:
            shutil.chown(self.dir, CLIENT_USER)
        self.user = CLIENT_USER if self.as_other else os.environ.get("USER", "")

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write(self, name, text, mode=0o600):
        path = self.dir / name
        self.run(f"mkdir -p '{path.parent}'")
        path.write_text(text)
        os.chmod(path, mode)
        if self.as_other:
            shutil.chown(path, CLIENT_USER)

    def command(self, shell_line):
        env = ["env", f"HOME={self.dir}", "TERM=xterm", f"PATH={os.environ['PATH']}"]
        prefix = ["runuser", "-u", CLIENT_USER, "--"] if self.as_other else []
        return prefix + env + ["sh", "-c", f"cd && {shell_line}"]

    def run(self, shell_line, timeout=300):
        return subprocess.run(self.command(shell_line), capture_output=True, timeout=timeout)

    def run_on_terminal(self, shell_line, timeout=300):
        """Runs a full-screen program on a pseudo-terminal; its exit status and output."""
        pid, fd = pty.fork()
        if pid == 0:
            argv = self.command(shell_line)
            os.execvp(argv[0], argv)
        out = b""
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                ready, _, _ = select.select([fd], [], [], 1)
                if not ready:
                    continue
                try:
                    data = os.read(fd, 65536)
                except OSError:  # the terminal is gone with the program
                    break
                if not data:
                    break
                out += data
            else:
                os.kill(pid, signal.SIGKILL)
        finally:
            os.close(fd)
        _, status = os.waitpid(pid, 0)
        return os.waitstatus_to_exitcode(status), out


class ClientRecipes(unittest.TestCase):
    def setUp(self):
        self.site = SiteRunner().start()
        self.addCleanup(self.site.stop)
        self.karvel = KarvelRunner(self.site.proxy).start()
        self.addCleanup(self.karvel.__exit__)
        self.originals = self.stored()
        self.home = ClientHome()
        self.addCleanup(self.home.remove)
        self.readme = README.read_text()

    def tearDown(self):
        self.karvel.check_healthy(self)

    def stored(self):
        box = self.site.control("mailbox", login=LOGIN)
        return [self.site.control_raw("message", login=LOGIN, uid=m["uid"]) for m in box]

    def recipe(self, text):
        """The recipe with karvel's port; it must be in the README with port 2000."""
        self.assertIn(text.format(port=2000), self.readme)
        return text.format(port=self.karvel.port)

    def run_client(self, shell_line):
        r = self.home.run(self.recipe(shell_line))
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        return r

    def run_steps(self, steps):
        """A README block of steps, each line run in turn as written."""
        self.recipe(steps)
        for line in steps.splitlines():
            self.run_client(line)

    def write_rc(self, name, text):
        """A client's file as an editor leaves it (readable by others): the recipe's steps
        must make it private."""
        self.home.write(name, self.recipe(text), mode=0o644)

    def keep_system_mailbox_clean(self):
        """procmail makes the client user's system mailbox when it is missing: remove it after."""
        spool = Path("/var/mail") / self.home.user
        if spool.exists():
            return

        def remove_if_empty():
            try:
                if spool.stat().st_size == 0:
                    spool.unlink()
            except OSError:
                pass
        self.addCleanup(remove_if_empty)

    def assert_delivered(self, delivered):
        """Every stored message was delivered once: its header fields in order with only the
        fields that delivery adds, its body byte for byte."""
        self.assertEqual(len(self.originals), len(delivered))
        remaining = [normalized(d).partition(b"\n\n") for d in delivered]
        for number, original in enumerate(self.originals, 1):
            head, _, body = normalized(original).partition(b"\n\n")
            matches = [d for d in remaining if d[2] == body]
            self.assertTrue(matches, f"message {number} not delivered whole")
            remaining.remove(matches[0])
            wanted = header_fields(head)
            extra = []
            for field in header_fields(matches[0][0]):
                if wanted and field == wanted[0]:
                    wanted.pop(0)
                else:
                    extra.append(field)
            self.assertEqual([], wanted, f"message {number}: header fields lost")
            for field in extra:
                self.assertIn(field.split(b":", 1)[0].lower(), ADDED_FIELDS,
                              f"message {number}: unexpected {field!r}")

    def assert_web_mailbox(self, kept):
        self.assertEqual(self.originals if kept else [], self.stored())

    @unittest.skipUnless(installed("fetchmail", "procmail"), "fetchmail or procmail is missing")
    def test_fetchmail_through_procmail_to_an_mbox(self):
        self.keep_system_mailbox_clean()
        self.write_rc(".fetchmailrc", FETCHMAIL_MBOX_RC)
        self.run_steps(FETCHMAIL_MBOX_STEPS)
        mbox = (self.home.dir / "Mail" / "zarneo.mbox").read_bytes()
        self.assertEqual(len(self.originals), len(re.findall(rb"(?m)^From ", mbox)))
        self.assert_delivered(mbox_messages(mbox))
        self.assert_web_mailbox(kept=True)

    @unittest.skipUnless(installed("fetchmail", "procmail"), "fetchmail or procmail is missing")
    def test_fetchmail_through_procmail_to_a_maildir_deleting_on_the_site(self):
        self.keep_system_mailbox_clean()
        self.write_rc(".fetchmailrc", FETCHMAIL_MAILDIR_RC)
        self.run_steps(FETCHMAIL_MAILDIR_STEPS)
        self.assert_delivered(maildir_messages(self.home.dir / "Maildir"))
        self.assert_web_mailbox(kept=False)

    @unittest.skipUnless(installed("fetchmail", "procmail"), "fetchmail or procmail is missing")
    def test_fetchmail_recipes_one_after_another(self):
        """The mbox recipe (which keeps the mail, remembered in ~/.fetchids), then the Maildir
        recipe in the same HOME: the second still takes every message, and deletes them."""
        self.keep_system_mailbox_clean()
        self.write_rc(".fetchmailrc", FETCHMAIL_MBOX_RC)
        self.run_steps(FETCHMAIL_MBOX_STEPS)
        self.assertTrue((self.home.dir / ".fetchids").exists())
        self.write_rc(".fetchmailrc", FETCHMAIL_MAILDIR_RC)
        self.run_steps(FETCHMAIL_MAILDIR_STEPS)
        self.assert_delivered(maildir_messages(self.home.dir / "Maildir"))
        self.assert_web_mailbox(kept=False)

    @unittest.skipUnless(installed("mpop"), "mpop is missing")
    def test_mpop_with_its_delivery_line(self):
        self.write_rc(".mpoprc", MPOP_RC)
        self.run_steps(MPOP_STEPS)
        mbox = (self.home.dir / "Mail" / "zarneo.mbox").read_bytes()
        self.assert_delivered(mbox_messages(mbox))
        self.assert_web_mailbox(kept=True)

    @unittest.skipUnless(installed("getmail"), "getmail6 is missing")
    def test_getmail_to_a_maildir(self):
        if os.geteuid() == 0 and not installed("runuser"):
            self.skipTest("runuser is missing (getmail runs as a normal user)")
        self.write_rc(".getmail/getmailrc", GETMAIL_RC)
        self.run_client(CHMOD_GETMAIL)
        self.run_client(MKDIR_MAILDIR)
        self.run_client("getmail")
        self.assert_delivered(maildir_messages(self.home.dir / "Maildir"))
        self.assert_web_mailbox(kept=True)

    @unittest.skipUnless(installed("neomutt"), "neomutt is missing")
    def test_neomutt_fetches_into_its_spool_mailbox(self):
        self.write_rc(".neomuttrc", NEOMUTT_RC)
        self.run_client(CHMOD_NEOMUTT)
        self.run_client(MKDIR_MAIL)
        status, screen = self.home.run_on_terminal(self.recipe(NEOMUTT_FETCH))
        self.assertEqual(0, status, screen[-2000:])
        mbox = (self.home.dir / "Mail" / "zarneo.mbox").read_bytes()
        self.assert_delivered(mbox_messages(mbox))
        self.assert_web_mailbox(kept=True)

    @unittest.skipUnless(installed("curl"), "curl is missing")
    def test_curl_lists_retrieves_and_deletes(self):
        uids = [m["uid"] for m in self.site.control("mailbox", login=LOGIN)]
        self.assertEqual(b"".join(b"%d %d\r\n" % (i, estimated_size(len(m)))
                                  for i, m in enumerate(self.originals, 1)),
                         self.run_client(CURL_LIST).stdout)
        self.assertEqual(b"".join(b"%d %s\r\n" % (i, u.encode()) for i, u in enumerate(uids, 1)),
                         self.run_client(CURL_UIDL).stdout)
        self.assertEqual(as_answered(self.originals[1]), self.run_client(CURL_RETRIEVE).stdout)
        self.assertIn(unstuff(self.run_client(CURL_TOP).stdout), top_of(self.originals[2], 5))
        self.run_client(CURL_DELETE)
        self.assertEqual(uids[:4], [m["uid"] for m in self.site.control("mailbox", login=LOGIN)])

    def test_python_poplib_writes_every_message_and_keeps_them(self):
        self.assertIn(POPLIB_SCRIPT, self.readme)
        self.home.write("fetch_pop3.py", POPLIB_SCRIPT.replace(
            '"127.0.0.1", 2000,', f'"127.0.0.1", {self.karvel.port},'), mode=0o644)
        self.run_client("python3 fetch_pop3.py")
        written = written_messages(self.home)
        uids = [m["uid"] for m in self.site.control("mailbox", login=LOGIN)]
        self.assertEqual(sorted(uids), sorted(written))
        self.assert_delivered(list(written.values()))
        self.assert_web_mailbox(kept=True)

    @unittest.skipUnless(installed("curl"), "curl is missing")
    def test_refilling_the_demo_account(self):
        self.run_client(CURL_DELETE)
        self.assertIn(REFILL, self.readme)
        r = self.home.run(REFILL.replace("8080", str(self.site.port)))
        self.assertEqual(0, r.returncode, r.stderr)
        box = self.site.control("mailbox", login=LOGIN)
        self.assertEqual(len(self.originals) - 1 + 5, len(box))
        self.assertEqual([2000] * 5, [m["size"] for m in box[-5:]])
        # A new connection of Karvel lists them.
        listing = self.run_client(CURL_LIST).stdout.splitlines()
        self.assertEqual(len(box), len(listing), listing)


class ImapRecipes(unittest.TestCase):
    """The IMAP recipes, against Karvel with IMAP on; port 1143 of the README replaced."""

    def setUp(self):
        self.gw = ImapGateway().start()
        self.addCleanup(self.gw.stop)
        self.home = ClientHome()
        self.addCleanup(self.home.remove)
        self.readme = README.read_text()
        self.originals = [text for _, text in self.gw.site_messages()]

    def tearDown(self):
        if self.gw.karvel:
            self.gw.karvel.check_healthy(self)

    def run_line(self, line):
        r = self.home.run(line)
        self.assertEqual(0, r.returncode, (line, r.stdout[-2000:], r.stderr[-2000:]))
        return r

    def run_steps(self, steps):
        """A README block of steps (with port 1143), each line run in turn."""
        self.assertIn(steps.format(port=1143), self.readme)
        return [self.run_line(line) for line in steps.format(port=self.gw.imap_port).splitlines()]

    def server_flags(self):
        imap = self.gw.imaplib()
        imap.select("INBOX", readonly=True)
        flags = fetch_map(imap, "1:*", "(UID FLAGS)")
        imap.logout()
        return {uid: e["flags"] for uid, e in flags.items()}

    def assert_same(self, want, got):
        """got holds the messages of want, each once, but for the line ends and the X-TUID field
        that mbsync adds; compared by digest (a diff of a 3 MB message takes minutes)."""
        def digests(messages):
            return sorted(hashlib.sha256(re.sub(rb"(?m)^X-TUID: [^\n]*\n", b"", normalized(m),
                                                count=1)).hexdigest()[:16] for m in messages)
        self.assertEqual(digests(want), digests(got))

    @unittest.skipUnless(installed("curl"), "curl is missing")
    def test_curl(self):
        ids = self.gw.site_ids()
        folders, search, first, *_ = self.run_steps(CURL_IMAP)
        self.assertIn(b"INBOX", folders.stdout)
        self.assertIn(b"* SEARCH 1 2 3 4 5", search.stdout)
        self.assertEqual(normalized(self.originals[0]), normalized(first.stdout))
        flags = self.server_flags()
        self.assertEqual([1, 3, 4, 5], sorted(flags))
        self.assertIn(b"\\Flagged", flags[1])
        self.gw.wait_until(self, lambda: self.gw.site_ids() == ids[:1] + ids[2:])

    def test_python_imaplib_writes_what_is_new_once(self):
        self.assertIn(IMAPLIB_SCRIPT, self.readme)
        self.home.write("fetch_imap.py", IMAPLIB_SCRIPT.replace(
            '"127.0.0.1", 1143,', f'"127.0.0.1", {self.gw.imap_port},'), mode=0o644)
        self.assertIn("python3 fetch_imap.py", self.readme)
        # A message already read on the web comes in \Seen: it is not new to the script.
        read_on_web = {m["uid"] for m in self.gw.site.control("mailbox", login=LOGIN)
                       if not m["unread"]}
        unread = [text for uid, text in self.gw.site_messages() if uid not in read_on_web]
        self.assertLess(len(unread), len(self.originals), "the demo has a message read on the web")
        self.run_line("python3 fetch_imap.py")
        self.assert_same(unread, written_messages(self.home).values())
        flags = self.server_flags()
        self.assertEqual(len(self.originals), len(flags))
        self.assertTrue(all(b"\\Seen" in f for f in flags.values()), flags)
        # The next run writes only the new message.
        for f in self.home.dir.glob("zarneo-*.eml"):
            f.unlink()
        new = "Subject: later\r\nMessage-ID: <later@example.org>\r\n\r\nAnother one.\r\n"
        self.gw.add_message(new)
        self.gw.wait_listed(self)
        self.run_line("python3 fetch_imap.py")
        self.assert_same([new.encode()], written_messages(self.home).values())
        self.assertEqual(len(self.originals) + 1, len(self.gw.site_ids()))

    @unittest.skipUnless(installed("mbsync"), "isync (mbsync) is missing")
    def test_mbsync_after_the_state_directory_is_lost(self):
        rc = readme_block("IMAPAccount zarneo")
        self.assertIn("Port 1143\n", rc)
        self.home.write(".mbsyncrc", rc.replace("Port 1143\n", f"Port {self.gw.imap_port}\n"),
                        mode=0o644)
        self.assertIn("`~/.mbsyncrc`, then `chmod 600 ~/.mbsyncrc` and `mkdir -p ~/Mail/zarneo` "
                      "once, and\n`mbsync zarneo`:", self.readme)
        for line in MBSYNC_STEPS:
            self.run_line(line)
        inbox = self.home.dir / "Mail" / "zarneo" / "INBOX"
        self.assert_same(self.originals, maildir_messages(inbox))
        self.gw.stop_karvel()
        shutil.rmtree(self.gw.state_dir)
        time.sleep(1.1)  # a UIDVALIDITY of another second
        self.gw.start_karvel()
        self.run_steps(MBSYNC_AFTER_LOSS)
        self.assert_same(self.originals, maildir_messages(inbox))
        self.assertTrue((inbox / ".mbsyncstate").exists())
        self.assertEqual(len(self.originals), len(self.gw.site_ids()))  # nothing deleted

if __name__ == "__main__":
    unittest.main()
