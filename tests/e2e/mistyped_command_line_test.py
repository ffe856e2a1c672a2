"""Mistyped command lines carrying an API key: the key appears in no output of the programs.

quandrel-gui logs that it ignores a bad command line and starts with the defaults; quandrel-tap
and quandrel-relay-sim refuse one and exit. Each says what kind of mistake it was and which option
it concerns, and repeats no value or stray word (the options' values are where keys are typed).
The window runs under Xvfb (xvfb-run, from CMake) and is stopped once its start-up lines are out.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

GUI = TAP = SIM = None

# (what, words, expected description); "{key}" stands for a distinctive key per case. A case for
# one program only names it; the others' command lines differ in what they can mistype.
GENERIC = [
    ("unknown option with a value", ["ABAT", "--apikey", "{key}"], "unknown option --apikey"),
    ("unknown option in the = form", ["ABAT", "--api_key={key}"], "unknown option --api_key"),
    ("stray positional", ["ABAT", "{key}"], "unexpected argument"),
    ("valid key, another option unknown", ["ABAT", "--api-key", "{key}", "--bogus"],
     "unknown option --bogus"),
    ("key pasted after a dash", ["ABAT", "-{key}"], "unknown option -S"),
]
PER_PROGRAM = {
    "gui": [
        ("bad number", ["--port", "{key}"],
         "--port: invalid value (expected an integer from 0 to 65535)"),
        ("value for a flag", ["ABAT", "--luld-enabled={key}"],
         "--luld-enabled: this flag takes no value"),
    ],
    "tap": [
        ("bad number", ["ABAT", "--exit-after-records", "{key}"],
         "--exit-after-records: invalid value"),
        ("value for a flag", ["ABAT", "--stats={key}"], "--stats: invalid value"),
        ("value outside a set", ["ABAT", "--protocol", "{key}"], "--protocol: invalid value"),
    ],
    "sim": [
        ("bad number", ["--seed", "{key}"], "--seed: invalid value"),
        ("value for a flag", ["--firehose={key}"], "--firehose: invalid value"),
        ("value outside a set", ["--log-level", "{key}"], "--log-level: invalid value"),
    ],
}


def cases(program):
    for n, (what, words, want) in enumerate(GENERIC + PER_PROGRAM[program]):
        key = f"Sup3rSecretKey{program}{n}"
        yield what, [w.replace("{key}", key) for w in words], want, key


def run_tool(binary, words):
    """Runs a tool that must refuse its command line; returns (status, all output)."""
    p = subprocess.run([binary, *words], stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=60)
    return p.returncode, p.stdout.decode(errors="replace") + p.stderr.decode(errors="replace")


def run_gui(words):
    """Starts the window with its own HOME, waits for its start-up lines, then stops it."""
    home = tempfile.mkdtemp(prefix="quandrel-cmdline-")
    env = dict(os.environ)
    env.update({
        "HOME": home,
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_DATA_HOME": os.path.join(home, ".local/share"),
        "DBUS_SESSION_BUS_ADDRESS": "disabled:",
        "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        "NO_COLOR": "1",
    })
    with tempfile.TemporaryFile() as out:
        proc = subprocess.Popen([GUI, *words], env=env, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT)
        try:
            deadline = time.monotonic() + 90
            while time.monotonic() < deadline and proc.poll() is None:
                out.seek(0)
                if b"Starting quandrel-gui" in out.read():
                    break
                time.sleep(0.1)
        finally:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        out.seek(0)
        output = out.read().decode(errors="replace")
    shutil.rmtree(home, ignore_errors=True)
    return output


class MistypedCommandLineTest(unittest.TestCase):
    def test_gui_ignores_the_line_and_names_only_the_option(self):
        for what, words, want, key in cases("gui"):
            with self.subTest(what):
                output = run_gui(words)
                self.assertIn("Starting quandrel-gui", output)
                self.assertIn(f"Ignoring the command line ({want}); starting with the defaults",
                              output)
                self.assertNotIn(key, output)

    def test_tools_refuse_the_line_and_name_only_the_option(self):
        for program, binary in (("tap", TAP), ("sim", SIM)):
            name = os.path.basename(binary)
            for what, words, want, key in cases(program):
                with self.subTest(f"{name}: {what}"):
                    status, output = run_tool(binary, words)
                    self.assertNotEqual(status, 0, output)
                    self.assertIn(f"{name}: {want}\n", output)
                    self.assertNotIn(key, output)


if __name__ == "__main__":
    # quandrel-gui, quandrel-tap and quandrel-relay-sim, then unittest's own arguments.
    GUI, TAP, SIM = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0], *sys.argv[4:]], verbosity=2)
