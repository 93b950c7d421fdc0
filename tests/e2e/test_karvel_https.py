"""karvel with --https against the simulated site serving TLS (--tls): through a proxy that
demands credentials (CONNECT tunnels), and directly (karvel_tls_test maps the site's names to
its port). Whole sessions must come back byte for byte in every body framing; an answer cut
without close_notify is never delivered as a whole message; a certificate for another name, an
expired one and one from an unknown CA are refused with OpenSSL's reason in the log.

The certificates are made afresh for each run by tests/support/make_test_certs.sh.
"""

import base64
import socket
import ssl
import unittest

from karvel_runner import KARVEL_TLS_TEST, KarvelRunner, as_answered, unstuff
from certs import cert, setUpModule, tearDownModule  # noqa: F401 (module fixtures)
from site_runner import SiteRunner

PROXY_AUTH = "carla:Pr0xy-Pa55"


def tls_site(*args, cert_name="site"):
    return SiteRunner("--tls", cert(cert_name + ".pem"), cert(cert_name + ".key"), *args)


def direct_karvel(site, *args, cafile="ca.pem", **kw):
    """karvel that reaches the site directly over HTTPS (no proxy)."""
    extra = ["--https"] + (["--cafile", cert(cafile)] if cafile else [])
    return KarvelRunner(None, *extra, *args, binary=KARVEL_TLS_TEST, leading=[site.port], **kw)


def stored_messages(site, login):
    return [site.control_raw("message", login=login, uid=m["uid"])
            for m in site.control("mailbox", login=login)]


def download_all(test, karvel, user, password, stored):
    """Logs in, checks STAT, RETRs every message byte for byte, deletes the first, QUITs."""
    with karvel.raw() as pop:
        test.assertEqual(b"+OK ACCESS ALLOWED", pop.login(user, password))
        test.assertTrue(pop.cmd("STAT").startswith(b"+OK %d " % len(stored)))
        for n, data in enumerate(stored, 1):
            status, body = pop.multi(f"RETR {n}")
            test.assertEqual(b"+OK ANSWER FOLLOW", status, f"RETR {n}")
            test.assertEqual(as_answered(data), unstuff(body), f"RETR {n}")
        test.assertEqual(b"+OK MESSAGE MARKED FOR DELETION", pop.cmd("DELE 1"))
        test.assertEqual(b"+OK BYE BYE, UPDATING", pop.cmd("QUIT"))


def site_requests(site):
    return [r for r in site.control("requests") if r["kind"] != "connect"]


def https_get(sock, host, path):
    """GET over TLS on sock; the answer's bytes, read to an end that must be close_notify
    (an end without it raises ssl.SSLEOFError)."""
    ctx = ssl.create_default_context(cafile=cert("ca.pem"))
    with ctx.wrap_socket(sock, server_hostname=host, suppress_ragged_eofs=False) as tls:
        tls.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
        data = b""
        while True:
            part = tls.recv(65536)
            if not part:
                return data
            data += part


class TheSiteOverTls(unittest.TestCase):
    """The simulated site itself, seen by Python's own TLS client."""

    def test_origin_tunnel_and_plain_on_one_port(self):
        with tls_site("--proxy-auth", PROXY_AUTH, "--framing", "close") as site:
            home = https_get(socket.create_connection(("127.0.0.1", site.port)),
                             "www.zarneo.example", "/")
            self.assertTrue(home.startswith(b"HTTP/1.1 200 "), home[:40])
            for auth, status in ((None, b"407"), (PROXY_AUTH, b"200")):
                sock = socket.create_connection(("127.0.0.1", site.port))
                head = "CONNECT wpop2.velmo.zarneo.example:443 HTTP/1.1\r\n"
                if auth:
                    head += "Proxy-Authorization: Basic %s\r\n" % base64.b64encode(
                        auth.encode()).decode()
                sock.sendall((head + "\r\n").encode())
                reply = b""
                while b"\r\n\r\n" not in reply:
                    reply += sock.recv(1)
                self.assertEqual(status, reply.split()[1])
                if status == b"200":
                    page = https_get(sock, "wpop2.velmo.zarneo.example", "/cgi-bin/webmail")
                    self.assertTrue(page.startswith(b"HTTP/1.1 "), page[:40])
                sock.close()
            self.assertEqual(["direct", "tunnel"], [r.get("tls") for r in site_requests(site)])
            # The control paths still answer plain HTTP on the same port.
            self.assertEqual(1, site.control("counters")["proxy_auth_required"])


class ThroughAnAuthenticatingProxy(unittest.TestCase):
    def test_tunnels_carry_the_credentials_after_the_first_407(self):
        with tls_site("--proxy-auth", PROXY_AUTH,
                      "--account", "nina:pw:sizes=200000,700") as site, \
                KarvelRunner(site.proxy, "--https", "--cafile", cert("ca.pem"),
                             auth=PROXY_AUTH) as karvel:
            stored = stored_messages(site, "nina@zarneo.example")
            download_all(self, karvel, "nina", "pw", stored)
            self.assertEqual(1, len(site.control("mailbox", login="nina@zarneo.example")))

            requests = site.control("requests")
            connects = [r for r in requests if r["kind"] == "connect"]
            want = "Basic " + base64.b64encode(PROXY_AUTH.encode()).decode()
            self.assertEqual((None, 407), (connects[0]["proxy_authorization"],
                                           connects[0]["status"]))
            self.assertEqual([(want, 200)] * (len(connects) - 1),
                             [(r["proxy_authorization"], r["status"]) for r in connects[1:]])
            self.assertEqual("CONNECT www.zarneo.example:443 HTTP/1.1", connects[0]["request_line"])
            self.assertTrue(all(r["path"].endswith(":443") for r in connects))
            pages = site_requests(site)
            # Every page went through a tunnel opened with the credentials, and a tunnel (with
            # its TLS session) carries the next requests to its host.
            tunnels = {r["connection"] for r in connects[1:]}
            self.assertEqual(tunnels, {r["connection"] for r in pages})
            self.assertLess(len(tunnels), len(pages))
            for r in pages:
                # Inside the tunnel: origin form, and the proxy's credentials never reach the site.
                self.assertEqual(("tunnel", "origin", None),
                                 (r.get("tls"), r["form"], r["proxy_authorization"]), r["path"])
                if r["referer"]:
                    self.assertTrue(r["referer"].startswith("https://"), r["referer"])
            self.assertTrue(any(r["referer"] for r in pages))
            log = karvel.log()
            self.assertNotIn("Pr0xy-Pa55", log)
            self.assertNotIn(want.split()[1], log)
            karvel.check_healthy(self)

    def test_a_proxy_that_wants_credentials_none_are_configured(self):
        with tls_site("--proxy-auth", PROXY_AUTH) as site, \
                KarvelRunner(site.proxy, "--https", "--cafile", cert("ca.pem")) as karvel:
            with karvel.raw() as pop:
                self.assertTrue(pop.login("demo", "demo").startswith(b"-ERR"))
            statuses = {r["status"] for r in site.control("requests")}
            self.assertEqual({407}, statuses)
            karvel.check_healthy(self)


class Direct(unittest.TestCase):
    def test_every_framing(self):
        # The demo mailbox holds a multi-megabyte message: many 64 KiB pieces over TLS.
        for framing in ("length", "chunked", "close"):
            with self.subTest(framing=framing), tls_site("--framing", framing) as site, \
                    direct_karvel(site) as karvel:
                stored = stored_messages(site, "demo@zarneo.example")
                download_all(self, karvel, "demo", "demo", stored)
                pages = site_requests(site)
                self.assertEqual({("direct", "origin")}, {(r.get("tls"), r["form"]) for r in pages})
                karvel.check_healthy(self)

    def test_an_answer_cut_without_close_notify_is_never_a_whole_message(self):
        # Framed by the end of the connection, the cut half would look complete over plain
        # HTTP; over TLS the missing close_notify gives it away.
        with tls_site("--framing", "close", "--no-demo",
                      "--account", "fay@zarneo.example:pw:sizes=3000,150000") as site, \
                direct_karvel(site) as karvel:
            stored = stored_messages(site, "fay@zarneo.example")
            with karvel.raw() as pop:
                self.assertEqual(b"+OK ACCESS ALLOWED", pop.login("fay", "pw"))
                for n, data in enumerate(stored, 1):
                    site.control("fault", fault="cut", kind="save", count="1")
                    try:
                        status, body = pop.multi(f"RETR {n}")
                    except ConnectionError:
                        break  # an answer already begun is ended by a reset: also right
                    if status.startswith(b"+OK"):
                        self.assertEqual(as_answered(data), unstuff(body), f"RETR {n}")
                    else:
                        self.assertTrue(status.startswith(b"-ERR"), status)
            self.assertIn("without close_notify", karvel.log())
            self.assertGreaterEqual(site.control("counters")["faults"], 1)
            karvel.check_healthy(self)


class RefusedCertificates(unittest.TestCase):
    def test_refused_with_the_reason_in_the_log(self):
        cases = (
            ("other", "ca.pem", "hostname mismatch"),
            ("expired", "ca.pem", "certificate has expired"),
            ("untrusted", "ca.pem", "unable to get local issuer certificate"),
            ("site", None, "unable to get local issuer certificate"),  # the system's store
        )
        for cert_name, cafile, reason in cases:
            with self.subTest(cert=cert_name, cafile=cafile), \
                    tls_site(cert_name=cert_name) as site, \
                    direct_karvel(site, cafile=cafile, verbosity=()) as karvel:
                with karvel.raw() as pop:
                    self.assertTrue(pop.login("demo", "demo").startswith(b"-ERR"))
                self.assertEqual([], site.control("requests"))  # no request ever sent
                log = karvel.log()
                self.assertIn("TLS handshake with www.zarneo.example failed: " + reason, log)
                # Once, in the failed command's line: not once per attempt.
                self.assertEqual(1, log.count("TLS handshake with"), log)
                self.assertIn("PASS of demo@zarneo.example: NETWORK ERROR: https://"
                              "www.zarneo.example/: TLS handshake", log)
                karvel.check_healthy(self)


if __name__ == "__main__":
    unittest.main()
