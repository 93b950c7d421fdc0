"""A password changed on the web while Karvel keeps the account open: a login with the new one
works (checked with the site), the sessions of the old one end ("* BYE", or the POP3 connection
closed) and the old one is refused from then on; a web login with the kept password that the
site refuses ends every session of the account. No password ever reaches the log."""

import imaplib
import socket
import unittest

from imap_runner import LOGIN, USER, PASSWORD, ImapGateway
from karvel_runner import KarvelRunner
from site_runner import SiteRunner

NEW_PASSWORD = "N3w-secret-7"
REPLACED = b"* BYE The password has been changed; log in with the new one"
REFUSED = b"* BYE The site refused the password; log in again"


class RawImap:
    """An IMAP connection read line by line: for IDLE and for what comes before a close."""

    def __init__(self, port, password=PASSWORD):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.f = self.sock.makefile("rwb")
        self.f.readline()
        for line in ("a LOGIN %s %s" % (USER, password), "b SELECT INBOX"):
            tagged = self.command(line)
            assert tagged.startswith(line.split()[0] + " OK"), tagged

    def command(self, line):
        """Sends line; its tagged reply (or the last line before the close)."""
        tag = line.split()[0]
        self.send(line)
        while True:
            got = self.f.readline().decode()
            if not got or got.startswith(tag + " "):
                return got

    def send(self, line):
        self.f.write(line.encode() + b"\r\n")
        self.f.flush()

    def idle(self):
        self.send("i IDLE")
        return self.f.readline()

    def lines_until_close(self):
        lines = []
        while True:
            line = self.f.readline()
            if not line:
                return lines
            lines.append(line.rstrip(b"\r\n"))

    def close(self):
        self.f.close()
        self.sock.close()


class ImapPasswordChange(unittest.TestCase):
    def setUp(self):
        self.gw = ImapGateway().start()
        self.addCleanup(self.gw.stop)

    def tearDown(self):
        self.gw.karvel.check_healthy(self)
        self.assertNotIn(NEW_PASSWORD, self.gw.karvel.log())

    def raw(self, password=PASSWORD):
        conn = RawImap(self.gw.imap_port, password)
        self.addCleanup(conn.close)
        return conn

    def imap_login(self, password):
        imap = self.gw.imaplib(login=False)
        self.addCleanup(imap.shutdown)
        imap.login(USER, password)
        return imap

    def test_a_new_password_works_ends_the_idle_session_and_the_old_one_is_refused(self):
        idling = self.raw()
        self.assertTrue(idling.idle().startswith(b"+"))
        self.gw.site.control("password", login=LOGIN, password=NEW_PASSWORD)
        # The site keeps its web sessions: only a login with the new password tells Karvel.
        imap = self.imap_login(NEW_PASSWORD)
        status, data = imap.select("INBOX")
        self.assertEqual("OK", status)
        self.assertEqual(len(self.gw.site_ids()), int(data[0]))
        self.assertEqual([REPLACED], idling.lines_until_close())
        with self.assertRaises(imaplib.IMAP4.error):
            self.imap_login(PASSWORD)
        with self.gw.karvel.raw() as pop:
            self.assertEqual(b"-ERR [AUTH] AUTH FAILED", pop.login(USER, PASSWORD))
        self.assertEqual("OK", imap.noop()[0])  # the new password's session goes on

    def test_a_refused_kept_password_ends_every_session(self):
        idling = self.raw()
        waiting = self.raw()
        self.assertTrue(idling.idle().startswith(b"+"))
        self.gw.site.control("password", login=LOGIN, password=NEW_PASSWORD, sessions="end")
        # The engine's next poll (every second here) finds its web session ended, and the
        # site refuses the kept password at the fresh login.
        self.assertEqual([REFUSED], idling.lines_until_close())
        waiting.send("n NOOP")  # at its next command
        self.assertEqual([REFUSED], waiting.lines_until_close())
        self.assertIn("the site refused its password", self.gw.karvel.log())
        # The mailbox lock went with the refused login: POP3 gets in with the new password.
        with self.gw.karvel.raw() as pop:
            self.assertEqual(b"+OK ACCESS ALLOWED", pop.login(USER, NEW_PASSWORD))
            self.assertTrue(pop.cmd("STAT").startswith(b"+OK "))
            self.assertEqual(b"+OK BYE BYE, UPDATING", pop.cmd("QUIT"))
        imap = self.imap_login(NEW_PASSWORD)
        status, data = imap.select("INBOX")
        self.assertEqual("OK", status)
        self.assertEqual(len(self.gw.site_ids()), int(data[0]))


class Pop3PasswordChange(unittest.TestCase):
    def setUp(self):
        self.site = SiteRunner().start()
        self.addCleanup(self.site.stop)
        self.karvel = KarvelRunner(self.site.proxy).start()
        self.addCleanup(self.karvel.__exit__)
        with self.karvel.raw() as pop:  # a first session leaves its login in the cache
            self.assertEqual(b"+OK ACCESS ALLOWED", pop.login(USER, PASSWORD))
            self.assertEqual(b"+OK BYE BYE, UPDATING", pop.cmd("QUIT"))

    def tearDown(self):
        self.karvel.check_healthy(self)
        self.assertNotIn(NEW_PASSWORD, self.karvel.log())

    def test_one_login_with_the_new_password_makes_the_old_one_refused(self):
        holder = self.karvel.raw()
        self.addCleanup(holder.close)
        self.assertEqual(b"+OK ACCESS ALLOWED", holder.login(USER, PASSWORD))
        self.assertTrue(holder.cmd("STAT").startswith(b"+OK 5 "))
        self.assertTrue(holder.cmd("DELE 1").startswith(b"+OK"))
        self.site.control("password", login=LOGIN, password=NEW_PASSWORD)
        with self.karvel.raw() as pop:
            # Not MAILBOX LOCKED: the site took the new password, which takes the account over.
            self.assertEqual(b"+OK ACCESS ALLOWED", pop.login(USER, NEW_PASSWORD))
            self.assertTrue(pop.cmd("STAT").startswith(b"+OK 5 "))
            self.assertEqual(b"+OK BYE BYE, UPDATING", pop.cmd("QUIT"))
        # The session of the old password is refused at its next command and closed; its
        # mark is never carried out.
        self.assertEqual(b"-ERR [AUTH] AUTH FAILED", holder.cmd("STAT"))
        with self.assertRaises(ConnectionError):
            holder.line()
        self.assertEqual(5, len(self.site.control("mailbox", login=LOGIN)))
        with self.karvel.raw() as pop:
            self.assertEqual(b"-ERR [AUTH] AUTH FAILED", pop.login(USER, PASSWORD))
        self.site.control("clear")
        with self.karvel.raw() as pop:  # the new password's login is the cached one
            self.assertEqual(b"+OK ACCESS ALLOWED", pop.login(USER, NEW_PASSWORD))
            self.assertEqual(b"+OK BYE BYE, UPDATING", pop.cmd("QUIT"))
        self.assertEqual([], self.site.control("requests"))


if __name__ == "__main__":
    unittest.main()
