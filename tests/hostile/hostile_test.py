#!/usr/bin/python3
"""quandrel-tap against a hostile relay: one table of what the relay does and what the client must
do about it (retry, stop, or keep within a bound and count the hits).

    hostile_test.py TAP [unittest arguments]
"""
import asyncio
import json
import os
import signal
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_relay import HostileRelay, envelope  # noqa: E402

TAP = None
SYMBOL = "QHOST"
ROW_BOUND = 10000
TEXT_BOUND = 256


def snapshot_bytes(seq, first_position, rows, price=10.0, exchange=None):
    """A snapshot envelope with `rows` bid entries at positions first_position…, packed by hand:
    a million entries in well under the client's 16 MiB frame limit (16 bytes each)."""
    entry_head = b"\x94\xd2"  # [position (int 32), side, price (float 32), size]
    tail = b"\xa3bid\xca" + struct.pack(">f", price) + b"\x01"
    if exchange is not None:  # [position, side, price, size, exchange]
        entry_head = b"\x95\xd2"
        tail += msgpack_str(exchange)
    entries = b"".join(entry_head + struct.pack(">i", first_position + i) + tail for i in range(rows))
    head = b"\x85" + msgpack_str("seq") + b"\xcf" + struct.pack(">Q", seq)
    head += msgpack_str("type") + msgpack_str("snapshot") + msgpack_str("symbol") + msgpack_str(SYMBOL)
    head += msgpack_str("bids") + b"\xdd" + struct.pack(">I", rows)
    return head + entries + msgpack_str("asks") + b"\x90"


def msgpack_str(s):
    b = s.encode()
    if len(b) < 32:
        return bytes([0xA0 | len(b)]) + b
    if len(b) < 256:
        return b"\xd9" + bytes([len(b)]) + b
    if len(b) < 1 << 16:
        return b"\xda" + struct.pack(">H", len(b)) + b
    return b"\xdb" + struct.pack(">I", len(b)) + b


def depth(seq, position, exchange="NSDQ"):
    return envelope(seq, "depth", symbol=SYMBOL, position=position, operation=0, side="ask",
                    price=11.0, size=5, exchange=exchange)


# -- behaviours: what the relay does once the client has subscribed. Each ends by proving the
# client still serves the connection (a pong to the relay's keep-alive) and returns.

async def snapshots_at_fresh_positions(peer):
    await peer.accept()
    for i in range(8):
        await peer.send_binary(snapshot_bytes(i + 1, 2000 + i * 1_000_000, 1_000_000))
    await peer.send_binary(depth(9, 1))
    return await peer.wait_pong(deadline=60)


async def venues_at_one_price(peer):
    await peer.accept()
    await peer.send_binary(snapshot_bytes(1, 0, 100_000, exchange="V"))
    return await peer.wait_pong(deadline=60)


async def long_texts(peer):
    await peer.accept()
    await peer.send_binary(envelope(1, "contract_info", symbol=SYMBOL, long_name="N" * 200_000,
                                    industry="I", category="C"))
    await peer.send_binary(envelope(2, "trade", symbol=SYMBOL, time="1" * 20_000, price=10.0, size=1,
                                    exchange="X" * 20_000))
    # A venue of 100 KB of two-byte characters: the cut must fall between characters.
    await peer.send_binary(depth(3, 1, exchange="é" * 50_000))
    await peer.send_binary(envelope(4, "depth_status", symbol=SYMBOL, message="S" * 100_000))
    return await peer.wait_pong()


async def nested_text_frame(peer):
    await peer.accept()
    await peer.send_text("[" * 15_900_000)
    await peer.send_binary(depth(1, 1))
    return await peer.wait_pong()


async def deep_small_text_frame(peer):
    await peer.accept()
    await peer.send_text('{"type":"Status","data":' + "[" * 100_000 + "]" * 100_000 + "}")
    await peer.send_binary(depth(1, 1))
    return await peer.wait_pong()


def peak_rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return None


class HostileRelayTest(unittest.TestCase):
    """Each case: the behaviour, then what the tap's last stats line (and book) must show."""

    CASES = [
        # (name, behaviour, check(stats, book))
        ("book_rows_fresh_positions", snapshots_at_fresh_positions,
         lambda s, b: (s["book_rows"] == ROW_BOUND + 1 and len(b["bids"]) == ROW_BOUND
                       and s["bounds"]["book_rows"] == 8_000_000 - ROW_BOUND)),
        ("book_rows_venues_at_one_price", venues_at_one_price,
         lambda s, b: (s["book_rows"] == ROW_BOUND and s["bounds"]["book_rows"] == 100_000 - ROW_BOUND)),
        ("text_lengths", long_texts,
         lambda s, b: (s["bounds"]["text"] == 5 and s["company"] == 1 and s["trade"] == 1
                       and len(b["asks"][0][3].encode()) == TEXT_BOUND and b["asks"][0][3] == "é" * 128)),
        ("json_size", nested_text_frame,
         lambda s, b: s["bounds"]["json_size"] == 1 and s["bounds"]["json_depth"] == 0 and s["depth"] == 2),
        ("json_depth", deep_small_text_frame,
         lambda s, b: s["bounds"]["json_depth"] == 1 and s["bounds"]["json_size"] == 0 and s["depth"] == 2),
    ]

    def run_case(self, behaviour, check):
        relay = HostileRelay(behaviour)
        tap = subprocess.Popen([TAP, SYMBOL, "--remote", relay.url(), "--stats", "--dump-book",
                                "--log-level", "warn"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertTrue(relay.done.wait(120), "the relay's script did not finish")
            self.assertIs(relay.results[0], True, f"the client stopped serving: {relay.results[0]!r}")
            time.sleep(1.5)  # one more stats tick after the last envelope was handled
            rss = peak_rss_mb(tap.pid)
            tap.send_signal(signal.SIGINT)
            out, err = tap.communicate(timeout=10)
        finally:
            if tap.poll() is None:
                tap.kill()
                tap.communicate()
            relay.close()
        self.assertEqual(tap.returncode, 0, err)
        lines = [json.loads(l) for l in out.splitlines()]
        stats, book = lines[-2], lines[-1]
        print(f"\n  peak RSS {rss:.0f} MB, stats {json.dumps(stats)}", file=sys.stderr)
        self.assertTrue(check(stats, book), json.dumps(stats))
        self.assertEqual(relay.connections, 1, "the client reconnected")
        warns = [l for l in err.splitlines() if "bound" in l or "side is full" in l]
        self.assertLessEqual(len(warns), 2, err[-2000:])  # one per bound hit on the connection
        return err

    def test_cases(self):
        for name, behaviour, check in self.CASES:
            with self.subTest(name):
                self.run_case(behaviour, check)


if __name__ == "__main__":
    TAP = sys.argv.pop(1)
    unittest.main()
