"""benchlib.py - what the daemon benchmarks share: the simulated site and a release karvel on
free loopback ports (both stopped by their pids), a raw POP3 client, direct requests to the
site, and the process figures read from /proc (CPU time, resident set, threads, descriptors).

    with Site("--account", "a:pw:gen=10") as site, Karvel(site) as karvel:
        pop = Pop(karvel.port); pop.login("a", "pw")

KARVEL_BUILD names the build directory (default build-bench/ beside this file's parent).
"""

import os
import re
import resource
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[1]
BUILD_DIR = Path(os.environ.get("KARVEL_BUILD", SOURCE_DIR / "build-bench"))
KARVEL = BUILD_DIR / "karvel"
SITE = SOURCE_DIR / "sim" / "zarneo_site.py"
CONFIG = SOURCE_DIR / "zarneo.cfg"
CLK_TCK = os.sysconf("SC_CLK_TCK")
CGIURL = "/cgi-bin/webmail"
HOME_HOST = "www.zarneo.example"
WEBMAIL_HOST = "wpop1.zarneo.example"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Announced:
    """A program that prints "listening on 127.0.0.1:PORT" once it serves; stopped by its pid."""

    what = "the program"

    def command(self):
        raise NotImplementedError

    def __enter__(self):
        self.proc = subprocess.Popen(self.command(), stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("listening on 127.0.0.1:"):
            self.__exit__()
            raise RuntimeError(f"{self.what} did not start: {line!r}")
        self.port = int(line.rsplit(":", 1)[1])
        return self

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=30)
        if self.proc and self.proc.stdout:
            self.proc.stdout.close()


class Site(Announced):
    """The simulated site on a free port, stopped by its pid."""

    what = "the site"

    def __init__(self, *args):
        self.args = [str(a) for a in args]
        self.proc = None
        self.port = None

    def command(self):
        return [sys.executable, str(SITE), "--port", "0", *self.args]

    @property
    def proxy(self):
        return f"127.0.0.1:{self.port}"


class Relay(Announced):
    """bench/plain_relay on a free port, copying to and from the site's port; stopped by its pid.
    A download through it costs what the extra connection of any relay costs."""

    what = "the relay"

    def __init__(self, site):
        self.site = site
        self.proc = None
        self.port = None

    def command(self):
        program = BUILD_DIR / "plain_relay"
        if not program.exists():
            raise RuntimeError(f"{program} is missing: build it first (scripts/bench.sh)")
        return [str(program), str(self.site.port)]

    @property
    def pid(self):
        return self.proc.pid


class Karvel:
    """The release karvel with the site as its proxy, on a free port, stopped by its pid."""

    def __init__(self, site, threads=100, *args):
        self.site = site
        self.threads = threads
        self.args = [str(a) for a in args]
        self.proc = None
        self.port = None
        self.dir = None

    def __enter__(self):
        if not KARVEL.exists():
            raise RuntimeError(f"{KARVEL} is missing: build it first (scripts/bench.sh)")
        self.dir = tempfile.TemporaryDirectory(prefix="karvel-bench-")
        self.port = free_port()
        cmd = [str(KARVEL), "-p", str(self.port), "-c", str(CONFIG), "-P", self.site.proxy,
               "-l", str(Path(self.dir.name) / "karvel.log"), "-t", str(self.threads),
               "-u", "Mozilla/5.0 (X11; Linux x86_64) KarvelBench/1.0", *self.args]
        self.proc = subprocess.Popen(cmd, cwd=self.dir.name, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("karvel ended at start-up")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                time.sleep(0.05)  # let the probe connection's worker end
                return self
            except OSError:
                time.sleep(0.05)
        self.__exit__()
        raise RuntimeError("karvel did not listen")

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=30)
        if self.dir:
            self.dir.cleanup()

    @property
    def pid(self):
        return self.proc.pid


# ---- process figures ------------------------------------------------------------------------

def cpu_seconds(pid):
    """User plus system CPU time of the process and all its threads, ended ones included: from
    the process's CPU clock, to the nanosecond, or where that cannot be read from /proc, in
    clock ticks."""
    try:
        return time.clock_gettime(((~pid) << 3) | 2)  # the scheduler's clock of the whole process
    except OSError:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK


def status_kib(pid, key):
    match = re.search(rf"^{key}:\s+(\d+) kB", Path(f"/proc/{pid}/status").read_text(), re.M)
    return int(match.group(1)) if match else 0


def rss_kib(pid):
    return status_kib(pid, "VmRSS")


def reset_peak_rss(pid):
    """Starts a new peak (VmHWM) at the current resident set; False when the kernel refuses."""
    try:
        Path(f"/proc/{pid}/clear_refs").write_text("5")
        return True
    except OSError:
        return False


def peak_rss_kib(pid):
    return status_kib(pid, "VmHWM")


def threads_and_fds(pid):
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def median_p99(samples):
    s = sorted(samples)
    return statistics.median(s), s[min(len(s) - 1, int(len(s) * 0.99))]


def ratio(a, b):
    return f"{a / b:.2f}x" if b > 0 else "-"


# ---- POP3 ----------------------------------------------------------------------------------

class LineConnection:
    """A raw connection to a line protocol on loopback, greeted by one line."""

    def __init__(self, port, timeout=300):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = bytearray()
        # One receiving buffer for the connection's life: recv(n) would allocate n bytes for
        # every call, which costs this client more than many a server's answer.
        self.scratch = bytearray(256 << 10)
        self.view = memoryview(self.scratch)
        self.greeting = self.line()

    def close(self):
        self.sock.close()

    def _fill(self):
        n = self.sock.recv_into(self.view)
        if n == 0:
            raise ConnectionError("the server closed the connection")
        self.buf += self.view[:n]

    def line(self):
        while True:
            end = self.buf.find(b"\r\n")
            if end >= 0:
                line = bytes(self.buf[:end])
                del self.buf[:end + 2]
                return line
            self._fill()


class Pop(LineConnection):
    """A raw POP3 connection; multi-line answers are read to their terminator, not unstuffed."""

    def cmd(self, text):
        self.sock.sendall(text.encode() + b"\r\n")
        return self.line()

    def multi(self, text):
        """The status line and the number of body bytes before the terminating line.

        Only the end of what has arrived is compared with the terminator: the client sends
        nothing more until the answer is complete, so nothing follows it, and a dot-stuffed body
        never holds a terminating line of its own. Searching every block instead costs this
        client more than the server's work, so a RETR benchmark would measure the client."""
        status = self.cmd(text)
        if not status.startswith(b"+OK"):
            return status, None
        buf = bytearray(256 << 10)  # small enough to stay in the cache, as curl's does
        view = memoryview(buf)
        tail = b"\r\n"  # the status line's end: an empty body is ".\r\n" right after it
        total = 0  # bytes received after the status line
        pending = bytes(self.buf)
        self.buf.clear()
        while True:
            if pending:
                block, pending = pending, b""
            else:
                n = self.sock.recv_into(view)
                if n == 0:
                    raise ConnectionError("the server closed the connection")
                block = view[:n]
            total += len(block)
            tail = (tail + bytes(block[-5:]))[-5:]
            if tail == b"\r\n.\r\n":
                return status, total - 3

    def login(self, user, password):
        ok = self.cmd("USER " + user)
        return self.cmd("PASS " + password) if ok.startswith(b"+OK") else ok


# ---- the site, directly --------------------------------------------------------------------

def http_get(proxy_port, host, path, cookies=None, timeout=120):
    """One GET through the site acting as a proxy: (status, header text, body)."""
    request = f"GET http://{host}{path} HTTP/1.1\r\nHost: {host}\r\n"
    if cookies:
        request += "Cookie: " + "; ".join(f"{k}={v}" for k, v in cookies.items()) + "\r\n"
    request += "Connection: close\r\n\r\n"
    with socket.create_connection(("127.0.0.1", proxy_port), timeout=timeout) as s:
        s.sendall(request.encode())
        chunks = []
        while True:
            data = s.recv(1 << 20)
            if not data:
                break
            chunks.append(data)
    raw = b"".join(chunks)
    head, _, body = raw.partition(b"\r\n\r\n")
    text = head.decode("latin-1")
    return int(text.split()[1]), text, body


def web_login(proxy_port, user, password):
    """Logs in on the web as a browser would; the session id."""
    cookies = {}
    for path in ("/", "/inc/check_ip_js.php"):
        _, head, _ = http_get(proxy_port, HOME_HOST, path, cookies)
        for name, value in re.findall(r"^Set-Cookie: ([^=]+)=([^;]*)", head, re.M):
            cookies[name] = value
    path = (f"{CGIURL}?Act_Login=1&DOMAIN=zarneo.example&LOGIN={user}&PASSWD={password}"
            f"&CHOICE=zarneo&x=3&y=4")
    _, _, body = http_get(proxy_port, WEBMAIL_HOST, path, cookies)
    match = re.search(rb"\?ID=([A-Za-z0-9]+)&", body)
    if not match:
        raise RuntimeError(f"web login of {user} failed")
    return match.group(1).decode()


def inbox_uids(proxy_port, sid):
    _, _, body = http_get(proxy_port, WEBMAIL_HOST, f"{CGIURL}?ID={sid}&Act_Msgs=1&Folder=INBOX")
    return re.findall(rb"&msgid=([^&\"]+)[&\"]", body)


def save_path(sid, uid):
    return f"{CGIURL}?ID={sid}&Act_Msgs_Save=1&Folder=INBOX&msgid={uid}"


def curl(proxy_port, urls, prefix=()):
    """Fetches the URLs in order with one curl process; (wall seconds, curl's CPU seconds).
    prefix goes before the command (e.g. taskset and its cores)."""
    with tempfile.NamedTemporaryFile("w", suffix=".curlrc", delete=False) as f:
        for url in urls:
            f.write(f'url = "{url}"\noutput = "/dev/null"\n')
        config = f.name
    try:
        cpu0 = children_cpu()
        t0 = time.perf_counter()
        subprocess.run([*prefix, "curl", "-s", "-f", "-x", f"127.0.0.1:{proxy_port}", "-K",
                        config], check=True)
        wall = time.perf_counter() - t0
        return wall, children_cpu() - cpu0
    finally:
        os.unlink(config)
