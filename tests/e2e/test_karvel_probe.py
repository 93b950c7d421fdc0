"""karvel --probe: one session against the site, a table of the configuration keys (the fourteen required ones and the two optional ones),
exit status 0 only when none failed. The password comes from standard input. A key is "ok"
only when the session showed it working; what the probe could not see is "not tested" with
the reason, and a failure on the way to the site is named as what it is."""

import socket
import subprocess
import tempfile
import unittest
from pathlib import Path

from karvel_runner import CONFIG, KARVEL
from site_runner import SiteRunner


def probe(site, password, config=CONFIG, proxy=None):
    with tempfile.TemporaryDirectory() as d:
        run = subprocess.run([str(KARVEL), "--probe", "demo", "-c", str(config),
                              "-P", proxy or site.proxy, "-l", str(Path(d) / "karvel.log")],
                             input=password + "\n", capture_output=True, text=True, timeout=300)
    table = {}
    for line in run.stdout.split("\n\n")[0].splitlines()[1:]:
        key, rest = line.split(None, 1)
        table[key] = rest
    return run.returncode, table, run.stdout


CONFIG_VALUE = dict(line.split(" ", 1) for line in CONFIG.read_text().splitlines()
                    if line and not line.startswith(("#", " ")))


def changed(key, value):
    """A copy of zarneo.cfg with one key's value replaced, as after a change of the site."""
    lines = [f"{key} {value}" if line.startswith(key + " ") else line
             for line in CONFIG.read_text().splitlines()]
    if f"{key} {value}" not in lines:  # an optional key the file leaves unset
        lines.append(f"{key} {value}")
    f = tempfile.NamedTemporaryFile("w", suffix=".cfg", delete=False)
    f.write("\n".join(lines) + "\n")
    f.close()
    WRITTEN.append(Path(f.name))
    return Path(f.name)


WRITTEN = []  # the copies changed() made, removed when the tests end


def tearDownModule():
    for path in WRITTEN:
        path.unlink(missing_ok=True)


class Probe(unittest.TestCase):
    def test_good_configuration(self):
        with SiteRunner("--page-size", "2") as site:
            status, table, out = probe(site, "demo")
            self.assertEqual(0, status, out)
            self.assertEqual(16, len(table), out)
            for key in ("DELETECMD", "DELMSGCMD"):
                self.assertTrue(table[key].startswith("not tested"), out)
            self.assertNotIn("failed", out)
            self.assertIn("rows and count agree", table["MSGCOUNTREGEX"])
            self.assertEqual(0, site.control("counters")["deletions"])
        with SiteRunner("--page-size", "10") as site:  # one page: the next-page keys are untested
            status, table, out = probe(site, "demo")
            self.assertEqual(0, status, out)
            self.assertTrue(table["NEXTPAGEREGEX"].startswith("not tested"), out)
            self.assertNotIn("failed", out)

    def test_a_next_page_mark_that_does_not_match(self):
        # Two rows a page: the first page says "Page 1 of 3", which the probe holds against a
        # NEXTPAGEREGEX that finds no next-page link.
        with SiteRunner("--page-size", "2") as site:
            status, table, out = probe(site, "demo", changed("NEXTPAGEREGEX", "Page=nowhere"))
            self.assertEqual(1, status, out)
            self.assertTrue(table["NEXTPAGEREGEX"].startswith("failed"), out)
            self.assertIn("one of 3 pages", table["NEXTPAGEREGEX"])
            self.assertTrue(table["NEXTPAGECMD"].startswith("not tested"), out)

    def test_a_broken_uidl_regex_leaves_the_download_untested(self):
        with SiteRunner() as site:
            status, table, out = probe(site, "demo", changed("UIDLREGEX", "nomatch=[0-9]+"))
            self.assertEqual(1, status, out)
            self.assertTrue(table["UIDLREGEX"].startswith("failed"), out)
            self.assertTrue(table["SAVECMD"].startswith("not tested"), out)

    def test_the_cause_of_a_site_that_cannot_be_used_is_named(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        with SiteRunner() as site:
            cases = [
                ("a refused connection", CONFIG, f"127.0.0.1:{port}", "LOGINCMD",
                 "not tested", f"through proxy 127.0.0.1:{port}: connection refused by "
                 f"127.0.0.1:{port}"),
                ("a page the site does not have",
                 changed("FIRSTPAGECMD", CONFIG_VALUE["FIRSTPAGECMD"].replace("%s?", "%s/none?")),
                 None, "FIRSTPAGECMD", "failed", "HTTP 404 Not Found"),
            ]
            for name, config, proxy, key, result, cause in cases:
                with self.subTest(name):
                    status, table, out = probe(site, "demo", config, proxy)
                    self.assertEqual(1, status, out)
                    self.assertTrue(table[key].startswith(result), out)
                    self.assertIn(cause, table[key])

    def test_changed_site_and_wrong_password_are_named(self):
        cases = [
            (changed("NEWFILLMESGMLEXE", CONFIG_VALUE["NEWFILLMESGMLEXE"].replace(
                "&msgid=", "&message_id=")), "demo", "NEWFILLMESGMLEXE"),
            (changed("TIMEOUTREGEX", "Inbox of"), "demo", "TIMEOUTREGEX"),
            # The page number taken for the count: rows and count disagree.
            (changed("MSGCOUNTREGEX", "Page ([0-9]+) of"), "demo", "MSGCOUNTREGEX"),
            (changed("PAGEENDREGEX", "</htm1>"), "demo", "PAGEENDREGEX"),
        ]
        with SiteRunner() as site:
            for config, password, key in cases:
                with self.subTest(key=key):
                    status, table, out = probe(site, password, config)
                    self.assertEqual(1, status, out)
                    self.assertTrue(table[key].startswith("failed"), out)
                    self.assertNotIn(password if password != "demo" else "\0", out)

    def test_a_refused_password(self):
        with SiteRunner() as site:
            status, table, out = probe(site, "Xq7-not-it")
            self.assertEqual(1, status, out)
            self.assertTrue(table["LOGINCMD"].startswith("ok"), out)
            self.assertTrue(table["LOGINERRREGEX"].startswith("not tested"), out)
            self.assertIn("the site refused the password (LOGINERRREGEX matched)", out)
            self.assertNotIn("failed", [v.split()[0] for v in table.values()])
            self.assertNotIn("Xq7-not-it", out)


if __name__ == "__main__":
    unittest.main()
