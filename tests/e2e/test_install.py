"""cmake --install of the built tree into a staging directory (DESTDIR): the files land where
packagers expect them, the man page renders without a warning and names every option of the
usage text, and systemd accepts both units and the TLS drop-in (of the README and of the
system unit's comment), whose command line starts Karvel with the certificate and key that
systemd hands over."""

import os
import re
import shlex
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from karvel_runner import BINARY_DIR, CONFIG, KARVEL, SOURCE_DIR, free_port


def cache_value(name):
    text = (BINARY_DIR / "CMakeCache.txt").read_text()
    m = re.search(rf"^{name}:[A-Z]+=(.*)$", text, re.M)
    return m.group(1) if m else None


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stage = Path(tempfile.mkdtemp(prefix="karvel-install-"))
        r = subprocess.run(["cmake", "--install", str(BINARY_DIR)], capture_output=True,
                           text=True, env={**os.environ, "DESTDIR": str(cls.stage)}, timeout=300)
        if r.returncode != 0:
            shutil.rmtree(cls.stage, ignore_errors=True)
            raise AssertionError(r.stdout + r.stderr)
        cls.prefix = Path(cache_value("CMAKE_INSTALL_PREFIX"))
        cls.root = cls.stage / cls.prefix.relative_to("/")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.stage, ignore_errors=True)

    def unit(self, kind):
        where = Path(cache_value(f"KARVEL_SYSTEMD_{kind.upper()}_UNIT_DIR"))
        base = self.stage / where.relative_to("/") if where.is_absolute() else self.root / where
        return base / "karvel.service"

    def test_files_land_under_the_prefix(self):
        self.assertTrue(os.access(self.root / "bin" / "karvel", os.X_OK))
        for name in ("zarneo.cfg", "browsers.txt"):
            self.assertEqual((SOURCE_DIR / name).read_bytes(),
                             (self.root / "share" / "karvel" / name).read_bytes(), name)
        self.assertEqual((SOURCE_DIR / "doc" / "karvel.8").read_bytes(),
                         (self.root / "share" / "man" / "man8" / "karvel.8").read_bytes())
        self.assertTrue((self.root / "share" / "doc" / "karvel" / "README.md").is_file())
        # The system unit keeps the IMAP store in its own state directory, the user unit in
        # the default place under the home directory.
        for kind, extra in (("system", " --state-dir /var/lib/karvel"), ("user", "")):
            text = self.unit(kind).read_text()
            self.assertIn(f"\nExecStart={self.prefix}/bin/karvel -l /dev/stderr{extra}\n", text,
                          kind)
        self.assertIn("\nStateDirectory=karvel\n", self.unit("system").read_text())

    def test_system_unit_may_bind_ports_below_1024_and_nothing_more(self):
        settings = {}
        for line in self.unit("system").read_text().splitlines():
            key, eq, value = line.partition("=")
            if eq and not line.startswith("#"):
                settings.setdefault(key, []).append(value)
        for key in ("AmbientCapabilities", "CapabilityBoundingSet"):
            self.assertEqual(["CAP_NET_BIND_SERVICE"], settings.get(key), key)

    def tls_drop_ins(self):
        """The TLS drop-in of the README and the one in the system unit's comment, each running
        the staged binary in place of the installed one."""
        readme = (SOURCE_DIR / "README.md").read_text()
        blocks = [b for b in re.findall(r"(?ms)^```\n(\[Service\]\n.*?)^```$", readme)
                  if "LoadCredential=" in b]
        self.assertEqual(1, len(blocks), "the README's TLS drop-in")
        comment = "".join(line[4:] + "\n" for line in self.unit("system").read_text().splitlines()
                          if line.startswith("#   "))
        self.assertTrue(comment.startswith("[Service]\n"), comment)
        staged = f"ExecStart={self.root}/bin/karvel"
        return {name: re.sub(r"ExecStart=\S*/bin/karvel", staged, text)
                for name, text in (("README", blocks[0]), ("unit", comment))}

    @unittest.skipUnless(shutil.which("groff"), "groff is missing")
    def test_man_page_renders_cleanly_and_names_every_option(self):
        page = self.root / "share" / "man" / "man8" / "karvel.8"
        r = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", str(page)],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual((0, ""), (r.returncode, r.stderr))
        usage = subprocess.run([str(KARVEL), "-h"], capture_output=True, text=True,
                               timeout=60).stderr
        source = page.read_text()
        for short, long in re.findall(r"\[-(\w)\|--(\w+)", usage):
            with self.subTest(option=long):
                self.assertIn(rf"\-{short}", source)
                self.assertIn(rf"\-\-{long}", source)

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is missing")
    def test_systemd_accepts_the_units(self):
        # The staged binary stands in for the installed one, which verify wants to find.
        work = Path(tempfile.mkdtemp(prefix="karvel-units-"))
        self.addCleanup(shutil.rmtree, work, True)
        runtime = work / "runtime"
        runtime.mkdir(mode=0o700)
        env = {**os.environ, "MANPATH": f"{self.root / 'share' / 'man'}:",
               "XDG_RUNTIME_DIR": str(runtime)}
        # The system unit alone, then with each TLS drop-in beside it (verify reads the
        # drop-in directory next to the unit).
        runs = [("system", [], None), ("user", ["--user"], None)]
        runs += [("system", [], (name, text)) for name, text in self.tls_drop_ins().items()]
        for n, (kind, flags, drop_in) in enumerate(runs):
            with self.subTest(kind, drop_in=drop_in and drop_in[0]):
                unit = work / str(n) / kind / "karvel.service"
                unit.parent.mkdir(parents=True)
                unit.write_text(self.unit(kind).read_text().replace(
                    f"ExecStart={self.prefix}/bin/karvel", f"ExecStart={self.root}/bin/karvel"))
                if drop_in:
                    (unit.parent / "karvel.service.d").mkdir()
                    (unit.parent / "karvel.service.d" / "tls.conf").write_text(drop_in[1])
                r = subprocess.run(["systemd-analyze", *flags, "verify", str(unit)],
                                   capture_output=True, text=True, env=env, timeout=120)
                self.assertEqual((0, ""), (r.returncode, r.stdout + r.stderr))

    @unittest.skipUnless(shutil.which("openssl"), "openssl is missing")
    def test_tls_drop_in_command_serves_with_the_handed_over_files(self):
        """The drop-in's command line as systemd runs it: ${CREDENTIALS_DIRECTORY} in place, the
        continued lines joined. On 127.0.0.1 and free ports, each port answers: POP3 and IMAP in
        the clear (for STARTTLS), POP3S and IMAPS with the handed-over certificate."""
        for name, text in self.tls_drop_ins().items():
            with self.subTest(name):
                self.check_drop_in_command(text)

    def check_drop_in_command(self, text):
        work = Path(tempfile.mkdtemp(prefix="karvel-credentials-"))
        self.addCleanup(shutil.rmtree, work, True)
        credentials = work / "credentials"
        credentials.mkdir()
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                        "-keyout", str(credentials / "key.pem"),
                        "-out", str(credentials / "cert.pem")],
                       check=True, capture_output=True, timeout=60)
        shutil.copy(CONFIG, work / "zarneo.cfg")  # the installed one is only staged
        commands = [v for k, _, v in (line.partition("=") for line in
                                      text.replace("\\\n", " ").splitlines())
                    if k == "ExecStart" and v]
        self.assertEqual(1, len(commands), text)
        ports = {}
        while len(set(ports.values())) < 4:
            ports = {p: free_port() for p in ("110", "995", "143", "993")}
        argv = [ports.get(a, a) for a in shlex.split(commands[0].replace(
            "${CREDENTIALS_DIRECTORY}", str(credentials)).replace(
            "192.168.1.10", "127.0.0.1").replace("/var/lib/karvel", str(work / "state")))]
        with open(work / "stderr.txt", "w+") as err:
            proc = subprocess.Popen([str(a) for a in argv], cwd=work, stdout=err, stderr=err,
                                    env={**os.environ, "HOME": str(work)})
            try:
                context = ssl.create_default_context(cafile=str(credentials / "cert.pem"))
                for port, tls, greeting in ((ports["110"], False, b"+OK"),
                                            (ports["995"], True, b"+OK"),
                                            (ports["143"], False, b"* OK"),
                                            (ports["993"], True, b"* OK")):
                    s = self.connect(proc, port, err)
                    if tls:
                        s = context.wrap_socket(s, server_hostname="localhost")
                    with s, s.makefile("rb") as f:
                        self.assertTrue(f.readline().startswith(greeting), port)
            finally:
                os.kill(proc.pid, signal.SIGTERM)
                proc.wait(timeout=60)
            self.assertEqual(0, proc.returncode, (err.seek(0), err.read())[1])

    def connect(self, proc, port, err):
        deadline = time.monotonic() + 30
        while True:
            if proc.poll() is not None:
                err.seek(0)
                self.fail(f"karvel ended: {err.read()}")
            try:
                return socket.create_connection(("127.0.0.1", port), timeout=30)
            except OSError:
                self.assertLess(time.monotonic(), deadline, f"nothing listens on {port}")
                time.sleep(0.05)


if __name__ == "__main__":
    unittest.main()
