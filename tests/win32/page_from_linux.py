"""kestrava-cli.exe station --http under wine, asked from Linux: the page and
its data served on the loopback port by the Windows program, read by a Linux
client, while a simulated device on COM24 (run-with-peer.sh) is flashed.

    page_from_linux.py KESTRAVA-CLI.EXE

The registry's port list is set to COM24 alone for the run and put back as
it was afterwards. Needs WINEPREFIX (scripts/test-windows.sh sets it)."""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.request

CLI = None
KEY = r"HKLM\HARDWARE\DEVICEMAP\SERIALCOMM"
WAIT_S = 30  # hang guard only: the run takes a second or two


def wine(*args):
    subprocess.run(["wine", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=WAIT_S)


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def ports_only(port, saved):
    """The port list as Windows would have it with one adapter plugged in."""
    subprocess.run(["wine", "reg", "export", KEY, windows_path(saved), "/y"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=WAIT_S)
    # Its values, not the key: HKLM\HARDWARE keeps only keys made volatile,
    # which reg cannot make.
    wine("reg", "delete", KEY, "/va", "/f")
    wine("reg", "add", KEY, "/v", "\\Device\\KvTest" + port, "/d", port, "/f")


def restore(saved):
    wine("reg", "delete", KEY, "/va", "/f")
    if os.path.exists(saved) and os.path.getsize(saved) > 0:
        wine("reg", "import", windows_path(saved))


class PageFromLinux(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kestrava-page-win-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        image = os.path.join(self.dir, "fw.hex")
        text = b"00 03 AA BB CC\n"
        with open(image, "wb") as f:
            f.write(text)
        self.saved = os.path.join(self.dir, "serialcomm.reg")
        ports_only("COM24", self.saved)
        self.addCleanup(restore, self.saved)
        self.station = subprocess.Popen(
            ["wine", CLI, "--json", "station", windows_path(image), "--sha256",
             hashlib.sha256(text).hexdigest(),
             "--http", "127.0.0.1:0"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(self.end_station)

    def end_station(self):
        if self.station.poll() is None:
            self.station.kill()
        self.station.wait(timeout=WAIT_S)
        self.station.stdout.close()

    def events_until(self, kind):
        """The station's JSON lines up to the first of `kind`."""
        seen = []
        for line in self.station.stdout:
            if line.startswith("{"):
                seen.append(json.loads(line))
                if seen[-1].get("event") == kind:
                    return seen
        self.fail("the station ended before a %s event: %s" % (kind, seen))

    def test_the_page_and_its_data_reach_linux(self):
        first = self.events_until("page_ready")[-1]
        self.assertTrue(first["loopback"])
        base = "http://127.0.0.1:%d" % first["port"]
        self.assertEqual(first["url"], base + "/")

        # The device flashes; the event stream says so as it happens.
        with urllib.request.urlopen(base + "/api/events", timeout=WAIT_S) as stream:
            self.assertEqual(stream.headers.get_content_type(), "text/event-stream")
            for raw in stream:
                line = raw.decode("utf-8").strip()
                if not line.startswith("data:"):
                    continue
                state = json.loads(line[5:])
                slots = {s["name"]: s for s in state["slots"]}
                if slots.get("COM24", {}).get("state") == "PASS":
                    break
        self.assertEqual(slots["COM24"]["serial"], "KV000001")

        with urllib.request.urlopen(base + "/api/state", timeout=WAIT_S) as reply:
            state = json.load(reply)
        self.assertEqual([s["name"] for s in state["slots"]], ["COM24"])
        self.assertEqual(state["totals"]["passed"], 1)
        with urllib.request.urlopen(base + "/", timeout=WAIT_S) as reply:
            self.assertEqual(reply.headers.get_content_type(), "text/html")
            self.assertIn("<html", reply.read().decode("utf-8"))


if __name__ == "__main__":
    CLI = sys.argv.pop(1)
    unittest.main(verbosity=2)
