"""karvel --probe: one session against the site, a table of the fourteen configuration keys,
exit status 0 only when none failed. The password comes from standard input."""

import subprocess
import tempfile
import unittest
from pathlib import Path

from karvel_runner import CONFIG, KARVEL
from site_runner import SiteRunner


def probe(site, password, config=CONFIG):
    with tempfile.TemporaryDirectory() as d:
        run = subprocess.run([str(KARVEL), "--probe", "demo", "-c", str(config), "-P", site.proxy,
                              "-l", str(Path(d) / "karvel.log")],
                             input=password + "\n", capture_output=True, text=True, timeout=120)
    table = {}
    for line in run.stdout.splitlines()[1:]:
        key, rest = line.split(None, 1)
        table[key] = rest
    return run.returncode, table, run.stdout


CONFIG_VALUE = dict(line.split(" ", 1) for line in CONFIG.read_text().splitlines()
                    if line and not line.startswith(("#", " ")))


def changed(key, value):
    """A copy of zarneo.cfg with one key's value replaced, as after a change of the site."""
    lines = [f"{key} {value}" if line.startswith(key + " ") else line
             for line in CONFIG.read_text().splitlines()]
    f = tempfile.NamedTemporaryFile("w", suffix=".cfg", delete=False)
    f.write("\n".join(lines) + "\n")
    f.close()
    return Path(f.name)


class Probe(unittest.TestCase):
    def test_good_configuration(self):
        with SiteRunner("--page-size", "2") as site:
            status, table, out = probe(site, "demo")
            self.assertEqual(0, status, out)
            self.assertEqual(14, len(table), out)
            for key in ("DELETECMD", "DELMSGCMD"):
                self.assertTrue(table[key].startswith("not tested"), out)
            self.assertNotIn("failed", out)
            self.assertEqual(0, site.control("counters")["deletions"])
        with SiteRunner("--page-size", "10") as site:  # one page: the next-page keys are untested
            status, table, out = probe(site, "demo")
            self.assertEqual(0, status, out)
            self.assertTrue(table["NEXTPAGEREGEX"].startswith("not tested"), out)

    def test_changed_site_and_wrong_password_are_named(self):
        cases = [
            (changed("NEWFILLMESGMLEXE", CONFIG_VALUE["NEWFILLMESGMLEXE"].replace(
                "&msgid=", "&message_id=")), "demo", "NEWFILLMESGMLEXE"),
            (changed("TIMEOUTREGEX", "Inbox of"), "demo", "TIMEOUTREGEX"),
            (CONFIG, "Xq7-not-it", "LOGINERRREGEX"),
        ]
        with SiteRunner() as site:
            for config, password, key in cases:
                with self.subTest(key=key):
                    status, table, out = probe(site, password, config)
                    self.assertEqual(1, status, out)
                    self.assertTrue(table[key].startswith("failed"), out)
                    self.assertNotIn(password if password != "demo" else "\0", out)


if __name__ == "__main__":
    unittest.main()
