"""The shipped fail2ban filter against karvel's own log: refused logins over POP3 (PASS) and
IMAP (LOGIN, AUTHENTICATE), a wrong password and a password on its penalty, from 127.0.0.1 and
::1, at verbosity 0, 1 and 2 (the plain layout without debug lines, the decorated one, the
plain one with them). fail2ban-regex finds exactly the refused-login lines, each with the
client's address, and no other line: not the debug line of a received USER, not a name made up
to look like another refusal from another address."""

import imaplib
import base64
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from karvel_runner import SOURCE_DIR, KarvelRunner, free_port
from site_runner import SiteRunner

FILTER = SOURCE_DIR / "contrib" / "fail2ban" / "filter.d" / "karvel.conf"
JAIL = SOURCE_DIR / "contrib" / "fail2ban" / "jail.d" / "karvel.conf"
REGEX = shutil.which("fail2ban-regex")
# A made-up name that holds another refusal from another address: the real address is last.
FORGED = "x from 192.0.2.7: wrong password"


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def refuse_logins(host, pop3_port, imap_port, runner):
    """The refused logins, then a session that logs in and makes harmless mistakes."""
    for password in ("wrong", "wrong"):  # the second one is on the penalty of the first
        with runner.raw() as pop:
            assert pop.login("demo", password).startswith(b"-ERR [AUTH]")
    imap = imaplib.IMAP4(host, imap_port, timeout=120)
    for login in (lambda: imap.login("demo", "wrong2"),
                  lambda: imap.authenticate("PLAIN", lambda _: b"\0demo\0wrong2"),
                  lambda: imap.login('"' + FORGED + '"', "pw")):  # quoted: it has blanks
        try:
            login()
            raise AssertionError("logged in")
        except imaplib.IMAP4.error:
            pass
    imap.login("demo", "demo")
    imap.select("INBOX")
    imap.logout()
    # The account lets the mailbox go once its last session and the listing behind the SELECT
    # are over: until then POP3 finds it in use.
    deadline = time.monotonic() + 30
    while True:
        with runner.raw() as pop:
            answer = pop.login("demo", "demo")
            if answer.startswith(b"-ERR [IN-USE]") and time.monotonic() < deadline:
                time.sleep(0.1)
                continue
            assert answer == b"+OK ACCESS ALLOWED", answer
            assert pop.cmd("RETR 99").startswith(b"-ERR")
            assert pop.cmd("TOP 1 -1").startswith(b"-ERR")
            assert pop.cmd("QUIT").startswith(b"+OK")
            break


@unittest.skipIf(REGEX is None, "fail2ban-regex is not installed (Debian package fail2ban): "
                 "the fail2ban filter is not tested")
class Fail2banFilter(unittest.TestCase):
    def matched(self, log):
        """fail2ban-regex's matches in the log file: (address, line) pairs."""
        r = subprocess.run([REGEX, "-o", "<ip>\t<matches>", str(log), str(FILTER)],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        return [tuple(line.split("\t", 1)) for line in r.stdout.splitlines() if "\t" in line]

    def test_the_filter_finds_exactly_the_refused_logins(self):
        hosts = ["127.0.0.1"] + (["::1"] if ipv6_loopback() else [])
        for verbosity in ((), ("-v",), ("-w",)):
            for host in hosts:
                with self.subTest(verbosity=verbosity, host=host), SiteRunner() as site, \
                        tempfile.TemporaryDirectory() as state:
                    imap_port = free_port()
                    runner = KarvelRunner(site.proxy, "-b", host, "--imap-port", imap_port,
                                          "--state-dir", state, host=host, verbosity=verbosity)
                    with runner:
                        refuse_logins(host, runner.port, imap_port, runner)
                        runner.check_healthy(self)
                        text = runner.log()
                    self.check_matches(text, host, verbosity)

    def check_matches(self, text, host, verbosity):
        refused = [line for line in text.splitlines() if " login refused for " in line]
        self.assertEqual(5, len(refused), text)
        reasons = [line.rsplit(": ", 1)[1] for line in refused]
        self.assertEqual(["wrong password", "refused again without a web request",
                          "wrong password", "refused again without a web request",
                          "wrong password"], reasons)
        services = [line.split(" login refused")[0][-4:] for line in refused]
        self.assertEqual(["POP3", "POP3", "IMAP", "IMAP", "IMAP"], services)
        self.assertNotIn("wrong2", text)  # never the password
        self.assertIn(f"login refused for {FORGED} from {host}: wrong password", text)
        if verbosity == ("-w",):  # the debug line of the USER is there, and is no match
            self.assertIn("<- USER demo", text)
        # The file as karvel wrote it, and its lines as the system log or the journal shows
        # them (their time and the program's name in front).
        layouts = {"file": text,
                   "syslog": "".join("Jan  4 19:59:12 testhost karvel[4242]: " + line + "\n"
                                     for line in text.splitlines())}
        for layout, lines in layouts.items():
            with self.subTest(layout=layout), tempfile.TemporaryDirectory() as tmp:
                log = Path(tmp) / "karvel.log"
                log.write_text(lines, encoding="latin-1")
                got = self.matched(log)
                shown = [line for line in lines.splitlines() if " login refused for " in line]
                self.assertEqual(sorted(shown), sorted(line for _, line in got), lines)
                self.assertEqual({host}, {address for address, _ in got})

    @unittest.skipIf(not Path("/etc/fail2ban/jail.conf").is_file(),
                     "fail2ban's own configuration is not in /etc/fail2ban")
    def test_fail2ban_reads_the_jail_with_its_filter(self):
        # fail2ban's configuration with the shipped jail and filter added, as an administrator
        # puts them; "fail2ban-client -d" reads it all as the server would start it.
        with tempfile.TemporaryDirectory() as tmp:
            conf = Path(tmp) / "fail2ban"
            shutil.copytree("/etc/fail2ban", conf, symlinks=True)
            shutil.rmtree(conf / "jail.d")
            (conf / "jail.d").mkdir()
            shutil.copy(JAIL, conf / "jail.d" / "karvel.conf")
            shutil.copy(FILTER, conf / "filter.d" / "karvel.conf")
            r = subprocess.run([shutil.which("fail2ban-client"), "-c", str(conf), "-d"],
                               capture_output=True, text=True, timeout=120)
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        self.assertIn("['add', 'karvel', 'systemd']", r.stdout)
        self.assertIn("['set', 'karvel', 'addjournalmatch', '_SYSTEMD_UNIT=karvel.service']",
                      r.stdout)
        self.assertIn("login refused for", r.stdout)
        self.assertIn("'110,995,143,993'", r.stdout)


if __name__ == "__main__":
    unittest.main()
