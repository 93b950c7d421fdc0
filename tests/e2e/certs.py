"""certs.py - throw-away certificates for the TLS tests of one module, made afresh by
tests/support/make_test_certs.sh in a temporary directory (nothing secret is committed).

    from certs import cert, setUpModule, tearDownModule   # in a test module
    cert("ca.pem")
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


# A test module that needs certificates imports these three: unittest runs the module's
# setUpModule and tearDownModule around its tests.
CERTS = Certificates()


def setUpModule():
    CERTS.make()


def tearDownModule():
    CERTS.cleanup()


def cert(name):
    return CERTS.path(name)
