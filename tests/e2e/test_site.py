"""The simulated Zarneo site, visited as a browser would through it as a proxy (curl -x), and
zarneo.cfg checked against the pages it serves. Every other end-to-end test trusts this site.

The simple regular expressions of zarneo.cfg are checked with Python's re, which agrees with
POSIX extended syntax for the constructs they use; the row patterns go through Karvel's own
HTML matcher (the site_mlex_check program).
"""

import json
import os
import re
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
from pathlib import Path
from urllib.parse import quote

from site_runner import SOURCE_DIR, SiteRunner

BINARY_DIR = os.environ.get("KV_BINARY_DIR")
HOME = "www.zarneo.example"


def read_config(path=SOURCE_DIR / "zarneo.cfg"):
    """The key lines of a zarneo.cfg: key name, one separator, the value verbatim."""
    keys = ("CGIURL", "LOGINCMD", "FIRSTPAGECMD", "NEXTPAGECMD", "SAVECMD", "DELETECMD",
            "IDSTRINGREGEX", "NEWFILLMESGMLEXE", "NEWFILLMESGMLEXG", "NEXTPAGEREGEX",
            "LOGINERRREGEX", "TIMEOUTREGEX", "UIDLREGEX", "DELMSGCMD")
    cfg = {}
    lines = Path(path).read_text().split("\n")
    for line in lines:
        for key in keys:
            if line.startswith(key):
                cfg[key] = line[len(key) + 1:]
    return lines[0], cfg


FIRST_LINE, CFG = read_config()


def found(key, text):
    return re.search(CFG[key], text, re.IGNORECASE) is not None


def enc(value):
    return quote(value, safe="")


class Browser:
    """curl with a cookie jar, through the site as a proxy (or straight to it)."""

    def __init__(self, site, tmp):
        self.site = site
        self.tmp = Path(tmp)
        self.jar = self.tmp / "jar.txt"

    def get(self, host, path, proxy=True, extra=()):
        head, body = self.tmp / "head.txt", self.tmp / "body.bin"
        for f in (head, body):
            f.unlink(missing_ok=True)
        cmd = ["curl", "-s", "--max-time", "60", "-b", str(self.jar), "-c", str(self.jar),
               "-D", str(head), "-o", str(body), "-w", "%{http_code}"]
        if proxy:
            cmd += ["-x", self.site.proxy, f"http://{host}{path}"]
        else:
            cmd += ["--noproxy", "*", "-H", f"Host: {host}", self.site.url(path)]
        run = subprocess.run(cmd + list(extra), capture_output=True, text=True, timeout=90)
        headers = head.read_text(errors="replace") if head.exists() else ""
        data = body.read_bytes() if body.exists() else b""
        return run.returncode, int(run.stdout or 0), headers, data

    def page(self, host, path):
        rc, status, _, body = self.get(host, path)
        if rc != 0 or status != 200:
            raise AssertionError(f"{host}{path}: curl {rc}, status {status}")
        return body.decode("utf-8")

    def visit_home(self):
        self.page(HOME, "/")
        self.page(HOME, "/inc/check_ip_js.php")

    def login(self, server, domain, login, password, choice, x=3, y=11):
        path = CFG["LOGINCMD"] % (CFG["CGIURL"], enc(domain), enc(login), enc(password),
                                  choice, x, y)
        return self.page(server, path)


def session_id(login_page):
    """The session id as Karvel takes it: after CGIURL and four characters, before the last."""
    m = re.search(re.escape(CFG["CGIURL"]) + CFG["IDSTRINGREGEX"], login_page, re.IGNORECASE)
    return m.group(0)[len(CFG["CGIURL"]) + 4:-1] if m else None


def uidl_of(item):
    m = re.search(CFG["UIDLREGEX"], item, re.IGNORECASE)
    return m.group(0)[7:-1] if m else None


def karvel_size(text):
    """The size Karvel estimates from a size text: digits + 2, times 1024 with KB."""
    n = int(re.search(r"[0-9]+", text).group(0)) + 2
    return n * 1024 if "kb" in text.lower() else n


class SiteTest(unittest.TestCase):
    site_args = ()

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.site = SiteRunner("--account", "alice@velmo.example:wonder:gen=23",
                               "--account", "bob:builder:sizes=100,1023,1024,5000,20000,3000000",
                               *self.site_args).start()
        self.addCleanup(self.tmp.cleanup)
        self.addCleanup(self.site.stop)
        self.browser = Browser(self.site, self.tmp.name)

    def mailbox(self, login):
        return self.site.control("mailbox", login=login)

    def logged_in(self, server="wpop7.velmo.zarneo.example", domain="velmo.example",
                  login="alice@velmo.example", password="wonder", choice="velmo"):
        self.browser.visit_home()
        sid = session_id(self.browser.login(server, domain, login, password, choice))
        self.assertIsNotNone(sid, "login did not give a session id")
        return server, sid

    def inbox(self, server, sid, first=True):
        cmd = CFG["FIRSTPAGECMD"] if first else CFG["NEXTPAGECMD"]
        return self.browser.page(server, cmd % (CFG["CGIURL"], sid))

    def matched_rows(self, page_text):
        """(UIDL, size text) of every row, as Karvel's matcher and UIDL rule take them."""
        program = Path(BINARY_DIR or "-") / "tests" / "site_mlex_check"
        if not program.exists():
            if BINARY_DIR:
                self.fail(f"{program} is not built")
            self.skipTest("site_mlex_check not built (KV_BINARY_DIR unset)")
        page_file = Path(self.tmp.name) / "page.html"
        page_file.write_text(page_text)
        out = subprocess.run([str(program), str(SOURCE_DIR / "zarneo.cfg"), str(page_file)],
                             capture_output=True, text=True, timeout=60, check=True).stdout
        return [(uidl_of(a["0"]), a["1"]) for a in map(json.loads, out.splitlines())]


class BrowserVisit(SiteTest):
    def test_whole_visit_through_the_proxy(self):
        b = self.browser
        rc, status, headers, body = b.get(HOME, "/")
        self.assertEqual((0, 200), (rc, status))
        self.assertRegex(headers, r"(?im)^Set-Cookie: ZHOME=\w+")
        rc, status, headers, body = b.get(HOME, "/inc/check_ip_js.php")
        self.assertEqual(200, status)
        self.assertTrue(body)
        self.assertRegex(headers, r"(?im)^Set-Cookie: ZIPCHK=\w+")

        server = "wpop7.velmo.zarneo.example"
        welcome = b.login(server, "velmo.example", "alice@velmo.example", "wonder", "velmo")
        self.assertFalse(found("LOGINERRREGEX", welcome))
        sid = session_id(welcome)
        self.assertRegex(sid or "", r"^[0-9a-f]{24}$")
        self.assertEqual([sid], [s["id"] for s in self.site.control("sessions")])

        # Three pages of 10, 10 and 3 rows; the next-page mark while more follow.
        uids = [m["uid"] for m in self.mailbox("alice@velmo.example")]
        seen = []
        pages = [self.inbox(server, sid)]
        while found("NEXTPAGEREGEX", pages[-1]) and len(pages) < 5:
            pages.append(self.inbox(server, sid, first=False))
        self.assertEqual(3, len(pages))
        for text in pages:
            self.assertFalse(found("TIMEOUTREGEX", text))
            seen.append([u for u in uids if f"&msgid={u}&" in text])
        self.assertEqual([uids[:10], uids[10:20], uids[20:]], seen)
        # The first-page command starts again from page 1.
        self.assertIn(f"&msgid={uids[0]}&", self.inbox(server, sid))

        # Download: the message as stored, CR LF line ends, the row turns from bold to plain.
        path = CFG["SAVECMD"] % (CFG["CGIURL"], sid, enc(uids[11]))
        rc, status, headers, data = b.get(server, path)
        self.assertEqual((0, 200), (rc, status))
        self.assertEqual(self.site.control_raw("message", login="alice@velmo.example",
                                               uid=uids[11]), data)
        self.assertNotIn(b"\n", data.replace(b"\r\n", b""))
        self.assertFalse(self.mailbox("alice@velmo.example")[11]["unread"])

        # Deletion of messages 2 and 5 with one request.
        parts = "".join(CFG["DELMSGCMD"] % (n, enc(uids[n - 1])) for n in (2, 5))
        b.page(server, CFG["DELETECMD"] % (CFG["CGIURL"], sid, len(uids), parts))
        left = [m["uid"] for m in self.mailbox("alice@velmo.example")]
        self.assertEqual([u for i, u in enumerate(uids) if i not in (1, 4)], left)

        counters = self.site.control("counters")
        self.assertEqual((1, 1, 1, 2), (counters["logins"], counters["downloads"],
                                        counters["deletions"], counters["deleted"]))
        log = self.site.control("requests")
        self.assertEqual(["home", "check", "login", "inbox", "next", "next", "inbox", "save",
                          "delete"], [r["kind"] for r in log])
        self.assertTrue(all(r["form"] == "absolute" for r in log))
        login = log[2]
        self.assertEqual(server, login["host"])
        self.assertEqual({"ZHOME", "ZIPCHK", "zlang"}, set(login["cookies"]))
        self.assertIn("PASSWD=*********&", login["path"])
        self.assertNotIn("wonder", json.dumps(log))

    def test_demo_mailbox(self):
        demo = self.mailbox("demo")
        self.assertGreaterEqual(len(demo), 5)
        texts = [self.site.control_raw("message", login="demo", uid=m["uid"]) for m in demo]
        self.assertTrue(any(re.search(rb"(?m)^\.\r?$", t) for t in texts), "no lone-dot line")
        self.assertTrue(any(b"\r\n.." in t for t in texts))
        self.assertTrue(any(len(t) > 2_000_000 for t in texts), "no multi-megabyte message")
        self.assertTrue(any(not t.endswith(b"\n") for t in texts), "no unterminated last line")
        for t in texts:
            self.assertNotIn(b"\n", t.replace(b"\r\n", b""))
            self.assertIn(b"\r\n\r\n", t)
        # Read the demo account through the site as Karvel would log in (row 0: bare name).
        server, sid = self.logged_in("wpop1.zarneo.example", "zarneo.example", "demo", "demo",
                                     "zarneo")
        self.assertEqual(len(demo), len(re.findall("&msgid=", self.inbox(server, sid))))


    def test_accounts_from_a_directory_and_of_given_sizes(self):
        maildir = Path(self.tmp.name) / "maildir"
        maildir.mkdir()
        (maildir / "b.eml").write_bytes(b"Subject: second\n\nline one\nline two")
        (maildir / "a.eml").write_bytes(b"Subject: first\r\n\r\nbody\r\n")
        with SiteRunner("--no-demo", "--account", f"eve@tarsia.example:pw:{maildir}",
                        "--account", "sam:pw:sizes=5,60,250,70000") as site:
            eve = site.control("mailbox", login="eve@tarsia.example")
            self.assertEqual(["first", "second"], [m["subject"] for m in eve])
            self.assertEqual(b"Subject: second\r\n\r\nline one\r\nline two",
                             site.control_raw("message", login="eve@tarsia.example",
                                              uid=eve[1]["uid"]))
            sizes = [m["size"] for m in site.control("mailbox", login="sam")]
            self.assertEqual([60, 250, 70000], sizes[1:])  # 5 bytes hold no header line
            with self.assertRaises(urllib.error.HTTPError) as e:
                site.control("mailbox", login="nobody@velmo.example")
            self.assertEqual(400, e.exception.code)


class Login(SiteTest):
    def test_login_needs_the_cookies_of_home_and_check_pages(self):
        cases = [
            ("no visit", []),
            ("home page only", ["/"]),
            ("check page only", ["/inc/check_ip_js.php"]),
        ]
        for name, visits in cases:
            with self.subTest(name):
                self.browser.jar.unlink(missing_ok=True)
                for path in visits:
                    self.browser.page(HOME, path)
                answer = self.browser.login("wpop2.zarneo.example", "zarneo.example", "bob",
                                            "builder", "zarneo")
                self.assertTrue(found("LOGINERRREGEX", answer), answer)
                self.assertIsNone(session_id(answer))
        # Forged cookie values do not pass either.
        self.browser.jar.unlink(missing_ok=True)
        rc, status, _, body = self.browser.get(
            "wpop2.zarneo.example",
            CFG["LOGINCMD"] % (CFG["CGIURL"], "zarneo.example", "bob", "builder", "zarneo", 1, 1),
            extra=["-H", "Cookie: ZHOME=1234; ZIPCHK=5678"])
        self.assertTrue(found("LOGINERRREGEX", body.decode()))
        self.assertEqual(4, self.site.control("counters")["login_failures"])
        self.assertEqual([], self.site.control("sessions"))

    def test_refused_logins_answer_the_error_page(self):
        ok = dict(server="wpop3.velmo.zarneo.example", domain="velmo.example",
                  login="alice@velmo.example", password="wonder", choice="velmo")
        cases = [
            ("wrong password", dict(password="Wonder")),
            ("empty password", dict(password="")),
            ("unknown user", dict(login="alicia@velmo.example")),
            ("bare name on a sibling domain", dict(login="alice")),
            ("other domain in the name", dict(login="alice@ondina.example")),
            ("domain of another row", dict(domain="ondina.example")),
            ("wrong choice word", dict(choice="zarneo")),
            ("server of another domain", dict(server="wpop3.ondina.zarneo.example",
                                              domain="ondina.example", choice="ondina")),
            ("click position out of range", dict(x=15)),
            ("user@domain on the own domain",
             dict(server="wpop4.zarneo.example", domain="zarneo.example",
                  login="bob@zarneo.example", password="builder", choice="zarneo")),
        ]
        self.browser.visit_home()
        for name, change in cases:
            with self.subTest(name):
                answer = self.browser.login(**{**ok, **change})
                self.assertTrue(found("LOGINERRREGEX", answer), answer)
                self.assertIsNone(session_id(answer))
        self.assertEqual(0, self.site.control("counters")["logins"])
        self.assertIsNotNone(session_id(self.browser.login(**ok)))

    def test_percent_encoded_values_are_decoded(self):
        password = "p&ss w%rd+=?é"
        accounts = Path(self.tmp.name) / "accounts.json"
        accounts.write_text(json.dumps([{"login": "c.d@ondina.example", "password": password,
                                         "generate": 2}]))
        with SiteRunner("--no-demo", "--accounts", accounts) as site:
            browser = Browser(site, self.tmp.name)
            browser.jar.unlink(missing_ok=True)
            browser.visit_home()
            for server in ("wpop1.ondina.zarneo.example", "wpop21.ondina.zarneo.example"):
                answer = browser.login(server, "ondina.example", "c.d@ondina.example",
                                       password, "ondina", 0, 14)
                self.assertIsNotNone(session_id(answer), server)
            # Unencoded, the "&" cuts the password short.
            raw = CFG["LOGINCMD"] % (CFG["CGIURL"], "ondina.example", "c.d@ondina.example",
                                     "p&ss", "ondina", 1, 1)
            self.assertTrue(found("LOGINERRREGEX", browser.page("wpop1.ondina.zarneo.example",
                                                                 raw)))
            # Servers outside 1 to 21 do not exist: the proxy knows no such host.
            for server in ("wpop0.ondina.zarneo.example", "wpop22.ondina.zarneo.example",
                           "wpop01.ondina.zarneo.example"):
                self.assertEqual(502, browser.get(server, CFG["CGIURL"])[1], server)


class Sessions(SiteTest):
    site_args = ("--idle-timeout", "1")

    def test_expired_session_answers_the_timeout_page(self):
        server, sid = self.logged_in()
        first = self.inbox(server, sid)
        self.assertFalse(found("TIMEOUTREGEX", first))
        self.site.control("expire", login="alice@velmo.example")
        for cmd in ("FIRSTPAGECMD", "NEXTPAGECMD"):
            answer = self.browser.page(server, CFG[cmd] % (CFG["CGIURL"], sid))
            self.assertTrue(found("TIMEOUTREGEX", answer), cmd)
            self.assertNotIn("&msgid=", answer)

    def test_idle_and_foreign_sessions_end(self):
        server, sid = self.logged_in()
        # Used from another webmail server, the session is unknown there.
        other = "wpop8.velmo.zarneo.example"
        self.assertTrue(found("TIMEOUTREGEX", self.inbox(other, sid)))
        self.assertFalse(found("TIMEOUTREGEX", self.inbox(server, sid)))
        time.sleep(1.5)  # longer than the idle time of 1 second
        self.assertTrue(found("TIMEOUTREGEX", self.inbox(server, sid)))
        self.assertEqual([], self.site.control("sessions"))


    def test_a_password_change_keeps_or_ends_the_web_sessions(self):
        login = "alice@velmo.example"
        # (sessions option, whether the session of the old password still reads the inbox)
        for sessions, kept in ((None, True), ("keep", True), ("end", False)):
            with self.subTest(sessions):
                self.site.control("password", login=login, password="wonder")
                server, sid = self.logged_in()
                extra = {"sessions": sessions} if sessions else {}
                changed = self.site.control("password", login=login, password="new pw", **extra)
                self.assertEqual({"login": login, "sessions_ended": 0 if kept else 1}, changed)
                self.assertEqual(not kept, found("TIMEOUTREGEX", self.inbox(server, sid)))
                old = self.browser.login(server, "velmo.example", login, "wonder", "velmo")
                self.assertTrue(found("LOGINERRREGEX", old))
                new = self.browser.login(server, "velmo.example", login, "new pw", "velmo")
                self.assertIsNotNone(session_id(new))
                self.site.control("expire")
        with self.assertRaises(urllib.error.HTTPError) as refused:
            self.site.control("password", login=login, password="x", sessions="sometimes")
        self.assertEqual(400, refused.exception.code)

class ConfigAgainstPages(SiteTest):
    def test_configuration_file_shape(self):
        self.assertEqual("#ZARNEO.CFG 0.1.1", FIRST_LINE)
        self.assertEqual(14, len(CFG))
        conversions = {"LOGINCMD": "sssssdd", "FIRSTPAGECMD": "ss", "NEXTPAGECMD": "ss",
                       "SAVECMD": "sss", "DELETECMD": "ssds", "DELMSGCMD": "ds"}
        for key, want in conversions.items():
            with self.subTest(key):
                self.assertEqual(want, "".join(re.findall(r"%(?!%)([a-z])",
                                                          CFG[key].replace("%%", ""))))
        self.assertRegex(CFG["LOGINCMD"], r"PASSWD=%s&")

    def test_row_patterns_find_every_row_with_uidl_and_size(self):
        server, sid = self.logged_in("wpop9.zarneo.example", "zarneo.example", "bob",
                                     "builder", "zarneo")
        box = self.mailbox("bob")
        # Read two messages so that bold and plain rows alternate.
        for m in box[1::2]:
            self.browser.get(server, CFG["SAVECMD"] % (CFG["CGIURL"], sid, m["uid"]))
        text = self.inbox(server, sid)
        self.assertIn('class="read"', text)
        self.assertIn('class="unread"', text)
        rows = self.matched_rows(text)
        self.assertEqual([m["uid"] for m in box], [uidl for uidl, _ in rows])
        for (uidl, size_text), m in zip(rows, box):
            with self.subTest(uidl, size=m["size"], text=size_text):
                self.assertEqual(m["shown_size"], size_text)
                estimate = karvel_size(size_text)
                self.assertGreaterEqual(estimate, m["size"])
                self.assertLess(estimate, m["size"] + 3 * 1024)
        self.assertFalse(found("NEXTPAGEREGEX", text))

    def test_row_patterns_on_every_page_and_shown_sizes(self):
        server, sid = self.logged_in()
        box = self.mailbox("alice@velmo.example")
        got, text = [], self.inbox(server, sid)
        while True:
            rows = self.matched_rows(text)
            self.assertLessEqual(len(rows), 10)
            got += rows
            if not found("NEXTPAGEREGEX", text):
                break
            text = self.inbox(server, sid, first=False)
        self.assertEqual([m["uid"] for m in box], [u for u, _ in got])
        # The shown sizes take the byte and KB spellings the patterns must cope with.
        spellings = {re.sub(r"[0-9]+", "N", s) for _, s in got}
        self.assertTrue({"N", "N KB", "NKB", "N kb"} & spellings)

    def test_page_boundaries(self):
        counts = (0, 4, 5, 9)
        args = ["--no-demo", "--page-size", "4"]
        for n in counts:
            args += ["--account", f"u{n}@tarsia.example:pw" + (f":gen={n}" if n else "")]
        with SiteRunner(*args) as site:
            browser = Browser(site, self.tmp.name)
            browser.visit_home()
            for n in counts:
                with self.subTest(messages=n):
                    server = "wpop5.tarsia.zarneo.example"
                    sid = session_id(browser.login(server, "tarsia.example",
                                                   f"u{n}@tarsia.example", "pw", "tarsia"))
                    first = CFG["FIRSTPAGECMD"] % (CFG["CGIURL"], sid)
                    sizes, text = [], browser.page(server, first)
                    while True:
                        self.assertFalse(found("TIMEOUTREGEX", text))
                        sizes.append(len(self.matched_rows(text)))
                        if not found("NEXTPAGEREGEX", text) or len(sizes) > 5:
                            break
                        text = browser.page(server, CFG["NEXTPAGECMD"] % (CFG["CGIURL"], sid))
                    want = [4] * (n // 4) + ([n % 4] if n % 4 or n == 0 else [])
                    self.assertEqual(want, sizes)

    def test_row_markup_with_awkward_subjects(self):
        for text in ("Subject: \r\n\r\nempty subject\r\n",
                     "Subject: a <b> & \"c\" {x} [y]\r\nFrom: <>\r\n\r\nbody\r\n",
                     "From: nobody\r\n\r\nno subject line\r\n"):
            self.site.control("add", login="alice@velmo.example", text=text)
        server, sid = self.logged_in()
        pages = [self.inbox(server, sid)]
        while found("NEXTPAGEREGEX", pages[-1]):
            pages.append(self.inbox(server, sid, first=False))
        uids = [u for text in pages for u, _ in self.matched_rows(text)]
        self.assertEqual([m["uid"] for m in self.mailbox("alice@velmo.example")], uids)

    def test_regular_expressions_only_match_their_pages(self):
        server, sid = self.logged_in()
        inbox = self.inbox(server, sid)
        welcome_again = self.browser.login(server, "velmo.example", "alice@velmo.example",
                                           "wonder", "velmo")
        refused = self.browser.login(server, "velmo.example", "alice@velmo.example", "x",
                                     "velmo")
        self.site.control("expire")
        expired = self.inbox(server, sid)
        table = [
            ("LOGINERRREGEX", refused, True), ("LOGINERRREGEX", welcome_again, False),
            ("LOGINERRREGEX", inbox, False),
            ("TIMEOUTREGEX", expired, True), ("TIMEOUTREGEX", inbox, False),
            ("TIMEOUTREGEX", welcome_again, False),
            ("NEXTPAGEREGEX", inbox, True), ("NEXTPAGEREGEX", expired, False),
        ]
        for key, text, want in table:
            with self.subTest(key, want=want):
                self.assertEqual(want, found(key, text))
        self.assertIsNone(session_id(refused))


class Framings(SiteTest):
    def raw_get(self, host, path):
        """The whole answer, bytes as sent, for a proxy-form request."""
        with socket.create_connection(("127.0.0.1", self.site.port), timeout=30) as s:
            s.sendall(f"GET http://{host}{path} HTTP/1.1\r\nHost: {host}\r\n"
                      f"Connection: close\r\n\r\n".encode())
            chunks = []
            while True:
                data = s.recv(1 << 20)
                if not data:
                    return b"".join(chunks)
                chunks.append(data)

    def test_download_in_every_framing(self):
        server, sid = self.logged_in("wpop9.zarneo.example", "zarneo.example", "bob",
                                     "builder", "zarneo")
        big = self.mailbox("bob")[-1]
        stored = self.site.control_raw("message", login="bob", uid=big["uid"])
        path = CFG["SAVECMD"] % (CFG["CGIURL"], sid, big["uid"])
        for mode in ("length", "chunked", "close"):
            with self.subTest(mode):
                self.site.control("framing", mode=mode, kind="save", count=1)
                raw = self.raw_get(server, path)
                head, _, body = raw.partition(b"\r\n\r\n")
                self.assertIn(b"Connection: close", head)
                if mode == "length":
                    self.assertIn(f"Content-Length: {len(stored)}".encode(), head)
                    self.assertEqual(stored, body)
                elif mode == "chunked":
                    self.assertIn(b"Transfer-Encoding: chunked", head)
                    sizes, data = [], b""
                    while True:
                        line, _, body = body.partition(b"\r\n")
                        n = int(line, 16)
                        if n == 0:
                            break
                        sizes.append(n)
                        data, body = data + body[:n], body[n + 2:]
                    self.assertEqual(stored, data)
                    self.assertGreater(len(set(sizes)), 3)
                else:
                    self.assertNotIn(b"Content-Length", head)
                    self.assertNotIn(b"Transfer-Encoding", head)
                    self.assertEqual(stored, body)
        # Cut in the middle of a chunked body: the answer ends inside a chunk.
        self.site.control("framing", mode="chunked", kind="save", count=1)
        self.site.control("fault", fault="cut", kind="save")
        body = self.raw_get(server, path).partition(b"\r\n\r\n")[2]
        data = b""
        while body:
            line, _, body = body.partition(b"\r\n")
            n = int(line, 16)
            self.assertNotEqual(0, n, "the cut answer has a last chunk")
            data, body = data + body[:n], body[n + 2:]
        self.assertTrue(0 < len(data) < len(stored) and stored.startswith(data))
        # A rule with a count applies to that many answers; the run's framing is back.
        self.assertIn(b"Content-Length", self.raw_get(server, path).partition(b"\r\n\r\n")[0])
        # The run's framing and chunk sizes, set without a count.
        self.site.control("framing", mode="chunked", chunks="1,2")
        raw = self.raw_get(HOME, "/")
        self.assertTrue(raw.partition(b"\r\n\r\n")[2].startswith(b"1\r\n<\r\n2\r\nht\r\n1\r\n"))


class Faults(SiteTest):
    def test_faults_on_demand(self):
        server, sid = self.logged_in("wpop9.zarneo.example", "zarneo.example", "bob",
                                     "builder", "zarneo")
        big = self.mailbox("bob")[-1]
        path = CFG["SAVECMD"] % (CFG["CGIURL"], sid, big["uid"])
        cases = [
            # fault, curl exit code, status, body check
            ("500", 0, 500, lambda b: b"Internal Server Error" in b),
            ("302", 0, 302, lambda b: True),
            ("empty", 0, 200, lambda b: b == b""),
            ("delay", 0, 200, lambda b: len(b) == big["size"]),
            ("cut", 18, 200, lambda b: 0 < len(b) < big["size"]),  # 18: partial file
            ("drop", 52, 0, lambda b: b == b""),                    # 52: empty reply
        ]
        for fault, rc_want, status_want, body_ok in cases:
            with self.subTest(fault):
                self.site.control("fault", fault=fault, kind="save", seconds="0.2")
                rc, status, headers, body = self.browser.get(server, path)
                self.assertEqual((rc_want, status_want), (rc, status))
                self.assertTrue(body_ok(body), len(body))
                if fault == "302":
                    self.assertRegex(headers, r"(?im)^Location: http://www\.zarneo\.example/")
                # Used once: the next download is whole.
                rc, status, _, body = self.browser.get(server, path)
                self.assertEqual((0, 200, big["size"]), (rc, status, len(body)))
        # Only the named kind is hit; count 2 hits twice.
        self.site.control("fault", fault="500", kind="inbox", count=2)
        self.assertEqual(200, self.browser.get(HOME, "/")[1])
        first = CFG["FIRSTPAGECMD"] % (CFG["CGIURL"], sid)
        self.assertEqual([500, 500, 200], [self.browser.get(server, first)[1] for _ in range(3)])
        self.assertEqual([], self.site.control("faults"))

    def test_fault_given_at_start_and_request_log_file(self):
        log = Path(self.tmp.name) / "requests.jsonl"
        with SiteRunner("--no-demo", "--fault", "fault=500,kind=home,count=0",
                        "--request-log", log) as site:
            browser = Browser(site, self.tmp.name)
            self.assertEqual([500, 500], [browser.get(HOME, "/")[1] for _ in range(2)])
            self.assertEqual(200, browser.get(HOME, "/inc/check_ip_js.php")[1])
        records = [json.loads(line) for line in log.read_text().splitlines()]
        self.assertEqual([("home", 500), ("home", 500), ("check", 200)],
                         [(r["kind"], r["status"]) for r in records])
        # A faulted answer keeps the page's cookies: clients must drop those of a non-2xx.
        self.assertIn("ZHOME", records[2]["cookies"])


class ProxyAndHosts(SiteTest):
    site_args = ("--proxy-auth", "proxyuser:proxy pass")

    def test_proxy_credentials_are_demanded(self):
        rc, status, headers, _ = self.browser.get(HOME, "/")
        self.assertEqual(407, status)
        self.assertRegex(headers, r'(?im)^Proxy-Authenticate: Basic realm="[^"]+"')
        self.assertEqual(407, self.browser.get(HOME, "/", extra=["-U", "proxyuser:wrong"])[1])
        rc, status, headers, _ = self.browser.get(HOME, "/", extra=["-U", "proxyuser:proxy pass"])
        self.assertEqual(200, status)
        log = self.site.control("requests")
        self.assertEqual(
            [None, "Basic cHJveHl1c2VyOndyb25n", "Basic cHJveHl1c2VyOnByb3h5IHBhc3M="],
            [r["proxy_authorization"] for r in log])
        self.assertEqual([407, 407, 200], [r["status"] for r in log])
        self.assertEqual(2, self.site.control("counters")["proxy_auth_required"])

    def test_origin_form_requests_and_unknown_hosts(self):
        b = self.browser
        rc, status, headers, body = b.get(HOME, "/", proxy=False)
        self.assertEqual(200, status)  # a web server, not a proxy: no credentials needed
        self.assertIn("ZHOME=", headers)
        self.assertEqual("origin", self.site.control("requests")[-1]["form"])
        table = [
            (HOME, "/nothing-here", 404),
            ("wpop3.zarneo.example", "/other/path", 404),
            ("www.example.org", "/", 502),
        ]
        for host, path, want in table:
            with self.subTest(host + path):
                self.assertEqual(want, b.get(host, path, proxy=False)[1])


if __name__ == "__main__":
    unittest.main()
