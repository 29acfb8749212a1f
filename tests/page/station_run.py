"""A real kestrava-cli station with its page, and a simulated fleet, for the
page's tests: the programs are started as a user would start them, in a
temporary folder of their own, and read through their JSON output."""

import hashlib
import json
import os
import signal
import subprocess
import tempfile
import threading
import time
import urllib.request


def image_bytes(payloads):
    """The image's bytes for blocks of the given payload lengths: each block's
    length, then its payload counting up."""
    out = []
    n = 0
    for length in payloads:
        out += [length >> 8, length & 0xFF]
        for _ in range(length):
            out.append(n & 0xFF)
            n += 1
    return bytes(out)


def image_text(payloads):
    return " ".join("%02X" % b for b in image_bytes(payloads))


class Program:
    """A child process whose standard output is gathered line by line."""

    def __init__(self, args, cwd=None):
        self.args = args
        self.lines = []
        self._changed = threading.Condition()
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL, text=True, errors="replace",
                                        cwd=cwd)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            with self._changed:
                self.lines.append(line.rstrip("\n"))
                self._changed.notify_all()
        with self._changed:
            self._changed.notify_all()

    def output(self):
        with self._changed:
            return "\n".join(self.lines)

    def wait_for(self, predicate, timeout=30):
        """Until predicate(lines) holds; its last value (falsy after the timeout)."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                found = predicate(list(self.lines))
                left = deadline - time.monotonic()
                if found or left <= 0:
                    return found
                if self.process.poll() is not None and not self._reader.is_alive():
                    return predicate(list(self.lines))
                self._changed.wait(min(left, 0.5))

    def signal(self, number):
        if self.process.poll() is None:
            self.process.send_signal(number)

    def wait(self, timeout=30):
        code = self.process.wait(timeout)
        self._reader.join(5)
        self.process.stdout.close()
        return code

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(10)
        self._reader.join(5)
        self.process.stdout.close()


def events(lines, kind=None):
    out = []
    for line in lines:
        if not line.startswith("{"):
            continue
        try:
            event = json.loads(line)
        except ValueError:
            continue
        if kind is None or event.get("event") == kind:
            out.append(event)
    return out


class StationRun:
    """A station watching its own folder, with --http, and the fleets told
    to arrive in that folder."""

    def __init__(self, cli, devsim, blocks=24, payload=64):
        self.cli = cli
        self.devsim = devsim
        self.dir = tempfile.TemporaryDirectory(prefix="kestrava-page-")
        self.slots = os.path.join(self.dir.name, "slots")
        os.mkdir(self.slots)
        self.image = os.path.join(self.dir.name, "fw-3.1.hex")
        self.blocks = blocks
        self.image_bytes_sha256 = hashlib.sha256(image_bytes([payload] * blocks)).hexdigest()
        with open(self.image, "w") as f:
            f.write(image_text([payload] * blocks))
        with open(self.image, "rb") as f:
            self.sha256 = hashlib.sha256(f.read()).hexdigest()
        self.station = None
        self.fleets = []
        self.url = None
        self.port = None

    def start(self, http="127.0.0.1:0", extra=()):
        args = [self.cli, "--json", "station", os.path.basename(self.image), "--sha256", self.sha256, "--watch",
                self.slots, "--http", http, "--lot", "L-7", "--station", "line-3",
                # every station records: into this run's folder, not the user's
                "--records", os.path.join(self.dir.name, "records.db")] + list(extra)
        self.station = Program(args, cwd=self.dir.name)
        ready = self.station.wait_for(lambda lines: events(lines, "station_ready"))
        if not ready:
            raise AssertionError("the station did not start:\n" + self.station.output())
        page = events(self.station.lines, "page_ready")[0]
        self.url, self.port = page["url"], page["port"]
        return page

    def fleet(self, devices, extra=()):
        args = [self.devsim, "--fleet", self.slots]
        for device in devices:
            args += ["--device", device]
        fleet = Program(args + list(extra))
        self.fleets.append(fleet)
        return fleet

    def state(self):
        with urllib.request.urlopen(self.url + "api/state", timeout=10) as response:
            return json.loads(response.read())

    def stop(self):
        """Ctrl-C; the station's events."""
        self.station.signal(signal.SIGINT)
        code = self.station.wait()
        if code != 130:
            raise AssertionError("station ended with %d:\n%s" % (code, self.station.output()))
        return events(self.station.lines)

    def close(self):
        for fleet in self.fleets:
            fleet.signal(signal.SIGTERM)
        for fleet in self.fleets:
            try:
                fleet.wait(10)
            except subprocess.TimeoutExpired:
                fleet.kill()
        if self.station is not None:
            self.station.kill()
        self.dir.cleanup()
