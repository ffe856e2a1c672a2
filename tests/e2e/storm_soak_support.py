"""Helpers shared by the soak and the fault storms (scripts/soak, scripts/storm and their short
CTest versions): the relay simulator as a process that can be killed and restarted on the same
ports, the resources of a process tree read from /proc, the window's page read through WebDriver,
and log-line timestamps.
"""

import datetime
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import gui_webdriver  # noqa: E402
from gui_webdriver import Program  # noqa: E402
from live_session_test import Display  # noqa: E402,F401  (re-exported)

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
    gui_webdriver.BINARY = gui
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
