#!/usr/bin/python3
"""Checks quandrel-relay-sim over real sockets with an independent client (websockets + msgpack).

Usage: relay_sim_test.py BINARY [unittest arguments, e.g. a test class name]
"""
import asyncio
import json
import math
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

import msgpack
import websockets
import websockets.exceptions

BINARY = None
TIME_RE = re.compile(r"^\d\d:\d\d:\d\d\.\d{3}$")


class Sim:
    """One simulator process on an ephemeral loopback port; stopped with SIGTERM."""

    def __init__(self, *args):
        self.log_file = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen(
            [BINARY, "--listen", "127.0.0.1:0", *args],
            stdout=subprocess.PIPE, stderr=self.log_file, text=True,
            env={**os.environ, "NO_COLOR": "1"})
        line = self._read_line(10)
        m = re.fullmatch(r"listening (127\.0\.0\.1):(\d+)\n", line or "")
        if not m:
            self.stop()
            raise AssertionError(f"no listening line, got {line!r}")
        self.port = int(m.group(2))

    def _read_line(self, timeout):
        result = []
        t = threading.Thread(target=lambda: result.append(self.proc.stdout.readline()), daemon=True)
        t.start()
        t.join(timeout)
        return result[0] if result else None

    def url(self, path="/api/ws/l2", query=""):
        return f"ws://127.0.0.1:{self.port}{path}{query}"

    def log(self):
        self.log_file.seek(0)
        return self.log_file.read()

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


class SimTestCase(unittest.TestCase):
    def start_sim(self, *args):
        sim = Sim(*args)
        self.addCleanup(self._stop_and_check, sim)
        return sim

    def _stop_and_check(self, sim):
        code = sim.stop()
        self.assertEqual(code, 0, "simulator did not end cleanly:\n" + sim.log()[-3000:])

    def run_async(self, coro, timeout=60):
        return asyncio.run(asyncio.wait_for(coro, timeout))


def connect(url, **kw):
    kw.setdefault("ping_interval", None)
    kw.setdefault("max_size", None)
    return websockets.connect(url, open_timeout=10, close_timeout=5, **kw)


def refused_status(url):
    """The HTTP status with which the relay refuses the upgrade (None when it accepts)."""

    async def attempt():
        try:
            async with connect(url):
                return None
        except websockets.exceptions.InvalidStatusCode as e:
            return e.status_code

    return asyncio.run(asyncio.wait_for(attempt(), 30))


def subscribe_text(symbol):
    return json.dumps({"action": "subscribe", "symbol": symbol}, separators=(",", ":"))


def decode(frame):
    """An envelope from a binary frame, or None when it does not decode as a map."""
    try:
        value = msgpack.unpackb(frame, raw=False)
    except Exception:
        return None
    return value if isinstance(value, dict) else None


def entry_fields(entry):
    """(position, side, price, size, exchange) of a snapshot entry in any of its forms."""
    if isinstance(entry, dict):
        return entry["position"], entry["side"], entry["price"], entry["size"], entry.get("exchange", "")
    if len(entry) == 4:
        return (*entry, "")
    if len(entry) == 5:
        return tuple(entry)
    raise AssertionError(f"snapshot entry of length {len(entry)}")


class Book:
    """A client's book: rows keyed by position, applied as the viewer applies them."""

    def __init__(self):
        self.sides = {"bid": {}, "ask": {}}

    def apply(self, position, side, operation, price, size, exchange):
        rows = self.sides["bid" if side == "bid" else "ask"]
        if operation in (0, 1) and size != 0:
            rows[position] = (price, size, exchange)
        else:
            rows.pop(position, None)

    def apply_snapshot(self, env):
        for entry in env["bids"] + env["asks"]:
            pos, side, price, size, exchange = entry_fields(entry)
            self.apply(pos, side, 0, price, size, exchange)

    def apply_depth(self, env):
        op = env["operation"]
        self.apply(env["position"], env["side"], op if op in (0, 2) else 1, env["price"], env["size"],
                   env.get("exchange", ""))

    def best(self, side):
        prices = [r[0] for r in self.sides[side].values()]
        if not prices:
            return None
        return max(prices) if side == "bid" else min(prices)

    def as_dump(self):
        return {side: sorted([pos, *row] for pos, row in rows.items()) for side, rows in
                (("bids", self.sides["bid"]), ("asks", self.sides["ask"]))}


async def subscribe(ws, symbol="ABAT"):
    """Subscribes; returns (status, contract_info, snapshot)."""
    await ws.send(subscribe_text(symbol))
    status = json.loads(await ws.recv())
    info = decode(await ws.recv())
    snap = decode(await ws.recv())
    return status, info, snap


async def collect(ws, n, *, skip_text=True):
    """The next n binary frames (envelopes or raw bytes), texts skipped unless asked."""
    out = []
    while len(out) < n:
        m = await ws.recv()
        if isinstance(m, str):
            if skip_text:
                continue
            out.append(m)
        else:
            out.append(m)
    return out


class HandshakeTest(SimTestCase):
    def test_subscription_opens_with_status_contract_info_and_snapshot(self):
        sim = self.start_sim("--rate", "5000")

        async def run():
            async with connect(sim.url()) as ws:
                status, info, snap = await subscribe(ws, "ABAT")
                frames = await collect(ws, 3000)
                return status, info, snap, [decode(f) for f in frames]

        status, info, snap, stream = self.run_async(run())
        self.assertEqual(status["type"], "Status")
        self.assertEqual(status["symbol"], "ABAT")
        self.assertEqual((info["seq"], info["type"], info["symbol"]), (1, "contract_info", "ABAT"))
        for key in ("long_name", "industry", "category"):
            self.assertIsInstance(info[key], str)
            self.assertTrue(info[key])
        self.assertEqual((snap["seq"], snap["type"]), (2, "snapshot"))
        entries = snap["bids"] + snap["asks"]
        forms = {("map" if isinstance(e, dict) else len(e)) for e in entries}
        self.assertEqual(forms, {"map", 4, 5}, "snapshot mixes maps, 4- and 5-element arrays")
        for side in ("bids", "asks"):
            self.assertTrue(10 <= len(snap[side]) <= 20, f"{len(snap[side])} {side}")
            self.assertTrue(all(entry_fields(e)[1] == side[:-1] for e in snap[side]))
        self.assertTrue(all(e is not None for e in stream), "every binary frame decodes")
        self.assertEqual([e["seq"] for e in stream], list(range(3, 3 + len(stream))))
        kinds = {e["type"] for e in stream}
        self.assertEqual(kinds, {"depth", "trade", "rt_volume"})
        depth_share = sum(e["type"] == "depth" for e in stream) / len(stream)
        self.assertGreater(depth_share, 0.7)
        ops = {e["operation"] for e in stream if e["type"] == "depth"}
        self.assertEqual(ops, {0, 1, 2})
        venues = {e.get("exchange", "") for e in stream if e["type"] == "depth"}
        self.assertGreater(len(venues), 10)
        self.assertIn("", venues, "rows without a venue are sent without the exchange key")
        self.assertTrue(any("exchange" not in e for e in stream if e["type"] == "depth"))

    def test_second_subscription_switches_symbol_and_seq_goes_on(self):
        sim = self.start_sim("--rate", "2000")

        async def run():
            async with connect(sim.url()) as ws:
                await subscribe(ws, "ABAT")
                first = [decode(f) for f in await collect(ws, 200)]
                await ws.send(subscribe_text("XYZ"))
                after = []
                while True:
                    m = await ws.recv()
                    if isinstance(m, str):
                        status = json.loads(m)
                        self.assertEqual(status["type"], "Status")
                        if status["symbol"] == "XYZ":
                            break
                        continue
                    after.append(decode(m))
                after += [decode(f) for f in await collect(ws, 200)]
                return first, after

        first, after = self.run_async(run())
        seqs = [e["seq"] for e in first + after]
        self.assertEqual(seqs, list(range(seqs[0], seqs[0] + len(seqs))))
        switched = [e for e in after if e["symbol"] == "XYZ"]
        self.assertEqual([e["type"] for e in switched[:2]], ["contract_info", "snapshot"])
        self.assertTrue(all(e["symbol"] == "XYZ" for e in after[after.index(switched[0]):]))

    def test_same_seed_and_symbol_give_the_same_market(self):
        sim = self.start_sim("--rate", "5000")
        other = self.start_sim("--rate", "5000", "--seed", "2")

        async def stream(url, symbol):
            async with connect(url) as ws:
                await ws.send(subscribe_text(symbol))
                return await collect(ws, 500)

        a = self.run_async(stream(sim.url(), "ABAT"))
        b = self.run_async(stream(sim.url(), "ABAT"))
        c = self.run_async(stream(other.url(), "ABAT"))
        d = self.run_async(stream(sim.url(), "QQQQ"))
        self.assertEqual(a, b)
        self.assertNotEqual(a[2:], c[2:])
        self.assertNotEqual(a[1], d[1])

    def test_requests_that_are_not_upgrades_to_an_endpoint_are_refused(self):
        sim = self.start_sim()
        for path, status in (("/api/ws/other", 404), ("/", 404)):
            with self.subTest(path=path):
                self.assertEqual(refused_status(sim.url(path)), status)

    def test_sigint_closes_connections_with_going_away_and_exits(self):
        sim = Sim("--rate", "1000")
        try:
            async def run():
                async with connect(sim.url()) as ws:
                    await subscribe(ws)
                    sim.proc.send_signal(signal.SIGINT)
                    with self.assertRaises(websockets.exceptions.ConnectionClosedOK):
                        while True:
                            await ws.recv()
                    return ws.close_code

            self.assertEqual(self.run_async(run()), 1001)
            self.assertEqual(sim.proc.wait(10), 0)
        finally:
            sim.stop()


class ApiKeyTest(SimTestCase):
    KEY = "s3cr&t =key/+"

    def test_key_check(self):
        sim = self.start_sim("--api-key", self.KEY)
        good = "?api_key=" + urllib.parse.quote(self.KEY, safe="")
        cases = [
            ("no key", "", 401),
            ("wrong key", "?api_key=nope", 401),
            ("prefix of the key", "?api_key=" + urllib.parse.quote(self.KEY[:-1], safe=""), 401),
            ("undecoded key", "?api_key=" + self.KEY.replace(" ", "%20"), 401),
            ("good key", good, None),
            ("good key after another parameter", "?x=1&" + good[1:], None),
        ]
        for name, query, status in cases:
            with self.subTest(name):
                async def attempt():
                    async with connect(sim.url(query=query)) as ws:
                        status, _, snap = await subscribe(ws)
                        return status, snap

                if status is None:
                    st, snap = self.run_async(attempt())
                    self.assertEqual((st["type"], snap["type"]), ("Status", "snapshot"))
                else:
                    with self.assertRaises(websockets.exceptions.InvalidStatusCode) as ctx:
                        self.run_async(attempt())
                    self.assertEqual(ctx.exception.status_code, status)
        # the LULD endpoint checks the key as well
        self.assertEqual(refused_status(sim.url("/api/ws/luld")), 401)
        sim.stop()
        log = sim.log()
        self.assertIn("rejected", log)  # the log names the rejections, never the key
        for secret in (self.KEY, urllib.parse.quote(self.KEY, safe=""), "s3cr"):
            self.assertNotIn(secret, log)

    def test_without_a_configured_key_any_key_is_accepted(self):
        sim = self.start_sim()

        async def run():
            async with connect(sim.url(query="?api_key=whatever")) as ws:
                return (await subscribe(ws))[0]

        self.assertEqual(self.run_async(run())["type"], "Status")


class KeepAliveTest(SimTestCase):
    def test_ping_cadence_pongs_noted_and_ping_frames_answered(self):
        sim = self.start_sim("--rate", "50", "--ping-interval", "0.3")

        async def run():
            async with connect(sim.url()) as ws:
                await subscribe(ws)
                pings = []
                t0 = time.monotonic()
                while len(pings) < 4:
                    m = await ws.recv()
                    if isinstance(m, str) and json.loads(m) == {"type": "Ping"}:
                        pings.append(time.monotonic() - t0)
                        await ws.send('{"action":"pong"}')
                pong_waiter = await ws.ping(b"abc")
                await asyncio.wait_for(pong_waiter, 5)
                return pings

        pings = self.run_async(run())
        # Arrival times on a busy machine wobble; the mean spacing still shows the cadence.
        mean_gap = (pings[-1] - pings[0]) / (len(pings) - 1)
        self.assertTrue(0.1 < mean_gap < 1.0, pings)
        sim.stop()
        self.assertGreaterEqual(sim.log().count("pong received"), 4)


class FaultTest(SimTestCase):
    def run_until_closed(self, sim, limit=5000):
        """Frames (bytes or str) until the connection ends, and how it ended."""

        async def run():
            frames = []
            async with connect(sim.url()) as ws:
                await ws.send(subscribe_text("ABAT"))
                try:
                    while len(frames) < limit:
                        frames.append(await ws.recv())
                except websockets.exceptions.ConnectionClosed as e:
                    return frames, e
            return frames, None

        return self.run_async(run())

    def test_gap_every_skips_one_sequence_number(self):
        sim = self.start_sim("--firehose", "--count", "1000", "--gap-every", "50")
        frames, _ = self.run_until_closed(sim)
        seqs = [decode(f)["seq"] for f in frames if isinstance(f, bytes)]
        self.assertEqual(len(seqs), 1000)
        steps = [b - a for a, b in zip(seqs, seqs[1:])]
        jumps = [i + 2 for i, s in enumerate(steps) if s != 1]  # envelope number of each jump
        self.assertEqual(set(steps), {1, 2})
        self.assertEqual(jumps, list(range(50, 1001, 50)))
        self.assertIn("fault injected", sim.log())

    def test_garbage_every_sends_undecodable_frames_between_envelopes(self):
        sim = self.start_sim("--firehose", "--count", "400", "--garbage-every", "40")
        frames, _ = self.run_until_closed(sim)
        binary = [f for f in frames if isinstance(f, bytes)]
        bad = [i for i, f in enumerate(binary) if decode(f) is None]
        self.assertEqual(len(bad), 10)
        self.assertEqual(bad, [40 * k + k - 1 for k in range(1, 11)])
        seqs = [decode(f)["seq"] for f in binary if decode(f) is not None]
        self.assertEqual(seqs, list(range(1, 401)), "garbage frames take no sequence number")

    def test_close_after_drops_the_connection_without_close_frame(self):
        sim = self.start_sim("--rate", "5000", "--close-after", "300")
        frames, closed = self.run_until_closed(sim)
        self.assertIsInstance(closed, websockets.exceptions.ConnectionClosedError)
        self.assertIsNone(closed.rcvd, "no Close frame from the relay")
        self.assertEqual(sum(isinstance(f, bytes) for f in frames), 300)

    def test_count_ends_with_book_dump_and_normal_close(self):
        sim = self.start_sim("--rate", "20000", "--count", "500")
        frames, closed = self.run_until_closed(sim)
        self.assertIsInstance(closed, websockets.exceptions.ConnectionClosedOK)
        self.assertEqual(closed.rcvd.code, 1000)
        self.assertEqual(sum(isinstance(f, bytes) for f in frames), 500)
        self.assertEqual(json.loads(frames[-1])["type"], "BookDump")

    def test_refuse_accepts_tcp_and_refuses_the_upgrade(self):
        sim = self.start_sim("--refuse")
        for path in ("/api/ws/l2", "/api/ws/luld"):
            with self.subTest(path=path):
                self.assertEqual(refused_status(sim.url(path)), 503)
        self.assertIn("fault injected", sim.log())


class MarketTest(SimTestCase):
    """The stream as a client rebuilds it: book agreement and a believable market."""

    def rebuild(self, sim, symbol="ABAT", dump_midway=False):
        async def run():
            book = Book()
            checks = {"crossed": 0, "trades": [], "volumes": [], "rows": [], "dumps": []}
            last_trade = None
            async with connect(sim.url()) as ws:
                status, info, snap = await subscribe(ws, symbol)
                book.apply_snapshot(snap)
                n = 0
                try:
                    while True:
                        m = await ws.recv()
                        if isinstance(m, str):
                            msg = json.loads(m)
                            if msg.get("type") == "BookDump":
                                checks["dumps"].append((msg, book.as_dump(), n))
                            continue
                        env = decode(m)
                        n += 1
                        if dump_midway and n == 3000:
                            await ws.send('{"action":"dump_book"}')
                        if env["type"] == "depth":
                            book.apply_depth(env)
                            bb, ba = book.best("bid"), book.best("ask")
                            if bb is not None and ba is not None and bb >= ba:
                                checks["crossed"] += 1
                            checks["rows"].append((len(book.sides["bid"]), len(book.sides["ask"])))
                        elif env["type"] == "trade":
                            last_trade = env
                            checks["trades"].append((env, book.best("bid"), book.best("ask")))
                        elif env["type"] == "rt_volume":
                            checks["volumes"].append((last_trade, env))
                except websockets.exceptions.ConnectionClosedOK:
                    pass
            return snap, checks

        return self.run_async(run(), timeout=120)

    def check_market(self, snap, checks, decimals):
        self.assertEqual(checks["crossed"], 0, "best bid stays below best ask")
        self.assertTrue(all(9 <= b <= 20 and 9 <= a <= 20 for b, a in checks["rows"]))
        self.assertGreater(len(checks["trades"]), 50)
        scale = 10 ** decimals
        for trade, bb, ba in checks["trades"]:
            self.assertRegex(trade["time"], TIME_RE)
            self.assertTrue(bb <= trade["price"] <= ba, (trade, bb, ba))
            self.assertTrue(trade["exchange"])
            self.assertAlmostEqual(trade["price"] * scale, round(trade["price"] * scale), places=6)
        times = [t["time"] for t, _, _ in checks["trades"]]
        self.assertEqual(times, sorted(times))
        for (prev_trade, prev), (trade, cur) in zip(checks["volumes"], checks["volumes"][1:]):
            self.assertEqual(cur["total_volume"], prev["total_volume"] + trade["size"])
            turnover = prev["vwap"] * prev["total_volume"] + trade["price"] * trade["size"]
            self.assertTrue(math.isclose(cur["vwap"] * cur["total_volume"], turnover, rel_tol=1e-9))
        entries = snap["bids"] + snap["asks"]
        for e in entries:
            price = entry_fields(e)[2]
            self.assertAlmostEqual(price * scale, round(price * scale), places=6)

    def check_dump(self, dump, client_book):
        self.assertEqual({"bids": sorted(dump["bids"]), "asks": sorted(dump["asks"])}, client_book)

    def test_client_book_agrees_with_the_simulator_book(self):
        sim = self.start_sim("--rate", "50000", "--count", "30000")
        snap, checks = self.rebuild(sim, dump_midway=True)
        self.assertEqual(len(checks["dumps"]), 2, "one dump on request, one at the end")
        for dump, client_book, _ in checks["dumps"]:
            self.check_dump(dump, client_book)
        self.assertEqual(checks["dumps"][-1][0]["seq"], 30000)
        self.check_market(snap, checks, decimals=2)
        prices = [entry_fields(e)[2] for e in snap["bids"] + snap["asks"]]
        self.assertTrue(all(3.0 <= p <= 7.5 for p in prices), "a small cap near $5")
        # several venues quote the same price
        levels = {}
        for e in snap["bids"]:
            levels.setdefault(entry_fields(e)[2], []).append(e)
        self.assertTrue(any(len(v) > 1 for v in levels.values()))

    def test_sub_dollar_prices_use_four_decimals(self):
        sim = self.start_sim("--firehose", "--count", "20000", "--start-price", "0.85")
        snap, checks = self.rebuild(sim, symbol="PENY")
        self.check_dump(*checks["dumps"][-1][:2])
        self.check_market(snap, checks, decimals=4)
        prices = [t["price"] for t, _, _ in checks["trades"]]
        self.assertTrue(any(round(p * 100, 6) != round(p * 100) for p in prices), "four-decimal prints")


class LuldTest(SimTestCase):
    def test_bands_follow_the_reference_price(self):
        sim = self.start_sim("--rate", "20000", "--ping-interval", "0.5")

        async def run():
            async with connect(sim.url("/api/ws/luld")) as ws:
                await ws.send(subscribe_text("ABAT"))
                first = json.loads(await asyncio.wait_for(ws.recv(), 2))
                bands, pings = [first], 0
                deadline = time.monotonic() + 4
                while time.monotonic() < deadline:
                    try:
                        msg = json.loads(await asyncio.wait_for(ws.recv(), 1))
                    except asyncio.TimeoutError:
                        continue
                    if msg == {"type": "Ping"}:
                        pings += 1
                        await ws.send('{"action":"pong"}')
                    else:
                        bands.append(msg)
                return bands, pings

        bands, pings = self.run_async(run())
        self.assertGreaterEqual(pings, 3)
        self.assertGreater(len(bands), 2, "the band moves with the reference price")
        for band in bands:
            self.assertEqual(band["type"], "Luld")
            data = band["data"]
            self.assertEqual(set(data), {"symbol", "limit_up", "limit_down", "indicator"})
            self.assertEqual(data["symbol"], "ABAT")
            self.assertIsInstance(data["indicator"], str)
            up, down = data["limit_up"], data["limit_down"]
            self.assertLess(down, up)
            mid = (up / 1.05 + down / 0.95) / 2
            self.assertAlmostEqual(up, mid * 1.05, delta=0.011)
            self.assertAlmostEqual(down, mid * 0.95, delta=0.011)
        refs = [b["data"]["limit_up"] for b in bands]
        self.assertTrue(all(a != b for a, b in zip(refs, refs[1:])), "a band is sent when it changes")

    def test_first_band_brackets_the_level_ii_market(self):
        sim = self.start_sim()

        async def run():
            async with connect(sim.url("/api/ws/luld")) as luld, connect(sim.url()) as l2:
                await luld.send(subscribe_text("ABAT"))
                band = json.loads(await asyncio.wait_for(luld.recv(), 2))
                _, _, snap = await subscribe(l2)
                return band, snap

        band, snap = self.run_async(run())
        book = Book()
        book.apply_snapshot(snap)
        self.assertTrue(band["data"]["limit_down"] < book.best("bid") < book.best("ask") < band["data"]["limit_up"])


class FirehoseTest(SimTestCase):
    def test_firehose_delivers_every_envelope_in_order(self):
        sim = self.start_sim("--firehose", "--count", "60000")

        async def run():
            async with connect(sim.url()) as ws:
                await ws.send(subscribe_text("ABAT"))
                seqs = []
                try:
                    while True:
                        m = await ws.recv()
                        if isinstance(m, bytes):
                            seqs.append(decode(m)["seq"])
                except websockets.exceptions.ConnectionClosedOK:
                    return seqs

        seqs = self.run_async(run(), timeout=120)
        self.assertEqual(seqs, list(range(1, 60001)))


DAY_MS = 24 * 3600 * 1000


def ms_of_day(text):
    """Milliseconds since midnight of an "HH:MM:SS.mmm" time text."""
    h, m, rest = text.split(":")
    s, f = rest.split(".")
    return ((int(h) * 60 + int(m)) * 60 + int(s)) * 1000 + int(f)


class StampTest(SimTestCase):
    def test_stamped_trades_carry_their_wall_clock_send_time(self):
        """With --stamp-trade-time a trade's time text is the UTC time of day at which it was
        sent: never before the client connected, never after the client read it, and close
        behind the moment it was read."""
        sim = self.start_sim("--rate", "2000", "--stamp-trade-time")

        async def run():
            trades = []  # (time text, wall clock in ms when read)
            async with connect(sim.url()) as ws:
                await subscribe(ws)
                while len(trades) < 200:
                    m = await ws.recv()
                    env = decode(m) if isinstance(m, bytes) else None
                    if env and env["type"] == "trade":
                        trades.append((env["time"], int(time.time() * 1000)))
            return trades

        connected_ms = int(time.time() * 1000)  # before the connection opens
        trades = self.run_async(run())
        for text, read_ms in trades:
            self.assertRegex(text, TIME_RE)
            # Both offsets taken modulo a day, so a run across midnight reads the same.
            since_connect = (ms_of_day(text) - connected_ms) % DAY_MS
            until_read = (read_ms - ms_of_day(text)) % DAY_MS
            self.assertLessEqual(since_connect + until_read, read_ms - connected_ms, (text, read_ms))
            self.assertLess(until_read, 10000, (text, read_ms))
        stamps = [(ms_of_day(t) - connected_ms) % DAY_MS for t, _ in trades]
        self.assertEqual(stamps, sorted(stamps))
        self.assertGreater(stamps[-1] - stamps[0], 10, "the stamps follow the clock, not one value")


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main()
