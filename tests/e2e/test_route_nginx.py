"""Karvel instances behind nginx's mail proxy: nginx with contrib/nginx/karvel-mail.conf on
loopback ports, the route service, two Karvel instances and one simulated site with 200
accounts. Each account's POP3 and IMAP connections reach one instance (the one the rendezvous
order names, as each instance's log shows), the mailbox lock holds through the proxy, mail
arrives byte for byte; when an instance stops, its accounts reach the other within the check
interval with nothing lost (over IMAP in a new store, with a new UIDVALIDITY) while the other's
accounts stay; when it is back, its accounts come back.

Skipped, saying so, when nginx or its mail module is not installed (Debian: nginx and
libnginx-mod-mail, which scripts/check.sh installs).
"""

import hashlib
import imaplib
import json
import os
import poplib
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import karvel_runner
from certs import cert, setUpModule, tearDownModule  # noqa: F401 (unittest runs them)
from imap_runner import served_forms
from karvel_runner import KARVEL_FAST, SANITIZER_MARKS, SOURCE_DIR, KarvelRunner, as_answered, free_port
from site_runner import SiteRunner

CONF = SOURCE_DIR / "contrib" / "nginx" / "karvel-mail.conf"
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
MAIL_MODULE = Path("/usr/lib/nginx/modules/ngx_mail_module.so")
ACCOUNTS = [(f"u{i:03d}", f"pw{i:03d}") for i in range(200)]
NAMES = ("k1", "k2")
# karvel_fastwaits divides the route service's 5 s between two checks by 25.
CHECK_SECONDS = 5 / 25


def owner(user):
    """The instance that the route service gives the account when both are up: rendezvous
    hashing with equal weights, over SHA-256 of "user@domain", NUL, the instance's name."""
    key = (user + "@zarneo.example").encode()
    return max(NAMES, key=lambda n: (int.from_bytes(
        hashlib.sha256(key + b"\0" + n.encode()).digest()[:8], "big") >> 11, n))


def tls_context():
    ctx = ssl.create_default_context(cafile=cert("ca.pem"))
    ctx.check_hostname = False
    return ctx


def nginx_conf(directory, route_port, ports):
    """The shipped mail {} block on this test's ports and certificate, in a main
    configuration that keeps nginx in the foreground, in one process, within directory."""
    text = CONF.read_text()
    substitutions = [
        (r"auth_http 127\.0\.0\.1:9143/auth;", f"auth_http 127.0.0.1:{route_port}/auth;"),
        (r"listen 110;", f"listen 127.0.0.1:{ports['pop3']};"),
        (r"listen 995 ssl;", f"listen 127.0.0.1:{ports['pop3s']} ssl;"),
        (r"listen 143;", f"listen 127.0.0.1:{ports['imap']};"),
        (r"listen 993 ssl;", f"listen 127.0.0.1:{ports['imaps']} ssl;"),
        (r"ssl_certificate \S+;", f"ssl_certificate {cert('site.pem')};"),
        (r"ssl_certificate_key \S+;", f"ssl_certificate_key {cert('site.key')};"),
    ]
    for pattern, replacement in substitutions:
        text, n = re.subn(pattern, replacement, text)
        if n != 1:
            raise AssertionError(f"{CONF} no longer has one {pattern!r}")
    return (f"load_module {MAIL_MODULE};\ndaemon off;\nmaster_process off;\n"
            f"pid {directory}/nginx.pid;\nerror_log {directory}/error.log info;\n"
            "events { worker_connections 1024; }\n" + text)


def wait_for_port(port, proc, what, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{what} ended at start-up")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{what} did not listen on {port}")


class Instance(KarvelRunner):
    """A Karvel instance on fixed POP3 and IMAP ports and a state directory that outlive it."""

    def __init__(self, proxy, pop3_port, imap_port, state_dir):
        super().__init__(proxy, "--imap-port", imap_port, "--state-dir", state_dir,
                         "--imap-poll", 1, threads=20)
        self.fixed_port = pop3_port

    def start(self):
        saved = karvel_runner.free_port
        karvel_runner.free_port = lambda: self.fixed_port
        try:
            return super().start()
        finally:
            karvel_runner.free_port = saved

    def accounts(self):
        """The accounts that logged in here, over POP3 or IMAP, from the log."""
        log = self.log()
        return (set(re.findall(r"Session started for (\S+)@zarneo\.example", log)) |
                set(re.findall(r"Account (\S+)@zarneo\.example opened", log)))


@unittest.skipUnless(os.access(NGINX, os.X_OK) and MAIL_MODULE.exists(),
                     "nginx with its mail module is not installed (Debian: nginx, "
                     "libnginx-mod-mail): skipped")
class RouteThroughNginxTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="karvel-route-e2e-")
        self.dir = Path(self.tmp.name)
        self.addCleanup(self.tmp.cleanup)
        accounts = [{"login": u, "password": p, "generate": 2} for u, p in ACCOUNTS]
        (self.dir / "accounts.json").write_text(json.dumps(accounts))
        self.site = SiteRunner("--no-demo", "--accounts", self.dir / "accounts.json").start()
        self.addCleanup(self.site.stop)

        self.instances = {}
        lines = []
        for name in NAMES:
            pop3, imap = free_port(), free_port()
            (self.dir / name).mkdir()
            self.instances[name] = Instance(self.site.proxy, pop3, imap, self.dir / name / "state")
            self.instances[name].start()
            self.addCleanup(self.stop_instance, name)
            lines.append(f"{name} 127.0.0.1 {pop3} {imap} 1\n")
        (self.dir / "instances").write_text("# the two instances of the test\n" + "".join(lines))

        self.route_port = free_port()
        self.route_log = self.dir / "route.log"
        self.route_err = open(self.dir / "route.err", "w+")
        self.addCleanup(self.route_err.close)
        self.route = subprocess.Popen(
            [str(KARVEL_FAST), "-l", str(self.route_log), "-v", "--route-port",
             str(self.route_port), "--route-instances", str(self.dir / "instances")],
            stdout=self.route_err, stderr=self.route_err)
        self.addCleanup(self.stop_process, self.route)
        wait_for_port(self.route_port, self.route, "the route service")

        self.ports = {k: free_port() for k in ("pop3", "pop3s", "imap", "imaps")}
        (self.dir / "nginx.conf").write_text(nginx_conf(self.dir, self.route_port, self.ports))
        self.nginx = subprocess.Popen(
            [NGINX, "-p", str(self.dir), "-c", str(self.dir / "nginx.conf"), "-e",
             str(self.dir / "error.log")], stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        self.addCleanup(self.stop_process, self.nginx)
        for port in self.ports.values():
            wait_for_port(port, self.nginx, "nginx")

    def stop_process(self, proc):
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGTERM)
        proc.wait(timeout=30)

    def stop_instance(self, name):
        instance = self.instances[name]
        if instance.proc is not None:
            instance.__exit__(None, None, None)
            instance.proc = None

    def restart_instance(self, name):
        old = self.instances[name]
        self.instances[name] = Instance(self.site.proxy, old.fixed_port, old.args[1], old.args[3])
        self.instances[name].start()

    # ---- clients through nginx ----

    def pop3(self, user, password, tls=False):
        """A POP3 session through nginx, logged in (STARTTLS first, or POP3S)."""
        if tls:
            pop = poplib.POP3_SSL("127.0.0.1", self.ports["pop3s"], context=tls_context(),
                                  timeout=120)
        else:
            pop = poplib.POP3("127.0.0.1", self.ports["pop3"], timeout=120)
            pop.stls(tls_context())
        try:
            pop.user(user)
            pop.pass_(password)
        except Exception:
            pop.close()
            raise
        return pop

    def pop3_messages(self, user, password, tls=False):
        pop = self.pop3(user, password, tls)
        try:
            count, _ = pop.stat()
            return [b"\r\n".join(pop.retr(i)[1]) + b"\r\n" for i in range(1, count + 1)]
        finally:
            pop.quit()

    def imap(self, user, password, tls=False):
        if tls:
            imap = imaplib.IMAP4_SSL("127.0.0.1", self.ports["imaps"], ssl_context=tls_context(),
                                     timeout=120)
        else:
            imap = imaplib.IMAP4("127.0.0.1", self.ports["imap"], timeout=120)
            imap.starttls(tls_context())
        try:
            imap.login(user, password)
        except Exception:
            imap.shutdown()
            raise
        return imap

    def imap_messages(self, user, password, tls=False):
        """UIDVALIDITY and the messages of INBOX."""
        imap = self.imap(user, password, tls)
        try:
            typ, _ = imap.select("INBOX", readonly=True)
            self.assertEqual("OK", typ)
            validity = int(imap.response("UIDVALIDITY")[1][0])
            typ, data = imap.fetch("1:*", "(BODY.PEEK[])")
            self.assertEqual("OK", typ)
            return validity, [item[1] for item in data if isinstance(item, tuple)]
        finally:
            imap.logout()

    def site_messages(self, user):
        return [self.site.control_raw("message", login=user, uid=m["uid"])
                for m in self.site.control("mailbox", login=user)]

    def check_pop3(self, user, password, tls=False):
        self.assertEqual([as_answered(m) for m in self.site_messages(user)],
                         self.pop3_messages(user, password, tls), user)

    def check_imap(self, user, password, tls=False):
        validity, got = self.imap_messages(user, password, tls)
        want = self.site_messages(user)
        self.assertEqual(len(want), len(got), user)
        for w, g in zip(want, got):
            self.assertIn(g, served_forms(w), user)
        return validity

    def wait_for(self, what, test, seconds):
        deadline = time.monotonic() + seconds
        while not test():
            if time.monotonic() > deadline:
                self.fail(f"not within {seconds} s: {what}")
            time.sleep(0.05)

    def healthy(self):
        for instance in self.instances.values():
            if instance.proc is not None:
                instance.check_healthy(self)
        self.assertIsNone(self.route.poll(), "the route service ended")
        self.route_err.flush()
        errors = Path(self.route_err.name).read_text(errors="replace")
        for mark in SANITIZER_MARKS:
            self.assertNotIn(mark, errors)

    # ---- the test ----

    def test_accounts_stay_on_their_instance_through_nginx(self):
        owners = {u: owner(u) for u, _ in ACCOUNTS}
        self.assertTrue(set(owners.values()) == set(NAMES), "both instances own accounts")
        with ThreadPoolExecutor(8) as pool:
            list(pool.map(lambda a: self.check_pop3(*a), ACCOUNTS))
        imap_accounts = ACCOUNTS[::5]
        with ThreadPoolExecutor(8) as pool:
            validities = dict(zip([u for u, _ in imap_accounts],
                                  pool.map(lambda a: self.check_imap(*a), imap_accounts)))
        # Over implicit TLS as well.
        self.check_pop3(*ACCOUNTS[1], tls=True)
        self.check_imap(*ACCOUNTS[1], tls=True)

        # Every account's connections reached its own instance, and only that one.
        for name in NAMES:
            self.assertEqual({u for u, o in owners.items() if o == name},
                             self.instances[name].accounts(), name)

        # The mailbox lock holds through the proxy: while a POP3 session is open, a second
        # one and an IMAP login for the account are refused, and succeed once it ended.
        user, password = ACCOUNTS[7]
        first = self.pop3(user, password)
        with self.assertRaises(poplib.error_proto) as refused:
            self.pop3(user, password)
        self.assertIn(b"LOCKED", refused.exception.args[0])
        with self.assertRaises(imaplib.IMAP4.error):
            self.imap(user, password)
        first.quit()
        self.check_pop3(user, password)

        # k1 stops: its accounts reach k2 within the check interval (and some slack).
        moved = [(u, p) for u, p in ACCOUNTS if owners[u] == "k1"]
        stayed = [(u, p) for u, p in ACCOUNTS if owners[u] == "k2"]
        before_k2 = self.instances["k2"].accounts()
        self.stop_instance("k1")
        stopped = time.monotonic()
        user, password = moved[0]
        self.site.control("add", login=user, size=900)  # arrives while k1 is down
        self.wait_for("k1's first account served by k2", lambda: self.try_pop3(user, password), 10)
        self.assertLess(time.monotonic() - stopped, CHECK_SECONDS + 3.5)
        with ThreadPoolExecutor(8) as pool:
            list(pool.map(lambda a: self.check_pop3(*a), moved))
        self.assertEqual(before_k2 | {u for u, _ in moved}, self.instances["k2"].accounts())
        # Over IMAP a moved account starts a new store: a new UIDVALIDITY, every message there.
        for u, p in imap_accounts:
            if owners[u] == "k1":
                self.assertGreater(self.check_imap(u, p), validities[u], u)
        # k2's own accounts were not moved: they are still served, by k2.
        for u, p in stayed[:10]:
            self.check_pop3(u, p)

        # k1 is back: its accounts come back to it within the check interval.
        self.restart_instance("k1")
        back = time.monotonic()
        self.wait_for("k1's account back on k1",
                      lambda: self.try_pop3(user, password) and
                      user in self.instances["k1"].accounts(), 10)
        self.assertLess(time.monotonic() - back, CHECK_SECONDS + 3.5)
        with ThreadPoolExecutor(8) as pool:
            list(pool.map(lambda a: self.check_pop3(*a), moved))
        self.assertEqual({u for u, _ in moved}, self.instances["k1"].accounts())
        # Its old store is still there: an IMAP account back on k1 finds its first UIDVALIDITY.
        for u, p in imap_accounts:
            if owners[u] == "k1":
                self.assertEqual(validities[u], self.check_imap(u, p), u)

        route_log = self.route_log.read_text(errors="replace")
        self.assertIn("instance k1 (127.0.0.1) is down", route_log)
        self.assertIn("instance k1 (127.0.0.1) is up", route_log)
        self.healthy()
        # No password reached any log.
        for name in NAMES:
            for _, p in ACCOUNTS:
                self.assertNotIn(p, self.instances[name].log())
        for _, p in ACCOUNTS:
            self.assertNotIn(p, route_log)

    def try_pop3(self, user, password):
        try:
            self.check_pop3(user, password)
            return True
        except (poplib.error_proto, OSError):
            return False


if __name__ == "__main__":
    unittest.main()
