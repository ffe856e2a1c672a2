#!/usr/bin/python3
"""Runs quandrel-decode on the fixture payloads and compares its output line by line.

usage: run_decode_test.py QUANDREL_DECODE FIXTURE_DIR
"""
import pathlib
import subprocess
import sys

EXAMPLE = ("85 a3 73 65 71 07 a4 74 79 70 65 a9 72 74 5f 76 6f 6c 75 6d 65 a6 73 79 6d 62 6f 6c a3 41 42 43 "
           "ac 74 6f 74 61 6c 5f 76 6f 6c 75 6d 65 cb 40 97 70 00 00 00 00 00 a4 76 77 61 70 cb 40 24 80 00 "
           "00 00 00 00")
EXAMPLE_JSON = '{"seq":7,"type":"rt_volume","symbol":"ABC","total_volume":1500.0,"vwap":10.25}'


def run(binary, stdin, args=()):
    return subprocess.run([binary, *args], input=stdin, capture_output=True, timeout=30)


def main():
    binary, fixtures = sys.argv[1], pathlib.Path(sys.argv[2])
    failures = []

    def check(what, cond, detail=""):
        if not cond:
            failures.append(f"{what}: {detail}")

    r = run(binary, EXAMPLE.encode() + b"\n")
    check("worked example", r.returncode == 0 and r.stdout.decode() == EXAMPLE_JSON + "\n", r.stdout)

    r = run(binary, (fixtures / "payloads.hex").read_bytes())
    check("fixture exit status", r.returncode == 0, r.returncode)
    got = r.stdout.decode().splitlines()
    want = (fixtures / "expected.txt").read_text().splitlines()
    check("fixture line count", len(got) == len(want), f"{len(got)} lines, expected {len(want)}")
    for i, (g, w) in enumerate(zip(got, want), 1):
        check(f"fixture output line {i}", g == w, f"\n  got:  {g}\n  want: {w}")

    # The last line may lack its newline; nothing in, nothing out.
    r = run(binary, EXAMPLE.encode())
    check("last line without newline", r.returncode == 0 and r.stdout.decode() == EXAMPLE_JSON + "\n", r.stdout)
    r = run(binary, b"")
    check("empty input", r.returncode == 0 and r.stdout == b"", r.stdout)

    r = run(binary, b"", ["--bogus"])
    check("unknown argument", r.returncode == 2 and b"usage" in r.stderr, r.returncode)

    for f in failures:
        print("FAIL", f)
    print(f"{'FAILED' if failures else 'passed'}: quandrel-decode fixture")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
