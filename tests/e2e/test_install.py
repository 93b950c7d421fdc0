"""cmake --install of the built tree into a staging directory (DESTDIR): the files land where
packagers expect them, the man page renders without a warning and names every option of the
usage text, and systemd accepts both units."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from karvel_runner import BINARY_DIR, KARVEL, SOURCE_DIR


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
        for kind, flags in (("system", []), ("user", ["--user"])):
            with self.subTest(kind):
                unit = work / kind / "karvel.service"
                unit.parent.mkdir()
                unit.write_text(self.unit(kind).read_text().replace(
                    f"ExecStart={self.prefix}/bin/karvel", f"ExecStart={self.root}/bin/karvel"))
                r = subprocess.run(["systemd-analyze", *flags, "verify", str(unit)],
                                   capture_output=True, text=True, env=env, timeout=120)
                self.assertEqual((0, ""), (r.returncode, r.stdout + r.stderr))


if __name__ == "__main__":
    unittest.main()
