"""Several clients at once through karvel: each account gets its own mail up to the -t limit,
two clients racing for one account give one session and one "[IN-USE]", and clients that break
off in the middle of RETR or TOP leave no thread or descriptor behind."""

import os
import poplib
import socket
import threading
import time
import unittest
from pathlib import Path

from karvel_runner import KarvelRunner, as_answered, unstuff
from site_runner import SiteRunner
from test_client_recipes import (CLIENT_USER, ClientHome, installed, maildir_messages,
                                 normalized)

ACCOUNTS = [("ada", "pw-a", 3), ("ben", "pw-b", 4), ("cleo", "pw-c", 2), ("dan", "pw-d", 5)]


class SeveralClients(unittest.TestCase):
    def test_each_account_gets_its_own_mail_at_the_same_time(self):
        account_args = [arg for user, pw, n in ACCOUNTS for arg in ("--account", f"{user}:{pw}:gen={n}")]
        with SiteRunner("--no-demo", "--framing", "chunked", *account_args) as site, \
                KarvelRunner(site.proxy, threads=len(ACCOUNTS)) as karvel:
            stored = {user: [site.control_raw("message", login=user, uid=m["uid"])
                             for m in site.control("mailbox", login=user)]
                      for user, _, _ in ACCOUNTS}
            got, errors = {}, []
            ready = threading.Barrier(len(ACCOUNTS), timeout=120)

            def client(user, password):
                try:
                    with karvel.raw() as pop:
                        ready.wait()  # every client holds a connection now
                        if pop.login(user, password) != b"+OK ACCESS ALLOWED":
                            raise AssertionError(user + " was refused")
                        count = int(pop.cmd("STAT").split()[1])
                        got[user] = [unstuff(pop.multi(f"RETR {n}")[1])
                                     for n in range(1, count + 1)]
                        pop.cmd("QUIT")
                except Exception as e:  # reported by the main thread
                    errors.append(f"{user}: {e!r}")

            threads = [threading.Thread(target=client, args=(u, p)) for u, p, _ in ACCOUNTS]
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=300)
            self.assertEqual([], errors)
            for user, messages in stored.items():
                self.assertEqual([as_answered(m) for m in messages], got[user], user)
            karvel.check_healthy(self)

    def test_a_connection_beyond_the_limit_is_closed(self):
        # Every slot holds a logged-in session: a newcomer is turned away. At the lowest
        # verbosity too, the refusal is logged with its reason.
        with SiteRunner("--account", "ada:pw-a:gen=1") as site, \
                KarvelRunner(site.proxy, threads=2, verbosity=()) as karvel:
            held = []
            for _ in range(200):  # a slot frees when the next connection comes after its end
                try:
                    held.append(karvel.raw())
                except ConnectionError:
                    time.sleep(0.1)
                if len(held) == 2:
                    break
            self.assertEqual(2, len(held))
            for pop, (user, password) in zip(held, (("demo", "demo"), ("ada", "pw-a"))):
                self.assertEqual(b"+OK ACCESS ALLOWED", pop.login(user, password))
            try:
                extra = socket.create_connection(("127.0.0.1", karvel.port), timeout=30)
                got = b""
                while chunk := extra.recv(100):
                    got += chunk
                self.assertEqual(b"-ERR [SYS/TEMP] TOO MANY CONNECTIONS\r\n", got)
                extra.close()
            finally:
                for pop in held:
                    pop.close()
            self.assertIn("connection refused: all 2 worker slots are busy\n", karvel.log())
            karvel.check_healthy(self)


IN_USE = b"-ERR [IN-USE] MAILBOX LOCKED"

FETCHMAIL_RC = """\
poll 127.0.0.1 service {port} protocol pop3 auth password
    user "rita" password "pw" sslproto ""
    mda "/usr/bin/procmail -f %F DEFAULT=$HOME/Maildir/"
"""
MPOP_RC = """\
account rita
host 127.0.0.1
port {port}
user rita
password pw
auth user
tls off
keep off
delivery maildir ~/Maildir
"""


class RacingForOneAccount(unittest.TestCase):
    """The shipped daemon (its HTTP waits far longer than the site's delays below), and a site
    that is slow to log in or to list, so that the second client comes while the first is at it."""

    def test_two_first_logins_at_once_give_one_session(self):
        for password, wanted in (("pw", b"+OK ACCESS ALLOWED"), ("wrong", b"-ERR [AUTH] AUTH FAILED")):
            with self.subTest(password=password), \
                    SiteRunner("--no-demo", "--account", "rita:pw:gen=3") as site, \
                    KarvelRunner(site.proxy, fast=False) as karvel:
                stored = [site.control_raw("message", login="rita", uid=m["uid"])
                          for m in site.control("mailbox", login="rita")]
                site.control("fault", fault="delay", kind="login", seconds="1")
                released = threading.Barrier(2, timeout=60)
                results, errors = [], []

                def client():
                    try:
                        pop = poplib.POP3("127.0.0.1", karvel.port, timeout=60)
                        pop.user("rita")
                        released.wait()
                        started = time.monotonic()
                        try:
                            reply = pop.pass_(password)
                        except poplib.error_proto as e:
                            reply = e.args[0]
                        took = time.monotonic() - started
                        got = []
                        if reply.startswith(b"+OK"):
                            for line in pop.uidl()[1]:
                                number = int(line.split()[0])
                                got.append(b"\r\n".join(pop.retr(number)[1]) + b"\r\n")
                                pop.dele(number)
                            pop.quit()
                        pop.close()
                        results.append((reply, took, got))
                    except Exception as e:  # reported by the main thread
                        errors.append(repr(e))

                threads = [threading.Thread(target=client) for _ in range(2)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(timeout=120)
                self.assertEqual([], errors)
                self.assertEqual(sorted([wanted, IN_USE]), sorted(r[0] for r in results))
                refused = next(r for r in results if r[0] == IN_USE)
                self.assertLess(refused[1], 0.8)  # at once, while the other still logs in
                self.assertEqual([], refused[2])
                counters = site.control("counters")
                self.assertEqual(1, counters["logins"] + counters["login_failures"])
                self.assertEqual(1, [r["kind"] for r in site.control("requests")].count("login"))
                winner = next(r for r in results if r[0] != IN_USE)
                self.assertEqual([as_answered(m) for m in stored] if password == "pw" else [],
                                 winner[2])
                self.assertEqual(0 if password == "pw" else 3,
                                 len(site.control("mailbox", login="rita")))
                karvel.check_healthy(self)

    @unittest.skipUnless(installed("fetchmail", "procmail", "mpop"),
                         "fetchmail, procmail or mpop is missing")
    def test_fetchmail_and_mpop_polling_one_account_at_once(self):
        # Each deletes what it fetched. Whichever gets in takes the mail; the other is told the
        # mailbox is locked (or finds it empty): every message is delivered once, none as a page.
        spool = Path("/var/mail") / (CLIENT_USER if os.geteuid() == 0 else os.environ.get("USER", ""))
        spool_existed = spool.exists()
        with SiteRunner("--no-demo", "--account", "rita:pw:gen=4") as site, \
                KarvelRunner(site.proxy, fast=False) as karvel:
            homes = {"fetchmail": ClientHome(), "mpop": ClientHome()}
            for home in homes.values():
                self.addCleanup(home.remove)
                home.run("mkdir -p ~/Maildir/cur ~/Maildir/new ~/Maildir/tmp")
            homes["fetchmail"].write(".fetchmailrc", FETCHMAIL_RC.format(port=karvel.port))
            homes["mpop"].write(".mpoprc", MPOP_RC.format(port=karvel.port))
            commands = {"fetchmail": "fetchmail", "mpop": "mpop rita"}
            stored = []
            for poll in range(3):
                if poll:
                    site.control("add", login="rita", count="3", size="1500")
                stored += [site.control_raw("message", login="rita", uid=m["uid"])
                           for m in site.control("mailbox", login="rita")]
                if poll == 0:
                    site.control("fault", fault="delay", kind="login", seconds="1")
                site.control("fault", fault="delay", kind="inbox", seconds="1")
                runs = [threading.Thread(target=homes[name].run, args=(commands[name],))
                        for name in homes]
                for t in runs:
                    t.start()
                for t in runs:
                    t.join(timeout=300)
                self.assertEqual([], site.control("mailbox", login="rita"), f"poll {poll + 1}")
            delivered = [normalized(m) for home in homes.values()
                         for m in maildir_messages(home.dir / "Maildir")]
            for message in delivered:
                self.assertNotIn(b"<html", message.lower())
            bodies = sorted(m.partition(b"\n\n")[2] for m in delivered)
            self.assertEqual(sorted(normalized(m).partition(b"\n\n")[2] for m in stored), bodies)
            self.assertGreater(site.control("counters")["downloads"], 0)
            karvel.check_healthy(self)
        if not spool_existed and spool.exists() and spool.stat().st_size == 0:
            spool.unlink()


class AbortedDownloads(unittest.TestCase):
    def test_hundred_aborts_leave_nothing_behind(self):
        with SiteRunner() as site, KarvelRunner(site.proxy, verbosity=()) as karvel:
            big = len(site.control("mailbox", login="demo@zarneo.example"))  # the large message

            def session(command, read=0):
                """One connection; the download is cut off after `read` bytes when read > 0.
                False when the listener had no free slot yet."""
                pop = karvel.raw()
                try:
                    if pop.login("demo", "demo") != b"+OK ACCESS ALLOWED":
                        return False
                    if read:
                        self.assertEqual(b"+OK ANSWER FOLLOW", pop.cmd(command))
                        while len(pop.buf) < read:
                            pop._fill()
                        pop.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
                    else:
                        pop.multi(command) if command.startswith(("RETR", "TOP")) else pop.cmd(command)
                        pop.cmd("QUIT")
                    return True
                except ConnectionError:
                    return False
                finally:
                    pop.close()

            def settled(baseline):
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    session("STAT")  # lets the listener reclaim finished workers
                    time.sleep(0.2)
                    now = karvel.threads_and_fds()
                    if now == baseline:
                        return now
                return karvel.threads_and_fds()

            self.assertTrue(session(f"RETR {big}"))
            time.sleep(0.5)
            session("STAT")
            time.sleep(0.5)
            baseline = karvel.threads_and_fds()

            aborted = 0
            for i in range(100):
                command = f"RETR {big}" if i % 2 else f"TOP {big} 100000"
                for _ in range(100):  # a slot may still be taken by the last worker
                    if session(command, read=1 + (i * 7919) % 200000):
                        aborted += 1
                        break
                    time.sleep(0.05)
            self.assertEqual(100, aborted)
            self.assertEqual(baseline, settled(baseline))
            karvel.check_healthy(self)


if __name__ == "__main__":
    unittest.main()
