"""Real POP3 clients (poplib and curl) against the listener with the in-memory test backend:
every message arrives byte for byte, listings match, deletions reach the backend, and a
backend failure in the middle of a message is never taken for a complete message."""

import os
import poplib
import random
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from karvel_runner import free_port

BINARY_DIR = os.environ.get("KV_BINARY_DIR", "")
SERVER = os.path.join(BINARY_DIR, "tests", "pop3_test_server")


def big_message(size):
    rng = random.Random(7)
    lines = [b"Subject: big", b"From: x@example.org", b""]
    total = 0
    while total < size:
        line = bytes(rng.choice(b"abcdefghij .-") for _ in range(rng.randint(0, 120)))
        lines.append(line)
        total += len(line) + 2
    return b"\r\n".join(lines) + b"\r\n"


MESSAGES = [
    (b"id-plain", b"Subject: hello\r\nFrom: a@example.org\r\n\r\nHello there.\r\n"),
    (b"id-dots", b"Subject: dots\r\n\r\n.leading dot\r\n..two dots\r\n.\r\nend\r\n.\r\n"),
    (b"id-empty-body", b"Subject: nothing\r\n\r\n"),
    (b"id-big", big_message(3 * 1024 * 1024)),
    (b"id-last", b"Subject: last\r\n\r\n" + b"".join(b"line %d\r\n" % i for i in range(300))),
]


class Pop3TestServer:
    """The test server on a free loopback port; stopped by its process id."""

    def __init__(self, threads=5, extra=(), messages=MESSAGES):
        self.dir = tempfile.mkdtemp(prefix="kvpop3e2e")
        self.mailbox = os.path.join(self.dir, "mailbox")
        self.deleted = os.path.join(self.dir, "deleted")
        self.log = os.path.join(self.dir, "log")
        with open(self.mailbox, "wb") as f:
            for uidl, text in messages:
                f.write(b"%s %d\n" % (uidl, len(text)) + text)
        self.port = free_port()
        self.proc = subprocess.Popen(
            [SERVER, str(self.port), str(threads), self.mailbox, "--deleted", self.deleted,
             "--log", self.log, "--verbose", "2", *extra])
        # Ready once the listener has reported its address (a probe connection would take a
        # register slot).
        deadline = time.monotonic() + 30
        while b"real port %d" % self.port not in self.log_text():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.remove()
                raise RuntimeError("test server did not start")
            time.sleep(0.05)

    def log_text(self):
        try:
            with open(self.log, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def deleted_uidls(self):
        if not os.path.exists(self.deleted):
            return []
        with open(self.deleted, "rb") as f:
            return f.read().split()

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, 15)
            self.proc.wait(timeout=30)

    def remove(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def read_until_closed(sock):
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


class Pop3ClientsTest(unittest.TestCase):
    def setUp(self):
        self.server = Pop3TestServer(extra=["--fail", "5", "--piece", "1000"])
        self.addCleanup(self.server.remove)

    def tearDown(self):
        self.server.stop()
        log = self.server.log_text()
        self.assertIn(b"<- PASS *********", log)
        self.assertNotIn(b"secret", log)  # the password is masked in every report

    def login(self):
        p = poplib.POP3("127.0.0.1", self.server.port, timeout=60)
        self.addCleanup(p.close)
        self.assertEqual(b"+OK popserver 0.1.1 pop3 server ready", p.getwelcome())
        p.user("alice")
        p.pass_("secret")
        return p

    def curl(self, *args):
        r = subprocess.run(["curl", "-s", "-S", "--max-time", "60", "-u", "alice:secret", *args],
                           capture_output=True, timeout=90)
        self.assertEqual(0, r.returncode, r.stderr)
        return r.stdout

    def url(self, path=""):
        return "pop3://127.0.0.1:%d/%s" % (self.server.port, path)

    def test_poplib_reads_every_message(self):
        p = self.login()
        count, total = p.stat()
        self.assertEqual(len(MESSAGES), count)
        self.assertEqual(sum(len(t) for _, t in MESSAGES), total)
        _, listing, _ = p.list()
        self.assertEqual([b"%d %d" % (i + 1, len(t)) for i, (_, t) in enumerate(MESSAGES)],
                         listing)
        _, uidls, _ = p.uidl()
        self.assertEqual([b"%d %s" % (i + 1, u) for i, (u, _) in enumerate(MESSAGES)], uidls)
        self.assertEqual(b"+OK 2 id-dots", p.uidl(2))
        for number, (_, text) in enumerate(MESSAGES[:4], start=1):
            with self.subTest(message=number):
                _, lines, _ = p.retr(number)
                self.assertEqual(text, b"\r\n".join(lines) + b"\r\n")
        _, lines, _ = p.top(2, 2)
        self.assertEqual([b"Subject: dots", b"", b".leading dot", b"..two dots"], lines)
        self.assertEqual(b"+OK BYE BYE, UPDATING", p.quit())

    @unittest.skipUnless(shutil.which("curl"), "curl is not installed")
    def test_curl_lists_retrieves_and_deletes(self):
        listing = b"".join(b"%d %d\r\n" % (i + 1, len(t)) for i, (_, t) in enumerate(MESSAGES))
        self.assertEqual(listing, self.curl(self.url()))
        for number, (_, text) in enumerate(MESSAGES[:4], start=1):
            with self.subTest(message=number):
                self.assertEqual(text, self.curl(self.url(str(number))))
        self.curl("-X", "DELE", "-I", self.url("2"))
        self.assertEqual([b"id-dots"], self.server.deleted_uidls())

    def test_failure_in_the_middle_of_a_message(self):
        p = self.login()
        with self.assertRaises(poplib.error_proto):
            p.retr(5)
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=60) as s:
            s.sendall(b"USER alice\r\nPASS secret\r\nRETR 5\r\nNOOP\r\n")
            got = read_until_closed(s)
        head = b"+OK popserver 0.1.1 pop3 server ready\r\n+OK PLEASE ENTER PASSWORD\r\n" \
               b"+OK ACCESS ALLOWED\r\n+OK ANSWER FOLLOW\r\n"
        self.assertEqual(head + MESSAGES[4][1][:1000] + b"-ERR [SYS/TEMP] NETWORK ERROR\r\n",
                         got)
        self.assertFalse(got.endswith(b".\r\n"))

    def test_client_leaving_during_a_big_message(self):
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=60) as s:
            s.sendall(b"USER alice\r\nPASS secret\r\nRETR 4\r\n")
            s.recv(4096)
        # The worker gives up on the message; the server goes on serving.
        p = self.login()
        _, lines, _ = p.retr(1)
        self.assertEqual(MESSAGES[0][1], b"\r\n".join(lines) + b"\r\n")
        p.quit()


if __name__ == "__main__":
    unittest.main()
