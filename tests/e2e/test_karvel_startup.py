"""The karvel binary at start-up, as a user at a terminal meets it: each common mistake ends
start-up with status 1 and its reason on standard error (a -c file that cannot be read too,
whatever other zarneo.cfg there is); a log that cannot be opened sends the log to standard
error after one warning line; the browser list next to the -c file is used, also with CR LF
line ends."""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from karvel_runner import CONFIG, KARVEL, free_port
from site_runner import SiteRunner

# Where an installed configuration would be found before the places a test controls.
INSTALLED = (Path("/usr/share/karvel/zarneo.cfg"), Path("/usr/local/share/karvel/zarneo.cfg"))


class StartUp(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="karvel-startup-"))
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = {**os.environ, "HOME": str(self.dir)}
        for name in ("HTTP_PROXY", "http_proxy", "PROXY", "proxy"):
            self.env.pop(name, None)

    def config_with(self, key, value):
        lines = [f"{key} {value}" if line.startswith(key + " ") else line
                 for line in CONFIG.read_text().splitlines()]
        path = self.dir / f"{key}.cfg"
        path.write_text("\n".join(lines) + "\n")
        return path

    def start(self, *args):
        return subprocess.Popen([str(KARVEL), *map(str, args)], cwd=self.dir, env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

    def run_to_end(self, *args):
        proc = self.start(*args)
        try:
            _, err = proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.communicate()
            self.fail("karvel did not end")
        return proc.returncode, err

    def test_mistakes_that_end_start_up(self):
        if any(p.exists() for p in INSTALLED):
            self.skipTest("an installed zarneo.cfg would be found")
        busy = socket.socket()
        self.addCleanup(busy.close)
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        busy_port = busy.getsockname()[1]
        log = self.dir / "karvel.log"
        cases = [
            ("no configuration file", [],
             [f"karvel: unable to find zarneo.cfg (give it with -c); searched:\n"
              f"  {self.dir}/.karvel/zarneo.cfg: No such file or directory\n",
              f"  zarneo.cfg (in {self.dir}): No such file or directory\n"]),
            ("a regular expression that does not compile",
             ["-c", self.config_with("LOGINERRREGEX", '<div class="loginerr"(')],
             [f"karvel: {self.dir}/LOGINERRREGEX.cfg: LOGINERRREGEX does not compile: "]),
            ("a get template that does not fit its pattern",
             ["-c", self.config_with("NEWFILLMESGMLEXG", "<X><O>")],
             [f"karvel: {self.dir}/NEWFILLMESGMLEXG.cfg: NEWFILLMESGMLEXG has 4 items where the "
              "expression has "]),
            ("a port in use", ["-c", CONFIG, "-p", busy_port],
             [f"cannot listen on 127.0.0.1:{busy_port}: Address already in use\n"]),
        ]
        for name, args, told in cases:
            with self.subTest(name):
                status, err = self.run_to_end(*args, "-l", log)
                self.assertEqual(1, status, err)
                for text in told:
                    self.assertIn(text, err)
                self.assertNotIn("Aborted", err)

    def test_given_configuration_that_cannot_be_read_ends_start_up(self):
        """-c names the configuration: a typo in it is never made good by another zarneo.cfg
        of the places searched without -c (here in HOME and in the working directory)."""
        (self.dir / ".karvel").mkdir()
        shutil.copy(CONFIG, self.dir / ".karvel" / "zarneo.cfg")
        shutil.copy(CONFIG, self.dir / "zarneo.cfg")
        typo = self.dir / "typo.cfg"
        log = self.dir / "karvel.log"
        status, err = self.run_to_end("-c", typo, "-p", free_port(), "-l", log)
        told = f"cannot read configuration {typo}: No such file or directory"
        self.assertEqual((1, f"karvel: {told}\n"), (status, err))
        self.assertRegex(log.read_text(), rf"ABORT\(stringdb,\s*\d+\): {re.escape(told)}\n$")

    def test_log_that_cannot_be_opened_goes_to_standard_error(self):
        unwritable = self.dir / "no-such-dir" / "karvel.log"
        proc = self.start("-c", CONFIG, "-p", free_port(), "-u", "Test/1.0", "-v",
                          "-l", unwritable)
        try:
            deadline = time.monotonic() + 30
            lines = []
            while len(lines) < 2 and time.monotonic() < deadline and proc.poll() is None:
                lines.append(proc.stderr.readline())
        finally:
            if proc.poll() is None:
                os.kill(proc.pid, signal.SIGTERM)
            proc.communicate(timeout=30)
        self.assertEqual(f"UNABLE TO OPEN LOGFILE: {unwritable}\n", lines[0])
        self.assertRegex(lines[1], r" karveld: INTERNAL-> karvel started with loglevel 1 on a ")

    def test_browser_list_next_to_the_configuration(self):
        conf = self.dir / "etc"
        conf.mkdir()
        shutil.copy(CONFIG, conf / "zarneo.cfg")
        ids = [f"Mozilla/5.0 (X11; Linux x86_64) KarvelStartUp/{n}" for n in range(1, 4)]
        (conf / "browsers.txt").write_bytes(
            b"# CR LF line ends\r\n" + b"".join(i.encode() + b"\r\n" for i in ids))
        with SiteRunner() as site:
            port = free_port()
            proc = self.start("-c", conf / "zarneo.cfg", "-p", port, "-P", site.proxy,
                              "-l", self.dir / "karvel.log")
            try:
                deadline = time.monotonic() + 30
                while True:
                    self.assertIsNone(proc.poll(), "karvel ended")
                    try:
                        pop = socket.create_connection(("127.0.0.1", port), timeout=60)
                        break
                    except OSError:
                        self.assertLess(time.monotonic(), deadline, "karvel did not listen")
                        time.sleep(0.05)
                with pop:
                    f = pop.makefile("rwb")
                    f.readline()
                    for line in (b"USER demo", b"PASS demo", b"QUIT"):
                        f.write(line + b"\r\n")
                        f.flush()
                        self.assertTrue(f.readline().startswith(b"+OK"), line)
            finally:
                os.kill(proc.pid, signal.SIGTERM)
                proc.communicate(timeout=30)
            agents = {r["user_agent"] for r in site.control("requests")}
        self.assertEqual(1, len(agents), agents)
        self.assertIn(agents.pop(), ids)  # never the first line, never with its CR


if __name__ == "__main__":
    unittest.main()
