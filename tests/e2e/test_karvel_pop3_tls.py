"""POP3 over TLS towards clients: curl (--ssl-reqd on pop3://, and pop3://) and Python's
poplib (stls(), POP3_SSL) fetch the demo mailbox byte for byte through karvel against the
simulated site, on 127.0.0.1 and on ::1. Commands pipelined in the clear behind STLS are
dropped; STLS is refused once TLS is on and when TLS is not configured; a handshake that fails
or stalls ends that connection only; start-up stops on a certificate or key it cannot use.

A USER from an address off loopback cannot be made here (every test talks to loopback
addresses only, and 127.0.0.2 is loopback too): popserver_tls_test covers that refusal
through the connection's peer flag.

The certificates are made afresh for each run by tests/support/make_test_certs.sh.
"""

import poplib
import socket
import ssl
import subprocess
import time
import unittest

from karvel_runner import KARVEL, CONFIG, KarvelRunner, as_answered, free_port
from certs import cert, setUpModule, tearDownModule  # noqa: F401 (module fixtures)
from site_runner import SiteRunner
from test_karvel_faults import HANGUP_SECONDS, idle, settled

LOGIN = "demo@zarneo.example"


def client_context():
    return ssl.create_default_context(cafile=cert("ca.pem"))


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def tls_karvel(site, *args, host="127.0.0.1", **kw):
    pop3s = free_port()
    runner = KarvelRunner(site.proxy, "-b", host, "--tls-cert", cert("site.pem"),
                          "--tls-key", cert("site.key"), "--pop3s-port", pop3s, *args,
                          host=host, **kw)
    runner.pop3s = pop3s
    return runner


def stored(site):
    return [site.control_raw("message", login=LOGIN, uid=m["uid"])
            for m in site.control("mailbox", login=LOGIN)]


def poplib_messages(pop):
    """Logs in as demo and RETRs every message; the bodies as bytes with CR LF line ends."""
    pop.user("demo")
    pop.pass_("demo")
    count, _ = pop.stat()
    bodies = [b"".join(line + b"\r\n" for line in pop.retr(n)[1]) for n in range(1, count + 1)]
    pop.quit()
    return bodies


def read_line(sock):
    data = b""
    while not data.endswith(b"\r\n"):
        part = sock.recv(1)
        if not part:
            return data + b"<closed>"
        data += part
    return data


class Pop3Tls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = SiteRunner().start()
        cls.originals = stored(cls.site)

    @classmethod
    def tearDownClass(cls):
        cls.site.stop()

    def fetch_all(self, host):
        with tls_karvel(self.site, host=host) as karvel:
            pop = poplib.POP3(host, karvel.port, timeout=60)
            self.assertIn("STLS", pop.capa())
            pop.stls(client_context())
            self.assertNotIn("STLS", pop.capa())
            self.assertEqual([as_answered(m) for m in self.originals], poplib_messages(pop))

            pop = poplib.POP3_SSL(host, karvel.pop3s, context=client_context(), timeout=60)
            self.assertTrue(pop.getwelcome().startswith(b"+OK"))
            self.assertNotIn("STLS", pop.capa())
            self.assertEqual([as_answered(m) for m in self.originals], poplib_messages(pop))

            url_host = f"[{host}]" if ":" in host else host
            for url in (f"pop3://{url_host}:{karvel.port}/", f"pop3s://{url_host}:{karvel.pop3s}/"):
                for n, original in enumerate(self.originals, 1):
                    r = subprocess.run(["curl", "-sS", "--ssl-reqd", "--cacert", cert("ca.pem"),
                                        "-u", "demo:demo", f"{url}{n}"],
                                       capture_output=True, timeout=60)
                    self.assertEqual(0, r.returncode, r.stderr)
                    self.assertEqual(as_answered(original), r.stdout, f"{url}{n}")
            karvel.check_healthy(self)
            self.assertIn("TLS session started", karvel.log())

    def test_poplib_and_curl_fetch_the_mailbox_on_ipv4(self):
        self.fetch_all("127.0.0.1")

    def test_poplib_and_curl_fetch_the_mailbox_on_ipv6(self):
        if not has_ipv6_loopback():
            self.skipTest("this machine has no IPv6 loopback address")
        self.fetch_all("::1")

    def test_plain_session_on_ipv6_without_tls(self):
        if not has_ipv6_loopback():
            self.skipTest("this machine has no IPv6 loopback address")
        with KarvelRunner(self.site.proxy, "-b", "::1", host="::1") as karvel:
            pop = karvel.poplib()
            self.assertEqual([as_answered(m) for m in self.originals], poplib_messages(pop))
            self.assertIn("Ip address ::1 real port %d" % karvel.port, karvel.log())
            self.assertEqual("", karvel.errors())  # ::1 is loopback: no warning

    def test_commands_pipelined_behind_stls_are_dropped(self):
        with tls_karvel(self.site) as karvel:
            sock = socket.create_connection(("127.0.0.1", karvel.port), timeout=60)
            self.assertTrue(read_line(sock).startswith(b"+OK"))
            sock.sendall(b"STLS\r\nUSER demo\r\nPASS demo\r\n")
            self.assertEqual(b"+OK BEGIN TLS NEGOTIATION\r\n", read_line(sock))
            with client_context().wrap_socket(sock, server_hostname="127.0.0.1") as tls:
                tls.sendall(b"STAT\r\n")  # logged in only if the clear-text lines were taken
                self.assertEqual(b"-ERR WRONG/UKNOWN COMMAND IN AUTHORIZATION STATE\r\n",
                                 read_line(tls))
                tls.sendall(b"STLS\r\n")
                self.assertEqual(b"-ERR TLS IS ALREADY ON\r\n", read_line(tls))
                tls.sendall(b"QUIT\r\n")
                self.assertEqual(b"+OK BYE BYE\r\n", read_line(tls))
            karvel.check_healthy(self)

    def test_stls_refused_without_tls(self):
        with KarvelRunner(self.site.proxy) as karvel, karvel.raw() as pop:
            self.assertEqual(b"-ERR WRONG/UKNOWN COMMAND IN AUTHORIZATION STATE", pop.cmd("STLS"))
            status, body = pop.multi("CAPA")
            self.assertNotIn(b"STLS", body)
            self.assertEqual(b"+OK ACCESS ALLOWED", pop.login("demo", "demo"))

    def test_failed_and_stalled_handshakes_end_only_their_connection(self):
        with tls_karvel(self.site, threads=3) as karvel:
            stalled = socket.create_connection(("127.0.0.1", karvel.pop3s), timeout=60)
            failed = socket.create_connection(("127.0.0.1", karvel.pop3s), timeout=60)
            failed.sendall(b"USER demo\r\n")  # no TLS at all
            try:
                self.assertNotIn(b"+OK", failed.recv(4096))  # an alert, or the end
            except ConnectionResetError:
                pass  # the end, with bytes of ours still unread
            failed.close()
            # Meanwhile others are served, in the clear and through TLS.
            with karvel.raw() as pop:
                self.assertEqual(b"+OK ACCESS ALLOWED", pop.login("demo", "demo"))
            pop = poplib.POP3_SSL("127.0.0.1", karvel.pop3s, context=client_context(),
                                  timeout=60)
            pop.user("demo")
            pop.pass_("demo")
            self.assertEqual(len(self.originals), pop.stat()[0])
            pop.quit()
            # The silent client is let go once the handshake limit has passed (0.4 s here).
            self.assertEqual(b"", stalled.recv(4096))
            stalled.close()
            self.assertIn("TLS handshake failed: the handshake did not complete in time",
                          karvel.log())
            karvel.check_healthy(self)

    def test_stalled_handshakes_on_a_full_server_make_room(self):
        # The shipped daemon, whose handshakes get their full 10 s: two peers that never start
        # theirs fill both slots, and each newcomer is served in place of the oldest of them.
        with tls_karvel(self.site, threads=2, fast=False) as karvel:
            stalled = [socket.create_connection(("127.0.0.1", karvel.pop3s), timeout=60)
                       for _ in range(2)]
            # Both taken in (the listening socket's own notice is the first of these lines).
            notice = "real port %d" % karvel.pop3s
            deadline = time.monotonic() + 30
            while karvel.log().count(notice) < 3 and time.monotonic() < deadline:
                time.sleep(0.05)
            with karvel.raw() as first:
                self.assertEqual(b"", stalled[0].recv(4096))  # closed to make room
                self.assertEqual(b"+OK ACCESS ALLOWED", first.login("demo", "demo"))
                pop = poplib.POP3_SSL("127.0.0.1", karvel.pop3s, context=client_context(),
                                      timeout=60)
                self.assertEqual(b"", stalled[1].recv(4096))
                self.assertTrue(pop.getwelcome().startswith(b"+OK"))
                pop.quit()
                self.assertEqual(b"+OK BYE BYE, UPDATING", first.cmd("QUIT"))
            for s in stalled:
                s.close()
            karvel.check_healthy(self)


class TlsHangUp(unittest.TestCase):
    def test_a_tls_client_that_closes_frees_its_slot_within_seconds(self):
        # Its close_notify arrives as bytes before the end of the stream; the shipped daemon,
        # whose deadlines are far longer than the time allowed.
        with SiteRunner() as site, tls_karvel(site, fast=False, threads=1) as karvel:
            idle_counts = settled(karvel)
            raw = socket.create_connection(("127.0.0.1", karvel.pop3s), timeout=60)
            sock = client_context().wrap_socket(raw, server_hostname="127.0.0.1")
            self.assertTrue(read_line(sock).startswith(b"+OK"))
            for command in (b"USER demo", b"PASS demo", b"STAT"):
                sock.sendall(command + b"\r\n")
                self.assertTrue(read_line(sock).startswith(b"+OK"), command)
            site.control("fault", fault="stall", kind="save", count="0", seconds="120")
            sock.sendall(b"RETR 1\r\n")
            deadline = time.monotonic() + 30
            while not any(r["status"] == "200 stall" for r in site.control("requests")):
                self.assertLess(time.monotonic(), deadline, "the site never stalled")
                time.sleep(0.05)
            time.sleep(0.3)
            sock.settimeout(0.2)
            try:
                sock.unwrap()  # sends close_notify; karvel does not answer it
            except OSError:
                pass
            sock.close()
            self.assertTrue(idle(karvel, idle_counts, HANGUP_SECONDS), karvel.threads_and_fds())
            site.control("faults", clear="1")
            karvel.check_healthy(self)


class StartUp(unittest.TestCase):
    def run_karvel(self, *args):
        return subprocess.run([str(KARVEL), "-c", str(CONFIG), "-l", "/dev/null",
                               "-p", str(free_port()), *args],
                              capture_output=True, text=True, timeout=60)

    def test_a_certificate_or_key_that_cannot_be_used_stops_start_up(self):
        cases = [
            (("--tls-cert", "/nonexistent/cert.pem", "--tls-key", cert("site.key")),
             "cannot read the certificate file /nonexistent/cert.pem: "),
            (("--tls-cert", cert("site.pem"), "--tls-key", "/nonexistent/key.pem"),
             "cannot use the key file /nonexistent/key.pem: "),
            (("--tls-cert", cert("site.pem"), "--tls-key", cert("other.key")),
             "cannot use the key file %s: " % cert("other.key")),
            (("--tls-cert", cert("site.key"), "--tls-key", cert("site.key")),
             "cannot read the certificate file %s: " % cert("site.key")),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = self.run_karvel(*args)
                self.assertEqual(1, r.returncode, r.stderr)
                self.assertIn(message, r.stderr)
                reason = r.stderr.split(message, 1)[1].strip()
                self.assertTrue(reason, "OpenSSL's reason is missing: " + r.stderr)

    def test_binding_off_loopback_without_tls_warns(self):
        # 192.0.2.1 (documentation range) is no address of this machine: the bind fails after
        # the warning, and nothing is sent anywhere.
        r = self.run_karvel("-b", "192.0.2.1")
        self.assertEqual(1, r.returncode)
        self.assertIn("Warning: listening on 192.0.2.1 without TLS", r.stderr)
        r = self.run_karvel("-b", "192.0.2.1", "--tls-cert", cert("site.pem"),
                            "--tls-key", cert("site.key"))
        self.assertEqual(1, r.returncode)
        self.assertNotIn("Warning", r.stderr)
        self.assertIn("cannot listen on 192.0.2.1:", r.stderr)


if __name__ == "__main__":
    unittest.main()
