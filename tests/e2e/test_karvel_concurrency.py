"""Several clients at once through karvel: each account gets its own mail up to the -t limit,
and clients that break off in the middle of RETR or TOP leave no thread or descriptor behind."""

import socket
import threading
import time
import unittest

from karvel_runner import KarvelRunner, as_answered, unstuff
from site_runner import SiteRunner

ACCOUNTS = [("ada", "pw-a", 3), ("ben", "pw-b", 4), ("cleo", "pw-c", 2), ("dan", "pw-d", 5)]


class SeveralClients(unittest.TestCase):
    def test_each_account_gets_its_own_mail_at_the_same_time(self):
        specs = [arg for user, pw, n in ACCOUNTS for arg in ("--account", f"{user}:{pw}:gen={n}")]
        with SiteRunner("--no-demo", "--framing", "chunked", *specs) as site, \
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
