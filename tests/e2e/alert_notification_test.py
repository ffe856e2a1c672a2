"""Alerts in the real window reach the desktop: a private D-Bus session bus, a stub notification
service that records the Notify calls, the program under Xvfb against the relay simulator.

An alert is saved through the page's bridge, the session is started, and the first trade fires it:
the stub must record the notification, the log must carry the alert's line and the alerts file
must hold the once alert switched off. Without a notification service on the bus the alert still
fires and the program still closes cleanly.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import quandrel_test  # noqa: E402
from quandrel_test import Display, Program, Simulator, settings_text, stop_process, wait_for  # noqa: E402

PYTHON = "/usr/bin/python3"
ARTIFACTS = None


class SessionBus:
    """A private dbus-daemon; `address` is what DBUS_SESSION_BUS_ADDRESS should hold."""

    def __init__(self):
        self.proc = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            self.stop()
            raise RuntimeError("dbus-daemon did not start")

    def stop(self):
        stop_process(self.proc)
        self.proc.stdout.close()


class NotificationStub:
    """notification_stub.py on `bus`, recording into a file of JSON lines."""

    def __init__(self, bus):
        fd, self.record = tempfile.mkstemp(prefix="quandrel-notify-", suffix=".jsonl")
        os.close(fd)
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address)
        self.proc = subprocess.Popen(
            [PYTHON, os.path.join(HERE, "notification_stub.py"), self.record, "170"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if line != "ready":
            err = self.proc.stderr.read() if self.proc.poll() is not None else ""
            self.stop()
            raise RuntimeError(f"notification stub did not start: {line!r} {err}")

    def calls(self):
        with open(self.record) as f:
            return [json.loads(line) for line in f if line.strip()]

    def stop(self):
        stop_process(self.proc)
        self.proc.stdout.close()
        self.proc.stderr.close()
        os.unlink(self.record)


# Fires at the first trade: every simulated price is above a cent.
ALERT = {"id": "t1", "symbol": "ABAT", "when": "last", "op": ">=", "price": 0.01,
         "size": None, "percent": None, "repeat": False, "enabled": True}


class AlertNotificationTest(unittest.TestCase):
    def setUp(self):
        display = Display()
        self.addCleanup(display.stop)
        self.sim = Simulator(seed=11)
        self.addCleanup(self.sim.stop)
        self.bus = SessionBus()
        self.addCleanup(self.bus.stop)
        self.home = tempfile.mkdtemp(prefix="quandrel-e2e-alerts-")
        self.config_dir = os.path.join(self.home, ".config", "velmora")
        os.makedirs(self.config_dir)
        with open(os.path.join(self.config_dir, "quandrel-gui.json"), "w") as f:
            f.write(settings_text(self.sim.url("l2"), self.sim.url("luld")))

    def start_program(self):
        program = Program([], home=self.home,
                          env_changes={"DBUS_SESSION_BUS_ADDRESS": self.bus.address,
                                       "NO_AT_BRIDGE": "1"})
        self.addCleanup(program.stop)  # removes the home
        return program

    def fire_alert(self, p):
        self.assertEqual(p.invoke("save_alerts", {"alerts": [ALERT]}), ("ok", None))
        self.assertEqual(p.invoke("connect", {"symbol": "abat", "depth": 15}), ("ok", None))
        return wait_for("the alert's log line", lambda: "Alert: ABAT last " in p.output())

    def saved_alerts(self):
        with open(os.path.join(self.config_dir, "quandrel-gui-alerts.json")) as f:
            return json.load(f)["alerts"]

    def test_a_fired_alert_reaches_the_notification_service(self):
        stub = NotificationStub(self.bus)
        self.addCleanup(stub.stop)
        p = self.start_program()
        try:
            self.fire_alert(p)
            calls = wait_for("a Notify call", stub.calls, timeout=15)
            self.assertEqual(len(calls), 1, calls)  # a once alert fires once
            call = calls[0]
            self.assertEqual(call["app_name"], "quandrel")
            self.assertEqual(call["summary"], "Alert: ABAT")
            self.assertRegex(call["body"], r"^last \d+(\.\d+)? at or above 0\.01$")
            self.assertIn(f"Alert: ABAT {call['body']}", p.output())
            self.assertEqual(call["hints"].get("urgency"), 2)
            # The page shows it too: the banner carries the same line as the log.
            banner = wait_for("the alert banner", lambda: p.script(
                "const b = document.getElementById('alert-banner');"
                "return b && !b.classList.contains('hidden') ? b.textContent : null;"), timeout=10)
            self.assertEqual(banner, f"Alert: ABAT {call['body']}")
            if ARTIFACTS:
                os.makedirs(ARTIFACTS, exist_ok=True)
                shot = os.path.join(ARTIFACTS, "alert-fired.png")
                subprocess.run(["import", "-window", "root", shot], check=True, timeout=30)
                print("screenshot:", shot)
            wait_for("the once alert switched off in the file",
                     lambda: self.saved_alerts() == [dict(ALERT, enabled=False)])
            # The page is told too, and hears the alert list as the back end now holds it.
            ok, got = p.invoke("get_alerts")
            self.assertEqual(ok, "ok")
            self.assertEqual(got["alerts"], [dict(ALERT, enabled=False)])
            time.sleep(1)
            self.assertEqual(len(stub.calls()), 1)
            print("notification recorded by the stub service:", json.dumps(call))
        except Exception as e:  # noqa: BLE001  (any failure: show what the program said)
            raise AssertionError(f"{e}\n--- program ---\n{p.output()}") from e
        p.close_window()
        self.assertEqual(p.wait_exit(), 0, p.output())

    def test_without_a_notification_service_the_alert_still_fires(self):
        p = self.start_program()
        try:
            self.fire_alert(p)
            wait_for("the notification given up quietly",
                     lambda: "Desktop notification not shown" in p.output(), timeout=15)
            # The window keeps working: a command still answers at once.
            self.assertEqual(p.invoke("get_state")[0], "ok")
        except Exception as e:  # noqa: BLE001
            raise AssertionError(f"{e}\n--- program ---\n{p.output()}") from e
        p.close_window()
        self.assertEqual(p.wait_exit(), 0, p.output())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--simulator", required=True)
    parser.add_argument("--artifacts", help="where the screenshot of the fired alert goes")
    args, rest = parser.parse_known_args()
    global ARTIFACTS
    ARTIFACTS = args.artifacts
    quandrel_test.BINARY = os.path.abspath(args.binary)
    quandrel_test.SIMULATOR = os.path.abspath(args.simulator)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
