"""test_mime_oracle.py - the MIME parser's IMAP answers against a reference IMAP server.

Each message below is put into a Maildir that Debian's dovecot-imapd serves, preauthenticated,
over stdin/stdout (its imap binary run directly with a throw-away configuration: no daemon,
nothing of the system's configuration touched); the same message goes through the mime_dump
tool. ENVELOPE, BODY, BODYSTRUCTURE, RFC822.SIZE and a set of BODY[section] answers must agree
as IMAP values (a quoted string and a literal of the same bytes are the same value). Where the
reference server departs from the RFCs, EXCEPTIONS says what the parser answers instead, and
why. The reference server is only a test oracle; the test is skipped when it cannot be had.
"""

import os
import subprocess
import tempfile
import unittest
from pathlib import Path

from dovecot_oracle import DovecotMaildir, ensure_dovecot

SOURCE_DIR = Path(os.environ.get("KV_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BINARY_DIR = Path(os.environ.get("KV_BINARY_DIR", SOURCE_DIR / "build"))
MIME_DUMP = BINARY_DIR / "tests" / "mime_dump"


def crlf(text):
    """The message text with CR LF line ends (the literals below are written with LF)."""
    return text.replace(b"\n", b"\r\n")


MESSAGES = {
    "plain": crlf(
        b"Date: Tue, 1 Dec 2026 10:00:00 +0100\n"
        b"From: Ann Example <ann@example.org>\n"
        b"To: bob@example.net, \"Carl, Jr.\" <carl@example.net>\n"
        b"Cc: dora@example.com (Dora D)\n"
        b"Subject: Plain text\n"
        b"Message-ID: <plain.1@example.org>\n"
        b"In-Reply-To: <earlier@example.org>\n"
        b"\n"
        b"Hello,\nthree lines\nof text.\n"),
    "alternative": crlf(
        b"From: a@example.org\nSubject: alt\nMIME-Version: 1.0\n"
        b"Content-Type: multipart/alternative; boundary=\"=_alt\"\n\n"
        b"This is a preamble.\n"
        b"--=_alt\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n"
        b"Gr\xc3\xbc\xc3\x9fe\n"
        b"--=_alt\nContent-Type: text/html; charset=\"utf-8\"\n"
        b"Content-Transfer-Encoding: quoted-printable\n\n<p>Gr=C3=BC=C3=9Fe</p>\n"
        b"--=_alt--\nAn epilogue.\n"),
    "mixed_attachments": crlf(
        b"From: a@example.org\nTo: b@example.org\nSubject: files\n"
        b"Content-Type: multipart/mixed; boundary=outer\nContent-Language: en, fr\n\n"
        b"--outer\nContent-Type: text/plain\n\nSee the files.\n"
        b"--outer\nContent-Type: image/png; name=\"dot.png\"\n"
        b"Content-Transfer-Encoding: base64\nContent-ID: <dot@example.org>\n"
        b"Content-Description: a dot\nContent-Disposition: inline; filename=\"dot.png\"\n"
        b"Content-MD5: Q2hlY2sgSW50ZWdyaXR5IQ==\n\n"
        b"iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk\n"
        b"--outer\nContent-Type: application/pdf; name=report.pdf\n"
        b"Content-Disposition: attachment; filename=report.pdf; size=12\n"
        b"Content-Language: de-CH\nContent-Location: http://example.org/report.pdf\n"
        b"Content-Transfer-Encoding: base64\n\nJVBERi0xLjQK\n"
        b"--outer--\n"),
    "nested_rfc822": crlf(
        b"From: fwd@example.org\nSubject: Fwd: inner\n"
        b"Content-Type: multipart/mixed; boundary=b1\n\n"
        b"--b1\nContent-Type: text/plain\n\nForwarded below.\n"
        b"--b1\nContent-Type: message/rfc822\nContent-Disposition: attachment\n\n"
        b"From: Inner <in@example.com>\nTo: x@example.com\nSubject: inner\n"
        b"Date: Mon, 30 Nov 2026 08:00:00 +0000\n"
        b"Content-Type: multipart/alternative; boundary=b2\n\n"
        b"--b2\nContent-Type: text/plain\n\ninner text\n"
        b"--b2\nContent-Type: text/html\n\n<b>inner</b>\n"
        b"--b2--\n"
        b"--b1--\n"),
    "rfc2231": crlf(
        b"Subject: params\n"
        b"Content-Type: multipart/mixed; boundary=p\n\n"
        b"--p\nContent-Type: application/octet-stream;\n"
        b" name*0*=utf-8'en'%E2%82%AC%20rates; name*1=\" for 2027\"; name*2*=.txt;\n"
        b" X-Plain=yes\n"
        b"Content-Disposition: attachment; filename*0=\"long \"; filename*1=\"name.txt\"\n\n"
        b"data\n"
        b"--p\nContent-Type: text/plain; charset*=us-ascii'en'us-ascii\n"
        b"Content-Disposition: inline; filename*=utf-8''%C3%A9t%C3%A9.txt\n\n"
        b"text\n"
        b"--p--\n"),
    "address_groups": crlf(
        b"From: \"Ann \\\"the\\\" Boss\" <ann@example.org>\n"
        b"Sender: \n"
        b"To: Friends: bob@example.net, Carl <carl@example.net>;, undisclosed-recipients:;\n"
        b"Cc: <@relay.example,@r2.example:dora@example.com>, local-only, eve@[192.0.2.1]\n"
        b"Bcc: Joe  \"Q\"  Smith <joe@example.com>, (only a comment) f@example.com\n"
        b"Reply-To: Team:;\n"
        b"Subject: groups\n\nbody\n"),
    "no_final_crlf": crlf(
        b"Subject: no end\nContent-Type: multipart/mixed; boundary=e\n\n"
        b"--e\n\nfirst\n--e\nContent-Type: text/plain\n\nlast line without end\n--e--"),
    "no_final_crlf_plain": b"Subject: plain no end\r\n\r\nline one\r\nline two",
    "broken_boundary": crlf(
        b"Subject: unclosed\nContent-Type: multipart/mixed; boundary=\"never closed\"\n\n"
        b"--never closed\nContent-Type: text/plain\n\none\n"
        b"--never closed   \n\ntwo, after a delimiter with blanks\n"
        b"--never closedX\ncontinued: a line that starts with the boundary is a delimiter\n"),
    "boundary_missing": crlf(
        b"Subject: no delimiter\nContent-Type: multipart/mixed; boundary=zz\n\n"
        b"no delimiter line at all\n"),
    "inner_unclosed": crlf(
        b"Subject: inner unclosed\nContent-Type: multipart/mixed; boundary=out\n\n"
        b"--out\nContent-Type: multipart/alternative; boundary=in\n\n"
        b"--in\n\ninner one\n--in\nContent-Type: text/html\n\ninner two\n"
        b"--out\nContent-Type: text/plain\n\nouter two\n--out--\n"),
    "header_8bit": crlf(
        b"From: J\xc3\xbcrgen M\xc3\xbcller <jm@example.de>\n"
        b"Subject: \xc3\x9cbersicht f\xc3\xbcr Q4 =?utf-8?q?raw_encoded?=\n"
        b"To: \xe9t\xe9@example.fr\n\n8-bit body \xff\xfe\n"),
    "nul_byte": crlf(b"Subject: body with NUL\n\nbefore\x00after\nsecond \x00 line\n"),
    "nul_in_header": crlf(b"Subject: a\x00b\nFrom: x\x00y@example.org\nContent-Type: text/plain; "
                          b"name=\"n\x00.txt\"\n\nbody\n"),
    "no_body": b"From: a@example.org\r\nSubject: header only, no empty line\r\n",
    "empty": b"",
    "empty_parts": crlf(
        b"Subject: empty parts\nContent-Type: multipart/mixed; boundary=x\n\n"
        b"--x\n--x\nContent-Type: text/plain\n--x\nX-Header: only\n\n\n--x\n\n\n--x--\n"),
    "lf_only": (b"From: lf@example.org\nSubject: LF only\n"
                b"Content-Type: multipart/alternative; boundary=l\n\n"
                b"--l\nContent-Type: text/plain\n\nunix\nlines\n--l\n"
                b"Content-Type: text/html\n\n<i>x</i>\n--l--\n"),
    "digest": crlf(
        b"Subject: digest\nContent-Type: multipart/digest; boundary=d\n\n"
        b"--d\n\nFrom: one@example.org\nSubject: first\n\nfirst body\n"
        b"--d\nContent-Type: text/plain\n\nnot a message\n"
        b"--d--\n"),
    "top_rfc822": crlf(
        b"Subject: wrapper\nContent-Type: message/rfc822\n\n"
        b"Subject: wrapped\nFrom: w@example.org\n\nwrapped body\n"),
    "folded_and_odd": crlf(
        b"Subject: a subject\n  folded twice\n\tand tabbed  \n"
        b"subject: a second subject\n"
        b"Content-Type: TEXT/Plain;\n (a comment) format=flowed;\n  CHARSET=\"ISO-8859-1\" (latin)\n"
        b"Content-Type: text/html\n"
        b"Content-Transfer-Encoding: Quoted-Printable\n"
        b"Message-ID:\n <folded@example.org>\n\n=E9t=E9\n"),
    "no_boundary_param": crlf(b"Content-Type: multipart/mixed\n\nbody of a multipart\n"),
    "message_empty": crlf(
        b"Content-Type: multipart/mixed; boundary=m\n\n"
        b"--m\nContent-Type: message/rfc822\n\n--m\nContent-Type: message/rfc822\n\n"
        b"Subject: just a header\n--m--\n"),
    "invalid_content_type": crlf(
        b"Subject: invalid types\nContent-Type: multipart/mixed; boundary=v\n\n"
        b"--v\nContent-Type: text\n\nno subtype\n"
        b"--v\nContent-Type: ; charset=utf-8\n\nno type\n"
        b"--v\nContent-Type: image/\n\nempty subtype\n"
        b"--v--\n"),
    "odd_params": crlf(
        b"Subject: odd params\n"
        b"Content-Type: MULTIPART/Related; BOUNDARY=----=_Part_1_2.3; type=\"text/html\";\n"
        b" start=\"<root@x>\"\n\n"
        b"------=_Part_1_2.3\nContent-Type: text/html; name=\"\xc3\xa9t\xc3\xa9.html\"\n"
        b"Content-Transfer-Encoding: 7BIT (plain)\nContent-Disposition: INLINE;\n"
        b" filename=\"a b.html\"; creation-date=\"Wed, 12 Feb 1997 16:29:51 -0500\"\n"
        b"Content-ID: <root@x>\n\n<p>x</p>\n"
        b"------=_Part_1_2.3\nContent-Type: image/gif\nContent-Disposition: ;\n"
        b"Content-Transfer-Encoding: \"base64\"\nContent-Language: (none)\n\nR0lG\n"
        b"------=_Part_1_2.3--junk after the close delimiter\nepilogue\n"),
    "address_edges": crlf(
        b"From: \"quoted local\"@example.com (first) (second)\n"
        b"To: a@example.com, , Name <b@example.com>  ,  <c@example.com>\n"
        b"Cc: Empty Group:;, \"Quoted Group\": q@example.com;\n"
        b"Subject:\nMessage-ID: <id@example.com> (comment)\n"
        b"Date: Thu, 24 Dec 2026 10:00:00 +0000 (UTC)\nIn-Reply-To: \n\nbody\n"),
    "header_oddities": crlf(
        b" leading continuation\nSubject : spaced name\nX-No-Colon-Line\n"
        b"From:a@example.com\nContent-Type:text/plain;charset=utf-8\n\nbody\n"),
    "signed_nested": crlf(
        b"Subject: signed\nContent-Type: multipart/signed; protocol=\"application/pgp-signature\";"
        b" micalg=pgp-sha256; boundary=\"sig\"\n\n"
        b"--sig\nContent-Type: message/rfc822\n\n"
        b"Subject: level 1\nContent-Type: message/rfc822\n\n"
        b"Subject: level 2\nFrom: deep@example.org\n\ndeep body\n"
        b"--sig\nContent-Type: application/pgp-signature; name=\"signature.asc\"\n\n"
        b"-----BEGIN PGP SIGNATURE-----\nxyz\n-----END PGP SIGNATURE-----\n"
        b"--sig--\n"),
    "close_with_junk": crlf(
        b"Subject: junk after close\nContent-Type: multipart/mixed; boundary=j\n\n"
        b"--j\n\none\n--j--junk\nepilogue\n--j\n\nafter the epilogue\n"),
    "param_edges": crlf(
        b"Subject: \"quoted\" and \\ back\nContent-Type: multipart/mixed; boundary=e\n\n"
        b"--e\nContent-Type: text/plain; charset=; =x;; format=fixed; name=\"=?utf-8?q?a?=\"\n"
        b"Content-Language: en (English), de\nContent-Location: http://example.org/\n a/b\n\nx\n"
        b"--e\nContent-Type: message/rfc822; name=fwd.eml\nContent-Transfer-Encoding: 8bit\n\n"
        b"Subject: in\n\nin body\n"
        b"--e\nContent-Type: message/external-body; access-type=URL; URL=\"http://x\"\n\n"
        b"Content-Type: text/plain\n\n"
        b"--e\nContent-Type: text/plain\nContent-Disposition: attachment;\n"
        b" filename*0*=utf-8''%E2%82%AC; filename*1*=%20sign.txt; size=3\n\n\xe2\x82\xac\n"
        b"--e--\n"),
    "address_more": crlf(
        b"From: \"a\\\"b\"@example.com\n"
        b"To: Gr\xc3\xbcppe: x@example.com;, \"Last, First\" <lf@example.com>\n"
        b"Cc: <a@b.example>, Name With \"Mixed\" Parts <mp@example.com>\n"
        b"Bcc: a@b, (comment only)\n"
        b": empty name field\n"
        b"Subject: x\n\n"),
    "long_subject": crlf(b"Subject: " + b"long words " * 150 + b"\nFrom: a@b.example\n\nx\n"),
    "repeated_addresses": crlf(
        b"From: a@x.example\nTo: t1@x.example\nCc: c1@x.example\nFrom: B <b@x.example>\n"
        b"To: t2@x.example, T3 <t3@x.example>\nCc: c2@x.example\nCc: g: c3@x.example;\n"
        b"Sender: s1@x.example\nSender: s2@x.example\nReply-To: r1@x.example\n"
        b"Reply-To: r2@x.example\nBcc: b1@x.example\nBcc: b2@x.example\n"
        b"Subject: first\nSubject: second\n\nbody\n"),
    "display_names_alone": crlf(
        b"From: a@x.example\nBcc: Just A Name\nTo: Single\n"
        b"Cc: \"Quoted Name\", Name <>, Two Words (c), local@\n\nbody\n"),
    "bare_cr_in_fields": (
        b"From: Cr <cr@velmo.example>\rTo: glued@x.example\r\nSubject: a\rb\r\n"
        b"To: real@x.example\r\nCc: one@x.example,\rtwo@x.example\r\n"
        b"Reply-To: cr@velmo.example\rTo: glued@x.example\r\n"
        b"Bcc: \"Q\rN\" <q@x.example>, (co\rmment) t@x.example\r\n"
        b"Message-ID: <a\r@b>\r\n\r\nbody\r\n"),
    "no_body_unended": b"From: a@example.org\r\nSubject: header only, unended",
    "rfc822_header_only": crlf(
        b"Subject: outer\nContent-Type: message/rfc822\n\nSubject: inner\nFrom: a@b.example\n"),
}

SECTIONS = ["1", "1.MIME", "2", "2.MIME", "2.HEADER", "2.TEXT", "2.1", "2.1.MIME", "2.2", "3",
            "HEADER", "TEXT", "HEADER.FIELDS (SUBJECT FROM)",
            "HEADER.FIELDS.NOT (SUBJECT CONTENT-TYPE)", "2.HEADER.FIELDS (SUBJECT)", "1.HEADER",
            "1.HEADER.FIELDS (SUBJECT)", "1.HEADER.FIELDS.NOT (FROM)"]


# Fixes: each makes the parser's value from dovecot's, on a point where the two differ.

def empty_section(_value):
    return b""


def without_final_line_end(value):
    return value[:-2] if value.endswith(b"\r\n") else value


def part2_one_line_end_less(body):
    """BODY or BODYSTRUCTURE with part 2 (a message/rfc822) two octets and one line shorter."""
    fixed = [list(p) if isinstance(p, list) else p for p in body]
    fixed[1][6] -= 2
    fixed[1][9] -= 1
    return fixed


def message_id_trimmed(envelope):
    fixed = list(envelope)
    fixed[9] = fixed[9].lstrip(b" \t")
    return fixed


def all_text_plain(body):
    """A multipart's parts with the type text/plain (charset us-ascii) where dovecot shows the
    malformed type."""
    fixed = []
    for p in body:
        if isinstance(p, list) and len(p) >= 7 and isinstance(p[6], int):
            p = [b"text", b"plain", [b"charset", b"us-ascii"], *p[3:]]
            if not (len(p) > 7 and isinstance(p[7], int)):
                p.insert(7, 0)  # a text part has a line count (these have no line ends)
        fixed.append(p)
    return fixed


def odd_params_fixed(body):
    """Part 3 (dovecot's extra empty part) left out, the whole boundary, no empty disposition."""
    fixed = [list(p) if isinstance(p, list) else p for p in body[:2] + body[3:]]
    for p in fixed[:2]:
        if len(p) > 8 and p[8] == [b"", None]:
            p[8] = None
    if len(fixed) > 3:  # BODYSTRUCTURE: the multipart's parameters follow its subtype
        fixed[3] = [b"BOUNDARY", b"----=_Part_1_2.3", *fixed[3][2:]]
    return fixed


def without_empty_address(envelope):
    missing = [None, None, b"MISSING_MAILBOX", b"MISSING_DOMAIN"]
    return [[a for a in v if a != missing] if isinstance(v, list) else v for v in envelope]


def param_edges_fixed(body):
    first = list(body[0])
    first[2] = [b"format", b"fixed", b"name", b"=?utf-8?q?a?=", b"charset", b"us-ascii"]
    return [first, *body[1:]]


def replacement_char_as_0x80(value):
    if isinstance(value, list):
        return [replacement_char_as_0x80(v) for v in value]
    return value.replace(b"\xef\xbf\xbd", b"\x80") if isinstance(value, bytes) else value


def nul_in_header_envelope(envelope):
    fixed = replacement_char_as_0x80(envelope)
    for k in (2, 3, 4):  # from, and sender and reply-to that copy it
        fixed[k] = [[None, None, b"x\x80y", b"example.org"]]
    return fixed


# The points, each with its reason (why the parser answers otherwise) and its fix.
NO_SUBPARTS = (
    "RFC 3501 numbers the parts of multiparts and of encapsulated messages only: a text part N "
    "has no part N.1; dovecot answers N.1 with part N itself", empty_section)
INNER_CLOSE = (
    "RFC 2046 attaches the line end before a delimiter to the delimiter, also when it ends the "
    "close delimiter of an inner multipart or the header of a message without a body; dovecot "
    "counts it into the message/rfc822 part then (two octets, one line more), though not into "
    "the header it ends")
NO_EMPTY_LINE = (
    "RFC 3501 section 6.4.5: HEADER.FIELDS holds the empty line that ends the header \"except "
    "in the case of a message which has no body and no blank line\"; dovecot adds one to "
    "HEADER.FIELDS of such a message (though not to its HEADER.FIELDS.NOT), and to both field "
    "lists of an empty encapsulated message", without_final_line_end)
INVALID_TYPE = (
    "RFC 2045 section 5.2: a malformed Content-Type is taken as text/plain; charset=us-ascii; "
    "dovecot shows its pieces (\"text\" \"\", \"\" \"\" NIL)", all_text_plain)
UNQUOTED_VALUE = (
    "an unquoted parameter value runs to a blank, ';' or a comment, as mail readers take "
    "boundaries such as ----=_Part_1 sent unquoted; dovecot ends it at the first tspecial "
    "(boundary \"----\"), so that the close delimiter ------=_Part_1_2.3--junk is a plain one "
    "to it and it adds an empty part. And an empty disposition type (\"Content-Disposition: ;\") "
    "is no disposition: NIL, where dovecot shows (\"\" NIL)", odd_params_fixed)
EMPTY_PARAMS = (
    "RFC 2045 makes a parameter's name and value tokens of one or more characters: "
    "\"charset=\" and \"=x\" are malformed and left out, and the parameters after \";;\" still "
    "count (so the text part shows the default charset); dovecot keeps the two as empty strings "
    "and drops the rest", param_edges_fixed)
EMPTY_MEMBER = (
    "RFC 5322 (obs-addr-list) ignores an empty member of an address list; dovecot makes it an "
    "address (NIL NIL \"MISSING_MAILBOX\" \"MISSING_DOMAIN\")", without_empty_address)
NUL_IN_HEADER = (
    "no IMAP string may hold NUL, so the served form has 0x80 in its place (dovecot serves "
    "BODY[HEADER] so too) and ENVELOPE and BODYSTRUCTURE show that byte; dovecot shows U+FFFD "
    "there, and its address parse stops at the NUL")
FOLDED_VALUE = (
    "blanks before a value are no part of it, also when the value starts after a fold; dovecot "
    "strips them on the field's first line only", message_id_trimmed)

# Where the parser and dovecot differ on purpose, mostly where dovecot departs from the RFCs:
# (message, item) -> (why, fix).
EXCEPTIONS = {
    **{(name, item): NO_SUBPARTS
       for name in ("mixed_attachments", "alternative", "rfc2231", "lf_only", "digest",
                    "inner_unclosed", "broken_boundary", "no_final_crlf", "invalid_content_type",
                    "odd_params", "signed_nested")
       for item in ("BODY[2.1]", "BODY[2.1.MIME]")},
    ("empty_parts", "BODY[2.1.MIME]"): NO_SUBPARTS,
    ("nested_rfc822", "BODY"): (INNER_CLOSE, part2_one_line_end_less),
    ("nested_rfc822", "BODYSTRUCTURE"): (INNER_CLOSE, part2_one_line_end_less),
    ("nested_rfc822", "BODY[2]"): (INNER_CLOSE, without_final_line_end),
    ("nested_rfc822", "BODY[2.TEXT]"): (INNER_CLOSE, without_final_line_end),
    ("message_empty", "BODY"): (INNER_CLOSE, part2_one_line_end_less),
    ("message_empty", "BODYSTRUCTURE"): (INNER_CLOSE, part2_one_line_end_less),
    ("message_empty", "BODY[2]"): (INNER_CLOSE, without_final_line_end),
    ("no_body", "BODY[HEADER.FIELDS (SUBJECT FROM)]"): NO_EMPTY_LINE,
    ("empty", "BODY[HEADER.FIELDS (SUBJECT FROM)]"): NO_EMPTY_LINE,
    ("message_empty", "BODY[1.HEADER.FIELDS (SUBJECT)]"): NO_EMPTY_LINE,
    ("message_empty", "BODY[1.HEADER.FIELDS.NOT (FROM)]"): NO_EMPTY_LINE,
    ("invalid_content_type", "BODY"): INVALID_TYPE,
    ("invalid_content_type", "BODYSTRUCTURE"): INVALID_TYPE,
    ("odd_params", "BODY"): UNQUOTED_VALUE,
    ("odd_params", "BODYSTRUCTURE"): UNQUOTED_VALUE,
    ("param_edges", "BODY"): EMPTY_PARAMS,
    ("param_edges", "BODYSTRUCTURE"): EMPTY_PARAMS,
    ("address_edges", "ENVELOPE"): EMPTY_MEMBER,
    ("nul_in_header", "ENVELOPE"): (NUL_IN_HEADER, nul_in_header_envelope),
    ("nul_in_header", "BODY"): (NUL_IN_HEADER, replacement_char_as_0x80),
    ("nul_in_header", "BODYSTRUCTURE"): (NUL_IN_HEADER, replacement_char_as_0x80),
    ("folded_and_odd", "ENVELOPE"): FOLDED_VALUE,
}


class ParseError(Exception):
    pass


class ImapReader:
    """Reads IMAP values: lists, NIL, atoms and numbers, quoted strings, literals (exact
    counts, else ParseError). Strings come back as bytes, atoms as str, lists as lists."""

    def __init__(self, data):
        self.d = data
        self.i = 0

    def skip_spaces(self):
        while self.i < len(self.d) and self.d[self.i:self.i + 1] == b" ":
            self.i += 1

    def value(self):
        self.skip_spaces()
        if self.i >= len(self.d):
            raise ParseError("value expected at the end")
        c = self.d[self.i:self.i + 1]
        if c == b"(":
            self.i += 1
            items = []
            while True:
                self.skip_spaces()
                if self.d[self.i:self.i + 1] == b")":
                    self.i += 1
                    return items
                if self.i >= len(self.d):
                    raise ParseError("unbalanced parenthesis")
                items.append(self.value())
        if c == b'"':
            self.i += 1
            out = bytearray()
            while True:
                if self.i >= len(self.d):
                    raise ParseError("unended quoted string")
                ch = self.d[self.i]
                self.i += 1
                if ch == 0x22:
                    return bytes(out)
                if ch == 0x5C:
                    ch = self.d[self.i]
                    self.i += 1
                    if ch not in (0x22, 0x5C):
                        raise ParseError("bad escape in quoted string")
                elif ch in (0x0D, 0x0A) or ch >= 0x80:
                    raise ParseError("CR, LF or 8-bit in a quoted string")
                out.append(ch)
        if c == b"{":
            end = self.d.index(b"}", self.i)
            n = int(self.d[self.i + 1:end])
            if self.d[end + 1:end + 3] != b"\r\n":
                raise ParseError("literal without CR LF")
            start = end + 3
            if start + n > len(self.d):
                raise ParseError("literal longer than the data")
            self.i = start + n
            return self.d[start:self.i]
        return self.atom()

    def atom(self):
        start = self.i
        depth = 0
        while self.i < len(self.d):
            ch = self.d[self.i:self.i + 1]
            if ch == b"[":
                depth += 1
            elif ch == b"]":
                depth -= 1
            elif depth == 0 and ch in (b" ", b"(", b")", b"\r", b"\n"):
                break
            self.i += 1
        if self.i == start:
            raise ParseError("atom expected at %d" % start)
        text = self.d[start:self.i].decode("latin-1")
        return None if text == "NIL" else (int(text) if text.isdigit() else text)


def fetch_items(response):
    """The item -> value pairs of the first "* n FETCH (...)" response in response."""
    at = response.index(b" FETCH (")
    reader = ImapReader(response)
    reader.i = at + len(b" FETCH ")
    items = reader.value()
    if len(items) % 2:
        raise ParseError("odd FETCH item list")
    out = {}
    for k in range(0, len(items), 2):
        out[items[k].upper()] = items[k + 1]
    return out, response[reader.i:]


def fetch_all(messages, items):
    """dovecot's FETCH of items for each message, in one session over a Maildir of them."""
    with DovecotMaildir(prefix="karvel-mime-oracle-") as box:
        for text in messages:
            box.put(text)
        script = b"s SELECT INBOX\r\n"
        for k in range(len(messages)):
            script += b"f%d FETCH %d (%s)\r\n" % (k, k + 1, items.encode())
        script += b"z LOGOUT\r\n"
        proc = box.run(script)
    out = proc.stdout
    answers = []
    for k in range(len(messages)):
        start = out.find(b"* %d FETCH (" % (k + 1))
        if start < 0:
            raise AssertionError("dovecot gave no FETCH for message %d:\n%s\n%s" %
                                 (k + 1, out[-2000:], proc.stderr))
        answers.append(fetch_items(out[start:])[0])
    return answers


def ours(path, sections):
    proc = subprocess.run([str(MIME_DUMP), "--crlf", str(path), *sections],
                          capture_output=True, timeout=60)
    if proc.returncode != 0:
        raise AssertionError("mime_dump failed: %s" % proc.stderr.decode(errors="replace"))
    items, rest = fetch_items(proc.stdout)
    if rest != b"\r\n":
        raise AssertionError("mime_dump: bytes after the FETCH list: %r" % rest[:80])
    return items


class MimeOracleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = ensure_dovecot()
        if reason:
            raise unittest.SkipTest("reference IMAP server unavailable: " + reason)
        if not MIME_DUMP.exists():
            raise unittest.SkipTest("mime_dump is not built at %s" % MIME_DUMP)
        cls.names = list(MESSAGES)
        items = "RFC822.SIZE ENVELOPE BODY BODYSTRUCTURE " + " ".join(
            "BODY.PEEK[%s]" % s for s in SECTIONS)
        cls.theirs = dict(zip(cls.names, fetch_all([MESSAGES[n] for n in cls.names], items)))

    def test_answers_agree_with_the_reference_server(self):
        with tempfile.TemporaryDirectory(prefix="karvel-mime-") as tmp:
            for name in self.names:
                path = Path(tmp) / (name + ".eml")
                path.write_bytes(MESSAGES[name])
                mine = ours(path, SECTIONS)
                theirs = self.theirs[name]
                for key, expected in theirs.items():
                    with self.subTest(message=name, item=key):
                        if (name, key) in EXCEPTIONS:
                            expected = EXCEPTIONS[(name, key)][1](expected)
                        self.assertIn(key, mine)
                        self.assertEqual(mine[key], expected)

    def test_every_exception_still_differs(self):
        # An exception that dovecot no longer shows is stale: the comparison should hold.
        for (name, key), (why, fix) in EXCEPTIONS.items():
            with self.subTest(message=name, item=key, why=why):
                theirs = self.theirs[name][key]
                self.assertNotEqual(fix(theirs), theirs)


if __name__ == "__main__":
    unittest.main()
