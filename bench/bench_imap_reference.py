#!/usr/bin/env python3
"""bench_imap_reference.py - Karvel's IMAP answers against a reference IMAP server, dovecot-imapd
on a Maildir of the same messages, in the same run:

- SELECT INBOX (the command to its tagged OK), and Karvel's own CPU time for it;
- a later sync: connect, LOGIN, SELECT, UID FETCH 1:* (FLAGS), LOGOUT;
- FETCH 1:* BODY.PEEK[HEADER.FIELDS (the 14 fields a desktop client asks for)];
- UID SEARCH TEXT of a word in no message, and of a word only in a base64 part of 1 % of them;
- the first POP3 STAT of 5,000 messages (ten a page) against one curl fetching the same inbox
  pages from the site, in wall time and in CPU.

The messages are a mix generated from a seed: plain text, quoted-printable Latin-1,
multipart/alternative, attachments in base64, encoded subjects and names. The simulated site
holds them for Karvel (its store filled by a first sync before anything is timed) and the same
bytes are the reference's Maildir (its index and cache built by the same first sync). The
reference runs as a throw-away instance on a loopback port: a private base_dir and state_dir,
plain-text login, no SSL, nothing of the system's configuration read. Each figure is 7 pairs
(one measurement of each side, the order alternating from pair to pair); the table shows the
median of each side, each side's best and the median of the pairs' ratios (Karvel / reference).
With taskset, Karvel, the reference and curl share the same few cores and the site and this
client run on the others.

Every process it starts is stopped by its pid, every temporary directory removed.

Usage: bench_imap_reference.py [N] [--pairs P] [--seed S] [--cores C]   (N: messages, 10,000)
"""

import argparse
import base64
import os
import pwd
import quopri
import random
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import time
from datetime import datetime, timedelta, timezone
from email.header import Header
from email.utils import format_datetime
from pathlib import Path

from benchlib import (Karvel, LineConnection, Pop, Site, cpu_seconds, curl, free_port,
                      web_login, CGIURL, WEBMAIL_HOST)

DOVECOT = Path("/usr/sbin/dovecot")
USER, PASSWORD = "bench", "pw"
POP_USER = "popbench"
POP_COUNT = 5000
PAGE_SIZE = 10
HEADER_FIELDS = ("From To Cc Bcc Subject Date Message-ID Priority X-Priority References "
                 "Newsgroups In-Reply-To Content-Type Reply-To")
ABSENT_WORD = "quizzaciously"  # in no message
BASE64_WORD = "vellichorium"  # only in a base64 text part of 1 % of the messages
SELECT_BLOCK_SECONDS = 0.5  # a side's SELECTs in one pair span at least this
SELECT_BLOCK_MIN = 5
PAUSE = 0.5  # before a later sync: Karvel closes an account once its last session has gone

WORDS = ("account after again answer april autumn before budget change client company copy "
         "daily dinner draft early evening figure final friday garden holiday invoice journey "
         "kitchen letter march meeting minutes monday morning notes office order paper plan "
         "price project quarter question report review river sales schedule second service "
         "short spring station summer table team thanks ticket today train travel tuesday "
         "update version visit week winter work year yesterday").split()
LATIN1_WORDS = ("caf\xe9 r\xe9sum\xe9 na\xefve \xfcber Gr\xfc\xdfe M\xe4rz K\xf6ln "
                "fa\xe7ade ni\xf1o \xe9t\xe9 cr\xe8me d\xe9j\xe0").split()
NAMES = ("Ann Baker", "Bruno M\xfcller", "Carla Rossi", "Dmitri Ivanov", "\xc9lise Dubois",
         "Femi Adeyemi", "Grete Olsen", "Hiro Tanaka", "Inès Martín", "Jonas Berg")


# ---- the messages --------------------------------------------------------------------------

def words(rnd, n, pool=WORDS):
    return " ".join(rnd.choice(pool) for _ in range(n))


def paragraph_lines(rnd, size, pool=WORDS):
    """Lines of some 60-70 characters of words, about size characters in all."""
    lines, total = [], 0
    while total < size:
        line = words(rnd, rnd.randint(8, 11), pool).capitalize() + "."
        lines.append(line)
        total += len(line) + 2
    return lines


def address(rnd, k):
    name = NAMES[k % len(NAMES)]
    mailbox = name.split()[0].lower().encode("ascii", "ignore").decode() or "user"
    shown = encoded(name, "utf-8") if not name.isascii() else f'"{name}"'
    return f"{shown} <{mailbox}.{k % 97}@example.org>"


def encoded(text, charset):
    """An encoded word (base64 for UTF-8, quoted-printable for Latin-1), folded with CR LF."""
    return Header(text, charset).encode(linesep="\r\n")


def subject(rnd, i):
    text = f"{words(rnd, rnd.randint(2, 6)).capitalize()} {i}"
    if i % 3 == 0:  # a third in UTF-8, a sixth in Latin-1
        return encoded(f"{text} {rnd.choice(LATIN1_WORDS)}", "utf-8")
    if i % 6 == 1:
        return encoded(f"{text} {rnd.choice(LATIN1_WORDS)}", "iso-8859-1")
    return text


def head(rnd, i, fields):
    when = datetime(2026, 1, 1, tzinfo=timezone(timedelta(hours=1))) + timedelta(minutes=37 * i)
    lines = [f"Message-ID: <m{i}.{rnd.randint(1000, 9999)}@example.org>",
             f"Date: {format_datetime(when)}",
             f"From: {address(rnd, i)}",
             f"To: {address(rnd, i + 3)}"]
    if i % 4 == 0:
        lines.append(f"Cc: {address(rnd, i + 5)}, {address(rnd, i + 7)}")
    lines.append(f"Subject: {subject(rnd, i)}")
    if i % 5 == 0:
        lines.append(f"In-Reply-To: <m{i - 1}@example.org>")
        lines.append(f"References: <m{i - 2}@example.org> <m{i - 1}@example.org>")
    if i % 11 == 0:
        lines.append("X-Priority: 3 (Normal)")
    lines.append("Received: from mx.example.org by mail.example.org; " + words(rnd, 3))
    lines.append("MIME-Version: 1.0")
    return lines + fields


def body_text(lines):
    return "\n".join(lines) + "\n"


def base64_lines(data):
    return base64.encodebytes(data).decode()


def quoted_printable(text, charset):
    return quopri.encodestring(text.encode(charset)).decode("ascii")


def message(rnd, i, base64_word):
    """Message i of the mix; base64_word puts BASE64_WORD into a base64 text attachment."""
    kind = i % 10
    if base64_word:
        text = paragraph_lines(rnd, 600) + [f"The {BASE64_WORD.capitalize()} notes follow."] + \
            paragraph_lines(rnd, 400)
        b = "=_b%d" % i
        return ("\r\n".join(head(rnd, i, [f'Content-Type: multipart/mixed; boundary="{b}"']))
                + f"\r\n\r\n--{b}\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
                + body_text(paragraph_lines(rnd, 300))
                + f"--{b}\r\nContent-Type: text/plain; charset=utf-8; name=\"notes.txt\"\r\n"
                + "Content-Transfer-Encoding: base64\r\n"
                + "Content-Disposition: attachment; filename=\"notes.txt\"\r\n\r\n"
                + base64_lines(body_text(text).encode()) + f"--{b}--\r\n").encode()
    if kind < 4:  # plain text
        return ("\r\n".join(head(rnd, i, ["Content-Type: text/plain; charset=us-ascii"]))
                + "\r\n\r\n" + body_text(paragraph_lines(rnd, rnd.randint(800, 4000)))).encode()
    if kind < 6:  # quoted-printable Latin-1
        text = body_text(paragraph_lines(rnd, rnd.randint(800, 3000), WORDS + LATIN1_WORDS))
        qp = quoted_printable(text, "latin-1")
        return ("\r\n".join(head(rnd, i, ["Content-Type: text/plain; charset=iso-8859-1",
                                          "Content-Transfer-Encoding: quoted-printable"]))
                + "\r\n\r\n" + qp).encode()
    b = "=_b%d" % i
    if kind < 8:  # text and HTML
        lines = paragraph_lines(rnd, rnd.randint(600, 2500))
        html = "<html><body>" + "".join(f"<p>{line}</p>\n" for line in lines) + \
            "</body></html>\n"
        html_qp = quoted_printable(html, "utf-8")
        return ("\r\n".join(head(rnd, i, [f'Content-Type: multipart/alternative; boundary="{b}"']))
                + f"\r\n\r\n--{b}\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
                + body_text(lines)
                + f"--{b}\r\nContent-Type: text/html; charset=utf-8\r\n"
                + "Content-Transfer-Encoding: quoted-printable\r\n\r\n" + html_qp
                + f"--{b}--\r\n").encode()
    # text with a binary attachment in base64
    name, ctype = rnd.choice((("report.pdf", "application/pdf"), ("photo.jpg", "image/jpeg"),
                              ("data.zip", "application/zip")))
    blob = rnd.randbytes(rnd.randint(3000, 40000))
    return ("\r\n".join(head(rnd, i, [f'Content-Type: multipart/mixed; boundary="{b}"']))
            + f"\r\n\r\nThis is a multi-part message in MIME format.\r\n"
            + f"--{b}\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
            + body_text(paragraph_lines(rnd, rnd.randint(200, 1200)))
            + f"--{b}\r\nContent-Type: {ctype}; name=\"{name}\"\r\n"
            + "Content-Transfer-Encoding: base64\r\n"
            + f"Content-Disposition: attachment; filename=\"{name}\"\r\n\r\n"
            + base64_lines(blob) + f"--{b}--\r\n").encode()


def base64_word_messages(n):
    """The indexes of the messages that carry BASE64_WORD: one in a hundred, at least one."""
    step = min(100, n)
    return {i for i in range(n) if i % step == step // 2}


def mail_mix(n, seed):
    """The n messages, with CR LF line ends throughout (as the site stores them)."""
    rnd = random.Random(seed)
    marked = base64_word_messages(n)
    return [message(rnd, i, i in marked).replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
            for i in range(n)]


def write_messages(messages, site_dir, maildir):
    """The messages as files the site loads in name order, and as the same bytes in a Maildir
    (unread, the size in the name as delivery agents write it)."""
    site_dir.mkdir()
    for sub in ("cur", "new", "tmp"):
        (maildir / sub).mkdir(parents=True)
    for k, data in enumerate(messages):
        (site_dir / f"{k:06d}.eml").write_bytes(data)
        (maildir / "cur" / f"{1767225600 + k}.M{k}P1.bench,S={len(data)}:2,").write_bytes(data)


# ---- the processes -------------------------------------------------------------------------

class Cores:
    """The cores of the servers (Karvel, the reference, curl) and of the rest (the site, this
    client), when taskset is there and there are enough of them; else nothing is pinned."""

    def __init__(self, count):
        allowed = sorted(os.sched_getaffinity(0))
        self.servers = None
        if shutil.which("taskset") and len(allowed) >= 2 * count:
            self.servers = allowed[:count]
            os.sched_setaffinity(0, allowed[count:])  # the site started later inherits it

    def prefix(self):
        return ["taskset", "-c", self.list()] if self.servers else []

    def list(self):
        return ",".join(map(str, self.servers))

    def pin(self, pid):
        """Every thread of a running process onto the servers' cores."""
        if self.servers:
            subprocess.run(["taskset", "-a", "-p", "-c", self.list(), str(pid)], check=True,
                           stdout=subprocess.DEVNULL)

    def __str__(self):
        return f"pinned to cores {self.list()}" if self.servers else "not pinned"


def children_of(pid):
    """The pids of the processes whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = Path(f"/proc/{entry}/stat").read_text()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                found.append(int(entry))
    return found


class Dovecot:
    """A throw-away dovecot on a loopback port serving root/Maildir to USER with PASSWORD in
    plain text: its own base_dir, state_dir and log, nothing of the system's configuration.
    Stopped by its master's pid; a child process left after the master is stopped by its pid."""

    def __init__(self, root, cores):
        self.root = root
        self.cores = cores
        self.proc = None
        self.port = free_port()

    def configure(self):
        r = self.root
        for sub in ("run", "state", "home"):
            (r / sub).mkdir()
        # As root dovecot serves mail as an ordinary user only (nobody here) and runs its
        # internal and login processes as its own users; otherwise all as the caller.
        root = os.getuid() == 0
        uid, gid = (65534, 65534) if root else (os.getuid(), os.getgid())
        me = pwd.getpwuid(os.getuid()).pw_name
        internal, login = ("dovecot", "dovenull") if root else (me, me)
        (r / "dovecot.conf").write_text(
            f"base_dir = {r}/run\nstate_dir = {r}/state\nlog_path = {r}/dovecot.log\n"
            f"protocols = imap\nlisten = 127.0.0.1\nssl = no\n"
            f"disable_plaintext_auth = no\nauth_mechanisms = plain login\n"
            f"mail_location = maildir:{r}/Maildir\n"
            f"first_valid_uid = 1\nfirst_valid_gid = 1\n"
            f"default_internal_user = {internal}\ndefault_login_user = {login}\n"
            f"passdb {{\n  driver = static\n  args = password={PASSWORD}\n}}\n"
            f"userdb {{\n  driver = static\n  args = uid={uid} gid={gid} home={r}/home\n}}\n"
            f"service imap-login {{\n"
            f"  inet_listener imap {{\n    address = 127.0.0.1\n    port = {self.port}\n  }}\n"
            f"  inet_listener imaps {{\n    port = 0\n  }}\n}}\n")
        if root:
            for path in (r.parent, r):  # the reference's processes reach its files
                os.chmod(path, 0o755)
            for path in [r / "Maildir", *(r / "Maildir").rglob("*"), r / "home"]:
                os.chown(path, uid, gid)

    def __enter__(self):
        self.configure()
        with open(self.root / "stderr.txt", "wb") as err:
            self.proc = subprocess.Popen(
                [*self.cores.prefix(), str(DOVECOT), "-F", "-c", str(self.root / "dovecot.conf")],
                stdout=subprocess.DEVNULL, stderr=err)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                said = [(self.root / name).read_text(errors="replace")
                        for name in ("stderr.txt", "dovecot.log") if (self.root / name).exists()]
                raise RuntimeError("the reference server ended at start-up: " + "".join(said))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                    if s.recv(100).startswith(b"* OK"):
                        return self
            except OSError:
                time.sleep(0.05)
        self.__exit__()
        raise RuntimeError("the reference server did not listen")

    def __exit__(self, *exc):
        if self.proc is None:
            return
        children = children_of(self.proc.pid)
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=30)
        for pid in children:  # a child of the master that outlived it, by its pid
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc = None


class Imap(LineConnection):
    """A raw IMAP connection: tagged commands, literals read by their counts and kept."""

    def __init__(self, port):
        self.tag = 0
        super().__init__(port)

    def take(self, n):
        while len(self.buf) < n:
            self._fill()
        data = bytes(self.buf[:n])
        del self.buf[:n]
        return data

    def command(self, text):
        """Sends a command; returns its untagged lines (literals in them) once it ends in OK."""
        self.tag += 1
        tag = b"r%d " % self.tag
        self.sock.sendall(tag + text.encode() + b"\r\n")
        lines = []
        while True:
            line = self.line()
            while line.endswith(b"}") and b"{" in line:
                size = line[line.rindex(b"{") + 1:-1]
                if not size.isdigit():
                    break
                line += b"\r\n" + self.take(int(size)) + self.line()
            if line.startswith(tag):
                if not line.startswith(tag + b"OK"):
                    raise RuntimeError(f"{text}: {line!r}")
                return lines
            lines.append(line)

    def login(self):
        self.command(f"LOGIN {USER} {PASSWORD}")
        return self

    def logout(self):
        self.command("LOGOUT")
        self.close()


def timed(f):
    t0 = time.perf_counter()
    result = f()
    return time.perf_counter() - t0, result


# ---- the figures ---------------------------------------------------------------------------

class Figure:
    """One row: each pair's Karvel and reference figures (seconds), or Karvel's alone. The goal
    is the highest ratio (a number), the highest median of Karvel's figure in seconds (a
    number with most_seconds), or None."""

    def __init__(self, what, goal=None, most_seconds=False):
        self.what, self.goal, self.most_seconds = what, goal, most_seconds
        self.karvel, self.reference = [], []

    def add(self, karvel, reference=None):
        self.karvel.append(karvel)
        if reference is not None:
            self.reference.append(reference)

    @staticmethod
    def shown(values):
        return (f"{statistics.median(values) * 1000:.1f} ms "
                f"(best {min(values) * 1000:.1f})") if values else "-"

    def ratio(self):
        if not self.reference:
            return None
        return statistics.median(k / r for k, r in zip(self.karvel, self.reference) if r > 0)

    def verdict(self):
        if self.goal is None:
            return "-"
        if self.most_seconds:
            text, value = f"under {self.goal * 1000:g} ms", statistics.median(self.karvel)
        else:
            text, value = f"at most {self.goal:.1f}x", self.ratio()
        return text + (" (met)" if value <= self.goal else " (not met)")

    def row(self):
        r = self.ratio()
        return (self.what, self.shown(self.karvel), self.shown(self.reference),
                f"{r:.2f}x" if r is not None else "-", self.verdict())


def pairs(count, karvel, reference):
    """count pairs (karvel(), reference()), the order alternating from pair to pair."""
    got = []
    for k in range(count):
        if k % 2 == 0:
            a = karvel()
            got.append((a, reference()))
        else:
            b = reference()
            got.append((karvel(), b))
    return got


def select_block(port, karvel_pid=None):
    """The first SELECT of new connections (each logged in first, logged out after), for at
    least SELECT_BLOCK_SECONDS: the median SELECT and the CPU time of the process karvel_pid
    per SELECT, averaged over them all."""
    times, cpu = [], 0
    start = time.perf_counter()
    while len(times) < SELECT_BLOCK_MIN or time.perf_counter() - start < SELECT_BLOCK_SECONDS:
        imap = Imap(port).login()
        cpu0 = cpu_seconds(karvel_pid) if karvel_pid else 0
        times.append(timed(lambda: imap.command("SELECT INBOX"))[0])
        cpu += cpu_seconds(karvel_pid) - cpu0 if karvel_pid else 0
        imap.logout()
    return statistics.median(times), cpu / len(times)


def later_sync(port):
    time.sleep(PAUSE)
    t0 = time.perf_counter()
    imap = Imap(port)
    imap.login()
    imap.command("SELECT INBOX")
    flags = imap.command("UID FETCH 1:* (FLAGS)")
    imap.logout()
    return time.perf_counter() - t0, len(flags)


def first_sync(port, n):
    """What fills a store: SELECT, every message's flags and header fields."""
    imap = Imap(port).login()
    imap.command("SELECT INBOX")
    flags = imap.command("UID FETCH 1:* (FLAGS)")
    imap.command(f"UID FETCH 1:* (BODY.PEEK[HEADER.FIELDS ({HEADER_FIELDS})])")
    imap.logout()
    if len(flags) != n:
        raise SystemExit(f"bench_imap_reference: port {port} holds {len(flags)} messages, "
                         f"not {n}")


def searched(imap, word):
    lines = imap.command(f"UID SEARCH TEXT {word}")
    return sum(len(line.split()) - 2 for line in lines if line.startswith(b"* SEARCH"))


def first_stat(karvel, count):
    """A new POP3 connection's STAT, which reads the whole web inbox: wall and Karvel's CPU."""
    time.sleep(0.05)
    pop = Pop(karvel.port)
    if not pop.login(POP_USER, PASSWORD).startswith(b"+OK"):
        raise SystemExit("bench_imap_reference: the POP3 login was refused")
    cpu0 = cpu_seconds(karvel.pid)
    wall, reply = timed(lambda: pop.cmd("STAT"))
    cpu = cpu_seconds(karvel.pid) - cpu0
    if reply.split()[:2] != [b"+OK", str(count).encode()]:
        raise SystemExit(f"bench_imap_reference: STAT gave {reply!r}")
    pop.cmd("QUIT")
    pop.close()
    return wall, cpu


class Run:
    """Karvel and the reference, each holding the same n messages after a first sync."""

    def __init__(self, args, cores, site, karvel, imap_port, dovecot):
        self.n, self.pairs, self.cores = args.n, args.pairs, cores
        self.site, self.karvel, self.imap_port, self.dovecot = site, karvel, imap_port, dovecot


def bench_select(run):
    cpu = []

    def karvel():
        wall, c = select_block(run.imap_port, run.karvel.pid)
        cpu.append(c)
        return wall

    select = Figure("SELECT INBOX, the first of a connection", 1.0)
    for k, r in pairs(run.pairs, karvel, lambda: select_block(run.dovecot.port)[0]):
        select.add(k, r)
    select_cpu = Figure("the same, Karvel's own CPU time", 0.002, most_seconds=True)
    for c in cpu:
        select_cpu.add(c)
    return [select, select_cpu]


def bench_later_sync(run):
    def sync(port):
        wall, got = later_sync(port)
        if got != run.n:
            raise SystemExit(f"bench_imap_reference: a later sync saw {got} messages")
        return wall

    later = Figure("a later sync: connect, LOGIN, SELECT, UID FETCH 1:* (FLAGS), LOGOUT", 1.5)
    for k, r in pairs(run.pairs, lambda: sync(run.imap_port), lambda: sync(run.dovecot.port)):
        later.add(k, r)
    return [later]


def bench_headers(run, k_imap, d_imap):
    def fetch(imap):
        wall, lines = timed(lambda: imap.command(
            f"FETCH 1:* BODY.PEEK[HEADER.FIELDS ({HEADER_FIELDS})]"))
        if len(lines) != run.n:
            raise SystemExit(f"bench_imap_reference: the header fetch gave {len(lines)}")
        return wall

    headers = Figure("FETCH 1:* BODY.PEEK[HEADER.FIELDS (14 fields)]", 1.0)
    for k, r in pairs(run.pairs, lambda: fetch(k_imap), lambda: fetch(d_imap)):
        headers.add(k, r)
    return [headers]


def bench_search(run, k_imap, d_imap):
    """Both words; each answer must name the messages that hold the word, decoded."""
    expected = len(base64_word_messages(run.n))
    rows = []
    for word, found, what in ((ABSENT_WORD, 0, "a word in no message"),
                              (BASE64_WORD, expected,
                               f"a word in a base64 part of {expected} of the messages")):
        def search(imap, side):
            wall, got = timed(lambda: searched(imap, word))
            if got != found:
                raise SystemExit(f"bench_imap_reference: {side} found {word} in {got} "
                                 f"messages, not {found}")
            return wall

        figure = Figure(f"UID SEARCH TEXT, {what}", 0.8)
        for k, r in pairs(run.pairs, lambda: search(k_imap, "Karvel"),
                          lambda: search(d_imap, "the reference")):
            figure.add(k, r)
        rows.append(figure)
    return rows


def bench_first_stat(run, count):
    """Karvel's first STAT against curl reading the same pages, on the same cores."""
    pages = (count + PAGE_SIZE - 1) // PAGE_SIZE
    sid = web_login(run.site.port, POP_USER, PASSWORD)
    base = f"http://{WEBMAIL_HOST}{CGIURL}?ID={sid}&Act_Msgs=1&Folder=INBOX"
    urls = [base] + [base + "&Page=next"] * (pages - 1)
    wall = Figure(f"first POP3 STAT of {count} messages (against curl reading the same pages)",
                  1.0)
    cpu = Figure("the same, CPU time", 1.0)
    for k, r in pairs(run.pairs, lambda: first_stat(run.karvel, count),
                      lambda: curl(run.site.port, urls, run.cores.prefix())):
        wall.add(k[0], r[0])
        cpu.add(k[1], r[1])
    return [wall, cpu]


def prepare(root, n, seed, pop_count):
    """The mix in root/site (the IMAP account), root/dovecot/Maildir and, its first pop_count
    messages, root/pop (the POP3 account)."""
    print(f"Generating {n} messages (seed {seed}) ...", flush=True)
    write_messages(mail_mix(n, seed), root / "site", root / "dovecot" / "Maildir")
    (root / "pop").mkdir()
    for k in range(pop_count):
        os.link(root / "site" / f"{k:06d}.eml", root / "pop" / f"{k:06d}.eml")


def measure(args, cores, root):
    pop_count = min(POP_COUNT, args.n)
    prepare(root, args.n, args.seed, pop_count)
    imap_port = free_port()
    with Site("--no-demo", "--page-size", PAGE_SIZE,
              "--account", f"{USER}:{PASSWORD}:{root / 'site'}",
              "--account", f"{POP_USER}:{PASSWORD}:{root / 'pop'}") as site, \
            Karvel(site, 10, "--imap-port", imap_port,
                   "--state-dir", root / "state") as karvel, \
            Dovecot(root / "dovecot", cores) as dovecot:
        cores.pin(karvel.pid)
        run = Run(args, cores, site, karvel, imap_port, dovecot)
        print(f"Karvel and the reference {cores}; first syncs of {args.n} messages ...",
              flush=True)
        first_sync(imap_port, args.n)
        first_sync(dovecot.port, args.n)
        figures = bench_select(run) + bench_later_sync(run)
        k_imap, d_imap = Imap(imap_port).login(), Imap(dovecot.port).login()
        for imap in (k_imap, d_imap):
            imap.command("SELECT INBOX")
        figures += bench_headers(run, k_imap, d_imap) + bench_search(run, k_imap, d_imap)
        k_imap.logout()
        d_imap.logout()
        return figures + bench_first_stat(run, pop_count)


def print_table(figures, args, cores):
    rows = [("what", "Karvel", "reference", "ratio", "goal")] + [f.row() for f in figures]
    print(f"\n{args.n} messages; {args.pairs} interleaved pairs, servers {cores}; "
          "median (best); ratio: the median of the pairs' Karvel / reference. The reference "
          "is dovecot-imapd on a Maildir of the same messages, curl for the STAT")
    widths = [max(len(r[c]) for r in rows) for c in range(5)]
    for r in rows:
        print("  ".join(cell.ljust(w) for cell, w in zip(r, widths)).rstrip())


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("n", nargs="?", type=int, default=10000, help="messages (default 10000)")
    ap.add_argument("--pairs", type=int, default=7, help="measurements of each side")
    ap.add_argument("--seed", type=int, default=2026, help="the seed of the message mix")
    ap.add_argument("--cores", type=int, default=4, help="cores of the servers when pinned")
    args = ap.parse_args()
    if not DOVECOT.exists():
        print("bench_imap_reference: skipped, dovecot-imapd is not installed "
              "(apt-get install dovecot-imapd)")
        return
    cores = Cores(args.cores)
    with tempfile.TemporaryDirectory(prefix="karvel-refbench-") as tmp:
        figures = measure(args, cores, Path(tmp))
    print_table(figures, args, cores)


if __name__ == "__main__":
    main()
