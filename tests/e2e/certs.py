"""certs.py - throw-away certificates for the TLS tests of one module, made afresh by
tests/support/make_test_certs.sh in a temporary directory (nothing secret is committed).

    CERTS = Certificates()      # setUpModule: CERTS.make(); tearDownModule: CERTS.cleanup()
    CERTS.path("ca.pem")
"""

import subprocess
import tempfile
from pathlib import Path

from karvel_runner import SOURCE_DIR


class Certificates:
    def __init__(self):
        self.dir = None

    def make(self):
        self.dir = tempfile.TemporaryDirectory(prefix="karvel-certs-")
        subprocess.run(["bash", str(SOURCE_DIR / "tests" / "support" / "make_test_certs.sh"),
                        self.dir.name], check=True)

    def cleanup(self):
        if self.dir:
            self.dir.cleanup()

    def path(self, name):
        return str(Path(self.dir.name) / name)
