#!/usr/bin/python3
"""quandrel-tap against relays that stall it: each wait on the relay must end within its limit.

A small scripted relay on loopback (raw sockets and hand-made WebSocket framing) plays one
misbehaviour per case: it never answers the upgrade, answers it one byte every 2 s, never reads
the request, or floods {"type":"Ping"} text frames while reading nothing. The QUIC cases use the
relay simulator's faults: the auth line never answered (the connection kept alive), and an auth
reply that refuses. Every case asserts
  - the retry: one WARN naming the stage and the symbol, then another attempt;
  - no leaked descriptor: the relay sees each abandoned connection hung up, and the tap holds
    as many sockets in its second pause as in its first;
  - the stop: SIGINT in the stalled state ends the tap (well within the test's 5 s; the real
    figure is printed).

    hostile_relay_test.py TAP SIM SOURCE_DIR [unittest arguments]
"""
import base64
import hashlib
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

TAP = SIM = SOURCE = None
SYMBOL = "QHST"
STOP_LIMIT_S = 5.0
PING = b'{"type":"Ping"}'


def wait_for(what, timeout, why):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if what():
            return
        time.sleep(0.05)
    raise AssertionError(f"{why}: not within {timeout} s")


def read_request(conn, limit=16384):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
        if len(data) > limit:
            return None
    return data


def upgrade_reply(request):
    key = ""
    for line in request.decode("latin-1").split("\r\n"):
        name, _, value = line.partition(":")
        if name.strip().lower() == "sec-websocket-key":
            key = value.strip()
    accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
    return (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")


def hung_up(conn, timeout):
    """True once the peer closed its side, without reading what it sent."""
    poller = select.poll()
    poller.register(conn, select.POLLRDHUP | select.POLLHUP | select.POLLERR)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if poller.poll(100):
            return True
    return False


# The relay's behaviours: each takes the accepted connection and returns once the tap has let
# go of it (or the relay is closing).
def never_answer(relay, conn):
    read_request(conn)
    return hung_up(conn, relay.life)


def never_read(relay, conn):
    return hung_up(conn, relay.life)


def dribble(relay, conn):
    request = read_request(conn)
    if request is None:
        return True
    for byte in upgrade_reply(request):
        try:
            conn.sendall(bytes([byte]))
        except OSError:
            return True
        if hung_up(conn, 2.0):
            return True
    return hung_up(conn, relay.life)


def ping_flood(relay, conn):
    request = read_request(conn)
    if request is None:
        return True
    frames = (b"\x81" + bytes([len(PING)]) + PING) * 4096
    try:
        conn.sendall(upgrade_reply(request))
        while not relay.closing:
            conn.sendall(frames)  # blocks once the tap stops reading; fails once it hangs up
    except OSError:
        return True
    return False


class ScriptedRelay:
    """One TCP listener on loopback; every accepted connection gets `behaviour` in a thread."""

    def __init__(self, behaviour):
        self.behaviour = behaviour
        self.life = 60.0
        self.closing = False
        self.accepted = []   # monotonic times of the accepts
        self.released = []   # True for each connection the tap hung up
        self.lock = threading.Lock()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # A small receive buffer (inherited by accepted sockets), so that a tap writing to a
        # relay that reads nothing is held up after a few kilobytes rather than megabytes.
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def url(self):
        return f"ws://127.0.0.1:{self.port}/api/ws/l2"

    def _accept(self):
        while not self.closing:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.accepted.append(time.monotonic())
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            self.threads.append(t)
            t.start()

    def _serve(self, conn):
        with conn:
            released = self.behaviour(self, conn)
        with self.lock:
            self.released.append(released)

    def attempts(self):
        with self.lock:
            return len(self.accepted)

    def close(self):
        self.closing = True
        self.listener.close()
        for t in self.threads:
            t.join(5)


class QuicSim:
    """The relay simulator serving QUIC with one fault; its log goes to a file."""

    def __init__(self, certs, *fault):
        self.log = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen(
            [SIM, "--listen", "127.0.0.1:0", "--log-level", "info", "--quic", "127.0.0.1:0",
             "--cert", os.path.join(certs, "server.pem"), "--key", os.path.join(certs, "server-key.pem"), *fault],
            stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.proc.stdout.readline().split()
        assert line and line[0] == "listening", line
        line = self.proc.stdout.readline().split()
        assert line[:2] == ["quic", "listening"], line
        self.quic = line[2]

    def log_count(self, text):
        self.log.seek(0)
        return self.log.read().count(text)

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()
        self.log.close()


class Tap:
    def __init__(self, *args, env=None):
        self.proc = subprocess.Popen([TAP, SYMBOL, "--log-level", "info", *args], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True, env=env)
        self.log = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            self.log.append(line)

    def count(self, text):
        return sum(text in line for line in list(self.log))

    def sockets(self):
        n = 0
        for fd in os.listdir(f"/proc/{self.proc.pid}/fd"):
            try:
                n += os.readlink(f"/proc/{self.proc.pid}/fd/{fd}").startswith("socket:")
            except OSError:
                pass
        return n

    def interrupt(self):
        """SIGINT; the seconds until the tap has ended."""
        start = time.monotonic()
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(STOP_LIMIT_S)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
            raise AssertionError(f"SIGINT did not end the tap within {STOP_LIMIT_S} s")
        return time.monotonic() - start

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self.reader.join(5)
        self.proc.stderr.close()

    def dump(self):
        return "".join(self.log)


class Harness(unittest.TestCase):
    def stalled_rounds(self, tap, warning, disconnected, attempts, settle):
        """Two rounds that each end with `warning`, then SIGINT once `attempts()` shows the
        third attempt has had `settle` seconds to stall."""
        sockets = []
        for n in (1, 2):
            wait_for(lambda: tap.count(disconnected) >= n, 30, f"round {n} ended\n{tap.dump()}")
            sockets.append(tap.sockets())
            self.assertEqual(tap.count(warning), n, tap.dump())
        self.assertEqual(sockets[0], sockets[1], "the second pause holds as many sockets as the first")
        wait_for(lambda: attempts() >= 3, 15, f"a third attempt\n{tap.dump()}")
        time.sleep(settle)
        took = tap.interrupt()
        print(f"\n  SIGINT ended the tap in {took * 1000:.0f} ms", file=sys.stderr)
        self.assertLess(took, STOP_LIMIT_S)


class WebSocketStallTest(Harness):
    CASES = [
        # (name, behaviour, stage in the WARN, seconds for the third attempt to stall)
        ("upgrade never answered", never_answer, "upgrade", 1.0),
        ("upgrade answered one byte every 2 s", dribble, "upgrade", 3.0),
        ("request never read", never_read, "upgrade", 1.0),
        ("Ping flood, nothing read", ping_flood, "keep-alive reply", 3.0),
    ]

    def test_each_stall_ends_in_a_warning_a_retry_and_a_prompt_stop(self):
        for name, behaviour, stage, settle in self.CASES:
            with self.subTest(name):
                relay = ScriptedRelay(behaviour)
                tap = Tap("--remote", relay.url())
                try:
                    self.stalled_rounds(tap, f"L2 WS {stage} timed out after 10s for {SYMBOL}",
                                        f"L2 WS disconnected for {SYMBOL}, reconnecting in 5s...",
                                        relay.attempts, settle)
                finally:
                    tap.close()
                    relay.close()
                self.assertGreaterEqual(relay.attempts(), 3)
                self.assertTrue(all(relay.released), f"every connection hung up by the tap: {relay.released}")
                # Only the flood answers the upgrade; then every attempt subscribes.
                self.assertEqual(tap.count("L2 WS connected, subscribed"),
                                 relay.attempts() if behaviour is ping_flood else 0, tap.dump())


class QuicStallTest(Harness):
    CASES = [
        # (name, simulator fault, the WARN's error text, the simulator's line for each attempt)
        ("auth line never answered", ["--silent-auth"], "no auth reply within 10s",
         "QUIC auth line left unanswered"),
        ("auth refused in JSON", ["--auth-reply", '{"ok":false,"error":"invalid api key"}'],
         "QUIC auth failed: invalid api key", "QUIC connection established"),
    ]

    def test_each_stall_or_refusal_ends_in_a_warning_a_retry_and_a_prompt_stop(self):
        certs = tempfile.TemporaryDirectory()
        self.addCleanup(certs.cleanup)
        subprocess.run([os.path.join(SOURCE, "scripts", "make-test-certs"), certs.name], check=True,
                       timeout=60, capture_output=True)
        env = dict(os.environ, SSL_CERT_FILE=os.path.join(certs.name, "ca.pem"))
        for name, fault, error, attempt_line in self.CASES:
            with self.subTest(name):
                sim = QuicSim(certs.name, *fault)
                tap = Tap("--protocol", "quic", "--quic-url", f"quic://{sim.quic}", env=env)
                try:
                    self.stalled_rounds(tap, f"L2 QUIC connection error for {SYMBOL}: {error}",
                                        f"L2 QUIC disconnected for {SYMBOL}, reconnecting in 3s...",
                                        lambda: sim.log_count(attempt_line), 1.0)
                finally:
                    tap.close()
                    sim.close()
                self.assertEqual(tap.count("authenticated and subscribed"), 0, tap.dump())


if __name__ == "__main__":
    TAP, SIM, SOURCE = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=[sys.argv[0], *sys.argv[4:]])
