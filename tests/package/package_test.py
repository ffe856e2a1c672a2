"""The Debian package as scripts/package makes it, checked without installing it.

Its contents and control data, the desktop entry (desktop-file-validate), lintian, and the
package unpacked into a temporary directory: every program answers --version and --help from
there, and the window started from there shows live data from the simulator of the same
package. The window runs with the source and build trees hidden behind empty directories
(a private mount namespace), so that it can find nothing of theirs.

    package_test.py --source-dir DIR --build-dir DIR --version X.Y.Z

Runs under an X server (xvfb-run).
"""

import argparse
import gzip
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import quandrel_test  # noqa: E402  (the window-test helpers)
from quandrel_test import Program  # noqa: E402

ARGS = None
DEB = None
ROOT = None  # the package unpacked
PROGRAMS = ["quandrel-gui", "quandrel-tap", "quandrel-relay-sim", "quandrel-decode"]


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=600, **kw)


def setUpModule():
    global DEB, ROOT
    env = dict(os.environ, QUANDREL_BUILD_DIR=ARGS.build_dir)
    r = run([os.path.join(ARGS.source_dir, "scripts", "package")], env=env, cwd=ARGS.source_dir)
    sys.stderr.write(r.stdout + r.stderr)
    if r.returncode != 0:
        raise RuntimeError(f"scripts/package failed ({r.returncode})")
    m = re.search(r"^package: (.+\.deb)$", r.stdout, re.M)
    if not m:
        raise RuntimeError("scripts/package named no package")
    DEB = m.group(1)
    ROOT = tempfile.mkdtemp(prefix="quandrel-deb-")
    subprocess.run(["dpkg-deb", "-x", DEB, ROOT], check=True)


def tearDownModule():
    if ROOT:
        shutil.rmtree(ROOT, ignore_errors=True)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


class PackageTest(unittest.TestCase):
    def test_file_name_and_control(self):
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        self.assertEqual(os.path.basename(DEB), f"quandrel_{ARGS.version}_{arch}.deb")
        self.assertTrue(DEB.startswith(os.path.join(ARGS.source_dir, "artifacts") + os.sep), DEB)
        fields = {}
        for name in ("Package", "Version", "Architecture", "Depends"):
            fields[name] = run(["dpkg-deb", "-f", DEB, name]).stdout.strip()
        self.assertEqual(fields["Package"], "quandrel")
        self.assertEqual(fields["Version"], ARGS.version)
        self.assertEqual(fields["Architecture"], arch)
        depends = {d.strip().split(" ")[0] for d in fields["Depends"].split(",")}
        # From the programs' libraries (the web process comes with WebKit's), and the trust store.
        for package in ("libwebkit2gtk-4.1-0", "libgtk-3-0", "libgnutls30", "libc6", "ca-certificates"):
            self.assertIn(package, depends, fields["Depends"])
        # Nothing runs at install time: the control part holds no maintainer scripts.
        info = run(["dpkg-deb", "--info", DEB]).stdout
        members = re.findall(r"^\s+\d+ bytes,\s+\d+ lines\s+\*?\s*(\S+)", info, re.M)
        self.assertEqual(sorted(members), ["control", "md5sums"], info)

    def test_contents_are_the_programs_entry_icons_and_man_pages_under_usr(self):
        listing = run(["dpkg-deb", "--contents", DEB]).stdout
        paths = {line.split(None, 5)[5].split(" -> ")[0] for line in listing.splitlines() if line}
        outside = sorted(p for p in paths if p not in ("./", "./usr/") and not p.startswith("./usr/"))
        self.assertEqual(outside, [], listing)
        expected = {f"./usr/bin/{p}" for p in PROGRAMS}
        expected |= {f"./usr/share/man/man1/{p}.1.gz" for p in PROGRAMS}
        expected |= {
            "./usr/share/applications/quandrel.desktop",
            "./usr/share/icons/hicolor/scalable/apps/quandrel.svg",
            "./usr/share/icons/hicolor/64x64/apps/quandrel.png",
            "./usr/share/doc/quandrel/copyright",
            "./usr/share/doc/quandrel/changelog.gz",
        }
        self.assertEqual(sorted(expected - paths), [], listing)
        # The icons are what their places say: an SVG, and a PNG of 64 by 64 pixels.
        icons = os.path.join(ROOT, "usr/share/icons/hicolor")
        self.assertTrue(ET.parse(os.path.join(icons, "scalable/apps/quandrel.svg"))
                        .getroot().tag.endswith("svg"))
        self.assertEqual(png_size(os.path.join(icons, "64x64/apps/quandrel.png")), (64, 64))

    def test_man_pages_come_from_each_programs_help(self):
        for program in PROGRAMS:
            with self.subTest(program=program):
                with gzip.open(os.path.join(ROOT, f"usr/share/man/man1/{program}.1.gz"), "rt") as f:
                    page = f.read()
                self.assertRegex(page, rf'(?m)^\.TH {re.escape(program.upper())} "1"')
                self.assertIn(f'"{program} {ARGS.version}"', page)
                self.assertIn(r"\-\-version", page)  # an option from the help screen
                self.assertNotIn("???", page)  # no character lost in encoding (the help has "…" and "—")

    def test_desktop_entry_validates_and_names_the_window_class(self):
        entry = os.path.join(ROOT, "usr/share/applications/quandrel.desktop")
        r = run(["desktop-file-validate", entry])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("error", (r.stdout + r.stderr).lower())
        with open(entry) as f:
            keys = dict(line.strip().split("=", 1) for line in f if "=" in line)
        self.assertEqual(keys["Name"], "quandrel")
        self.assertEqual(keys["Exec"], "quandrel-gui")
        self.assertEqual(keys["Icon"], "quandrel")
        self.assertEqual(keys["StartupWMClass"], "quandrel-gui")
        self.assertTrue({"Office", "Finance"} <= set(keys["Categories"].split(";")))

    def test_lintian_reports_no_error(self):
        r = run(["lintian", "--no-cfg", "--info", DEB])
        sys.stderr.write(f"lintian ({r.returncode}):\n{r.stdout}{r.stderr}")
        errors = [l for l in r.stdout.splitlines() if l.startswith("E:")]
        self.assertEqual(errors, [])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_programs_answer_version_and_help_from_the_unpacked_package(self):
        with tempfile.TemporaryDirectory() as cwd:
            for program in PROGRAMS:
                binary = os.path.join(ROOT, "usr/bin", program)
                with self.subTest(program=program):
                    r = run(["readelf", "-d", binary])
                    self.assertNotRegex(r.stdout, r"\((RUNPATH|RPATH)\)")
                    r = run([binary, "--version"], cwd=cwd)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertRegex(r.stdout, rf"^quandrel {re.escape(ARGS.version)}( \([A-Za-z0-9._+-]+\))?\n$")
                    r = run([binary, "--help"], cwd=cwd)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertIn("--version", r.stdout)


def hidden_trees_wrapper(directory):
    """A script that starts the unpacked window with the source and build trees hidden (an
    empty tmpfs over each, in a mount namespace of its own); None where mount namespaces are
    not permitted."""
    trees = sorted({os.path.realpath(ARGS.source_dir), os.path.realpath(ARGS.build_dir)})
    trees = [t for t in trees if not any(t.startswith(o + os.sep) for o in trees)]
    probe = run(["unshare", "--mount", "--propagation", "private",
                 "mount", "-t", "tmpfs", "tmpfs", trees[0]])
    if probe.returncode != 0:
        return None
    inner = os.path.join(directory, "hide-trees-and-start")
    with open(inner, "w") as f:
        f.write("#!/bin/sh\nset -e\n")
        for t in trees:
            f.write(f"mount -t tmpfs tmpfs '{t}'\n")
        f.write(f"exec '{ROOT}/usr/bin/quandrel-gui' \"$@\"\n")
    wrapper = os.path.join(directory, "quandrel-gui")
    with open(wrapper, "w") as f:
        f.write(f"#!/bin/sh\nexec unshare --mount --propagation private '{inner}' \"$@\"\n")
    for path in (inner, wrapper):
        os.chmod(path, 0o755)
    return wrapper


class WindowTest(unittest.TestCase):
    def test_window_from_the_unpacked_package_shows_live_data(self):
        scratch = tempfile.mkdtemp(prefix="quandrel-deb-window-")
        self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
        quandrel_test.SIMULATOR = os.path.join(ROOT, "usr/bin/quandrel-relay-sim")
        sim = quandrel_test.Simulator(seed=7)
        self.addCleanup(sim.stop)
        wrapper = hidden_trees_wrapper(scratch)
        sys.stderr.write("window: the source and build trees hidden\n" if wrapper else
                         "window: no mount namespace here; the source and build trees visible\n")
        quandrel_test.BINARY = wrapper or os.path.join(ROOT, "usr/bin/quandrel-gui")
        program = Program(["ABAT", "--remote", sim.url("l2"), "--luld-ws-url", sim.url("luld")])
        self.addCleanup(program.stop)

        deadline = time.monotonic() + 60
        rows = 0
        while time.monotonic() < deadline and rows == 0:
            rows = program.script("return document.querySelectorAll('#book-body tr').length")
            time.sleep(0.3)
        self.assertGreater(rows, 0, program.output())
        self.assertIn(f"Starting quandrel-gui {ARGS.version}", program.output())

        # The window's class is the desktop entry's StartupWMClass, and it carries its icons.
        tree = run(["xwininfo", "-root", "-tree"]).stdout
        m = re.search(r'^\s+(0x[0-9a-f]+) "[^"]*": \("quandrel-gui" "quandrel-gui"\)', tree, re.M)
        self.assertIsNotNone(m, tree)
        icon = run(["xprop", "-len", "4000000", "-id", m.group(1), "_NET_WM_ICON"]).stdout
        sizes = re.findall(r"Icon \((\d+) x (\d+)\):", icon)
        self.assertEqual(sorted(int(w) for w, h in sizes if w == h), [32, 64, 128, 256], icon[:300])

        program.close_window()
        self.assertEqual(program.wait_exit(), 0, program.output())


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--version", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
