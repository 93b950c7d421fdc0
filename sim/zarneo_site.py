#!/usr/bin/env python3
"""zarneo_site.py - the simulated Zarneo webmail site, as Karvel's zarneo.cfg describes it.

One threaded HTTP server on 127.0.0.1 plays every host of the site: it answers origin-form
requests by their Host header and absolute-form requests ("GET http://host/path") as an HTTP
proxy would, so Karvel reaches it with "-P 127.0.0.1:PORT". What Karvel relies on:

  www.zarneo.example   "/" and "/inc/check_ip_js.php" set the cookies ZHOME and ZIPCHK;
                       the login succeeds only when it carries both.
  wpopN<suffix>        (N 1-21, suffix of the mail domain) the webmail program CGIURL:
                       Act_Login (login), Act_Msgs (inbox pages; "Page=next" moves on one
                       page), Act_Msgs_Save (one message as stored), Act_Msgs_Del (deletion).

Tests steer and observe it through control paths under "/_sim/" (any host): the request log,
counters, mailboxes, session expiry, faults and body framing. See CONTROL_HELP below.

With --tls CERT KEY the same port also serves HTTPS: a connection that opens with a TLS
handshake is served as the origin ("https://host/path", Karvel's --https); as a proxy the site
accepts "CONNECT host:443" (after the same --proxy-auth check) and serves the TLS connection
inside the tunnel as the origin. Other connections stay plain HTTP. Every TLS answer ends with
close_notify, except the faults that cut the connection. Requests that came over TLS carry
"tls" ("direct" or "tunnel") in the request log.
Connections are kept between requests (HTTP/1.1 keep-alive) for --keep-alive seconds of
silence, unless the request says "Connection: close" or comes as HTTP/1.0; answers framed by
the close, and the faults cut, drop and stall, end theirs. Each request in the log carries the
number of the connection it came on ("connection", counted in the counter "connections");
control requests are neither numbered nor counted, and their connections are closed.
With --save-dir DIR the accounts (messages, read marks, passwords) and the uid sequence are
saved in DIR at exit (SIGTERM, Ctrl-C) and loaded from it at the next start.
Standard library only. Every handler thread takes STATE.lock around shared state.
"""

import argparse
import base64
import hashlib
import html
import json
import os
import random
import secrets
import signal
import socket
import socketserver
import ssl
import sys
import threading
import time
from email.header import decode_header, make_header
from email.parser import BytesHeaderParser
from email.utils import parseaddr, parsedate_to_datetime
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, urlsplit, unquote

HOME_HOST = "www.zarneo.example"
SERVER_LABEL = "wpop"
SERVER_COUNT = 21
CGIURL = "/cgi-bin/webmail"
CHECK_PATH = "/inc/check_ip_js.php"
# (domainname, website, choice): row 0 is the service's own domain.
DOMAINS = [
    ("zarneo.example", ".zarneo.example", "zarneo"),
    ("velmo.example", ".velmo.zarneo.example", "velmo"),
    ("ondina.example", ".ondina.zarneo.example", "ondina"),
    ("tarsia.example", ".tarsia.zarneo.example", "tarsia"),
]
COOKIE_DOMAIN = ".zarneo.example"
# A request line longer than this is refused with 414, as common web servers do.
REQUEST_LINE_LIMIT = 8190
KINDS = ("home", "check", "login", "inbox", "next", "save", "delete", "view", "other")
FAULTS = ("delay", "cut", "drop", "500", "302", "empty", "stall", "lapse")
FRAMINGS = ("length", "chunked", "close")
DEFAULT_CHUNKS = (1, 3, 7, 64, 1000, 4093, 16384, 65536, 100000)
DEMO_DIR = Path(__file__).resolve().parent / "demo"
TLS_CONTEXT = None  # set by --tls: the server context of HTTPS connections
TLS_HANDSHAKE_SECONDS = 30

CONTROL_HELP = """\
/_sim/requests            JSON list of the site requests received (control requests excluded)
/_sim/counters            JSON counters: logins, login_failures, downloads, deleted, ...
/_sim/clear               empty the request log and zero the counters
/_sim/mailbox?login=L     JSON list of L's messages: uid, size, unread, subject
/_sim/message?login=L&uid=U   the stored message, raw
/_sim/add?login=L&size=N[&count=K]   add generated messages; or &text=RAW (one message)
/_sim/expire[?login=L]    end the web sessions (of L, or all)
/_sim/sessions            JSON list of live sessions: id, login, host, page
/_sim/fault?fault=F[&kind=K][&count=N][&seconds=S][&after=A]
                          F one of delay, cut, drop, 500, 302, empty, stall (half the body,
                          then silence for S seconds, default 60), lapse (the request's web
                          session ends and the session-ended page answers); K one of home,
                          check, login, inbox, next, save, delete, view, other, any (default
                          any); applied to the next N answers of that kind (default 1, 0 =
                          always), after A answers of that kind left alone (default 0)
/_sim/framing?mode=M[&chunks=1,2,3][&kind=K][&count=N]
                          M one of length, chunked, close; without count it becomes the
                          framing of the run, with count it applies to the next N answers
/_sim/faults              JSON list of pending fault and framing rules; ?clear=1 drops them
/_sim/hide?login=L&keep=N[&listings=K]   the next K listings (default 1) of L show only its
                          first N messages, rows and count alike, as a site that serves a stale
                          inbox for a moment; the messages stay
/_sim/browser_delete?login=L&number=N   the user deletes L's message N (1 = first listed; or
                          &uid=U) in a browser: gone from the inbox, counted in browser_deleted
/_sim/browser_read?login=L&uid=U   the user reads L's message U in a browser: its row is no
                          longer marked unread
/_sim/password?login=L&password=P[&sessions=S]   the user changes L's password on the web;
                          S keep (the default: L's web sessions go on) or end (they end, as
                          many real sites do at a password change)
/_sim/missing?answer=A    how a download of a message that is not there is answered: 404
                          (the default), or page (200 with an HTML error page, as older
                          webmail does)
"""


# ---------------------------------------------------------------------------------------------
# Mailboxes


def to_crlf(data):
    """The message with CR LF line ends (bare LF become CR LF; a missing last one stays so)."""
    return data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


class Message:
    def __init__(self, uid, data):
        self.uid = uid
        self.data = data
        self.unread = True
        headers = BytesHeaderParser().parsebytes(data)
        self.subject = decoded(headers.get("Subject", "")) or "(no subject)"
        name, addr = parseaddr(decoded(headers.get("From", "")))
        self.sender = name or addr or "(unknown sender)"
        try:
            self.date = parsedate_to_datetime(headers.get("Date")).strftime("%d/%m/%Y %H:%M")
        except (TypeError, ValueError):
            self.date = ""


def decoded(value):
    try:
        return str(make_header(decode_header(str(value))))
    except Exception:  # a malformed encoded word: show it as it came
        return str(value)


class Account:
    def __init__(self, user, domain, password):
        self.user = user
        self.domain = domain
        self.password = password
        self.messages = []  # in listing order; changed only through add, keep and remove
        self.by_uid = {}
        self.hide = None  # {"keep": N, "listings": K}: see /_sim/hide

    def add(self, message):
        self.messages.append(message)
        self.by_uid[message.uid] = message

    def keep(self, wanted):
        """Keeps the messages for which wanted(message) holds."""
        self.messages = [m for m in self.messages if wanted(m)]
        self.by_uid = {m.uid: m for m in self.messages}

    def remove(self, message):
        self.messages.remove(message)
        del self.by_uid[message.uid]

    def find(self, uid):
        return self.by_uid.get(uid)

    @property
    def login(self):
        return f"{self.user}@{self.domain}"


def generated_message(seq, login, size):
    """A plain text message of exactly size bytes; below some 200 bytes only a Subject line
    heads it, and below that line's length it is that line alone."""
    head = (f"Message-ID: <gen{seq}@sim.zarneo.example>\r\n"
            f"Date: Mon, 21 Dec 2026 10:{seq % 60:02d}:00 +0100\r\n"
            f"From: Generator <gen@sim.zarneo.example>\r\n"
            f"To: {login}\r\n"
            f"Subject: Generated message {seq} of {size} bytes\r\n"
            f"\r\n").encode()
    if len(head) + 2 > size:
        head = f"Subject: m{seq}\r\n\r\n".encode()
    body = bytearray()
    line = 0
    while len(head) + len(body) < size:
        line += 1
        body += f"Line {line:06d} of generated message {seq}: the quick brown fox.\r\n".encode()
    return head + bytes(body[:max(0, size - len(head))])


def large_message(login, size=3 * 1024 * 1024):
    """The demo's multi-megabyte message: a short text and a base64 attachment."""
    rnd = random.Random(5322)
    payload = base64.encodebytes(rnd.randbytes(size * 3 // 4)).replace(b"\n", b"\r\n")
    return (b"Message-ID: <holiday.pictures@ondina.example>\r\n"
            b"Date: Tue, 22 Dec 2026 07:58:02 +0100\r\n"
            b"From: Anna Riva <anna.riva@ondina.example>\r\n"
            b"To: " + login.encode() + b"\r\n"
            b"Subject: Holiday pictures (large)\r\n"
            b"MIME-Version: 1.0\r\n"
            b"Content-Type: multipart/mixed; boundary=\"=_att_77\"\r\n"
            b"\r\n"
            b"--=_att_77\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
            b"Here are the pictures from the lake.\r\n\r\n"
            b"--=_att_77\r\nContent-Type: application/octet-stream; name=\"pictures.tar\"\r\n"
            b"Content-Transfer-Encoding: base64\r\n"
            b"Content-Disposition: attachment; filename=\"pictures.tar\"\r\n\r\n"
            + payload + b"\r\n--=_att_77--\r\n")


# ---------------------------------------------------------------------------------------------
# Shared state


class Session:
    def __init__(self, sid, account, host):
        self.sid = sid
        self.account = account
        self.host = host
        self.page = 0
        self.shown = None  # the messages this listing shows, when a hide rule cuts them
        self.last_used = time.monotonic()


class State:
    def __init__(self, opts):
        self.lock = threading.Lock()
        self.page_size = opts.page_size
        self.idle_timeout = opts.idle_timeout
        self.keep_alive = opts.keep_alive
        self.proxy_auth = opts.proxy_auth
        self.framing = opts.framing
        self.chunks = list(DEFAULT_CHUNKS)
        self.request_log_file = open(opts.request_log, "a") if opts.request_log else None
        self.accounts = {}    # (user, domainname) -> Account
        self.sessions = {}    # session id -> Session
        self.home_tokens = set()
        self.check_tokens = set()
        self.rules = []       # pending fault and framing rules, first match wins
        self.requests = []
        self.counters = {}
        self.seq = 0
        self.missing_answer = "404"  # or "page": a 200 error page for a missing message
        self.clear()

    def clear(self):
        self.requests = []
        self.counters = dict.fromkeys(
            ("requests", "logins", "login_failures", "inbox_pages", "timeouts", "downloads",
             "deletions", "deleted", "proxy_auth_required", "faults", "browser_deleted",
             "connections"), 0)

    def add_account(self, login, password):
        user, _, domain = login.partition("@")
        domain = domain or DOMAINS[0][0]
        if domain not in [d[0] for d in DOMAINS]:
            raise ValueError(f"unknown mail domain {domain!r} in {login!r}")
        account = Account(user, domain, password)
        self.accounts[(user, domain)] = account
        return account

    def account(self, login):
        user, _, domain = (login or "").partition("@")
        return self.accounts.get((user, domain or DOMAINS[0][0]))

    def add_message(self, account, data):
        self.seq += 1
        uid = f"{self.seq:06d}.{hashlib.sha1(data).hexdigest()[:8]}"
        account.add(Message(uid, to_crlf(data)))
        return uid

    def take_rule(self, what, kind):
        """The first pending rule of type what ("fault" or "framing") for kind, used once."""
        for rule in self.rules:
            if rule["type"] == what and rule["kind"] in ("any", kind):
                if rule.get("after", 0) > 0:
                    rule["after"] -= 1
                    continue
                if rule["count"] > 0:
                    rule["count"] -= 1
                    if rule["count"] == 0:
                        self.rules.remove(rule)
                return rule
        return None

    def live_session(self, sid, host):
        """The session sid used from host, or None once it has ended (idle, expired, or used
        from another host)."""
        session = self.sessions.get(sid or "")
        if session is None or session.host != host:
            return None
        now = time.monotonic()
        if self.idle_timeout > 0 and now - session.last_used > self.idle_timeout:
            del self.sessions[sid]
            return None
        session.last_used = now
        return session


STATE = None


def parse_rule(params, what):
    """A fault or framing rule from query parameters; ValueError when they make no sense."""
    kind = params.get("kind", "any")
    if kind != "any" and kind not in KINDS:
        raise ValueError(f"unknown kind {kind!r}")
    rule = {"type": what, "kind": kind, "count": int(params.get("count", "1"))}
    if what == "fault":
        rule["fault"] = params.get("fault", "")
        if rule["fault"] not in FAULTS:
            raise ValueError(f"unknown fault {rule['fault']!r}")
        rule["seconds"] = float(params.get("seconds", "60" if rule["fault"] == "stall" else "1"))
        rule["after"] = int(params.get("after", "0"))
    else:
        rule["mode"] = params.get("mode", "")
        if rule["mode"] not in FRAMINGS:
            raise ValueError(f"unknown framing {rule['mode']!r}")
        if "chunks" in params:
            rule["chunks"] = [int(n) for n in params["chunks"].split(",") if int(n) > 0]
    return rule


# ---------------------------------------------------------------------------------------------
# Pages


def page(title, body, script=True):
    head = f"<html>\n<head>\n<title>{html.escape(title)}</title>\n"
    if script:  # real pages carry scripts with "<" inside; Karvel's tokenizer must cope
        head += ('<script type="text/javascript">\nfunction checkAll(f) { for (var i = 0; '
                 'i < f.elements.length; i++) f.elements[i].checked = true; }\n</script>\n')
    return (head + "<!-- Zarneo Webmail 4.2 -->\n</head>\n<body bgcolor=\"#ffffff\">\n"
            + body + "\n</body>\n</html>\n").encode()


def home_page():
    options = "".join(f'<option value="{d[0]}">@{d[0]}</option>' for d in DOMAINS)
    return page("Zarneo - mail, news and more", f"""\
<table width="100%"><tr><td><img src="/img/logo.gif" alt="Zarneo"></td></tr></table>
<form method="get" action="http://{SERVER_LABEL}1{DOMAINS[0][1]}{CGIURL}">
<input type="hidden" name="Act_Login" value="1">
User <input type="text" name="LOGIN"> <select name="DOMAIN">{options}</select>
Password <input type="password" name="PASSWD">
<input type="image" src="/img/enter.gif" name="go">
</form>""")


def check_page():
    return b'var zarneo_ip_ok = 1;\r\nif (document.cookie.length < 1) { zarneo_ip_ok = 0; }\r\n'


def login_error_page(reason):
    return page("Zarneo Webmail - Login", f"""\
<div class="loginerr">Login failed.</div>
<p>{html.escape(reason)}</p>
<p><a href="http://{HOME_HOST}/">Back to the home page</a></p>""")


def timeout_page():
    return page("Zarneo Webmail - Session expired", f"""\
<div class="timeout">Your session has expired.</div>
<p>For your safety you have been logged out.
<a href="http://{HOME_HOST}/">Log in again</a>.</p>""")


def welcome_page(session):
    link = f"{CGIURL}?ID={session.sid}&"
    return page("Zarneo Webmail", f"""\
<table width="100%"><tr>
<td><a href="{link}Act_Msgs=1&Folder=INBOX">Inbox</a></td>
<td><a href="{link}Act_Msgs=1&Folder=Sent">Sent</a></td>
<td><a href="{link}Act_Compose=1">Write</a></td>
<td><a href="{link}Act_Logout=1">Log out</a></td>
</tr></table>
<p>Welcome, {html.escape(session.account.login)}. You have {len(session.account.messages)}
messages in your inbox.</p>""")


def size_text(msg):
    """The size as the list shows it: bytes below 1 KB, else KB in a few spellings."""
    n = len(msg.data)
    if n < 1024:
        return str(n)
    unit = (" KB", "KB", " kb")[int(msg.uid[:6]) % 3]
    return f"{n // 1024}{unit}"


def message_row(session, msg, index):
    bold, unbold = ("<b>", "</b>") if msg.unread else ("", "")
    nowrap = " nowrap" if index % 2 else ""
    color = ("#ffffff", "#eef2f7")[index % 2]
    link = f"{CGIURL}?ID={session.sid}&Act_View=1&Folder=INBOX&msgid={msg.uid}&Sort=date"
    return (f'<tr bgcolor="{color}" class="{"unread" if msg.unread else "read"}">'
            f'<td><input type="checkbox" name="sel" value="{msg.uid}"></td>'
            f'<td>{bold}<a href="{link}">{html.escape(msg.subject)}</a>{unbold}</td>'
            f'<td{nowrap}>{html.escape(msg.sender)}</td>'
            f'<td{nowrap}>{html.escape(msg.date)}</td>'
            f'<td align="right"{nowrap}>{bold}{size_text(msg)}{unbold}</td></tr>\n')


def inbox_page(session):
    messages = session.account.messages if session.shown is None else session.shown
    size = STATE.page_size
    pages = max(1, (len(messages) + size - 1) // size)
    first = session.page * size
    rows = "".join(message_row(session, m, first + i)
                   for i, m in enumerate(messages[first:first + size]))
    more = first + size < len(messages)
    link = f"{CGIURL}?ID={session.sid}&Act_Msgs=1&Folder=INBOX"
    nav = f'<a href="{link}&Page=next">Next page &gt;&gt;</a>' if more else ""
    count = f"{len(messages)} message{'' if len(messages) == 1 else 's'}"
    return page("Zarneo Webmail - Inbox", f"""\
<table width="100%"><tr><td>Inbox of {html.escape(session.account.login)}</td>
<td align="right"><span class="msgcount">{count}</span> Page {session.page + 1} of {pages}</td></tr></table>
<form method="get" action="{CGIURL}">
<input type="hidden" name="ID" value="{session.sid}">
<table class="msglist" width="100%" cellspacing="0">
<tr><th><a href="javascript:checkAll(document.forms[0])">All</a></th><th>Subject</th>
<th>From</th><th>Date</th><th>Size</th></tr>
{rows}</table>
</form>
<p>{nav} <a href="{CGIURL}?ID={session.sid}&Act_Msgs=1&Folder=Sent">Sent</a></p>""")


def view_page(msg):
    text = msg.data.decode("latin-1")
    return page("Zarneo Webmail - " + msg.subject, f"<pre>{html.escape(text)}</pre>")


# ---------------------------------------------------------------------------------------------
# Requests


def server_row(host):
    """The domain row of a webmail server host name, or None when host is no webmail server."""
    for row in DOMAINS:
        if host.startswith(SERVER_LABEL) and host.endswith(row[1]):
            number = host[len(SERVER_LABEL):len(host) - len(row[1])]
            if number.isdigit() and number[0] != "0" and 1 <= int(number) <= SERVER_COUNT:
                return row
    return None


def request_kind(host, path, query):
    if host == HOME_HOST:
        return {"/": "home", CHECK_PATH: "check"}.get(path, "other")
    if server_row(host) and path == CGIURL:
        for key, kind in (("Act_Login", "login"), ("Act_Msgs_Save", "save"),
                          ("Act_Msgs_Del", "delete"), ("Act_View", "view")):
            if key in query:
                return kind
        if "Act_Msgs" in query:
            return "next" if query.get("Page") == "next" else "inbox"
    return "other"


def masked(target):
    """The request target with the password value replaced, for the request log."""
    start = target.find("PASSWD=")
    if start < 0:
        return target
    end = target.find("&", start)
    return target[:start + 7] + "*********" + (target[end:] if end >= 0 else "")


class Fields:
    """A request's header fields, looked up by name in any case. As with http.server's own
    reading, the first of a repeated name counts and a line that begins with a blank continues
    the field before it."""

    def __init__(self):
        self.values = {}
        self.last = None  # the name a continuation line adds to

    def add_line(self, line):
        if line[:1] in (" ", "\t"):
            if self.last is not None:
                self.values[self.last] += " " + line.strip(" \t")
            return
        name, colon, value = line.partition(":")
        if not colon:
            return
        key = name.lower()
        self.last = None if key in self.values else key
        self.values.setdefault(key, value.lstrip(" \t"))

    def get(self, name, default=None):
        return self.values.get(name.lower(), default)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    MAX_FIELDS = 100  # header lines, as http.client allows

    def version_string(self):
        return "Zarneo/4.2"

    connection_number = None  # given at the connection's first site request
    served = False            # a request has been answered on this connection

    def handle_one_request(self):
        # Between requests a kept connection waits --keep-alive seconds for the next one;
        # http.server closes it when the wait times out.
        if self.served:
            self.connection.settimeout(STATE.keep_alive or None)
        self.served = True
        super().handle_one_request()

    def number_connection(self):
        """Counts the connection at its first site request (called with STATE.lock held)."""
        if self.connection_number is None:
            STATE.counters["connections"] += 1
            self.connection_number = STATE.counters["connections"]
        self.record["connection"] = self.connection_number

    def keeps_alive(self):
        """Whether the connection may carry another request after this one's answer."""
        tokens = [t.strip().lower() for t in (self.headers.get("Connection") or "").split(",")]
        return (STATE.keep_alive > 0 and self.request_version == "HTTP/1.1"
                and "close" not in tokens)

    def parse_request(self):
        """The request line checked as http.server checks it, and the header block read into
        Fields. http.server reads the header through the email package, which was most of the
        site's own time for each request, and the site serves its requests on one processor,
        so it capped how fast a client downloading several messages at once was served."""
        self.command = None
        self.request_version = self.default_request_version
        self.close_connection = True
        self.connection.settimeout(None)  # the wait for a request is over
        self.requestline = str(self.raw_requestline, "iso-8859-1").rstrip("\r\n")
        words = self.requestline.split()
        if not words:
            return False
        if len(words) >= 3:
            version = words[-1]
            number = version[5:].split(".") if version.startswith("HTTP/") else []
            if len(number) != 2 or not all(n.isdigit() and len(n) <= 10 for n in number):
                self.send_error(HTTPStatus.BAD_REQUEST, f"Bad request version ({version!r})")
                return False
            if int(number[0]) >= 2:
                self.send_error(HTTPStatus.HTTP_VERSION_NOT_SUPPORTED,
                                f"Invalid HTTP version ({version[5:]})")
                return False
            self.request_version = version
        if not 2 <= len(words) <= 3:
            self.send_error(HTTPStatus.BAD_REQUEST,
                            f"Bad request syntax ({self.requestline!r})")
            return False
        command, path = words[:2]
        if len(words) == 2 and command != "GET":
            self.send_error(HTTPStatus.BAD_REQUEST, f"Bad HTTP/0.9 request type ({command!r})")
            return False
        self.command = command
        self.path = "/" + path.lstrip("/") if path.startswith("//") else path
        self.headers = Fields()
        for _ in range(self.MAX_FIELDS + 1):
            line = self.rfile.readline(65537)
            if len(line) > 65536:
                self.send_error(HTTPStatus.REQUEST_HEADER_FIELDS_TOO_LARGE, "Line too long")
                return False
            if line in (b"\r\n", b"\n", b""):
                return True
            self.headers.add_line(str(line, "iso-8859-1").rstrip("\r\n"))
        self.send_error(HTTPStatus.REQUEST_HEADER_FIELDS_TOO_LARGE, "Too many headers")
        return False

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("%s - %s\n" % (self.address_string(), fmt % args))

    def do_GET(self):
        self.close_connection = not self.keeps_alive()
        absolute = self.path.lower().startswith("http://")
        url = urlsplit(self.path if absolute else "http://" + (self.headers.get("Host") or "-")
                       + self.path)
        host = (url.hostname or "").lower()
        path = unquote(url.path)
        if path.startswith("/_sim/"):
            return self.control(path, url.query)
        query = {k: v[-1] for k, v in parse_qs(url.query, keep_blank_values=True,
                                                encoding="utf-8",
                                                errors="surrogateescape").items()}
        cookies = {}
        for part in (self.headers.get("Cookie") or "").split(";"):
            name, eq, value = part.strip().partition("=")
            if eq:
                cookies.setdefault(name, value)
        kind = request_kind(host, path, query)
        target = url.path + ("?" + url.query if url.query else "")
        self.record = {
            "time": time.time(), "host": host, "path": masked(target),
            "form": "absolute" if absolute else "origin", "kind": kind,
            "cookies": cookies, "cookie_header": self.headers.get("Cookie"),
            "referer": self.headers.get("Referer"), "user_agent": self.headers.get("User-Agent"),
            "proxy_authorization": self.headers.get("Proxy-Authorization"),
            "request_line": masked(self.requestline), "status": None,
        }
        if self.tls:
            self.record["tls"] = self.tls
        with STATE.lock:
            STATE.counters["requests"] += 1
            self.number_connection()
            STATE.requests.append(self.record)
        if len(self.requestline) > REQUEST_LINE_LIMIT:
            return self.answer(414, b"<html><body>Request-URI Too Long</body></html>",
                               faults=False)
        if absolute and STATE.proxy_auth:
            want = "Basic " + base64.b64encode(STATE.proxy_auth.encode()).decode()
            if self.headers.get("Proxy-Authorization") != want:
                with STATE.lock:
                    STATE.counters["proxy_auth_required"] += 1
                return self.answer(407, b"<html><body>Proxy authentication required</body></html>",
                                   [("Proxy-Authenticate", 'Basic realm="Zarneo proxy"')],
                                   faults=False)
        if host == HOME_HOST:
            return self.home(path, kind)
        if server_row(host):
            if path == CGIURL and kind != "other":
                return getattr(self, "webmail_" + kind)(host, query, cookies)
            return self.answer(404, page("Not found", "<h1>Not found</h1>", script=False))
        return self.answer(502, b"<html><body>Unknown host</body></html>", faults=False)

    # -- TLS: HTTPS as the origin, and CONNECT tunnels to the site itself -----------------

    tls = None          # "direct" or "tunnel" once the connection runs over TLS
    tls_refused = None  # why the handshake failed

    def setup(self):
        if TLS_CONTEXT is not None and self.opens_tls():
            self.request = self.start_tls(self.request, "direct")
        super().setup()

    def opens_tls(self):
        """Whether the client's first byte opens a TLS handshake (a record of type 22)."""
        self.request.settimeout(TLS_HANDSHAKE_SECONDS)
        try:
            first = self.request.recv(1, socket.MSG_PEEK)
        except OSError:
            first = b""
        self.request.settimeout(None)
        return first == b"\x16"

    def start_tls(self, sock, how):
        """The server side of the handshake on sock; a refused one is noted in tls_refused
        and the connection is then ended without an answer."""
        tls = TLS_CONTEXT.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        tls.settimeout(TLS_HANDSHAKE_SECONDS)
        try:
            tls.do_handshake()
        except (OSError, ValueError) as e:
            self.tls_refused = str(e)
            if self.server.verbose:
                sys.stderr.write(f"TLS handshake refused: {e}\n")
        tls.settimeout(None)
        self.tls = how
        return tls

    def handle(self):
        if self.tls_refused is None:
            super().handle()

    def finish(self):
        if not self.tls:
            return super().finish()
        try:
            super().finish()
        except OSError:  # a faulted connection may be cut already
            pass
        self.end_tls()

    def end_tls(self):
        """close_notify, then the socket closed; a connection that a fault has cut already
        has no TLS layer left, and just closes."""
        try:
            self.connection.settimeout(5)
            self.connection.unwrap()
        except (OSError, ValueError):
            pass
        self.connection.close()

    def do_CONNECT(self):
        host, _, port = self.path.rpartition(":")
        host = host.lower()
        self.close_connection = True
        self.record = {
            "time": time.time(), "host": host, "path": self.path, "form": "authority",
            "kind": "connect", "cookies": {}, "cookie_header": None, "referer": None,
            "user_agent": self.headers.get("User-Agent"),
            "proxy_authorization": self.headers.get("Proxy-Authorization"),
            "request_line": self.requestline, "status": None,
        }
        with STATE.lock:
            STATE.counters["requests"] += 1
            self.number_connection()
            STATE.requests.append(self.record)
        if TLS_CONTEXT is None or self.tls:
            return self.connect_refused(405, "CONNECT needs --tls, outside a tunnel")
        if STATE.proxy_auth:
            want = "Basic " + base64.b64encode(STATE.proxy_auth.encode()).decode()
            if self.headers.get("Proxy-Authorization") != want:
                with STATE.lock:
                    STATE.counters["proxy_auth_required"] += 1
                return self.connect_refused(407, "Proxy authentication required",
                                            [("Proxy-Authenticate", 'Basic realm="Zarneo proxy"')])
        if port != "443" or not (host == HOME_HOST or server_row(host)):
            return self.connect_refused(502, "Unknown host")
        self.finish_record(200)
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        self.connection = self.start_tls(self.connection, "tunnel")
        if self.tls_refused is None:
            # The tunnel's first request is read by the handler's own loop, from TLS now.
            self.rfile.close()
            self.rfile = self.connection.makefile("rb", self.rbufsize)
            self.wfile = socketserver._SocketWriter(self.connection)
            self.close_connection = False

    def connect_refused(self, status, text, headers=()):
        body = f"<html><body>{text}</body></html>".encode()
        self.finish_record(status)
        self.send_response(status)
        for key, value in headers:
            self.send_header(key, value)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    # -- the home-page host --------------------------------------------------------------

    def home(self, path, kind):
        token = secrets.token_hex(8)
        if kind == "home":
            with STATE.lock:
                STATE.home_tokens.add(token)
            return self.answer(200, home_page(), [
                ("Set-Cookie", f"ZHOME={token}; path=/; domain={COOKIE_DOMAIN}"),
                ("Set-Cookie", f"zlang=en; path=/; domain={COOKIE_DOMAIN}")])
        if kind == "check":
            with STATE.lock:
                STATE.check_tokens.add(token)
            return self.answer(200, check_page(), [
                ("Content-Type", "application/x-javascript"),
                ("Set-Cookie", f"ZIPCHK={token}; path=/; domain={COOKIE_DOMAIN}")])
        return self.answer(404, page("Not found", "<h1>Not found</h1>", script=False))

    # -- the webmail servers -------------------------------------------------------------

    def webmail_login(self, host, q, cookies):
        row = server_row(host)
        reason = None
        with STATE.lock:
            if (cookies.get("ZHOME") not in STATE.home_tokens
                    or cookies.get("ZIPCHK") not in STATE.check_tokens):
                reason = "Your browser must accept cookies from the Zarneo home page."
            elif q.get("DOMAIN") != row[0] or q.get("CHOICE") != row[2]:
                reason = "Please choose your mail domain again."
            elif not all(q.get(k, "").isdigit() and int(q[k]) <= 14 for k in ("x", "y")):
                reason = "Please use the login button."
            else:
                # The service's own domain takes the bare user name, the others user@domain.
                login = q.get("LOGIN", "")
                suffix = "" if row is DOMAINS[0] else "@" + row[0]
                user = login[:len(login) - len(suffix)] if login.endswith(suffix) else ""
                account = STATE.accounts.get((user, row[0])) if "@" not in user else None
                if account is None or q.get("PASSWD") != account.password:
                    reason = "The user name or password is not correct."
            if reason:
                STATE.counters["login_failures"] += 1
            else:
                STATE.counters["logins"] += 1
                session = Session(secrets.token_hex(12), account, host)
                STATE.sessions[session.sid] = session
        if reason:
            return self.answer(200, login_error_page(reason))
        return self.answer(200, welcome_page(session), [
            ("Set-Cookie", f"ZWMSRV={host.split('.')[0]}; path=/; domain={COOKIE_DOMAIN}")])

    def session_or_timeout(self, host, q):
        with STATE.lock:
            session = STATE.live_session(q.get("ID"), host)
            if session is None:
                STATE.counters["timeouts"] += 1
        if session is None:
            self.answer(200, timeout_page())
        return session

    def webmail_inbox(self, host, q, cookies, step=0):
        session = self.session_or_timeout(host, q)
        if session:
            with STATE.lock:
                session.page = session.page + 1 if step else 0
                if not step:  # a listing begins: a hide rule may show it short
                    acc, session.shown = session.account, None
                    if acc.hide and acc.hide["listings"] > 0:
                        acc.hide["listings"] -= 1
                        session.shown = acc.messages[:acc.hide["keep"]]
                STATE.counters["inbox_pages"] += 1
                body = inbox_page(session)
            self.answer(200, body)

    def webmail_next(self, host, q, cookies):
        self.webmail_inbox(host, q, cookies, step=1)

    def find_message(self, session, uid):
        return session.account.find(uid)

    def webmail_save(self, host, q, cookies):
        session = self.session_or_timeout(host, q)
        if not session:
            return
        with STATE.lock:
            msg = self.find_message(session, q.get("msgid"))
            if msg:
                msg.unread = False
                STATE.counters["downloads"] += 1
        if msg is None:
            return self.answer_missing()
        self.answer(200, msg.data, [
            ("Content-Type", "application/octet-stream"),
            ("Content-Disposition", 'attachment; filename="message.eml"')])

    def answer_missing(self):
        """The answer to the download of a message that is not there (see /_sim/missing)."""
        if STATE.missing_answer == "page":
            return self.answer(200, page("Zarneo Webmail - Error", f"""\
<div class="error">No such message.</div>
<p>The message you asked for does not exist any more.
<a href="{CGIURL}?Act_Msgs=1&Folder=INBOX">Back to the inbox</a></p>"""))
        return self.answer(404, page("Not found", "<h1>No such message</h1>", script=False))

    def webmail_view(self, host, q, cookies):
        session = self.session_or_timeout(host, q)
        if session:
            with STATE.lock:
                msg = self.find_message(session, q.get("msgid"))
            if msg is None:
                return self.answer(404, page("Not found", "<h1>No such message</h1>"))
            self.answer(200, view_page(msg))

    def webmail_delete(self, host, q, cookies):
        session = self.session_or_timeout(host, q)
        if not session:
            return
        uids = {v for k, v in q.items() if k.startswith("Del_")}
        with STATE.lock:
            before = len(session.account.messages)
            session.account.keep(lambda m: m.uid not in uids)
            STATE.counters["deletions"] += 1
            STATE.counters["deleted"] += before - len(session.account.messages)
            session.page = 0
            body = inbox_page(session)
        self.answer(200, body)

    # -- answers, with faults and framings -------------------------------------------------

    def answer(self, status, body, headers=(), faults=True):
        """Sends the answer, unless a pending fault rule changes it. A faulted answer keeps
        the page's own headers, cookies included."""
        kind = self.record["kind"]
        with STATE.lock:
            fault = STATE.take_rule("fault", kind) if faults else None
            framing = STATE.take_rule("framing", kind)
            mode = framing["mode"] if framing else STATE.framing
            chunks = (framing or {}).get("chunks") or STATE.chunks
            if fault:
                STATE.counters["faults"] += 1
        name = fault["fault"] if fault else None
        try:
            self.send_answer(status, body, headers, name, mode, chunks,
                             fault["seconds"] if fault else 0)
        except OSError:  # the client went away (after a delay, typically)
            self.close_connection = True

    def send_answer(self, status, body, headers, name, mode, chunks, seconds):
        if name == "delay":
            time.sleep(seconds)
        if name in ("drop", "cut", "stall") or mode == "close":
            self.close_connection = True  # these end with their connection
        if name == "drop":
            self.finish_record("dropped")
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if name == "500":
            status, body = 500, b"<html><body>Internal Server Error</body></html>"
        elif name == "302":
            status, body = 302, b"<html><body>Moved</body></html>"
            headers = list(headers) + [("Location", f"http://{HOME_HOST}/")]
        elif name == "empty":
            status, body = 200, b""
        elif name == "lapse":
            self.end_session()
            status, body = 200, timeout_page()
        self.finish_record(status if name not in ("cut", "stall") else f"{status} {name}")
        self.send_response(status)
        has_type = any(k.lower() == "content-type" for k, _ in headers)
        if not has_type:
            self.send_header("Content-Type", "text/html; charset=utf-8")
        for key, value in headers:
            self.send_header(key, value)
        if self.close_connection:
            self.send_header("Connection", "close")
        if mode == "length":
            self.send_header("Content-Length", str(len(body)))
        elif mode == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        limit = len(body) // 2 if name in ("cut", "stall") else len(body)
        if mode != "chunked" and limit <= self.ONE_SEND:
            # Header and body in one send: each send lets another thread take the
            # interpreter's lock, which costs more than the send when downloads run at once.
            self._headers_buffer.append(b"\r\n")
            self._headers_buffer.append(body[:limit])
            self.flush_headers()
        else:
            self.end_headers()
        if mode == "chunked":
            self.write_chunked(body, limit, chunks)
        elif limit > self.ONE_SEND:
            self.write_large(body[:limit])
        self.wfile.flush()
        if name == "stall":
            self.stall(seconds)
        if name in ("cut", "stall"):
            self.connection.shutdown(socket.SHUT_RDWR)

    def stall(self, seconds):
        """Stays silent for seconds, or until the client closes its side."""
        self.connection.settimeout(seconds)
        try:
            while self.connection.recv(4096):
                pass
        except OSError:  # the time is up
            pass

    def end_session(self):
        """Ends the web session named by the request's ID parameter, as the site's own expiry
        would."""
        sid = {k: v[-1] for k, v in parse_qs(urlsplit(self.path).query).items()}.get("ID")
        with STATE.lock:
            STATE.sessions.pop(sid or "", None)
            STATE.counters["timeouts"] += 1

    ONE_SEND = 256 * 1024  # the largest body sent with its header

    def write_large(self, data, step=256 * 1024):
        view = memoryview(data)
        for at in range(0, len(view), step):
            self.wfile.write(view[at:at + step])

    def write_chunked(self, body, limit, sizes):
        """Chunks of the cycling sizes; with limit short of the body, the chunk in which the
        limit falls is announced whole and cut off there."""
        at, i = 0, 0
        while at < len(body):
            n = min(sizes[i % len(sizes)], len(body) - at)
            self.wfile.write(b"%x\r\n" % n)
            self.write_large(body[at:min(at + n, limit)])
            if at + n > limit:
                return
            self.wfile.write(b"\r\n")
            at, i = at + n, i + 1
        self.wfile.write(b"0\r\n\r\n")

    def finish_record(self, status):
        with STATE.lock:
            self.record["status"] = status
            if STATE.request_log_file:
                STATE.request_log_file.write(json.dumps(self.record) + "\n")
                STATE.request_log_file.flush()

    # -- control paths -------------------------------------------------------------------

    def control(self, path, raw_query):
        q = {k: v[-1] for k, v in parse_qs(raw_query, keep_blank_values=True).items()}
        name = path[len("/_sim/"):]
        try:
            with STATE.lock:
                result = self.control_locked(name, q)
        except (ValueError, KeyError) as e:
            return self.control_answer(400, str(e).encode() + b"\n", "text/plain")
        if result is None:
            return self.control_answer(404, CONTROL_HELP.encode(), "text/plain")
        if isinstance(result, bytes):
            return self.control_answer(200, result, "application/octet-stream")
        return self.control_answer(200, (json.dumps(result, indent=1) + "\n").encode(),
                                   "application/json")

    def control_locked(self, name, q):
        def account():
            found = STATE.account(q.get("login"))
            if found is None:
                raise KeyError(f"no account {q.get('login')!r}")
            return found

        if name == "requests":
            return STATE.requests
        if name == "counters":
            return STATE.counters
        if name == "clear":
            STATE.clear()
            return STATE.counters
        if name == "mailbox":
            return [{"uid": m.uid, "size": len(m.data), "unread": m.unread,
                     "subject": m.subject, "shown_size": size_text(m)}
                    for m in account().messages]
        if name == "message":
            msg = account().find(q.get("uid"))
            if msg is None:
                raise KeyError(f"no message {q.get('uid')!r}")
            return msg.data
        if name == "add":
            acc = account()
            if "text" in q:
                return [STATE.add_message(acc, q["text"].encode("utf-8", "surrogateescape"))]
            return [STATE.add_message(acc, generated_message(STATE.seq + 1, acc.login,
                                                             int(q.get("size", "2000"))))
                    for _ in range(int(q.get("count", "1")))]
        if name == "expire":
            gone = [sid for sid, s in STATE.sessions.items()
                    if "login" not in q or s.account is STATE.account(q["login"])]
            for sid in gone:
                del STATE.sessions[sid]
            return {"expired": len(gone)}
        if name == "sessions":
            return [{"id": s.sid, "login": s.account.login, "host": s.host, "page": s.page}
                    for s in STATE.sessions.values()]
        if name == "fault":
            STATE.rules.append(parse_rule(q, "fault"))
            return STATE.rules
        if name == "framing":
            rule = parse_rule(q, "framing")
            if "count" in q:
                STATE.rules.append(rule)
            else:
                STATE.framing = rule["mode"]
                STATE.chunks = rule.get("chunks", STATE.chunks)
            return {"framing": STATE.framing, "chunks": STATE.chunks, "rules": STATE.rules}
        if name == "hide":
            acc = account()
            acc.hide = {"keep": int(q.get("keep", "0")), "listings": int(q.get("listings", "1"))}
            return acc.hide
        if name == "browser_delete":
            acc = account()
            if "uid" in q:
                msg = acc.find(q["uid"])
            else:
                number = int(q.get("number", "0"))
                msg = acc.messages[number - 1] if 1 <= number <= len(acc.messages) else None
            if msg is None:
                raise KeyError(f"no message {q.get('uid') or q.get('number')!r}")
            acc.remove(msg)
            STATE.counters["browser_deleted"] += 1
            return {"deleted": msg.uid}
        if name == "browser_read":
            msg = account().find(q.get("uid"))
            if msg is None:
                raise KeyError(f"no message {q.get('uid')!r}")
            msg.unread = False
            return {"read": msg.uid}
        if name == "password":
            acc = account()
            ended = change_password(acc, q["password"], q.get("sessions", "keep"))
            return {"login": acc.login, "sessions_ended": ended}
        if name == "missing":
            if q.get("answer") not in ("404", "page"):
                raise ValueError(f"unknown answer {q.get('answer')!r}")
            STATE.missing_answer = q["answer"]
            return {"missing": STATE.missing_answer}
        if name == "faults":
            if q.get("clear"):
                STATE.rules.clear()
            return STATE.rules
        return None

    def control_answer(self, status, body, ctype):
        self.close_connection = True
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)


def change_password(account, password, sessions):
    """The user changes the account's password on the web (called with STATE.lock held); with
    sessions "end" its web sessions end too. The number of sessions ended."""
    if sessions not in ("keep", "end"):
        raise ValueError(f"unknown sessions {sessions!r}: keep or end")
    account.password = password
    gone = [sid for sid, s in STATE.sessions.items() if s.account is account] \
        if sessions == "end" else []
    for sid in gone:
        del STATE.sessions[sid]
    return len(gone)


# ---------------------------------------------------------------------------------------------
# Start-up


def load_account(state, login, password, maildir=None, generate=0, sizes=(), demo=False):
    account = state.add_account(login, password)
    if demo:
        for f in sorted(DEMO_DIR.glob("*.eml")):
            state.add_message(account, f.read_bytes())
        state.add_message(account, large_message(account.login))
        account.messages[0].unread = False  # the welcome message was read on the web
    if maildir:
        for f in sorted(Path(maildir).iterdir()):
            if f.is_file():
                state.add_message(account, f.read_bytes())
    for size in list(sizes) + [None] * generate:
        n = size if size is not None else 600 + (state.seq * 7919) % 6000
        state.add_message(account, generated_message(state.seq + 1, account.login, n))
    return account


def account_from_option(state, text):
    """LOGIN:PASSWORD[:SOURCE], SOURCE a directory, gen=N, or sizes=S1,S2,..."""
    login, _, rest = text.partition(":")
    password, _, source = rest.partition(":")
    if source.startswith("gen="):
        return load_account(state, login, password, generate=int(source[4:]))
    if source.startswith("sizes="):
        return load_account(state, login, password,
                            sizes=[int(n) for n in source[6:].split(",") if n])
    return load_account(state, login, password, maildir=source or None)


SAVE_FILE = "accounts.json"


def save_accounts(state, directory):
    """Writes every account (password, messages in listing order with their uids and read
    marks) and the uid sequence to directory, replacing the last save whole."""
    with state.lock:
        saved = {"seq": state.seq, "accounts": [
            {"login": a.login, "password": a.password,
             "messages": [{"uid": m.uid, "unread": m.unread,
                           "data": base64.b64encode(m.data).decode("ascii")}
                          for m in a.messages]}
            for a in state.accounts.values()]}
    path = Path(directory) / SAVE_FILE
    path.parent.mkdir(parents=True, exist_ok=True)
    part = path.with_name(SAVE_FILE + ".part")
    part.write_text(json.dumps(saved))
    os.replace(part, path)


def load_saved_accounts(state, directory):
    """Loads the accounts and the uid sequence of the last save in directory, if there is one;
    returns the accounts."""
    path = Path(directory) / SAVE_FILE
    if not path.exists():
        return []
    saved = json.loads(path.read_text())
    state.seq = saved["seq"]
    accounts = []
    for a in saved["accounts"]:
        account = state.add_account(a["login"], a["password"])
        for m in a["messages"]:
            message = Message(m["uid"], base64.b64decode(m["data"]))
            message.unread = m["unread"]
            account.add(message)
        accounts.append(account)
    return accounts


def use_tls(files):
    """With files (certificate, key), HTTPS connections are served with them."""
    global TLS_CONTEXT
    if not files:
        return
    TLS_CONTEXT = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    TLS_CONTEXT.minimum_version = ssl.TLSVersion.TLSv1_2
    TLS_CONTEXT.load_cert_chain(files[0], files[1])


def main(argv=None):
    global STATE
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog="control paths:\n" + CONTROL_HELP)
    ap.add_argument("--port", type=int, default=8080, help="port on 127.0.0.1 (0: any free)")
    ap.add_argument("--page-size", type=int, default=10, help="inbox rows a page")
    ap.add_argument("--idle-timeout", type=float, default=1800,
                    help="seconds after which an unused web session ends (0: never)")
    ap.add_argument("--keep-alive", type=float, default=15, metavar="SECONDS",
                    help="seconds a connection is kept for the next request (0: one request "
                         "a connection)")
    ap.add_argument("--framing", choices=FRAMINGS, default="length",
                    help="body framing of every answer (default Content-Length)")
    ap.add_argument("--chunks", help="chunk sizes for chunked answers, e.g. 1,7,4096")
    ap.add_argument("--proxy-auth", metavar="USER:PASS",
                    help="as a proxy, answer 407 until these Basic credentials come")
    ap.add_argument("--account", action="append", default=[], metavar="LOGIN:PASS[:SOURCE]",
                    help="an account; SOURCE a directory of messages, gen=N or sizes=S1,S2")
    ap.add_argument("--accounts", metavar="FILE",
                    help='JSON list of {"login", "password", "maildir", "generate", "sizes"}')
    ap.add_argument("--no-demo", action="store_true", help="leave out demo@zarneo.example")
    ap.add_argument("--fault", action="append", default=[], metavar="fault=F,kind=K,count=N",
                    help="a fault rule from the start, as for /_sim/fault")
    ap.add_argument("--request-log", metavar="FILE", help="append every request as a JSON line")
    ap.add_argument("--verbose", action="store_true", help="log requests on standard error")
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"),
                    help="also serve HTTPS (and CONNECT tunnels) with this certificate and key")
    ap.add_argument("--save-dir", metavar="DIR",
                    help="load the accounts saved in DIR at start (they take the place of the "
                         "demo account and --account of the same login), save them there at exit")
    opts = ap.parse_args(argv)
    use_tls(opts.tls)

    STATE = State(opts)
    saved = []
    if opts.save_dir:
        saved = load_saved_accounts(STATE, opts.save_dir)
        # SIGTERM ends the process without unwinding; as an exception it reaches the save.
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

    def unsaved(login):
        return STATE.account(login) not in saved

    if opts.chunks:
        STATE.chunks = [int(n) for n in opts.chunks.split(",") if int(n) > 0]
    if not opts.no_demo and unsaved("demo@zarneo.example"):
        load_account(STATE, "demo@zarneo.example", "demo", demo=True)
    for text in opts.account:
        if unsaved(text.partition(":")[0]):
            account_from_option(STATE, text)
    if opts.accounts:
        for a in json.loads(Path(opts.accounts).read_text()):
            if unsaved(a["login"]):
                load_account(STATE, a["login"], a["password"], a.get("maildir"),
                             a.get("generate", 0), a.get("sizes", ()))
    for text in opts.fault:
        STATE.rules.append(parse_rule(dict(p.split("=", 1) for p in text.split(",")), "fault"))

    class Server(ThreadingHTTPServer):
        """Each connection is accepted by the thread that serves it, and threads are kept between
        connections. No thread hands a connection to another: under the interpreter's lock
        those hand-overs cost the site more than the requests once a client downloads several
        messages at once (and a thread started per connection held the accept loop until it
        ran, which no web server does). When every waiting thread has taken a connection,
        another starts; up to IDLE_KEPT wait for the next one."""
        request_queue_size = socket.SOMAXCONN  # a burst of a thousand clients (default 5)
        IDLE_KEPT = 32

        def __init__(self, *args):
            super().__init__(*args)
            self.idle = 0
            self.idle_lock = threading.Lock()

        def serve_forever(self, poll_interval=0.5):
            self.add_acceptor()
            threading.Event().wait()  # the threads serve; this one waits for the end

        def add_acceptor(self):
            with self.idle_lock:
                self.idle += 1
            threading.Thread(target=self.accept_and_serve, daemon=True).start()

        def accept_and_serve(self):
            while True:
                try:
                    request, client_address = self.get_request()
                except OSError:  # a reset before the accept, or out of descriptors for now
                    time.sleep(0.01)
                    continue
                with self.idle_lock:
                    self.idle -= 1
                    last = self.idle == 0
                if last:
                    self.add_acceptor()
                self.process_request_thread(request, client_address)
                with self.idle_lock:
                    if self.idle >= self.IDLE_KEPT:
                        return
                    self.idle += 1

    server = Server(("127.0.0.1", opts.port), Handler)
    server.daemon_threads = True
    server.verbose = opts.verbose
    print(f"listening on 127.0.0.1:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        if opts.save_dir:
            save_accounts(STATE, opts.save_dir)


if __name__ == "__main__":
    main()
