"""The karvel binary's command line and start of logging: version and usage texts, exit
statuses, the log name taken from -l, and the start line in both layouts."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from karvel_runner import free_port

KARVEL = os.path.join(os.environ.get("KV_BINARY_DIR", ""), "karvel")
USAGE = ("Usage:  {0}\t[-b|--bind address] \n\t\t\t[-p|--port portnumber] \n"
         "\t\t\t[-P|--proxy proxyaddress:proxyport] \n\t\t\t[-A|--auth username:password] \n"
         "\t\t\t[--https] \n\t\t\t[--cafile cafile] \n"
         "\t\t\t[--tls-cert certfile --tls-key keyfile] \n\t\t\t[--pop3s-port portnumber] \n"
         "\t\t\t[--imap-port portnumber] \n\t\t\t[--imaps-port portnumber] \n"
         "\t\t\t[--imap-connections num] \n\t\t\t[--imap-poll seconds] \n"
         "\t\t\t[--folder-quota MB] \n"
         "\t\t\t[--state-dir directory] \n\t\t\t[--probe username] \n"
         "\t\t\t[--route-port portnumber --route-instances file] \n"
         "\t\t\t[--metrics-port portnumber [--metrics-bind address]] \n"
         "\t\t\t[-c|--config configfile] \n\t\t\t[-u|--useragent useragent] \n"
         "\t\t\t[-v|--verbose [-v| --verbose]]\n\t\t\t[-w|--veryverbose]\n"
         "\t\t\t[-t|--threads num]\n\t\t\t[-d|--daemonize]\n"
         "\t\t\t[-l|--logmode (syslog|filename|stdout)]\n"
         "        {0}\t[-V|--version]\n        {0}\t[-h|--help]\n\n").format(KARVEL)


class CommandLineTest(unittest.TestCase):
    def test_texts_and_statuses(self):
        cases = [
            (["-V"], 0, "Karvel version 0.1.1 build #2384\n"),
            (["-h"], 0, USAGE),
            (["--port", "65536"], 1, "Invalid port number\n" + USAGE),
            (["-t", "0"], 1, "Invalid max-threads-number number\n" + USAGE),
            (["-P", "a:1", "-P", "b:2"], 1, USAGE),
            (["-p", "0", "-V"], 1, "Invalid port number\n" + USAGE),
            (["--nonsense"], 1, "%s: unrecognized option '--nonsense'\n" % KARVEL + USAGE),
        ]
        for args, status, err in cases:
            with self.subTest(args=args):
                r = subprocess.run([KARVEL, *args], capture_output=True, text=True, timeout=60)
                self.assertEqual(status, r.returncode)
                self.assertEqual(err, r.stderr)
                self.assertEqual("", r.stdout)


class StartLoggingTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kvcli")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def start(self, args, logname, wanted):
        """Runs karvel until `wanted` is in the log (or it ends) and stops it by its pid."""
        proc = subprocess.Popen(
            [KARVEL, "-p", str(free_port()), "-c", os.path.join(self.dir, "none.cfg"), *args],
            cwd=self.dir, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL,
            env={**os.environ, "HOME": self.dir})
        path = os.path.join(self.dir, logname)
        deadline = time.monotonic() + 30
        text = b""
        while time.monotonic() < deadline:
            if os.path.exists(path):
                with open(path, "rb") as f:
                    text = f.read()
            if wanted in text or proc.poll() is not None:
                break
            time.sleep(0.05)
        if proc.poll() is None:
            os.kill(proc.pid, 9)
        _, err = proc.communicate(timeout=30)
        if os.path.exists(path):
            with open(path, "rb") as f:
                text = f.read()
        return text, err

    def test_level_one_decorates_the_start_line(self):
        text, _ = self.start(["-v", "-l", "k.log"], "k.log", b"karvel started")
        self.assertRegex(text, rb"^\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4} karveld: INTERNAL-> "
                               rb"karvel started with loglevel 1 on a little endian machine\.\n")

    def test_level_two_writes_plain_lines(self):
        for args in (["-w"], ["-v", "--verbose"]):
            with self.subTest(args=args):
                text, _ = self.start([*args, "-l", "k2.log"], "k2.log", b"karvel started")
                self.assertTrue(
                    text.startswith(b"karvel started with loglevel 2 on a little endian "
                                    b"machine.\n"), text[:100])
                os.unlink(os.path.join(self.dir, "k2.log"))

    def test_dash_v_after_l_is_a_file_name(self):
        text, err = self.start(["-l", "-v"], "-v", b"never")
        self.assertIn(b"Warning: using -v as logfile name, which is probably not what you "
                      b"want.\n", err)
        self.assertTrue(os.path.exists(os.path.join(self.dir, "-v")))
        self.assertNotIn(b"karvel started", text)  # the verbosity was not raised

    def test_daemonize_logs_under_the_default_name(self):
        self.start(["-v", "-l", "named.log", "-d"], "log.txt", b"karvel started")
        self.assertTrue(os.path.exists(os.path.join(self.dir, "log.txt")))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "named.log")))


if __name__ == "__main__":
    unittest.main()
