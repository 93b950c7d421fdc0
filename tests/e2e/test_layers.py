"""scripts/check_layers.py over the source tree: it passes as the tree is, and it fails, naming
the file, when a copy of the tree gets an upward include, an include with a folder, or two
modules that include each other."""

import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from karvel_runner import SOURCE_DIR

CHECK = SOURCE_DIR / "scripts" / "check_layers.py"


def run_check(root):
    return subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True,
                          text=True, timeout=120)


class LayersTest(unittest.TestCase):
    def test_the_tree_follows_its_layers(self):
        result = run_check(SOURCE_DIR)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_a_fault_added_to_a_copy_is_found(self):
        cases = [
            # (file, line added, what the report must name)
            ("kvlib/base/log.cpp", '#include "popserver.h"\n', "base may not use pop3"),
            ("kvlib/http/libhttp_pages.cpp", '#include "zarneo_engine.h"\n',
             "http may not use zarneo"),
            ("src/zarneo/zarneo_text.cpp", '#include "karvel.h"\n', "zarneo may not use daemon"),
            ("kvlib/pop3/popstate.cpp", '#include "../base/log.h"\n', "with a folder"),
            ("kvlib/base/list.cpp", '#include "no_such_header.h"\n', "no header of"),
            # list.h is included by dictionary.h; list.cpp including dictionary.h closes a ring.
            ("kvlib/base/list.cpp", '#include "dictionary.h"\n', "include each other"),
        ]
        for path, line, expected in cases:
            with self.subTest(path=path, line=line), tempfile.TemporaryDirectory() as tmp:
                root = Path(tmp)
                for top in ("kvlib", "src"):
                    shutil.copytree(SOURCE_DIR / top, root / top)
                target = root / path
                target.write_text(line + target.read_text())
                result = run_check(root)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(str(Path(path).with_suffix("")), result.stdout)
                self.assertIn(expected, result.stdout)


if __name__ == "__main__":
    unittest.main()
