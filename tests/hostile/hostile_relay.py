"""A scripted relay for hostile-peer tests: a WebSocket server on loopback with raw framing, so a
script can break the protocol anywhere (stall or dribble the upgrade, read nothing, flood, send
what no real relay would).

A behaviour is an async function taking a `Peer`; the relay runs it once per accepted connection
(on the Level II and the LULD path alike: `peer.path` tells them apart) and counts the
connections, so a test can assert a retry. What a behaviour returns is kept in `results`: the
stalling ones return whether the client hung up. Everything the relay reads from a client is
capped (request head, frame size), and every wait has a deadline.

    relay = HostileRelay(behaviour)   # listening on 127.0.0.1:<port>
    relay.url("/api/ws/l2")
    relay.close()
"""
import asyncio
import base64
import hashlib
import select
import socket
import struct
import threading
import time

import msgpack

WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
MAX_REQUEST_HEAD = 16 * 1024
MAX_CLIENT_FRAME = 1 << 20
READ_DEADLINE = 30.0
# How long a stalling behaviour holds a connection the client does not let go of.
HOLD_LIMIT = 60.0

OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0x1, 0x2, 0x8, 0x9, 0xA


class PeerGone(Exception):
    pass


def frame(opcode, payload, fin=True):
    """One unmasked (server-to-client) frame."""
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 1 << 16:
        head += bytes([126]) + struct.pack(">H", n)
    else:
        head += bytes([127]) + struct.pack(">Q", n)
    return head + payload


def envelope(seq, kind, **fields):
    return msgpack.packb({"seq": seq, "type": kind, **fields}, use_bin_type=True)


class Peer:
    """One accepted connection, as a behaviour sees it."""

    def __init__(self, relay, reader, writer):
        self.relay = relay
        self.reader = reader
        self.writer = writer
        self.request = b""
        self.path = ""
        self.received = []  # (opcode, payload) of the client's frames, in order

    def pause_reading(self):
        """Reads nothing more from the client: what it writes stays in the socket's buffers."""
        self.writer.transport.pause_reading()

    async def hung_up(self, timeout=HOLD_LIMIT):
        """True once the client has closed its side within `timeout` seconds, without reading
        what it sent (the connection's reading is paused for good)."""
        self.pause_reading()
        poller = select.poll()
        poller.register(self.writer.get_extra_info("socket").fileno(),
                        select.POLLRDHUP | select.POLLHUP | select.POLLERR)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if poller.poll(0):
                return True
            await asyncio.sleep(0.05)
        return False

    # -- the upgrade
    async def read_request(self):
        """Reads the client's upgrade request head (capped); returns its Sec-WebSocket-Key."""
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = await asyncio.wait_for(self.reader.read(4096), READ_DEADLINE)
            if not chunk:
                raise PeerGone()
            data += chunk
            if len(data) > MAX_REQUEST_HEAD:
                raise PeerGone()
        self.request = data
        request_line = data.split(b"\r\n", 1)[0].split()
        self.path = request_line[1].decode("latin-1") if len(request_line) > 1 else ""
        self.relay.paths.append(self.path)
        for line in data.split(b"\r\n"):
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"sec-websocket-key":
                return value.strip()
        raise PeerGone()

    @staticmethod
    def upgrade_reply(key):
        accept = base64.b64encode(hashlib.sha1(key + WS_GUID).digest())
        return (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")

    async def accept(self):
        """The whole upgrade, then the client's subscribe frame (returned as text)."""
        key = await self.read_request()
        await self.send_raw(self.upgrade_reply(key))
        while True:
            opcode, payload = await self.recv()
            if opcode == OP_TEXT:
                return payload.decode()

    # -- frames
    async def send_raw(self, data):
        self.writer.write(data)
        await self.writer.drain()

    async def send_binary(self, payload):
        await self.send_raw(frame(OP_BINARY, payload))

    async def send_text(self, text):
        await self.send_raw(frame(OP_TEXT, text.encode() if isinstance(text, str) else text))

    async def recv(self, deadline=READ_DEADLINE):
        """The client's next data frame (pings answered, close raises PeerGone)."""
        while True:
            head = await asyncio.wait_for(self.reader.readexactly(2), deadline)
            opcode, n = head[0] & 0x0F, head[1] & 0x7F
            if n == 126:
                n = struct.unpack(">H", await self.reader.readexactly(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", await self.reader.readexactly(8))[0]
            if n > MAX_CLIENT_FRAME:
                raise PeerGone()
            mask = await self.reader.readexactly(4) if head[1] & 0x80 else b"\0\0\0\0"
            data = bytes(b ^ mask[i % 4] for i, b in enumerate(await self.reader.readexactly(n)))
            self.received.append((opcode, data))
            if opcode == OP_CLOSE:
                raise PeerGone()
            if opcode == OP_PING:
                await self.send_raw(frame(OP_PONG, data))
                continue
            return opcode, data

    async def wait_pong(self, deadline=10.0):
        """Sends the relay's keep-alive text and waits for the client's answer."""
        await self.send_text('{"type":"Ping"}')
        while True:
            opcode, data = await self.recv(deadline)
            if opcode == OP_TEXT and b"pong" in data:
                return True

    async def hold(self):
        """Keeps the connection open, answering nothing, until the client goes."""
        try:
            while True:
                await self.recv(deadline=None)
        except (PeerGone, asyncio.IncompleteReadError, ConnectionError):
            pass


class HostileRelay:
    def __init__(self, behaviour):
        self.behaviour = behaviour
        self.connections = 0
        self.active = 0
        self.paths = []  # the request path of each connection that sent its request
        self.closing = False
        self.results = []  # what each behaviour returned, or the exception it raised
        self.done = threading.Event()  # set when a behaviour returns
        self._loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        if not self._ready.wait(10):
            raise RuntimeError("hostile relay did not start")

    def _run(self):
        asyncio.set_event_loop(self._loop)
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # A small receive buffer (inherited by accepted sockets), so that a client writing to a
        # relay that reads nothing is held up after a few kilobytes rather than megabytes.
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        listener.bind(("127.0.0.1", 0))
        self._server = self._loop.run_until_complete(
            asyncio.start_server(self._serve, sock=listener, limit=MAX_REQUEST_HEAD))
        self.port = self._server.sockets[0].getsockname()[1]
        self._ready.set()
        self._loop.run_forever()

    async def _serve(self, reader, writer):
        self.connections += 1
        self.active += 1
        peer = Peer(self, reader, writer)
        try:
            self.results.append(await self.behaviour(peer))
        except (PeerGone, asyncio.IncompleteReadError, ConnectionError, asyncio.TimeoutError) as e:
            self.results.append(e)
        finally:
            self.active -= 1
            self.done.set()
            writer.close()

    def attempts(self):
        return self.connections

    def settle(self, timeout=5.0):
        """Waits until every connection's behaviour has returned; True when they all did."""
        deadline = time.monotonic() + timeout
        while self.active and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.active == 0

    def url(self, path="/api/ws/l2"):
        return f"ws://127.0.0.1:{self.port}{path}"

    def close(self):
        self.closing = True

        async def stop():
            self._server.close()
            for task in asyncio.all_tasks():
                if task is not asyncio.current_task():
                    task.cancel()
        asyncio.run_coroutine_threadsafe(stop(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)


# -- behaviours that stall the client: each returns whether the client hung up.

async def never_answer(peer):
    """Reads the upgrade request and answers nothing."""
    await peer.read_request()
    return await peer.hung_up()


async def never_read(peer):
    """Reads nothing at all, not even the request."""
    return await peer.hung_up()


async def dribble(peer):
    """Answers the upgrade one byte every 2 s."""
    key = await peer.read_request()
    for byte in Peer.upgrade_reply(key):
        await peer.send_raw(bytes([byte]))
        if await peer.hung_up(2.0):
            return True
    return await peer.hung_up()


PING = b'{"type":"Ping"}'


async def ping_flood(peer):
    """Completes the upgrade, then floods the relay's keep-alive text and reads nothing more:
    the client's pongs fill the socket's buffers. Ends once the client hangs up."""
    key = await peer.read_request()
    await peer.send_raw(Peer.upgrade_reply(key))
    peer.pause_reading()
    frames = frame(OP_TEXT, PING) * 4096
    try:
        while not peer.relay.closing:
            await peer.send_raw(frames)  # waits once the client stops reading
    except ConnectionError:
        return True
    return False
