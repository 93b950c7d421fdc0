"""site_runner.py - starts the simulated Zarneo site for a test and stops it by its process id.

    with SiteRunner("--page-size", "5") as site:
        site.port, site.control("counters"), site.url("/_sim/mailbox", login="demo")

The site binds a free port on 127.0.0.1 and prints it; control() talks to its /_sim/ paths.
"""

import json
import os
import signal
import subprocess
import sys
import urllib.parse
import urllib.request
from pathlib import Path

SOURCE_DIR = Path(os.environ.get("KV_SOURCE_DIR", Path(__file__).resolve().parents[2]))
SITE = SOURCE_DIR / "sim" / "zarneo_site.py"


class SiteRunner:
    def __init__(self, *args):
        self.args = [str(a) for a in args]
        self.proc = None
        self.port = None

    def start(self):
        self.proc = subprocess.Popen([sys.executable, str(SITE), "--port", "0", *self.args],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("listening on 127.0.0.1:"):
            self.stop()
            raise RuntimeError(f"the site did not start: {line!r}")
        self.port = int(line.rsplit(":", 1)[1])
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=10)
        if self.proc and self.proc.stdout:
            self.proc.stdout.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def proxy(self):
        return f"127.0.0.1:{self.port}"

    def url(self, path, **params):
        query = ("?" + urllib.parse.urlencode(params)) if params else ""
        return f"http://127.0.0.1:{self.port}{path}{query}"

    def control_raw(self, name, **params):
        # Straight to the site, whatever proxy the environment names.
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(self.url("/_sim/" + name, **params), timeout=30) as r:
            return r.read()

    def control(self, name, **params):
        return json.loads(self.control_raw(name, **params))
