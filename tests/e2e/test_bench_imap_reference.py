"""bench/bench_imap_reference.py: its message mix measures what its rows say (the search word
only where decoding finds it, the same bytes for both servers, the same mix for a seed), and a
tiny run against the reference IMAP server prints every row and leaves no process and no
temporary file behind. The run is skipped without dovecot-imapd; it times nothing itself."""

import email
import email.policy
import os
import re
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from karvel_runner import BINARY_DIR, SOURCE_DIR

BENCH_DIR = SOURCE_DIR / "bench"
sys.path.insert(0, str(BENCH_DIR))
import bench_imap_reference as bench  # noqa: E402


def decoded_texts(data):
    """Every part's text as a reader sees it: the subject decoded, bodies transfer-decoded."""
    msg = email.message_from_bytes(data, policy=email.policy.default)
    texts = [str(msg["subject"])]
    for part in msg.walk():
        if not part.is_multipart():
            payload = part.get_payload(decode=True) or b""
            texts.append(payload.decode(part.get_content_charset() or "latin-1", "replace"))
    return " ".join(texts).lower()


class MailMix(unittest.TestCase):
    N = 300

    @classmethod
    def setUpClass(cls):
        cls.mix = bench.mail_mix(cls.N, 7)

    def test_the_search_words_are_found_only_by_decoding(self):
        marked = bench.base64_word_messages(self.N)
        self.assertEqual(len(marked), 3)
        for k, data in enumerate(self.mix):
            with self.subTest(message=k):
                self.assertNotIn(bench.BASE64_WORD.encode(), data.lower())
                text = decoded_texts(data)
                self.assertEqual(bench.BASE64_WORD in text, k in marked)
                self.assertNotIn(bench.ABSENT_WORD, text)

    def test_the_mix_holds_each_kind_in_crlf_lines(self):
        kinds = {
            "base64 attachment": rb"Content-Transfer-Encoding: base64",
            "quoted-printable Latin-1": rb"charset=iso-8859-1\r\nContent-Transfer-Encoding: "
                                        rb"quoted-printable",
            "HTML alternative": rb"multipart/alternative",
            "UTF-8 encoded subject": rb"Subject: =\?utf-8\?b\?",
            "Latin-1 encoded subject": rb"Subject: =\?iso-8859-1\?q\?",
            "plain text": rb"Content-Type: text/plain; charset=us-ascii\r\n\r\n",
        }
        for kind, pattern in kinds.items():
            with self.subTest(kind=kind):
                self.assertTrue(any(re.search(pattern, m) for m in self.mix))
        for k, data in enumerate(self.mix):
            self.assertNotRegex(data, rb"(?<!\r)\n|\r(?!\n)", f"message {k}")

    def test_a_seed_gives_one_mix(self):
        self.assertTrue(bench.mail_mix(self.N, 7) == self.mix)
        self.assertTrue(bench.mail_mix(self.N, 8) != self.mix)

    def test_the_maildir_holds_the_site_bytes(self):
        with tempfile.TemporaryDirectory() as tmp:
            site, maildir = Path(tmp) / "site", Path(tmp) / "Maildir"
            bench.write_messages(self.mix[:20], site, maildir)
            served = sorted(maildir.glob("cur/*"), key=lambda p: int(p.name.split(".")[0]))
            self.assertEqual([p.read_bytes() for p in sorted(site.iterdir())], self.mix[:20])
            self.assertEqual([p.read_bytes() for p in served], self.mix[:20])
            for p in served:
                self.assertIn(f",S={p.stat().st_size}:2,", p.name)


def processes_under(path):
    """Pids of the processes whose command line or working directory lies under path."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            cmdline = Path(f"/proc/{entry}/cmdline").read_bytes().replace(b"\0", b" ")
            cwd = os.readlink(f"/proc/{entry}/cwd")
        except OSError:
            continue
        if str(path).encode() in cmdline or cwd.startswith(str(path)):
            found.append(int(entry))
    return found


@unittest.skipUnless(bench.DOVECOT.exists(), "dovecot-imapd is not installed")
class SmokeRun(unittest.TestCase):
    def test_a_small_run_prints_every_row_and_cleans_up(self):
        with tempfile.TemporaryDirectory() as tmp:
            os.chmod(tmp, 0o755)  # run as root, dovecot reads its Maildir as nobody
            env = dict(os.environ, KARVEL_BUILD=str(BINARY_DIR), TMPDIR=tmp)
            proc = subprocess.run([sys.executable, "bench_imap_reference.py", "50", "--pairs",
                                   "2"], cwd=BENCH_DIR, env=env, capture_output=True,
                                  text=True, timeout=120)
            self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
            rows = {
                "SELECT INBOX, the first of a connection": True,
                "the same, Karvel's own CPU time": False,
                "a later sync: connect, LOGIN, SELECT, UID FETCH 1:* (FLAGS), LOGOUT": True,
                "FETCH 1:* BODY.PEEK[HEADER.FIELDS (14 fields)]": True,
                "UID SEARCH TEXT, a word in no message": True,
                "UID SEARCH TEXT, a word in a base64 part of 1 of the messages": True,
                "first POP3 STAT of 50 messages": True,
                "the same, CPU time": True,
            }
            lines = proc.stdout.splitlines()
            for start, with_reference in rows.items():
                with self.subTest(row=start):
                    line = next((l for l in lines if l.startswith(start)), None)
                    self.assertIsNotNone(line, proc.stdout)
                    figures = re.findall(r"\d+\.\d ms \(best \d+\.\d\)", line)
                    self.assertEqual(len(figures), 2 if with_reference else 1, line)
                    self.assertEqual(bool(re.search(r" \d+\.\d\dx ", line)), with_reference,
                                     line)
            self.assertEqual(processes_under(tmp), [])
            self.assertEqual(os.listdir(tmp), [])


if __name__ == "__main__":
    unittest.main()
