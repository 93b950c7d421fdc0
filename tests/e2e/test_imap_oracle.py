"""test_imap_oracle.py - Karvel's IMAP dialogue against a reference IMAP server's.

The same messages go to the simulated site (which a real karvel serves) and into a Maildir that
the reference server (dovecot-imapd, test-only: see dovecot_oracle.py) serves; then the same
sessions run, a command at a time, against both, and each answer must agree:
- an empty mailbox: sequence numbers and "*" there (tagged BAD), UID sets (absent UIDs are
  ignored), invalid tags (an untagged BAD);
- the messages delivered: STATUS, EXAMINE and SELECT with their RECENT count, FETCH FLAGS with
  \\Recent, SEARCH RECENT/NEW/OLD, SEARCH on decoded text (encoded words B and Q in iso-8859-1
  and utf-8, base64 and quoted-printable bodies, a charset literal, non-ASCII case folding),
  numbers beyond the mailbox, a message that arrives while two sessions have the mailbox
  selected (recent in one of them);
- a message delivered between sessions (STATUS counts it recent, the next SELECT takes it), and
  a last session in which nothing is recent any more.
Answers are compared after normalising only what servers may choose: the UIDVALIDITY value, the
text after OK/NO/BAD/BYE, the capabilities listed, the untagged codes of extensions only the
reference announces, and the order of untagged answers, of flags in a list and of the numbers
SEARCH returns. Where the reference breaks RFC 3501, EXCEPTIONS gives Karvel's answer instead
and why; each must still differ from the reference's. The test is skipped when the reference
server cannot be had."""

import base64
import contextlib
import re
import socket
import subprocess
import time
import unittest

from dovecot_oracle import DovecotMaildir, ensure_dovecot
from imap_runner import LOGIN, PASSWORD, USER, ImapGateway
from karvel_runner import SANITIZER_MARKS


def crlf(text):
    return text.replace(b"\n", b"\r\n")


def b64(text):
    """Base64 of text in lines of 76, as mail carries it."""
    return base64.encodebytes(text)


def encoded_word(charset, text):
    return b"=?%s?b?%s?=" % (charset, base64.b64encode(text))


# Each message shows a way of encoding text that SEARCH must see through. All are ASCII or
# UTF-8, the form in which the site takes them.
BASE64_TEXT = ("Für die Übersicht: the report is long enough for its base64 to take "
               "several lines of text, and then the secretword sits where one line of base64 "
               "ends and the next begins. Crème brûlée for dessert.\n").encode()
MESSAGES = [
    # 1: Q-encoded iso-8859-1 in the subject and the sender's name
    crlf(b"From: =?iso-8859-1?q?J=F6rg_Br=E4uer?= <joerg@example.org>\n"
         b"To: team@example.net\n"
         b"Subject: =?iso-8859-1?q?Z=FCrich?= meeting\n"
         b"Date: Tue, 1 Dec 2026 10:00:00 +0100\n\n"
         b"The agenda follows.\n"),
    # 2: B-encoded utf-8, Latin and Cyrillic
    crlf(b"From: " + encoded_word(b"utf-8", "Åse Ærø".encode()) +
         b" <aase@example.dk>\n"
         b"To: " + encoded_word(b"UTF-8", "Ĳsbrand Øster".encode()) +
         b" <ijs@example.nl>\n"
         b"Subject: " + encoded_word(b"utf-8", "Grüße aus Москва".encode()) + b"\n"
         b"Date: Wed, 2 Dec 2026 11:00:00 +0100\n\n"
         b"Short text.\n"),
    # 3: two adjacent encoded words (Q utf-8, B iso-8859-1): the blank between them goes
    crlf(b"From: plain@example.com\n"
         b"Cc: " + encoded_word(b"ISO-8859-1", "Cédric Müller".encode("latin-1")) +
         b" <cm@example.fr>\n"
         b"Bcc: =?utf-8?q?=C3=93lafur_=C3=9E=C3=B3r?= <olafur@example.is>\n"
         b"Subject: =?utf-8?q?Stra=C3=9Fenfest_in_K=C3=B6ln?= " +
         encoded_word(b"iso-8859-1", " am Rhein".encode("latin-1")) + b"\n"
         b"Date: Thu, 3 Dec 2026 12:00:00 +0100\n\n"
         b"See you there.\n"),
    # 4: a base64 body, the searched word across a line of the base64
    crlf(b"From: report@example.org\nSubject: the report\n"
         b"Date: Fri, 4 Dec 2026 13:00:00 +0100\nMIME-Version: 1.0\n"
         b"Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n\n" +
         b64(BASE64_TEXT)),
    # 5: quoted-printable with soft line breaks, one inside a UTF-8 sequence
    crlf(b"From: qp@example.org\nSubject: soft breaks\n"
         b"Date: Sat, 5 Dec 2026 14:00:00 +0100\nMIME-Version: 1.0\n"
         b"Content-Type: text/plain; charset=utf-8\n"
         b"Content-Transfer-Encoding: quoted-printable\n\n"
         b"This sentence is folded by a soft li=\nne break, and then: caf=C3=\n=A9 au lait.\n"),
    # 6: quoted-printable iso-8859-1
    crlf(b"From: ete@example.fr\nSubject: saisons\n"
         b"Date: Sun, 6 Dec 2026 15:00:00 +0100\nMIME-Version: 1.0\n"
         b"Content-Type: text/plain; charset=iso-8859-1\n"
         b"Content-Transfer-Encoding: quoted-printable\n\n"
         b"L'=E9t=E9 est chaud.\n"),
    # 7: a word inside a base64 attachment of a multipart
    crlf(b"From: files@example.org\nSubject: attached\n"
         b"Date: Mon, 7 Dec 2026 16:00:00 +0100\nMIME-Version: 1.0\n"
         b"Content-Type: multipart/mixed; boundary=\"b7\"\n\n"
         b"--b7\nContent-Type: text/plain\n\nSee the attachment.\n"
         b"--b7\nContent-Type: text/plain; charset=utf-8; name=\"notes.txt\"\n"
         b"Content-Transfer-Encoding: base64\n"
         b"Content-Disposition: attachment; filename=\"notes.txt\"\n\n" +
         b64("The hiddenword is in the notes, with Århus.\n".encode()) +
         b"--b7--\n"),
    # 8: the same words in plain ASCII, without accents: found only where asked so
    crlf(b"From: Jorg <jorg@example.com>\nSubject: Zurich, plain\n"
         b"Date: Tue, 8 Dec 2026 17:00:00 +0100\n\n"
         b"A secret word and Koln, and Z=FCrich written out.\n"),
]
# Delivered while the first session has the mailbox selected, and between two sessions.
LATE = crlf(b"From: late@example.org\nSubject: late arrival\n\nIt came while you looked.\n")
LATER = crlf(b"From: later@example.org\nSubject: between sessions\n\nNobody looked.\n")


def utf8_search(key, value, uid=False):
    """SEARCH CHARSET UTF-8 key {n} value: non-ASCII text goes as a literal."""
    data = value.encode()
    return b"%sSEARCH CHARSET UTF-8 %s {%d}\r\n%s" % (b"UID " if uid else b"", key.encode(),
                                                    len(data), data)


# (label, command, the message numbers it must find): each finds what its messages were made
# to show, in both servers.
SEARCHES = [
    ("subject literal", utf8_search("SUBJECT", "Zürich"), [1]),
    ("subject lower case", utf8_search("SUBJECT", "zürich"), [1]),
    ("subject upper case", utf8_search("SUBJECT", "ZÜRICH"), [1]),
    ("subject without accent", b'SEARCH SUBJECT "zurich"', [8]),
    ("subject raw encoding", b'SEARCH SUBJECT "Z=FCrich"', []),
    ("subject B utf-8", utf8_search("SUBJECT", "Grüße"), [2]),
    ("subject cyrillic case", utf8_search("SUBJECT", "МОСКВА"), [2]),
    ("subject adjacent words", utf8_search("SUBJECT", "Köln am Rhein"), [3]),
    ("subject accent case", utf8_search("SUBJECT", "kÖLN"), [3]),
    ("header subject", utf8_search("HEADER SUBJECT", "zürich"), [1]),
    ("from Q latin-1", utf8_search("FROM", "Jörg"), [1]),
    ("from upper case", utf8_search("FROM", "JÖRG BRÄUER"), [1]),
    ("from B utf-8 case", utf8_search("FROM", "åSE æRØ"), [2]),
    ("from address", b"SEARCH FROM jorg@example", [8]),
    ("to B utf-8 case", utf8_search("TO", "ĳsbrand"), [2]),
    ("cc B latin-1", utf8_search("CC", "MÜLLER"), [3]),
    ("bcc Q utf-8 case", utf8_search("BCC", "ólafur þÓR"), [3]),
    ("body base64", b"SEARCH BODY secretword", [4]),
    ("body base64 non-ASCII", utf8_search("BODY", "CRÈME BRÛLÉE"), [4]),
    ("body base64 part", b"SEARCH BODY hiddenword", [7]),
    ("body base64 part case", utf8_search("BODY", "århus"), [7]),
    ("body soft break", b'SEARCH BODY "soft line break"', [5]),
    ("body soft break in UTF-8", utf8_search("BODY", "CAFÉ au lait"), [5]),
    ("body QP latin-1", utf8_search("BODY", "été"), [6]),
    ("body QP latin-1 case", utf8_search("BODY", "ÉTÉ"), [6]),
    ("body plain", b'SEARCH BODY "secret word"', [8]),
    ("body not header", b"SEARCH BODY meeting", []),
    ("text header word", utf8_search("TEXT", "zürich"), [1]),
    ("text base64", b"SEARCH TEXT secretword", [4]),
    ("text part", b"SEARCH TEXT HIDDENWORD", [7]),
    ("uid search", utf8_search("SUBJECT", "KÖLN", uid=True), [3]),
    ("not and or", b"SEARCH NOT OR SUBJECT zurich BODY secretword", [1, 2, 3, 5, 6, 7]),
]

N = len(MESSAGES)
BEYOND = N + 1

# A session: its name, the messages delivered before it, and its steps, each (label, command)
# or (label, command, OTHER) for a second connection that the session opens at its first such
# step and keeps to its end.
OTHER = "other"


class Until:
    """A command sent (first delivering a message, if given) until its answer matches
    pattern: karvel learns of the site's messages at its poll interval, the reference at once."""

    def __init__(self, command, pattern, deliver=None):
        self.command, self.pattern, self.deliver = command, pattern, deliver


class Untagged:
    """A command line that the server may not take a tag from: it goes out as it is, and a
    NOOP follows to end its answer."""

    def __init__(self, line):
        self.line = line


# Tags RFC 3501 does not allow (tag = 1*<any ASTRING-CHAR except "+">), and one it does.
INVALID_TAGS = [
    ("invalid tag plus", Untagged(b"r1+ NOOP")),
    ("invalid tag star", Untagged(b"r1* NOOP")),
    ("invalid tag percent", Untagged(b"r1% NOOP")),
    ("invalid tag parenthesis", Untagged(b"r(1 NOOP")),
    ("invalid tag quoted", Untagged(b'"r1" NOOP')),
    ("valid tag with bracket", Untagged(b"r1] NOOP")),
]

SESSIONS = [
    ("empty", [], [
        ("select", b"SELECT INBOX"),
        ("fetch star", b"FETCH * (FLAGS)"),
        ("fetch 1", b"FETCH 1 (FLAGS)"),
        ("fetch 1:star", b"FETCH 1:* (FLAGS)"),
        ("store star", b"STORE * +FLAGS (\\Flagged)"),
        ("store 1", b"STORE 1 +FLAGS (\\Flagged)"),
        ("copy star", b"COPY * INBOX"),
        ("copy 1", b"COPY 1 INBOX"),
        ("search star", b"SEARCH *"),
        ("search 1", b"SEARCH 1"),
        ("search all", b"SEARCH ALL"),
        ("uid fetch star", b"UID FETCH * (FLAGS)"),
        ("uid fetch range", b"UID FETCH 1:5 (FLAGS)"),
        ("uid store", b"UID STORE 1 +FLAGS (\\Flagged)"),
        ("uid search uid", b"UID SEARCH UID 1:*"),
        ("fetch 0", b"FETCH 0 (FLAGS)"),
        *INVALID_TAGS,
        ("logout", b"LOGOUT"),
    ]),
    ("first", MESSAGES, [
        ("status", Until(b"STATUS INBOX (MESSAGES RECENT UNSEEN)", rb"MESSAGES %d" % N)),
        ("examine", b"EXAMINE INBOX"),
        ("examine flags", b"FETCH 1:* (FLAGS)"),
        ("examine recent", b"SEARCH RECENT"),
        ("select", b"SELECT INBOX"),
        ("flags", b"FETCH 1:* (FLAGS)"),
        ("recent", b"SEARCH RECENT"),
        ("new", b"SEARCH NEW"),
        ("old", b"SEARCH OLD"),
        ("store seen", b"STORE 1 +FLAGS (\\Seen)"),
        ("new after seen", b"SEARCH NEW"),
        ("recent and seen", b"SEARCH RECENT SEEN"),
        *((label, command) for label, command, _ in SEARCHES),
        ("fetch beyond", b"FETCH %d (FLAGS)" % BEYOND),
        ("fetch range beyond", b"FETCH 1:%d (FLAGS)" % BEYOND),
        ("fetch beyond star", b"FETCH %d:* (FLAGS)" % BEYOND),
        ("store beyond", b"STORE %d +FLAGS (\\Flagged)" % BEYOND),
        ("store range beyond", b"STORE 2:%d +FLAGS (\\Flagged)" % BEYOND),
        ("copy beyond", b"COPY %d INBOX" % BEYOND),
        ("copy range beyond", b"COPY 1:%d INBOX" % BEYOND),
        ("search beyond", b"SEARCH %d" % BEYOND),
        ("search range beyond", b"SEARCH 1:%d" % BEYOND),
        ("search beyond in or", b"SEARCH OR 1 %d" % BEYOND),
        ("uid search beyond", b"UID SEARCH %d" % BEYOND),
        ("flags after refusals", b"FETCH 1:* (FLAGS)"),
        ("uid fetch absent", b"UID FETCH %d (FLAGS)" % (BEYOND + 5)),
        ("uid store absent", b"UID STORE %d +FLAGS (\\Flagged)" % (BEYOND + 5)),
        ("uid search absent", b"UID SEARCH UID %d" % (BEYOND + 5)),
        ("other select", b"SELECT INBOX", OTHER),
        ("other flags", b"FETCH 1:2 (FLAGS)", OTHER),
        # Selected in two sessions when it arrives, a message is recent in the first told. It
        # takes the number BEYOND.
        ("arrival", Until(b"NOOP", rb"\* \d+ EXISTS", deliver=LATE)),
        ("late flags", b"FETCH %d (FLAGS)" % BEYOND),
        ("late recent", b"SEARCH RECENT"),
        ("other noop", b"NOOP", OTHER),
        ("other late flags", b"FETCH %d (FLAGS)" % BEYOND, OTHER),
        ("other recent", b"SEARCH RECENT", OTHER),
        ("logout", b"LOGOUT"),
    ]),
    ("second", [LATER], [
        # Before any session is told of it, STATUS counts it as recent.
        ("status", Until(b"STATUS INBOX (MESSAGES RECENT UNSEEN)", rb"MESSAGES %d" % (N + 2))),
        ("select", b"SELECT INBOX"),
        ("flags", b"FETCH 1:* (FLAGS)"),
        ("recent", b"SEARCH RECENT"),
        ("new", b"SEARCH NEW"),
        ("old", b"SEARCH OLD"),
        ("logout", b"LOGOUT"),
    ]),
    ("third", [], [
        ("status", b"STATUS INBOX (MESSAGES RECENT UNSEEN)"),
        ("select", b"SELECT INBOX"),
        ("flags and sizes", b"FETCH 1:* (FLAGS RFC822.SIZE)"),
        ("recent", b"SEARCH RECENT"),
        ("new", b"SEARCH NEW"),
        ("old", b"SEARCH OLD"),
        ("unseen", b"SEARCH UNSEEN"),
        ("logout", b"LOGOUT"),
    ]),
]

LITERAL_AT_END = re.compile(rb"\{(\d+)\}\r\n$")


class ImapDialogue:
    """One IMAP session over a pair of byte streams, a command at a time: each command's
    answer is the list of lines up to its tagged one (literals kept inside their lines)."""

    def __init__(self, rfile, wfile):
        self.r, self.w = rfile, wfile
        self.tags = 0
        self.greeting = self.line()

    def line(self):
        line = self.r.readline()
        if not line.endswith(b"\r\n"):
            raise EOFError("the server ended the connection: %r" % line)
        while True:
            m = LITERAL_AT_END.search(line)
            if not m:
                return line
            line += self.r.read(int(m.group(1))) + self.r.readline()

    def send(self, data):
        self.w.write(data)
        self.w.flush()

    def next_tag(self):
        self.tags += 1
        return b"t%d" % self.tags

    def command(self, text):
        """Sends text with a tag of its own, literals after the server's "+"."""
        tag = self.next_tag()
        return self.exchange(tag + b" " + text, tag)

    def untagged_command(self, line):
        """Sends a line the server cannot take a tag from, then a NOOP that ends the answer."""
        self.send(line + b"\r\n")
        return self.command(b"NOOP")

    def exchange(self, text, tag):
        pieces = re.split(rb"(?<=\}\r\n)", text)
        answer = []
        for piece in pieces[:-1]:
            self.send(piece)
            line = self.line()
            if not line.startswith(b"+"):
                answer.append(line)
                break
        else:
            self.send(pieces[-1] + b"\r\n")
        while True:
            answer.append(self.line())
            if answer[-1].startswith(tag + b" "):
                return answer


STATUS_LINE = re.compile(rb"^(\S+) (OK|NO|BAD|BYE|PREAUTH)(?: \[([^\]]*)\])?")


def sorted_words(text):
    return b" ".join(sorted(text.split()))


def normal_line(line):
    """A line with what servers may choose made the same."""
    line = line.rstrip(b"\r\n")
    m = STATUS_LINE.match(line)
    if m:
        tag, word, code = m.groups()
        if code is None:
            return b"%s %s" % (tag, word)
        name, _, args = code.partition(b" ")
        if name in (b"UIDVALIDITY", b"CAPABILITY"):
            args = b"..."
        elif args.startswith(b"("):
            args = b"(" + sorted_words(args.strip(b"()")) + b")"
        return b"%s %s [%s]" % (tag, word, b" ".join(x for x in (name, args) if x))
    if line.startswith(b"* SEARCH"):
        return b" ".join([b"* SEARCH", *sorted(line.split()[2:], key=int)])
    if line.startswith(b"* STATUS "):  # UIDVALIDITY is not asked for
        return line
    # Flag lists, of FLAGS and FETCH alike, in one order.
    return re.sub(rb"FLAGS \(([^)]*)\)",
                  lambda f: b"FLAGS (" + sorted_words(f.group(1)) + b")", line)


# Untagged answers of extensions that the reference announces and Karvel does not: QRESYNC's
# "* OK [CLOSED]" when a SELECT ends the mailbox selected before (RFC 7162 section 3.2.11).
EXTENSION_ONLY = {b"* OK [CLOSED]"}


def normal_answer(lines):
    """(the untagged lines in one order, the tagged line)."""
    lines = [normal_line(x) for x in lines]
    lines = [x for x in lines[:-1] if x not in EXTENSION_ONLY] + lines[-1:]
    return tuple(sorted(lines[:-1])), lines[-1]


def run_step(side, dialogue, command):
    if isinstance(command, Until):
        if command.deliver:
            side.deliver(command.deliver)
        deadline = time.monotonic() + 30
        while True:
            lines = dialogue.exchange(b"poll " + command.command, b"poll")  # as often as need be
            if re.search(command.pattern, b"".join(lines)) or time.monotonic() > deadline:
                return lines
            time.sleep(0.1)
    if isinstance(command, Untagged):
        return dialogue.untagged_command(command.line)
    return dialogue.command(command)


def run_dialogue(side):
    """Every session's answers on one server: {(session, label): normalised answer}."""
    answers = {}
    for name, delivered, steps in SESSIONS:
        for text in delivered:
            side.deliver(text)
        with contextlib.ExitStack() as connections:
            main = connections.enter_context(side.session())
            other = None
            for label, command, *who in steps:
                if who and other is None:
                    other = connections.enter_context(side.session())
                lines = run_step(side, other if who else main, command)
                answers[(name, label)] = normal_answer(lines)
    return answers


class KarvelSide:
    """karvel over the simulated site, logged in over a socket."""

    def __init__(self, gateway):
        self.gw = gateway

    def deliver(self, text):
        self.gw.add_message(text.decode())

    @contextlib.contextmanager
    def session(self):
        with socket.create_connection(("127.0.0.1", self.gw.imap_port), timeout=60) as sock, \
                sock.makefile("rwb") as stream:
            dialogue = ImapDialogue(stream, stream)
            login = dialogue.exchange(b"login LOGIN %s %s" % (USER.encode(), PASSWORD.encode()),
                                      b"login")  # a tag of its own: the steps' tags agree
            if login[-1].split()[1:2] != [b"OK"]:
                raise AssertionError("karvel refused the login: %r" % login)
            yield dialogue


class DovecotSide:
    """The reference server over its Maildir, preauthenticated, a process per session."""

    def __init__(self, box):
        self.box = box

    def deliver(self, text):
        self.box.put(text, new=True)

    @contextlib.contextmanager
    def session(self):
        proc = self.box.start()
        try:
            yield ImapDialogue(proc.stdout, proc.stdin)
        finally:
            proc.stdin.close()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            proc.stdout.close()


def tagged(word):
    """A fix: Karvel answers with a tagged word (BAD), nothing untagged."""
    def fix(answer):
        return (), b"%s %s" % (answer[1].split()[0], word)
    return fix


SEARCH_BEYOND = (
    "RFC 3501 section 9 (seq-number): \"The server should respond with a tagged BAD response "
    "to a command that uses a message sequence number greater than the number of messages in "
    "the selected mailbox. This includes \"*\" if the selected mailbox is empty.\" The "
    "reference answers SEARCH with such numbers OK, as if they named nothing",
    tagged(b"BAD"))


def with_untagged(line):
    """A fix: Karvel's answer holds one untagged line more."""
    def fix(answer):
        return tuple(sorted(answer[0] + (line,))), answer[1]
    return fix


def answered_with_tag(tag):
    """A fix: the line is a command with its tag, answered OK, not an untagged BAD."""
    def fix(answer):
        return tuple(sorted(tag + b" OK" if x == b"* BAD" else x for x in answer[0])), answer[1]
    return fix


# Where the reference departs from RFC 3501 and Karvel does not: (session, label) -> (why, fix
# that makes Karvel's answer from the reference's).
EXCEPTIONS = {
    ("empty", "valid tag with bracket"): (
        "RFC 3501 section 9: tag = 1*<any ASTRING-CHAR except \"+\">, ASTRING-CHAR = ATOM-CHAR "
        "/ resp-specials, resp-specials = \"]\": \"r1]\" is a tag, and NOOP is answered with it; "
        "the reference refuses it as an invalid tag", answered_with_tag(b"r1]")),
    ("first", "other noop"): (
        "RFC 3501 section 7.3.2: the RECENT response \"occurs as a result of a SELECT or EXAMINE "
        "command, and if the size of the mailbox changes (e.g., new messages)\"; the reference "
        "leaves it out when the mailbox grew but the number of recent messages stayed the same",
        with_untagged(b"* 0 RECENT")),
    ("empty", "search star"): SEARCH_BEYOND,
    ("empty", "search 1"): SEARCH_BEYOND,
    ("first", "search beyond"): SEARCH_BEYOND,
    ("first", "search range beyond"): SEARCH_BEYOND,
    ("first", "search beyond in or"): SEARCH_BEYOND,
    ("first", "uid search beyond"): SEARCH_BEYOND,
}


def search_result(answer):
    found = [x for x in answer[0] if x.startswith(b"* SEARCH")]
    return [int(n) for n in found[0].split()[2:]] if len(found) == 1 else None


class ImapOracleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = ensure_dovecot()
        if reason:
            raise unittest.SkipTest("reference IMAP server unavailable: " + reason)
        with DovecotMaildir() as box:
            cls.theirs = run_dialogue(DovecotSide(box))
        with ImapGateway("--no-demo", "--account", "%s:%s" % (LOGIN, PASSWORD)) as gw:
            cls.ours = run_dialogue(KarvelSide(gw))
            cls.karvel_ended = gw.karvel.proc.poll()
            cls.karvel_errors = gw.karvel.errors()

    def test_karvel_stayed_healthy(self):
        self.assertIsNone(self.karvel_ended, "karvel ended: " + self.karvel_errors)
        for mark in SANITIZER_MARKS:
            self.assertNotIn(mark, self.karvel_errors)

    def test_answers_agree_with_the_reference_server(self):
        for key, theirs in self.theirs.items():
            with self.subTest(session=key[0], step=key[1]):
                expected = EXCEPTIONS[key][1](theirs) if key in EXCEPTIONS else theirs
                self.assertEqual(expected, self.ours[key])

    def test_every_exception_still_differs(self):
        # An exception that the reference no longer shows is stale: the comparison should hold.
        for key, (why, fix) in EXCEPTIONS.items():
            with self.subTest(session=key[0], step=key[1], why=why):
                self.assertNotEqual(fix(self.theirs[key]), self.theirs[key])

    def test_searches_find_what_their_messages_show(self):
        # Both servers agreeing on nothing found would prove nothing: each search must find the
        # messages made for it.
        for label, _, found in SEARCHES:
            with self.subTest(search=label):
                self.assertEqual(found, search_result(self.ours[("first", label)]))


if __name__ == "__main__":
    unittest.main()
