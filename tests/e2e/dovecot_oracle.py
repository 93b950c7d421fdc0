"""dovecot_oracle.py - a reference IMAP server for the comparison tests, test-only.

    reason = ensure_dovecot()            # None, or why the test is skipped
    with DovecotMaildir() as box:
        box.put(b"Subject: x\\r\\n\\r\\nbody\\r\\n", new=True)
        out = box.run(b"s SELECT INBOX\\r\\nz LOGOUT\\r\\n")   # one session, whole script
        with box.session() as s: ...     # one session, a command at a time (ImapDialogue)

Debian's dovecot-imapd serves a temporary Maildir preauthenticated over stdin/stdout: its imap
binary is run directly with a throw-away configuration (no daemon, nothing of the system's
configuration touched). Each run is one IMAP session on the same Maildir and indexes, so what a
session leaves (\\Recent claimed, flags) is there for the next one.
"""

import os
import shutil
import subprocess
import tempfile
from pathlib import Path

DOVECOT_IMAP = Path("/usr/lib/dovecot/imap")


def ensure_dovecot():
    """Installs dovecot-imapd when root and it is missing; the reason to skip, or None."""
    if DOVECOT_IMAP.exists():
        return None
    if os.getuid() != 0:
        return "dovecot-imapd is not installed (apt-get install dovecot-imapd)"
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    for cmd in (["apt-get", "install", "-y", "-qq", "dovecot-imapd"],
                ["apt-get", "update", "-qq"],
                ["apt-get", "install", "-y", "-qq", "dovecot-imapd"]):
        if DOVECOT_IMAP.exists():
            break
        subprocess.run(cmd, env=env, capture_output=True, timeout=600)
    return None if DOVECOT_IMAP.exists() else "dovecot-imapd could not be installed"


class DovecotMaildir:
    """A temporary Maildir served by dovecot's imap binary, one session per run."""

    def __init__(self, prefix="karvel-oracle-"):
        self.root = Path(tempfile.mkdtemp(prefix=prefix))
        self.maildir = self.root / "Maildir"
        self.count = 0
        for sub in ("cur", "new", "tmp"):
            (self.maildir / sub).mkdir(parents=True)
        for sub in ("run", "state"):
            (self.root / sub).mkdir()
        # Dovecot refuses to serve mail as root: as root it drops to nobody.
        self.uid, self.gid = ((65534, 65534) if os.getuid() == 0
                              else (os.getuid(), os.getgid()))
        self.conf = self.root / "dovecot.conf"
        self.conf.write_text(
            f"base_dir = {self.root}/run\nstate_dir = {self.root}/state\n"
            f"log_path = {self.root}/dovecot.log\n"
            f"mail_location = maildir:{self.maildir}\nssl = no\nprotocols = imap\n"
            f"mail_uid = {self.uid}\nmail_gid = {self.gid}\n"
            f"first_valid_uid = 1\nfirst_valid_gid = 1\n")
        os.chmod(self.root, 0o755)
        self.own(self.root, *self.root.rglob("*"))

    def own(self, *paths):
        if os.getuid() == 0:
            for path in paths:
                os.chown(path, self.uid, self.gid)

    def put(self, text, new=False):
        """Adds a message: in new/ (not yet seen by any session: \\Recent for the next one),
        else in cur/ marked \\Seen. Messages keep the order in which they were put."""
        self.count += 1
        if new:
            path = self.maildir / "new" / ("%d.oracle" % (1000 + self.count))
        else:
            path = self.maildir / "cur" / ("%d.oracle:2,S" % (1000 + self.count))
        path.write_bytes(text)
        self.own(path)

    def argv_env(self):
        env = {"USER": "nobody" if os.getuid() == 0 else os.environ.get("USER", "karvel"),
               "HOME": str(self.root), "PATH": "/usr/bin:/bin"}
        return [str(DOVECOT_IMAP), "-c", str(self.conf)], env

    def run(self, script, timeout=60):
        """One session fed the whole script at once; the CompletedProcess."""
        argv, env = self.argv_env()
        return subprocess.run(argv, input=script, capture_output=True, env=env, timeout=timeout)

    def start(self):
        """One session for a dialogue: the process, its standard input and output piped."""
        argv, env = self.argv_env()
        return subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=env)

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
