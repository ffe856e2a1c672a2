#!/usr/bin/python3
"""Captures real relay-simulator envelopes as seeds for the decode_envelope fuzz target.

Starts quandrel-relay-sim on a loopback port, subscribes over WebSocket and keeps, byte for byte,
the first binary frame of each kind met: contract_info, snapshot, trade, rt_volume, and a depth
envelope for each (operation, side) pair. Each goes to OUT_DIR/sim_<kind>.msgpack.

Usage: capture_sim_envelopes.py SIM_BINARY OUT_DIR [SYMBOL]
"""
import asyncio
import json
import os
import re
import subprocess
import sys

import msgpack
import websockets

OPERATIONS = {0: "insert", 1: "update", 2: "delete"}


def kind_of(envelope):
    kind = envelope.get("type")
    if kind == "depth":
        return f"depth_{OPERATIONS.get(envelope['operation'], 'other')}_{envelope['side']}"
    return kind


async def capture(port, symbol, wanted):
    found = {}
    async with websockets.connect(f"ws://127.0.0.1:{port}/api/ws/l2", max_size=None) as ws:
        await ws.send(json.dumps({"action": "subscribe", "symbol": symbol}))
        for _ in range(100000):
            frame = await ws.recv()
            if isinstance(frame, str):
                continue
            kind = kind_of(msgpack.unpackb(frame, raw=False))
            if kind in wanted and kind not in found:
                found[kind] = frame
                if len(found) == len(wanted):
                    break
    return found


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    binary, out_dir = sys.argv[1], sys.argv[2]
    symbol = sys.argv[3] if len(sys.argv) == 4 else "ABAT"
    wanted = {"contract_info", "snapshot", "trade", "rt_volume"}
    wanted |= {f"depth_{op}_{side}" for op in OPERATIONS.values() for side in ("bid", "ask")}
    proc = subprocess.Popen([binary, "--listen", "127.0.0.1:0", "--rate", "20000", "--log-level", "warn"],
                            stdout=subprocess.PIPE, text=True)
    try:
        m = re.fullmatch(r"listening 127\.0\.0\.1:(\d+)\n", proc.stdout.readline())
        if not m:
            sys.exit("the simulator did not start")
        found = asyncio.run(capture(int(m.group(1)), symbol, wanted))
    finally:
        proc.terminate()
        proc.wait(10)
    os.makedirs(out_dir, exist_ok=True)
    for kind, frame in sorted(found.items()):
        with open(os.path.join(out_dir, f"sim_{kind}.msgpack"), "wb") as f:
            f.write(frame)
        print(f"sim_{kind}.msgpack: {len(frame)} bytes")
    missing = wanted - found.keys()
    if missing:
        sys.exit(f"not seen: {', '.join(sorted(missing))}")


if __name__ == "__main__":
    main()
