"""/metrics of the mail server and of the route service: the output passes `promtool check
metrics` (skipped, with a line that says so, when promtool cannot be found), each counter moves
when its event happens (POP3 logins ok, refused and in use, an IMAP login, a download, a
deletion, a failed deletion left queued, a failed listing under a fault of the site, a
connection refused when every slot is taken, the open accounts and their stores), and no
account name or client address appears anywhere in the output."""

import imaplib
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request
from pathlib import Path

from karvel_runner import BINARY_DIR, KARVEL_FAST, KarvelRunner, RawPop, free_port
from site_runner import SiteRunner

SAMPLE = re.compile(r'^([a-z_]+)(?:\{(.*)\})? ([0-9]+)$')
# Texts that must never be in the output: the accounts, the client's and the site's addresses.
SECRETS = ("demo", "nobody", "anna", "zarneo.example", "127.0.0.1", "localhost", "pw-Secret-9")


def promtool():
    """promtool: $KV_PROMTOOL, on the PATH, or unpacked from Debian's package into the build."""
    for candidate in (os.environ.get("KV_PROMTOOL"), shutil.which("promtool"),
                      str(BINARY_DIR / "promtool" / "usr" / "bin" / "promtool")):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return None


def scrape(port, path="/metrics"):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(f"http://127.0.0.1:{port}{path}", timeout=30) as r:
        assert r.headers["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8"
        return r.read().decode()


def samples(text):
    """{(name, 'labels'): value} of every sample line."""
    out = {}
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        assert m, line
        out[(m.group(1), m.group(2) or "")] = int(m.group(3))
    return out


class MetricsChecks(unittest.TestCase):
    def check_text(self, text):
        """The whole output: promtool's check, a HELP and a TYPE for every family, no secret."""
        for secret in SECRETS:
            self.assertNotIn(secret, text)
        families = set(re.findall(r"^# TYPE ([a-z_]+) (?:counter|gauge)$", text, re.M))
        helped = set(re.findall(r"^# HELP ([a-z_]+) ", text, re.M))
        self.assertEqual(families, helped)
        for name, _ in samples(text):
            self.assertIn(name, families)
            self.assertTrue(name.startswith("karvel_"), name)
        tool = promtool()
        if tool is None:
            if not getattr(MetricsChecks, "said", False):
                print("promtool not found (Debian package prometheus): "
                      "promtool check metrics skipped")
                MetricsChecks.said = True
            return
        r = subprocess.run([tool, "check", "metrics"], input=text, capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)

    def wait_for(self, what, port, test):
        deadline = time.monotonic() + 60
        while True:
            now = samples(scrape(port))
            if test(now):
                return now
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.1)


def login(service, outcome):
    return ("karvel_logins_total", f'service="{service}",outcome="{outcome}"')


def web(kind, outcome):
    return ("karvel_web_requests_total", f'kind="{kind}",outcome="{outcome}"')


def by_service(name, service):
    return (name, f'service="{service}"')


def single(name):
    return (name, "")


class MailServerMetricsTest(MetricsChecks):
    def setUp(self):
        self.site = SiteRunner().start()
        self.addCleanup(self.site.stop)
        state = tempfile.TemporaryDirectory(prefix="karvel-metrics-state-")
        self.addCleanup(state.cleanup)
        self.mport = free_port()
        self.imap_port = free_port()
        # One POP3 slot, so that a second connection is turned away.
        self.karvel = KarvelRunner(self.site.proxy, "--imap-port", self.imap_port, "--state-dir",
                                   state.name, "--imap-poll", 1, "--metrics-port", self.mport,
                                   threads=1)
        self.karvel.start()
        self.addCleanup(self.karvel.__exit__, None, None, None)

    def moved(self, before, after, key):
        return after.get(key, 0) - before.get(key, 0)

    def test_counters_move_with_their_events(self):
        # The runner's own probe of the POP3 port has gone once its slot is free again.
        self.wait_for("the probe gone", self.mport,
                      lambda s: s[by_service("karvel_connections_open", "pop3")] == 0)
        text = scrape(self.mport)
        self.check_text(text)
        s0 = samples(text)
        self.assertEqual(1, s0[("karvel_build_info", 'version="0.1.1"')])
        self.assertEqual(0, s0[single("karvel_accounts_open")])

        # POP3: a login, a download, a newcomer turned away while the one slot is taken, a
        # deletion at QUIT; then a login the site refuses.
        with RawPop(self.karvel.port) as pop:
            self.assertEqual(b"+OK ACCESS ALLOWED", pop.login("demo", "demo"))
            status, body = pop.multi("RETR 1")
            self.assertTrue(status.startswith(b"+OK"))
            with socket.create_connection(("127.0.0.1", self.karvel.port), timeout=30) as busy:
                self.assertTrue(busy.recv(100).startswith(b"-ERR [SYS/TEMP]"))
            s1 = samples(scrape(self.mport))
            self.assertEqual(1, s1[by_service("karvel_connections_open", "pop3")])
            self.assertEqual(1, self.moved(s0, s1, by_service("karvel_connections_refused_total",
                                                               "pop3")))
            self.assertEqual(1, self.moved(s0, s1, by_service("karvel_connections_accepted_total",
                                                               "pop3")))
            self.assertTrue(pop.cmd("DELE 1").startswith(b"+OK"))
            self.assertTrue(pop.cmd("QUIT").startswith(b"+OK"))
        with RawPop(self.karvel.port) as pop:
            self.assertTrue(pop.login("nobody", "wrong").startswith(b"-ERR"))
        s2 = self.wait_for("the POP3 connections closed", self.mport,
                           lambda s: s[by_service("karvel_connections_open", "pop3")] == 0)
        for key, n in [(login("pop3", "ok"), 1), (login("pop3", "refused"), 1),
                       (login("pop3", "in_use"), 0), (login("imap", "ok"), 0),
                       (web("download", "ok"), 1), (web("deletion", "ok"), 1),
                       (single("karvel_login_cache_misses_total"), 2),
                       (single("karvel_login_cache_hits_total"), 0),
                       (single("karvel_listings_failed_total"), 0)]:
            self.assertEqual(n, self.moved(s0, s2, key), key)
        self.assertGreaterEqual(self.moved(s0, s2, web("login", "ok")), 2)
        self.assertGreaterEqual(self.moved(s0, s2, web("inbox_page", "ok")), 1)
        self.assertGreater(self.moved(s0, s2, single("karvel_site_downloaded_bytes_total")),
                           len(body))
        self.assertGreater(self.moved(s0, s2, single("karvel_client_sent_bytes_total")),
                           len(body))

        # IMAP: the login takes the web login that QUIT gave back; the account and its store
        # show; POP3 meanwhile finds the mailbox in use.
        imap = imaplib.IMAP4("127.0.0.1", self.imap_port, timeout=120)
        self.addCleanup(lambda: imap.state != "LOGOUT" and imap.logout())
        imap.login("demo", "demo")
        imap.select("INBOX")
        status, data = imap.fetch("1:*", "(RFC822.SIZE)")
        sizes = [int(m) for m in re.findall(rb"RFC822\.SIZE (\d+)", b" ".join(data))]
        self.assertEqual(4, len(sizes))
        s3 = self.wait_for("the store counted", self.mport,
                           lambda s: s[single("karvel_store_messages")] == 4)
        self.assertEqual(1, s3[single("karvel_accounts_open")])
        self.assertEqual(sum(sizes), s3[single("karvel_store_bytes")])
        self.assertEqual(1, s3[by_service("karvel_connections_open", "imap")])
        self.assertEqual(1, self.moved(s2, s3, login("imap", "ok")))
        self.assertEqual(1, self.moved(s2, s3, single("karvel_login_cache_hits_total")))
        with RawPop(self.karvel.port) as pop:
            self.assertTrue(pop.login("demo", "demo").startswith(b"-ERR"))
        s4 = samples(scrape(self.mport))
        self.assertEqual(1, self.moved(s3, s4, login("pop3", "in_use")))

        # A deletion that the site answers with 500 is counted as failed and stays queued until
        # a listing shows it done (the simulated site has done it before its 500), then leaves
        # the queue.
        self.site.control("fault", fault="500", kind="delete", count=0)
        imap.store("1", "+FLAGS", "(\\Deleted)")
        imap.expunge()
        s5 = self.wait_for("the failed deletion counted", self.mport,
                           lambda s: s[web("deletion", "failed")] > s4[web("deletion", "failed")])
        self.assertIn(s5[single("karvel_deletion_queue_length")], (0, 1))
        self.assertEqual(3, s5[single("karvel_store_messages")])
        self.site.control_raw("faults", clear=1)
        self.wait_for("the deletion seen done", self.mport,
                      lambda s: imap.noop() and s[single("karvel_deletion_queue_length")] == 0)

        # A listing that the site fails (each inbox page answered 500) is counted once its
        # attempts are over.
        self.site.control("fault", fault="500", kind="inbox", count=0)

        def listing_failed(s):
            imap.noop()
            return s[single("karvel_listings_failed_total")] > s5[single(
                "karvel_listings_failed_total")]

        s6 = self.wait_for("a failed listing", self.mport, listing_failed)
        self.assertGreater(self.moved(s5, s6, web("inbox_page", "failed")), 0)
        self.site.control_raw("faults", clear=1)

        imap.logout()
        s7 = self.wait_for("the account and the connection closed", self.mport,
                           lambda s: s[single("karvel_accounts_open")] == 0 and
                           s[by_service("karvel_connections_open", "imap")] == 0)
        self.assertEqual(0, s7[single("karvel_store_messages")])
        self.assertEqual(0, s7[single("karvel_deletion_queue_length")])
        text = scrape(self.mport)
        self.check_text(text)
        self.assertIn("metrics on 127.0.0.1:%d" % self.mport, self.karvel.log())
        self.karvel.check_healthy(self)

    def test_only_get_metrics(self):
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        for path, code in [("/", 404), ("/metrics/x", 404)]:
            with self.subTest(path=path):
                with self.assertRaises(urllib.error.HTTPError) as e:
                    opener.open(f"http://127.0.0.1:{self.mport}{path}", timeout=30)
                self.assertEqual(code, e.exception.code)
        req = urllib.request.Request(f"http://127.0.0.1:{self.mport}/metrics", data=b"x")
        with self.assertRaises(urllib.error.HTTPError) as e:
            opener.open(req, timeout=30)
        self.assertEqual(405, e.exception.code)


class GreetingServer:
    """Greets every connection with one line, as an instance's POP3 or IMAP port does."""

    def __init__(self, line):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.line = line
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                try:
                    conn.sendall(self.line)
                except OSError:
                    pass

    def close(self):
        if self.sock.fileno() < 0:
            return
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self.thread.join(timeout=10)


def route_request(port, user, protocol="pop3", method="plain"):
    text = (f"GET /auth HTTP/1.0\r\nAuth-Method: {method}\r\nAuth-User: {user}\r\n"
            f"Auth-Pass: pw-Secret-9\r\nAuth-Protocol: {protocol}\r\nClient-IP: 127.0.0.1\r\n\r\n")
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(text.encode())
        got = b""
        while chunk := s.recv(4096):
            got += chunk
    return got.decode()


class RouteServiceMetricsTest(MetricsChecks):
    def test_requests_instances_and_routes(self):
        pop3, imap = GreetingServer(b"+OK ready\r\n"), GreetingServer(b"* OK ready\r\n")
        self.addCleanup(pop3.close)
        self.addCleanup(imap.close)
        tmp = tempfile.TemporaryDirectory(prefix="karvel-route-metrics-")
        self.addCleanup(tmp.cleanup)
        instances = Path(tmp.name) / "instances"
        instances.write_text(f"up-1 127.0.0.1 {pop3.port} {imap.port} 1\n"
                             f"down-2 127.0.0.1 {free_port()} {free_port()} 1\n")
        port, mport = free_port(), free_port()
        log = Path(tmp.name) / "route.log"
        proc = subprocess.Popen([str(KARVEL_FAST), "-l", str(log), "--route-port", str(port),
                                 "--route-instances", str(instances), "--metrics-port",
                                 str(mport)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        deadline = time.monotonic() + 30
        while not (log.exists() and "ready: route service" in log.read_text()):
            self.assertLess(time.monotonic(), deadline, "the ready line")
            time.sleep(0.05)

        text = scrape(mport)
        self.check_text(text)
        s0 = samples(text)
        self.assertEqual(2, s0[single("karvel_route_instances")])
        self.assertEqual(1, s0[single("karvel_route_instances_up")])
        self.assertEqual(1, s0[("karvel_build_info", 'version="0.1.1"')])

        for user in ("anna", "anna@zarneo.example", "bert", "carl"):
            self.assertIn("Auth-Status: OK", route_request(port, user, "imap"))
        self.assertIn("Unsupported authentication method",
                      route_request(port, "anna", method="cram-md5"))
        text = scrape(mport)
        self.check_text(text)
        s1 = samples(text)
        self.assertEqual(4, s1[("karvel_route_requests_total", 'outcome="routed"')])
        self.assertEqual(1, s1[("karvel_route_requests_total", 'outcome="refused"')])
        self.assertEqual(0, s1[("karvel_route_requests_total", 'outcome="unavailable"')])
        self.assertEqual(4, s1[("karvel_route_routed_total", 'instance="up-1"')])
        self.assertNotIn(("karvel_route_routed_total", 'instance="down-2"'), s1)

        # With no instance up, the requests are counted unavailable.
        pop3.close()
        deadline = time.monotonic() + 30
        while samples(scrape(mport))[single("karvel_route_instances_up")] != 0:
            self.assertLess(time.monotonic(), deadline, "the instance down")
            time.sleep(0.1)
        self.assertIn("Temporary server problem", route_request(port, "anna"))
        s2 = samples(scrape(mport))
        self.assertEqual(1, s2[("karvel_route_requests_total", 'outcome="unavailable"')])
        proc.terminate()
        _, err = proc.communicate(timeout=60)
        self.assertEqual(0, proc.returncode, err)


if __name__ == "__main__":
    unittest.main()
