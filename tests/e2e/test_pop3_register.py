"""The listener's register of worker slots seen from the network: with every slot taken, the
oldest connection that has not logged in is closed to make room for a newcomer, who is turned
away (one refusal line, then closed) only when every slot holds a logged-in session; finished
workers give their slots back, and many clients in turn never exhaust the register."""

import os
import resource
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from karvel_runner import free_port
from test_pop3_clients import SERVER, Pop3TestServer, read_until_closed

GREETING = b"+OK popserver 0.1.1 pop3 server ready\r\n"
BUSY = b"-ERR [SYS/TEMP] TOO MANY CONNECTIONS\r\n"


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    return s


def recv_line(s):
    data = b""
    while not data.endswith(b"\r\n"):
        chunk = s.recv(1)
        if not chunk:
            return data
        data += chunk
    return data


def logged_in(port):
    s = connect(port)
    assert recv_line(s) == GREETING
    s.sendall(b"USER alice\r\nPASS secret\r\n")
    assert recv_line(s) == b"+OK PLEASE ENTER PASSWORD\r\n"
    assert recv_line(s) == b"+OK ACCESS ALLOWED\r\n"
    return s


def closed_by_server(s):
    """True when the server has closed s (without a word), False when s is still open."""
    s.settimeout(0.2)
    try:
        return s.recv(1) == b""
    except socket.timeout:
        return False
    finally:
        s.settimeout(30)


def quit_session(s):
    s.sendall(b"QUIT\r\n")
    reply = read_until_closed(s)
    s.close()
    return reply


class RegisterTest(unittest.TestCase):
    def start(self, threads):
        server = Pop3TestServer(threads=threads)
        self.addCleanup(server.remove)
        return server

    def test_one_slot_turns_the_second_client_away(self):
        server = self.start(1)
        first = logged_in(server.port)
        second = connect(server.port)
        self.assertEqual(BUSY, read_until_closed(second))  # the one line, then closed
        second.close()
        log = server.log_text()
        self.assertIn(b"): connection refused: all 1 worker slots are busy\n", log)
        self.assertIn(b"?? unable to handle connection, no more threads\n", log)
        self.assertEqual(b"+OK BYE BYE, UPDATING\r\n", quit_session(first))
        third = connect(server.port)
        self.assertEqual(GREETING, recv_line(third))
        self.assertEqual(b"+OK BYE BYE\r\n", quit_session(third))

    def test_peers_that_do_not_log_in_make_room_oldest_first(self):
        server = self.start(3)
        # Three silent peers fill the server; one of them has given a USER, not logged in.
        idle = [connect(server.port) for _ in range(3)]
        for s in idle:
            self.assertEqual(GREETING, recv_line(s))
        idle[1].sendall(b"USER alice\r\n")
        self.assertEqual(b"+OK PLEASE ENTER PASSWORD\r\n", recv_line(idle[1]))
        # Each newcomer is served, and the oldest of those not logged in goes: first the idle
        # peers in the order they came, then the newcomers themselves while they stay silent.
        newcomers = []
        for n in range(4):
            s = connect(server.port)
            self.assertEqual(GREETING, recv_line(s), "newcomer %d" % n)
            newcomers.append(s)
            gone = (idle + newcomers)[n]
            self.assertEqual(b"", read_until_closed(gone), "newcomer %d" % n)
            for other in (idle + newcomers)[n + 1:]:
                self.assertFalse(closed_by_server(other), "newcomer %d" % n)
        # A newcomer that logs in keeps its slot, and so do logged-in sessions.
        s = newcomers[-1]
        s.sendall(b"USER alice\r\nPASS secret\r\nSTAT\r\n")
        self.assertEqual(b"+OK PLEASE ENTER PASSWORD\r\n", recv_line(s))
        self.assertEqual(b"+OK ACCESS ALLOWED\r\n", recv_line(s))
        self.assertTrue(recv_line(s).startswith(b"+OK 5 "))
        self.assertIn(b"the oldest connection not logged in was closed to make room",
                      server.log_text())
        for s in idle + newcomers:
            s.close()

    def test_newcomer_is_turned_away_only_when_every_slot_is_logged_in(self):
        server = self.start(2)
        first = logged_in(server.port)
        second = connect(server.port)
        self.assertEqual(GREETING, recv_line(second))
        third = connect(server.port)  # the silent second makes room
        self.assertEqual(GREETING, recv_line(third))
        self.assertEqual(b"", read_until_closed(second))
        third.sendall(b"USER alice\r\nPASS secret\r\n")
        self.assertEqual(b"+OK PLEASE ENTER PASSWORD\r\n", recv_line(third))
        self.assertEqual(b"+OK ACCESS ALLOWED\r\n", recv_line(third))
        fourth = connect(server.port)
        self.assertEqual(BUSY, read_until_closed(fourth))
        for s in (first, third):  # both sessions still work
            s.sendall(b"NOOP\r\n")
            self.assertEqual(b"+OK I'LL WAIT\r\n", recv_line(s))
            self.assertEqual(b"+OK BYE BYE, UPDATING\r\n", quit_session(s))
        second.close()
        fourth.close()

    def test_one_slot_serves_a_client_that_connects_right_after_quit(self):
        server = self.start(1)
        for i in range(100):
            s = connect(server.port)
            self.assertEqual(GREETING, recv_line(s), "client %d" % i)
            s.sendall(b"QUIT\r\n")
            # The slot is free as soon as the reply is out: connect before the close arrives.
            self.assertEqual(b"+OK BYE BYE\r\n", recv_line(s), "client %d" % i)
            nxt = connect(server.port)
            self.assertEqual(GREETING, recv_line(nxt), "client %d's successor" % i)
            self.assertEqual(b"+OK BYE BYE\r\n", quit_session(nxt))
            s.close()

    def test_no_slots_turns_everyone_away(self):
        server = self.start(-1)
        for _ in range(3):
            s = connect(server.port)
            self.assertEqual(BUSY, read_until_closed(s))
            s.close()
        self.assertEqual(3, server.log_text().count(
            b"connection refused: all 0 worker slots are busy\n"))

    def test_many_clients_in_turn_never_exhaust_the_register(self):
        server = self.start(5)
        for i in range(1000):
            s = connect(server.port)
            self.assertEqual(GREETING, recv_line(s), "client %d" % i)
            self.assertEqual(b"+OK BYE BYE\r\n", quit_session(s), "client %d" % i)

    def test_abandoned_answers_leave_no_thread_or_descriptor(self):
        server = self.start(5)

        def counts():
            return (len(os.listdir("/proc/%d/task" % server.proc.pid)),
                    len(os.listdir("/proc/%d/fd" % server.proc.pid)))

        def steady():
            """The counts once they have stayed the same for half a second."""
            last, same = counts(), 0
            deadline = time.monotonic() + 60
            while same < 10 and time.monotonic() < deadline:
                time.sleep(0.05)
                now = counts()
                same = same + 1 if now == last else 0
                last = now
            return last

        def settled(baseline):
            deadline = time.monotonic() + 60
            while counts() != baseline and time.monotonic() < deadline:
                time.sleep(0.05)
            return counts()

        # One session first: a sanitizer's own thread, started with the first worker, then
        # belongs to the baseline.
        s = connect(server.port)
        self.assertEqual(GREETING, recv_line(s))
        self.assertEqual(b"+OK BYE BYE\r\n", quit_session(s))
        baseline = steady()
        for i in range(100):
            s = connect(server.port)
            self.assertEqual(GREETING, recv_line(s))
            s.sendall(b"USER alice\r\nPASS secret\r\n%s 4%s\r\n"
                      % ((b"RETR", b"") if i % 2 else (b"TOP", b" 100000")))
            got = b""
            while len(got) < 200 + i * 997:
                chunk = s.recv(65536)
                self.assertTrue(chunk)
                got += chunk
            # Leave at once, with a reset: the worker's next send fails.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        self.assertEqual(baseline, settled(baseline))
        s = connect(server.port)  # and the register still has room
        self.assertEqual(GREETING, recv_line(s))
        self.assertEqual(b"+OK BYE BYE\r\n", quit_session(s))


@unittest.skipUnless(os.geteuid() == 0, "needs root to run the server as another user")
class NoThreadTest(unittest.TestCase):
    """A server that may not create any thread (its user's process limit is reached) turns
    each client away with the refusal line and a logged reason, gives the slot back and goes
    on listening."""

    def test_a_thread_that_cannot_be_created_turns_the_client_away(self):
        # A user id of its own, without an account: no other process counts against its
        # limit (the usual unprivileged accounts may be running other programs).
        uid = 50000 + os.getpid() % 10000
        work = tempfile.mkdtemp(prefix="kvnothread")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", work]))
        os.chmod(work, 0o777)
        mailbox, log = os.path.join(work, "mailbox"), os.path.join(work, "log")
        with open(mailbox, "wb") as f:
            f.write(b"id-1 6\nhello\n")
        port = free_port()

        def drop_to_nobody():
            # One task for the user: the server's own main thread. Set before the switch, so
            # that the limit holds for the unprivileged user.
            resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))
            os.setgid(uid)
            os.setuid(uid)

        proc = subprocess.Popen([SERVER, str(port), "1", mailbox, "--log", log, "--verbose", "2"],
                                preexec_fn=drop_to_nobody)

        def stop():
            if proc.poll() is None:
                os.kill(proc.pid, 15)
                proc.wait(timeout=30)
        self.addCleanup(stop)

        def log_text():
            try:
                with open(log, "rb") as f:
                    return f.read()
            except FileNotFoundError:
                return b""

        deadline = time.monotonic() + 30
        while b"real port %d" % port not in log_text():
            self.assertIsNone(proc.poll(), "the server ended at start-up")
            self.assertLess(time.monotonic(), deadline, "the server did not start")
            time.sleep(0.05)

        for _ in range(3):  # the one slot comes back each time
            s = connect(port)
            self.assertEqual(BUSY, read_until_closed(s))
            s.close()
        self.assertIsNone(proc.poll(), "the server ended")
        text = log_text()
        self.assertEqual(3, text.count(b"connection refused: no worker thread ("), text[-2000:])
        self.assertNotIn(b"worker slots are busy", text)
        self.assertNotIn(b"ABORT", text)


if __name__ == "__main__":
    unittest.main()
