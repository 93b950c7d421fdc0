"""imap_runner.py - the simulated site and karvel with IMAP on, for the IMAP end-to-end tests.

    with ImapGateway() as gw:
        imap = gw.imaplib()        # logged in, nothing selected
        gw.restart()               # karvel again, on the same ports and state directory

The state directory outlives restarts of karvel and is removed at the end; both servers are
stopped by their process ids.
"""

import imaplib
import os
import re
import signal
import tempfile
import time
from pathlib import Path

from karvel_runner import CONFIG, KarvelRunner, free_port
from site_runner import SiteRunner

LOGIN = "demo@zarneo.example"
USER, PASSWORD = "demo", "demo"


def imap_text(data):
    """A stored message as IMAP serves it: bare LF made CR LF, NUL made 0x80."""
    data = re.sub(rb"(?<!\r)\n", b"\r\n", data)
    return data.replace(b"\0", b"\x80")


def served_forms(data):
    """What BODY[] may be for a site message: its text, or its text with a final line end."""
    text = imap_text(data)
    return {text, text if text.endswith(b"\r\n") else text + b"\r\n"}


class ImapGateway:
    def __init__(self, *site_args, karvel_args=(), threads=5):
        self.site_args = site_args
        self.karvel_args = [str(a) for a in karvel_args]
        self.threads = threads
        self.config = CONFIG          # the configuration of the next start of karvel
        self.verbosity = ("-w",)      # and its verbosity
        self.binary = None            # and its program (None: karvel_fastwaits)
        self.leading = ()             # with arguments before karvel's own
        self.site = None
        self.karvel = None
        self.imap_port = None
        self.state = None

    def start(self):
        self.state = tempfile.TemporaryDirectory(prefix="karvel-imap-state-")
        self.site = SiteRunner(*self.site_args).start()
        self.imap_port = free_port()
        self.start_karvel()
        return self

    def start_karvel(self):
        self.karvel = KarvelRunner(self.site.proxy, "--imap-port", self.imap_port,
                                   "--state-dir", self.state_dir, "--imap-poll", 1,
                                   *self.karvel_args, threads=self.threads,
                                   config=self.config, verbosity=self.verbosity,
                                   binary=self.binary, leading=self.leading)
        self.karvel.start()

    def restart(self):
        self.stop_karvel()
        self.start_karvel()

    def kill_karvel(self):
        """SIGKILL, as a crash or a power cut would end it (unless it has ended so by itself);
        then start it again."""
        if self.karvel.proc.poll() is None:
            os.kill(self.karvel.pid, signal.SIGKILL)
        self.karvel.proc.wait(timeout=30)
        self.karvel.stderr.close()
        self.karvel.dir.cleanup()
        self.karvel = None
        self.start_karvel()

    def stop_karvel(self):
        if self.karvel:
            self.karvel.__exit__(None, None, None)
            self.karvel = None

    def stop(self):
        self.stop_karvel()
        if self.site:
            self.site.stop()
        if self.state:
            self.state.cleanup()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def state_dir(self):
        return Path(self.state.name) / "state"

    def imaplib(self, login=True):
        imap = imaplib.IMAP4("127.0.0.1", self.imap_port, timeout=120)
        if login:
            imap.login(USER, PASSWORD)
        return imap

    def site_messages(self):
        """The site's messages, oldest first: (uid, raw text)."""
        box = self.site.control("mailbox", login=LOGIN)
        return [(m["uid"], self.site.control_raw("message", login=LOGIN, uid=m["uid"]))
                for m in box]

    def site_ids(self):
        """The site ids of the site's messages, oldest first (without reading the messages,
        which a deletion may remove meanwhile)."""
        return [m["uid"] for m in self.site.control("mailbox", login=LOGIN)]

    def add_message(self, text):
        self.site.control("add", login=LOGIN, text=text)

    def wait_listed(self, test):
        """Waits until INBOX holds every message of the site: SELECT answers from the store at
        once and the listing that finds new mail runs behind it, announced by EXISTS."""
        want = len(self.site_ids())
        imap = self.imaplib()
        try:
            imap.select("INBOX", readonly=True)

            def listed():
                """INBOX shows every message of the site"""
                imap.noop()
                return int(imap.select("INBOX", readonly=True)[1][0]) >= want
            self.wait_until(test, listed)
        finally:
            imap.logout()

    def wait_until(self, test, what, seconds=30):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if what():
                return
            time.sleep(0.1)
        test.fail("not within %d s: %s" % (seconds, what.__doc__ or what))


def fetch_map(imap, uid_set, items):
    """UID FETCH of items: {uid: {item name: value}} for the simple items (UID, FLAGS,
    RFC822.SIZE, INTERNALDATE) and the literal of the one data item that carries one."""
    status, data = imap.uid("FETCH", uid_set, items)
    assert status == "OK", (status, data)
    answers = []  # per FETCH answer: its texts outside literals, and its literal
    for part in data:
        if part is None:
            continue
        head, literal = (part[0], part[1]) if isinstance(part, tuple) else (part, None)
        if re.match(rb"\d+ \(", head) or not answers:
            answers.append([b"", None])
        answers[-1][0] += head + b" "
        if literal is not None:
            answers[-1][1] = literal
    result = {}
    for text, literal in answers:
        uid = re.search(rb"UID (\d+)", text)
        if not uid:
            continue
        entry = result.setdefault(int(uid.group(1)), {})
        size = re.search(rb"RFC822\.SIZE (\d+)", text)
        if size:
            entry["size"] = int(size.group(1))
        flags = re.search(rb"FLAGS \(([^)]*)\)", text)
        if flags:
            entry["flags"] = set(flags.group(1).split())
        date = re.search(rb'INTERNALDATE "([^"]+)"', text)
        if date:
            entry["date"] = date.group(1)
        if literal is not None:
            entry["literal"] = literal
    return result
