"""The README's client recipes, each run as written (port replaced) against the demo account
through karvel: fetchmail delivering through procmail to an mbox and to a Maildir, mpop, getmail6,
neomutt and curl. Every message arrives whole (headers in order, body byte for byte, dotted lines
unstuffed), the clients that keep the mail leave the web mailbox as it was, and the ones that
delete empty it. Each recipe must appear verbatim in the README (with port 2000).

Tests run as root, as CI does: the clients then run as the user nobody (through runuser) with a
temporary HOME of their own, as they would for a normal user."""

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

if __name__ == "__main__":
    unittest.main()
