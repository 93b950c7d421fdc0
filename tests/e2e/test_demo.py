"""scripts/demo.sh as a user runs it: the fetchmail line it prints writes a real mbox (every
demo message with its "From " line), the IMAP server it prints answers, its temporary state
directory goes with the demo, with KARVEL_DEMO_DIR flags, UIDs and deletions outlive a restart,
and every way out stops both karvel and the simulated site: Ctrl-C with the output going
through a pipe that is gone by then (demo.sh | tee log), SIGTERM, SIGHUP.

The demo builds karvel in build-demo/ of the source tree (a no-op when it is up to date)."""

import imaplib
import os
import poplib
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from karvel_runner import SOURCE_DIR

DEMO = SOURCE_DIR / "scripts" / "demo.sh"


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie (ended, not yet reaped by its parent) counts as ended.
    try:
        return Path(f"/proc/{pid}/stat").read_text().split()[2] != "Z"
    except OSError:
        return False


def answer_password(argv, cwd, password, timeout=120):
    """Runs argv on a pseudo-terminal, typing password at its prompt; status and output."""
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(cwd)
        os.execvp(argv[0], argv)
    out, typed = b"", False
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 1)
            if not ready:
                continue
            try:
                data = os.read(fd, 4096)
            except OSError:
                break
            if not data:
                break
            out += data
            if not typed and b"password" in out.lower():
                os.write(fd, password.encode() + b"\n")
                typed = True
    finally:
        os.close(fd)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), out


class Demo(unittest.TestCase):
    def start(self, **settings):
        """The demo in a new process group (with settings among its environment variables), its
        output through a pipe; the printed text up to its last line, and the pids of karvel
        and the site."""
        self.dir = Path(tempfile.mkdtemp(prefix="karvel-demo-"))
        self.addCleanup(shutil.rmtree, self.dir, True)
        env = dict(os.environ)
        for name in ("KARVEL_PORT", "KARVEL_IMAP_PORT", "KARVEL_DEMO_DIR"):
            env.pop(name, None)  # the demo's own choices
        env.update(settings)
        proc = subprocess.Popen(["bash", str(DEMO)], cwd=self.dir, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, start_new_session=True, env=env)
        text = b""
        deadline = time.monotonic() + 600
        while b"Press Ctrl-C" not in text and time.monotonic() < deadline:
            line = proc.stdout.readline()
            if not line:
                break
            text += line
        m = re.search(rb"pid karvel (\d+), site (\d+)", text)
        self.assertIsNotNone(m, text.decode(errors="replace"))
        pids = [int(m.group(1)), int(m.group(2))]
        self.addCleanup(self.kill_leftovers, proc, pids)
        return proc, text.decode(), pids

    @staticmethod
    def kill_leftovers(proc, pids):
        for pid in pids:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait(timeout=30)
        proc.stdout.close()

    def assert_stopped(self, proc, pids):
        self.assertIsNotNone(proc.wait(timeout=30))
        deadline = time.monotonic() + 30
        while any(alive(p) for p in pids) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual([], [p for p in pids if alive(p)])

    def test_every_way_out_stops_karvel_and_the_site(self):
        def ctrl_c_after_the_pipe_is_gone(proc):
            proc.stdout.close()  # the reader (tee) has gone, as Ctrl-C ends it first
            os.killpg(proc.pid, signal.SIGINT)

        ways = {
            "Ctrl-C, the pipe gone": ctrl_c_after_the_pipe_is_gone,
            "SIGTERM": lambda proc: proc.send_signal(signal.SIGTERM),
            "SIGHUP": lambda proc: proc.send_signal(signal.SIGHUP),
        }
        for name, way in ways.items():
            with self.subTest(name):
                proc, _, pids = self.start()
                self.assertTrue(all(alive(p) for p in pids))
                way(proc)
                self.assert_stopped(proc, pids)

    @unittest.skipUnless(shutil.which("fetchmail") and shutil.which("procmail"),
                         "fetchmail or procmail is missing")
    def test_the_printed_fetchmail_line_writes_an_mbox(self):
        proc, text, pids = self.start()
        m = re.search(r"\n  (fetchmail .*?127\.0\.0\.1)\n", text.replace("\\\n", ""), re.S)
        self.assertIsNotNone(m, text)
        line = " ".join(m.group(1).split())
        status, out = answer_password(["sh", "-c", line], self.dir, "demo")
        self.assertEqual(0, status, out.decode(errors="replace"))
        mbox = Path(re.search(r"procmail writes them to (\S+), an mbox", text).group(1))
        self.assertEqual(5, len(re.findall(rb"(?m)^From ", mbox.read_bytes())))
        proc.send_signal(signal.SIGTERM)
        self.assert_stopped(proc, pids)

    def test_the_printed_imap_server_answers_and_its_store_goes_with_the_demo(self):
        proc, text, pids = self.start()
        port = int(re.search(r"IMAP server   127\.0\.0\.1 port (\d+)", text).group(1))
        state = Path(re.search(r"IMAP store    (\S+)", text).group(1))
        self.assertTrue(state.is_dir())
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            greeting = s.makefile("rb").readline()
        self.assertTrue(greeting.startswith(b"* ") and greeting.endswith(b"\r\n"), greeting)
        proc.send_signal(signal.SIGTERM)
        self.assert_stopped(proc, pids)
        self.assertFalse(state.exists())

    def test_kept_state_outlives_a_restart(self):
        """A flag set over IMAP, the UIDs, and a message deleted over POP3 are all there after
        the demo is stopped and started again with the same KARVEL_DEMO_DIR."""
        keep = Path(tempfile.mkdtemp(prefix="karvel-demo-kept-"))
        self.addCleanup(shutil.rmtree, keep, True)

        proc, text, pids = self.start(KARVEL_DEMO_DIR=str(keep))
        self.assertEqual(keep / "state", Path(re.search(r"IMAP store    (\S+)", text).group(1)))
        before = self.imap_messages(text)
        self.assertEqual(5, len(before))
        flagged = sorted(before)[1]
        with self.imap(text) as imap:
            self.assertEqual("OK", imap.uid("STORE", str(flagged), "+FLAGS", r"(\Flagged)")[0])
        pop = self.pop3(text)
        uidls = [line.split()[1] for line in pop.uidl()[1]]
        pop.dele(5)
        pop.quit()
        proc.send_signal(signal.SIGTERM)
        self.assert_stopped(proc, pids)

        proc, text, pids = self.start(KARVEL_DEMO_DIR=str(keep))
        pop = self.pop3(text)
        self.assertEqual(uidls[:4], [line.split()[1] for line in pop.uidl()[1]])
        pop.quit()
        # SELECT answers from the store; the listing behind it finds the deletion.
        deadline = time.monotonic() + 30
        while len(after := self.imap_messages(text)) != 4 and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(4, len(after))
        self.assertLessEqual(after.keys(), before.keys())  # the same UIDs, one gone
        self.assertIn(r"\Flagged", after[flagged])
        self.assertEqual({u: before[u] for u in after if u != flagged},
                         {u: f for u, f in after.items() if u != flagged})
        proc.send_signal(signal.SIGTERM)
        self.assert_stopped(proc, pids)
        self.assertTrue((keep / "state").is_dir())

    @staticmethod
    def port(text, server):
        return int(re.search(server + r" server   127\.0\.0\.1 port (\d+)", text).group(1))

    def imap(self, text):
        imap = imaplib.IMAP4("127.0.0.1", self.port(text, "IMAP"), timeout=120)
        imap.login("demo", "demo")
        self.assertEqual("OK", imap.select("INBOX")[0])
        return imap

    def imap_messages(self, text):
        """UID -> flags of every message in INBOX (\\Recent aside: it is the session's, not
        the message's)."""
        with self.imap(text) as imap:
            status, lines = imap.uid("FETCH", "1:*", "(FLAGS)")
        self.assertEqual("OK", status, lines)
        found = (re.search(rb"UID (\d+)", line) for line in lines if line)
        flags = (re.search(rb"FLAGS \(([^)]*)\)", line) for line in lines if line)
        return {int(u.group(1)): set(f.group(1).decode().split()) - {"\\Recent"}
                for u, f in zip(found, flags)}

    def pop3(self, text):
        """A POP3 session of the demo account; the IMAP sessions before it may take a moment
        to let go of the account."""
        deadline = time.monotonic() + 30
        while True:
            pop = poplib.POP3("127.0.0.1", self.port(text, "POP3"), timeout=120)
            self.addCleanup(pop.close)
            pop.user("demo")
            try:
                pop.pass_("demo")
                return pop
            except poplib.error_proto as e:
                pop.close()
                if b"IN-USE" not in e.args[0] or time.monotonic() > deadline:
                    raise
                time.sleep(0.2)


if __name__ == "__main__":
    unittest.main()
