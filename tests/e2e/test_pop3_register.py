"""The listener's register of worker slots seen from the network: a connection that finds every
slot busy is closed at once without a reply, finished workers give their slots back, and many
clients in turn never exhaust the register."""

import os
import socket
import struct
import time
import unittest

from test_pop3_clients import Pop3TestServer, read_until_closed

GREETING = b"+OK popserver 0.1.1 pop3 server ready\r\n"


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
        first = connect(server.port)
        self.assertEqual(GREETING, recv_line(first))
        second = connect(server.port)
        self.assertEqual(b"", read_until_closed(second))  # closed at once, nothing received
        second.close()
        self.assertEqual(b"+OK BYE BYE\r\n", quit_session(first))
        third = connect(server.port)
        self.assertEqual(GREETING, recv_line(third))
        self.assertEqual(b"+OK BYE BYE\r\n", quit_session(third))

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
            self.assertEqual(b"", read_until_closed(s))
            s.close()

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


if __name__ == "__main__":
    unittest.main()
