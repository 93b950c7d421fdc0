"""Every recipe of the README's "Fetching from another machine" section, run word for word:
the certificate as the README makes it, then fetchmail, mpop and curl over STLS and over POP3S,
each through a relay that records what the client sends. No USER or PASS may cross the wire
before the TLS handshake, and the mail must arrive.

The README's names are put in place: localhost for mailbox.lan, 127.0.0.1 for 192.168.1.10, a
temporary directory for /etc/karvel and for the client's /path/to/cert.pem, and the relays'
free ports for 110 and 995. A fenced block of the section that this test does not know fails
it, so that a new recipe cannot go untested."""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest
from pathlib import Path

from karvel_runner import SOURCE_DIR, KarvelRunner, as_answered, free_port
from site_runner import SiteRunner
from test_client_recipes import ClientHome, installed, mbox_messages, normalized

LOGIN = "demo@zarneo.example"
TLS_HANDSHAKE = b"\x16"  # the first byte of a TLS handshake record

# The blocks this test runs: first line, and a text that tells it from its sibling.
SHAPES = [("mkdir -p /etc/karvel", "openssl req"),
          ("poll mailbox.lan", "service 110"), ("poll mailbox.lan", "service 995"),
          ("chmod 600", "fetchmail"),
          ("account zarneo", "port 110"), ("account zarneo", "port 995"),
          ("chmod 600", "mpop zarneo"),
          ("curl ", "pop3s://")]


def section_blocks():
    """The fenced blocks of the README's TLS section, each without its indentation."""
    text = (SOURCE_DIR / "README.md").read_text()
    section = text.split("## Fetching from another machine", 1)[1].split("\n## ", 1)[0]
    blocks = []
    for indent, body in re.findall(r"(?m)^( *)```\n(.*?)^\1```$", section, re.S):
        blocks.append("".join(line[len(indent):] + "\n" for line in body.splitlines()))
    return blocks


class Relay:
    """A TCP relay from a free port (on 127.0.0.1 and ::1) to target_port on 127.0.0.1, keeping
    every byte each client sent."""

    def __init__(self, target_port):
        self.target = target_port
        self.port = free_port()
        self.sent = []  # per connection, what the client sent
        self.listeners = []
        for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            try:
                s = socket.socket(family)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind((host, self.port))
                s.listen()
                self.listeners.append(s)
            except OSError:
                s.close()
        self.threads = [threading.Thread(target=self.accept, args=(s,), daemon=True)
                        for s in self.listeners]
        for t in self.threads:
            t.start()

    def accept(self, listener):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.target))
            record = bytearray()
            self.sent.append(record)
            threading.Thread(target=self.pump, args=(client, server, record), daemon=True).start()
            threading.Thread(target=self.pump, args=(server, client, None), daemon=True).start()

    @staticmethod
    def pump(src, dst, record):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if record is not None:
                    record += data
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        for s in self.listeners:
            s.close()


class TlsRecipes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not installed("openssl"):
            raise unittest.SkipTest("openssl is missing")
        cls.blocks = section_blocks()
        cls.certdir = Path(tempfile.mkdtemp(prefix="karvel-tls-recipes-"))
        os.chmod(cls.certdir, 0o755)  # the clients' user reads cert.pem, as a copy of it
        cert_block = next(b for b in cls.blocks if b.startswith("mkdir -p /etc/karvel\n"))
        subprocess.run(["sh", "-e", "-c", cls.names(cert_block, 0, 0)], check=True,
                       capture_output=True, cwd=cls.certdir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certdir, ignore_errors=True)

    @classmethod
    def names(cls, text, stls_port, pop3s_port):
        text = text.replace("/etc/karvel", str(cls.certdir))
        text = text.replace("/path/to/cert.pem", str(cls.certdir / "cert.pem"))
        text = text.replace("mailbox.lan", "localhost").replace("192.168.1.10", "127.0.0.1")
        text = re.sub(r"\b110\b", str(stls_port), text)
        return re.sub(r"\b995\b", str(pop3s_port), text)

    def setUp(self):
        self.site = SiteRunner().start()
        self.addCleanup(self.site.stop)
        pop3s = free_port()
        self.karvel = KarvelRunner(self.site.proxy, "--tls-cert", self.certdir / "cert.pem",
                                   "--tls-key", self.certdir / "key.pem",
                                   "--pop3s-port", pop3s).start()
        self.addCleanup(self.karvel.__exit__)
        self.stls = Relay(self.karvel.port)
        self.addCleanup(self.stls.close)
        self.pop3s = Relay(pop3s)
        self.addCleanup(self.pop3s.close)
        box = self.site.control("mailbox", login=LOGIN)
        self.originals = [self.site.control_raw("message", login=LOGIN, uid=m["uid"])
                          for m in box]

    def tearDown(self):
        self.karvel.check_healthy(self)

    def block(self, first_line, containing):
        """The section's block that begins with first_line and holds containing."""
        found = [b for b in self.blocks if b.startswith(first_line) and containing in b]
        self.assertEqual(1, len(found), f"{first_line!r} with {containing!r}")
        return self.names(found[0], self.stls.port, self.pop3s.port)

    def run_steps(self, home, steps):
        for line in steps.splitlines():
            r = home.run(line)
            self.assertEqual(0, r.returncode, f"{line}: {r.stdout + r.stderr}")
            yield r

    def assert_no_password_before_tls(self, relay, implicit):
        self.assertTrue(relay.sent, "the client never came through the relay")
        for sent in relay.sent:
            sent = bytes(sent)
            self.assertNotIn(b"USER demo", sent)
            self.assertNotIn(b"PASS demo", sent)
            if implicit:
                self.assertEqual(TLS_HANDSHAKE, sent[:1], sent[:200])
                continue
            at = sent.find(b"STLS\r\n")
            self.assertGreaterEqual(at, 0, sent[:200])
            self.assertNotRegex(sent[:at].upper(), rb"(^|\n)(USER|PASS|APOP|AUTH)")
            self.assertEqual(TLS_HANDSHAKE, sent[at + 6:at + 7], sent[:200])

    def assert_mbox(self, home):
        mbox = (home.dir / "Mail" / "zarneo.mbox").read_bytes()
        got = sorted(normalized(m).partition(b"\n\n")[2] for m in mbox_messages(mbox))
        want = sorted(normalized(m).partition(b"\n\n")[2] for m in self.originals)
        self.assertEqual(want, got)

    def client_home(self):
        home = ClientHome()
        self.addCleanup(home.remove)
        return home

    def check_client(self, name, rc_name, first_line, steps_marker, ports):
        for implicit, marker in ports:
            with self.subTest(f"{name} {'POP3S' if implicit else 'STLS'}"):
                relay = self.pop3s if implicit else self.stls
                relay.sent.clear()
                home = self.client_home()
                home.write(rc_name, self.block(first_line, marker), mode=0o644)
                list(self.run_steps(home, self.block("chmod 600", steps_marker)))
                self.assert_mbox(home)
                self.assert_no_password_before_tls(relay, implicit)

    @unittest.skipUnless(installed("fetchmail", "procmail"), "fetchmail or procmail is missing")
    def test_fetchmail(self):
        self.check_client("fetchmail", ".fetchmailrc", "poll mailbox.lan", "fetchmail",
                          [(False, "service 110"), (True, "service 995")])

    @unittest.skipUnless(installed("mpop"), "mpop is missing")
    def test_mpop(self):
        self.check_client("mpop", ".mpoprc", "account zarneo", "mpop zarneo",
                          [(False, "port 110"), (True, "port 995")])

    @unittest.skipUnless(installed("curl"), "curl is missing")
    def test_curl(self):
        lines = self.block("curl ", "pop3s://").splitlines()
        self.assertEqual(2, len(lines))
        home = self.client_home()
        for line, relay, implicit in zip(lines, (self.stls, self.pop3s), (False, True)):
            with self.subTest(line):
                r = home.run(line)
                self.assertEqual(0, r.returncode, r.stderr)
                self.assertEqual(as_answered(self.originals[0]), r.stdout)
                self.assert_no_password_before_tls(relay, implicit)

    def test_the_section_holds_no_other_block(self):
        self.assertEqual(len(SHAPES), len(self.blocks), self.blocks)
        for first_line, containing in SHAPES:
            self.block(first_line, containing)

if __name__ == "__main__":
    unittest.main()
