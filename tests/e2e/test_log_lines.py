"""scripts/check_log_lines.py over the source tree: it passes as the tree is, and it fails,
naming the file and line, when a copy of the tree gets a log text without its line end, in
any of the shapes a call takes; texts made at run time are left to the writer."""

import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from karvel_runner import SOURCE_DIR

CHECK = SOURCE_DIR / "scripts" / "check_log_lines.py"
TARGET = "kvlib/pop3/engine_common.cpp"


def run_check(root):
    return subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True,
                          text=True, timeout=120)


class LogLinesTest(unittest.TestCase):
    def test_every_log_text_of_the_tree_ends_its_line(self):
        result = run_check(SOURCE_DIR)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def check_copy(self, added):
        """The check's result on a copy of kvlib/ and src/ with added put at the end of
        TARGET (inside a function of its own), and the line the addition starts at."""
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp)
            for top in ("kvlib", "src"):
                shutil.copytree(SOURCE_DIR / top, root / top)
            target = root / TARGET
            text = target.read_text()
            line = text.count("\n") + 2
            target.write_text(text + "\nvoid added_for_the_test() {\n" + added + "}\n")
            return run_check(root), line + 1

    def test_a_text_without_its_line_end_is_found(self):
        cases = [
            # (the call added, what the report must show)
            ('  KV_ERROR("INTERNAL", "No such message");\n', '"No such message"'),
            ('  KV_INFO("INTERNAL", "%d left", 3);\n', '"%d left"'),
            ('  logit("INTERNAL", "WRONG SYNTAX \'%s\'", "x");\n', "WRONG SYNTAX"),
            # split over lines, adjacent literals, a comment and a bracket inside
            ('  KV_DEBUG("HTTP",\n           "first part, " /* ) */\n'
             '           "then (the rest)", f(a, b));\n', '"first part, then (the rest)"'),
            # the escape of a backslash followed by n is no line end
            ('  KV_FATAL("MLEX", "ends in \\\\n");\n', "ends in"),
            # a line end in the middle only
            ('  KV_INFO("IMAP", "two\\nlines");\n', "two"),
            ('  refuse(__LINE__, "unable to find zarneo.cfg", told);\n', "unable to find"),
        ]
        for added, shown in cases:
            with self.subTest(added=added):
                result, line = self.check_copy(added)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(f"{TARGET}:{line}:", result.stdout)
                self.assertIn(shown, result.stdout)
                self.assertEqual(1, len(result.stdout.splitlines()), result.stdout)

    def test_texts_that_end_their_line_pass(self):
        cases = [
            '  KV_INFO("INTERNAL",\n          "split over "\n          "lines\\n", 1);\n',
            '  KV_ERROR("INTERNAL", (why + "\\n").c_str());\n',  # made at run time
            '  logit("INTERNAL", "%s", text);\n',  # the writer ends a run-time text
            '  KV_DEBUG("HTTP", "a \\"quoted, (odd)\\" text\\n");\n',
            '  // KV_ERROR("INTERNAL", "in a comment");\n',
        ]
        for added in cases:
            with self.subTest(added=added):
                result, _ = self.check_copy(added)
                self.assertEqual(result.returncode, 0, result.stdout)


if __name__ == "__main__":
    unittest.main()
