"""Test support shared by the window, relay and package tests, the soak and storm scripts and the
benchmarks: the real quandrel-gui driven through WebKitWebDriver (W3C WebDriver over HTTP), the
relay simulator as a process (on any free port, or killed and restarted on the same ports), a
private X server, the resources of a process tree read from /proc, the page read through
WebDriver, and log-line timestamps. Standard library only, for Debian's /usr/bin/python3.

Callers point BINARY at quandrel-gui and SIMULATOR at quandrel-relay-sim before they start one.
"""

import datetime
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
BINARY = None
SIMULATOR = None
DRIVER = shutil.which("WebKitWebDriver") or "/usr/bin/WebKitWebDriver"


# ---- WebDriver and the window ----

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http(method, url, body=None, timeout=30):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        return json.loads(e.read() or b"null")


def settings_text(remote, luld):
    """A connection settings file for the window: these relay URLs, no key."""
    return json.dumps({"remote": remote, "api_key": None, "luld_ws_url": luld}, indent=2)


def stop_process(proc, timeout=10):
    """Ends a child: SIGTERM, then SIGKILL after `timeout` seconds; always reaps it."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def wait_for(what, check, timeout=20):
    """Polls check() until it returns a true value and returns it; fails with the last value."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = check()
        if last:
            return last
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}; last seen: {last!r}")


class Program:
    """quandrel-gui with its own HOME, attached to by WebKitWebDriver. `env_changes` alters the
    program's environment after the defaults below: a value of None removes the variable."""

    def __init__(self, args, home=None, env_changes=None):
        self.home = home or tempfile.mkdtemp(prefix="quandrel-e2e-")
        env = dict(os.environ)
        inspector = free_port()
        env.update({
            "HOME": self.home,
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
            "WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{inspector}",
            "DBUS_SESSION_BUS_ADDRESS": "disabled:",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "NO_COLOR": "1",
        })
        for name, value in (env_changes or {}).items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([BINARY, *args], env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT)
        self.driver_port = free_port()
        self.driver = subprocess.Popen(
            [DRIVER, f"--port={self.driver_port}", "--host=127.0.0.1",
             f"--target=127.0.0.1:{inspector}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.base = f"http://127.0.0.1:{self.driver_port}"
        self.session = None
        self._start_session()

    def _start_session(self):
        deadline = time.monotonic() + 30
        last = None
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"program ended early ({self.proc.returncode}):\n{self.output()}")
            try:
                r = http("POST", self.base + "/session",
                         {"capabilities": {"alwaysMatch": {"browserName": "quandrel-gui"}}},
                         timeout=10)
                value = r.get("value", {}) if isinstance(r, dict) else {}
                if "sessionId" in value:
                    self.session = value["sessionId"]
                    break
                last = r
            except (urllib.error.URLError, ConnectionError, socket.timeout) as e:
                last = e
            time.sleep(0.3)
        if self.session is None:
            raise RuntimeError(f"no WebDriver session: {last}\n{self.output()}")
        # The page is up once its bridge exists and its script has run.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.script("return document.readyState === 'complete' && "
                           "typeof window.__QUANDREL__ === 'object' && "
                           "document.getElementById('toolbar') !== null") is True:
                return
            time.sleep(0.2)
        raise RuntimeError("the page did not come up")

    def url(self, path):
        return f"{self.base}/session/{self.session}{path}"

    def script(self, body, *args):
        r = http("POST", self.url("/execute/sync"), {"script": body, "args": list(args)})
        return r.get("value")

    def invoke(self, name, args=None):
        """Runs a command through the page's bridge: ("ok", result) or ("error", text)."""
        body = ("const done = arguments[arguments.length - 1];"
                "window.__QUANDREL__.invoke(arguments[0], arguments[1]).then("
                "  r => done(['ok', r]), e => done(['error', e instanceof Error ? e.message : String(e)]));")
        r = http("POST", self.url("/execute/async"),
                 {"script": body, "args": [name, args if args is not None else {}]})
        return tuple(r.get("value"))

    def close_window(self):
        """Invokes close_window without waiting for its reply: the window may be gone before
        the driver hears back."""
        self.script("window.__QUANDREL__.invoke('close_window', {}); return null;")

    def wait_exit(self, timeout=15):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def output(self):
        if self.log.closed:
            return ""
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def stop(self):
        for p in (self.driver, self.proc):
            stop_process(p)
        self.log.close()
        shutil.rmtree(self.home, ignore_errors=True)


def window_titles():
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    return out


# ---- the relay simulator and the display ----

class Simulator:
    """quandrel-relay-sim on 127.0.0.1, any free port; its log kept in a temporary file."""

    def __init__(self, seed):
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            [SIMULATOR, "--listen", "127.0.0.1:0", "--seed", str(seed), "--rate", "100"],
            stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.proc.stdout.readline()  # "listening 127.0.0.1:PORT", or EOF when it failed
        m = re.match(r"listening 127\.0\.0\.1:(\d+)$", line.strip())
        if not m:
            said = self.output()
            self.stop()
            raise RuntimeError(f"simulator did not start: {line!r}\n{said}")
        self.port = int(m.group(1))

    def url(self, endpoint):
        return f"ws://127.0.0.1:{self.port}/api/ws/{endpoint}"

    def output(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def stop(self):
        stop_process(self.proc)
        self.proc.stdout.close()
        self.log.close()


class Display:
    """A private Xvfb; the server picks a free display number itself (-displayfd), so parallel
    runs cannot race for the same one."""

    def __init__(self):
        r, wfd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(wfd), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
            pass_fds=(wfd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(wfd)
        with os.fdopen(r) as f:
            number = f.readline().strip()  # written once the server accepts connections
        if not number.isdigit():
            self.stop()
            raise RuntimeError("Xvfb did not start")
        os.environ["DISPLAY"] = f":{number}"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


SYMBOL = "ABAT"


def bin_dir(given=None):
    """The directory of the programs: --bin-dir, else QUANDREL_BIN_DIR, else build/bin."""
    d = given or os.environ.get("QUANDREL_BIN_DIR") or os.path.join(HERE, "..", "..", "build", "bin")
    return os.path.abspath(d)


def parse_duration(text):
    """'90' or '90s' seconds, '2m' minutes, '1h' hours."""
    m = re.fullmatch(r"(\d+(?:\.\d+)?)([smh]?)", text.strip())
    if not m:
        raise ValueError(f"not a duration: {text!r} (e.g. 120, 2m, 1h)")
    return float(m.group(1)) * {"": 1, "s": 1, "m": 60, "h": 3600}[m.group(2)]


def make_certs(directory):
    """Throwaway CA and localhost certificate for the QUIC endpoint; returns (ca, cert, key)."""
    script = os.path.join(HERE, "..", "..", "scripts", "make-test-certs")
    subprocess.run([script, directory], check=True)
    return (os.path.join(directory, "ca.pem"), os.path.join(directory, "server.pem"),
            os.path.join(directory, "server-key.pem"))


class RelaySim:
    """quandrel-relay-sim on 127.0.0.1. Port 0 picks free ports; the ports it got are kept so a
    restart (after a kill) listens on the same ones, as a relay at a fixed address would."""

    def __init__(self, binary, *, ws_port=0, quic_port=None, certs=None, log_path=None):
        self.binary = binary
        self.ws_port = ws_port
        self.quic_port = quic_port  # None: no QUIC endpoint; 0: any free port
        self.certs = certs
        self.log_path = log_path
        self.proc = None
        self.log = None
        self.starts = 0
        self.run_offset = 0

    def start(self, *, seed=1, start_price=0.0, extra=()):
        args = [self.binary, "--listen", f"127.0.0.1:{self.ws_port}", "--seed", str(seed)]
        if start_price:
            args += ["--start-price", f"{start_price:.2f}"]
        if self.quic_port is not None:
            _, cert, key = self.certs
            args += ["--quic", f"127.0.0.1:{self.quic_port}", "--cert", cert, "--key", key]
        args += list(extra)
        if self.log is not None:
            self.log.close()
        self.log = open(self.log_path, "ab") if self.log_path else tempfile.TemporaryFile()
        self.log.seek(0, os.SEEK_END)
        self.run_offset = self.log.tell()  # where this run's log lines begin
        deadline = time.monotonic() + 10
        while True:
            self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.log, text=True)
            line = self.proc.stdout.readline()
            m = re.match(r"listening 127\.0\.0\.1:(\d+)$", line.strip())
            if m and self.quic_port is not None:
                q = re.match(r"quic listening 127\.0\.0\.1:(\d+)$", self.proc.stdout.readline().strip())
                if q:
                    self.quic_port = int(q.group(1))
                else:
                    m = None
            if m:
                self.ws_port = int(m.group(1))
                self.starts += 1
                return
            self.proc.wait()
            self.proc.stdout.close()
            # A port of the previous run can still be held for a moment; try again briefly.
            if time.monotonic() > deadline:
                raise RuntimeError(f"simulator did not start: {line!r}\n{self.output()}")
            time.sleep(0.1)

    def kill(self):
        """SIGKILL: the relay vanishes without a word to its clients."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        if self.proc:
            self.proc.stdout.close()
        self.proc = None

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.proc.stdout.close()
        self.proc = None

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def ws_url(self):
        return f"ws://127.0.0.1:{self.ws_port}/api/ws/l2"

    def luld_url(self):
        return f"ws://127.0.0.1:{self.ws_port}/api/ws/luld"

    def quic_url(self):
        return f"quic://127.0.0.1:{self.quic_port}"

    def output(self, this_run=False):
        """The log; with this_run, only the lines of the latest start."""
        if self.log is None or self.log.closed:
            return ""
        self.log.flush()
        offset = self.run_offset if this_run else 0
        if self.log_path:
            with open(self.log_path, "rb") as f:
                f.seek(offset)
                return f.read().decode(errors="replace")
        self.log.seek(offset)
        text = self.log.read().decode(errors="replace")
        self.log.seek(0, os.SEEK_END)
        return text

    def close(self):
        self.stop()
        if self.log:
            self.log.close()


# ---- /proc ----

def children_map():
    kids = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        kids.setdefault(ppid, []).append(int(name))
    return kids


def process_tree(pid):
    """pid and all its descendants."""
    kids = children_map()
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def proc_status(pid):
    """{'name', 'rss_kb', 'threads', 'fds', 'cpu_s'} of a live process, or None once it is gone;
    cpu_s is the user plus system time it has used so far, in seconds."""
    try:
        with open(f"/proc/{pid}/status") as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
        fds = len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None
    times = stat[stat.rindex(")") + 2:].split()[11:13]  # utime, stime in clock ticks
    return {"name": fields["Name"].strip(), "rss_kb": int(fields.get("VmRSS", "0 kB").split()[0]),
            "threads": int(fields["Threads"].strip()), "fds": fds,
            "cpu_s": round(sum(int(t) for t in times) / os.sysconf("SC_CLK_TCK"), 2)}


def fd_kinds(pid):
    """{'socket': n, 'pipe': n, 'anon_inode:[eventfd]': n, '/path': n, …} of a process's open
    descriptors."""
    out = {}
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            kind = re.sub(r":\[\d+\]$", "", target)
            out[kind] = out.get(kind, 0) + 1
    except OSError:
        pass
    return out


def thread_names(pid):
    """{thread name: count} of a process."""
    out = {}
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/comm") as f:
                    name = f.read().strip()
            except OSError:
                continue
            out[name] = out.get(name, 0) + 1
    except OSError:
        pass
    return out


def tree_status(pid):
    """{'<name>:<pid>': status} for the process and its descendants."""
    out = {}
    for p in process_tree(pid):
        s = proc_status(p)
        if s:
            out[f"{s['name']}:{p}"] = s
    return out


# ---- log lines ----

STAMP = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+)Z +(\w+) +(\S+): (.*)$")


def log_events(text):
    """(seconds since the epoch, level, target, message) of every log line in `text`."""
    out = []
    for line in text.splitlines():
        m = STAMP.match(line)
        if not m:
            continue
        stamp = m.group(1)
        # strptime takes at most six fraction digits
        head, frac = stamp.split(".")
        t = datetime.datetime.strptime(head, "%Y-%m-%dT%H:%M:%S").replace(
            tzinfo=datetime.timezone.utc).timestamp() + float("0." + frac)
        out.append((t, m.group(2), m.group(3), m.group(4)))
    return out


# ---- the window ----

def start_window(gui, sim, *, protocol="ws", symbol=SYMBOL, depth=15):
    """quandrel-gui with a private HOME, connected at start-up (symbol on the command line)."""
    global BINARY
    BINARY = gui
    args = ["--remote", sim.ws_url(), "--luld-ws-url", sim.luld_url(), "--depth", str(depth)]
    if protocol == "quic":
        args += ["--protocol", "quic", "--quic-url", sim.quic_url()]
    return Program(args + [symbol])


PAGE_SIZES = (
    "const book = document.querySelectorAll('#book-body tr');"
    "let lv = 0; for (const tr of book) { if (tr.cells[2].textContent || tr.cells[4].textContent) lv++; }"
    "return {tape: document.querySelectorAll('#tas-body tr').length, ladder_rows: book.length,"
    " ladder_levels: lv, status: document.getElementById('status-text').textContent,"
    " updates: document.getElementById('update-count').textContent,"
    " depth: parseInt(document.getElementById('depth-slider').value, 10)};")


def page_sizes(program):
    return program.script(PAGE_SIZES)


def ladder_levels(program):
    """The ladder as shown: [(bid price text, [(venue, size), …]), …] and the same for asks, in
    display order. A level is the row carrying its price plus the sub-rows below it."""
    rows = program.script(
        "return Array.from(document.querySelectorAll('#book-body tr')).map(tr =>"
        " Array.from(tr.cells).map(c => c.textContent));")
    bids, asks = [], []
    for cells in rows:
        bid_size, bid_venue, bid_price, _, ask_price, ask_venue, ask_size = cells
        if bid_price:
            bids.append((bid_price, []))
        if ask_price:
            asks.append((ask_price, []))
        if bid_venue:
            bids[-1][1].append((bid_venue, int(bid_size)))
        if ask_venue:
            asks[-1][1].append((ask_venue, int(ask_size)))
    return bids, asks


def write_json(path, value):
    with open(path, "w") as f:
        json.dump(value, f, indent=1)
