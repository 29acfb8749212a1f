"""The station's page server against bad clients, over raw sockets, with a
real kestrava-cli station flashing a simulated fleet all the while: each bad
request is answered or dropped as it should be, and every device of the
fleet still gets the whole image.

    server_test.py CLI DEVSIM"""

import contextlib
import os
import re
import select
import socket
import sqlite3
import sys
import time
import unittest

from station_run import StationRun, events

CLI = DEVSIM = None

DROPPED = None  # the connection ended without a status line


def exchange(port, data, timeout=15):
    """Sends `data` on a new connection and reads to its end: the status
    code, or DROPPED."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    reply = b""
    try:
        try:
            sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # answered and closed before the whole request was in
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            reply += chunk
    except ConnectionResetError:
        pass
    finally:
        sock.close()
    found = re.match(rb"HTTP/1\.[01] (\d{3}) ", reply)
    return int(found.group(1)) if found else DROPPED


def get(path):
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode()


class ServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.run_ = StationRun(CLI, DEVSIM, blocks=40, payload=64)
        cls.run_.start()
        cls.port = cls.run_.port

    @classmethod
    def tearDownClass(cls):
        cls.run_.stop()
        cls.run_.close()

    def setUp(self):
        self.fleet = None
        self.started = time.monotonic()

    def start_fleet(self):
        """Four devices flashing slowly while the test does its worst; each
        test's own slots."""
        self.slots = ["%s-%d" % (self._testMethodName[5:20], i) for i in range(4)]
        self.fleet = self.run_.fleet(["slot=%s,reply-delay=40,stay=100" % s for s in self.slots])

    def tearDown(self):
        """The fleet flashed to its end all the same: every device has the
        whole image and the station said PASS for each."""
        print("%.1f s" % (time.monotonic() - self.started), end=" ", file=sys.stderr)
        fleet = self.fleet
        self.assertIsNotNone(fleet)
        self.assertEqual(fleet.wait(60), 0, fleet.output())
        left = [line for line in fleet.lines if line.startswith("left ")]
        self.assertEqual(len(left), len(self.slots), fleet.output())
        for line in left:
            self.assertIn("blocks=%d " % self.run_.blocks, line)
            self.assertTrue(line.endswith("sha256=" + self.run_.image_bytes_sha256), line)
        station = self.run_.station
        mine = lambda lines: [e for e in events(lines, "attempt_ended") if e["slot"] in self.slots]
        self.assertTrue(station.wait_for(lambda lines: len(mine(lines)) == len(self.slots)))
        self.assertEqual([e["result"] for e in mine(station.lines)], ["succeeded"] * 4)

    def test_each_bad_request_is_answered_or_dropped(self):
        self.start_fleet()
        cases = [
            ("the page", get("/"), {200}),
            ("the state", get("/api/state"), {200}),
            ("an unknown path", get("/nothing"), {404}),
            ("a file's name", get("/station.html"), {404}),
            ("up and out", get("/../../etc/passwd"), {404}),
            ("up and out, encoded", get("/%2e%2e/%2e%2e/etc/passwd"), {404}),
            ("up and out, slash encoded", get("/api/..%2f..%2fetc%2fpasswd"), {404}),
            ("up and back in", get("/api/../api/state"), {404}),
            ("a state's sibling", get("/api/state/.."), {404}),
            # Only names the station answers to: an address, localhost, its own name.
            ("a name the station does not answer to",
             b"GET /api/state HTTP/1.1\r\nHost: rebound.example:8080\r\n\r\n", {421}),
            ("localhost", b"GET /api/state HTTP/1.1\r\nHost: LocalHost:1\r\n\r\n", {200}),
            ("an IPv6 address", b"GET /api/state HTTP/1.1\r\nHost: [::1]:1\r\n\r\n", {200}),
            ("no Host at all (HTTP/1.0)", b"GET /api/state HTTP/1.0\r\n\r\n", {200}),
            ("this machine's name", ("GET /api/state HTTP/1.1\r\nHost: %s:1\r\n\r\n"
                                     % socket.gethostname().upper()).encode(), {200}),
            ("a write", b"POST /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", {405}),
            ("a body on a read",
             b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello", {413}),
            ("a chunked body", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                               b"5\r\nhello\r\n0\r\n\r\n", {413}),
            ("a request line of 9000 bytes", get("/" + "a" * 9000), {414}),
            ("a request line of 100000 bytes", get("/" + "a" * 100000), {414, DROPPED}),
            ("a header of 9000 bytes",
             b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + b"b" * 9000 + b"\r\n\r\n", {400}),
            # As the README says: 64 header lines, no more.
            ("64 headers", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
             b"".join(b"X-H%d: v\r\n" % i for i in range(63)) + b"\r\n", {200}),
            ("65 headers", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
             b"".join(b"X-H%d: v\r\n" % i for i in range(64)) + b"\r\n", {431}),
            ("100 headers", b"GET / HTTP/1.1\r\n" +
             b"".join(b"X-H%d: v\r\n" % i for i in range(100)) + b"\r\n", {431}),
            ("headers of 100000 bytes in all", b"GET / HTTP/1.1\r\n" +
             b"".join(b"X-H%d: %s\r\n" % (i, b"v" * 1000) for i in range(100)) + b"\r\n",
             {400, DROPPED}),
            # No ranges: each answer whole, however many a request asks for.
            ("2000 ranges of the page",
             b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=" + b",".join([b"0-"] * 2000) +
             b"\r\n\r\n", {200}),
            ("one range of the state",
             b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-9\r\n\r\n", {200}),
            ("a range that is none", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: lines=1-2\r\n\r\n",
             {416}),
            ("no request at all", b"GARBAGE\r\n\r\n", {400}),
            ("no version", b"GET /\r\n\r\n", {400}),
            ("another protocol", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(64) +
             b"\r\n\r\n", {400, DROPPED}),
            ("a half request, then nothing but the close", b"GET / HT", {DROPPED}),
        ]
        for name, request, expected in cases:
            with self.subTest(name):
                self.assertIn(exchange(self.port, request), expected)

    def test_a_client_sending_one_byte_a_second_is_dropped(self):
        self.start_fleet()
        request = get("/api/state")  # 42 bytes: 42 s at this pace
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        sent = 0
        reply = b""
        try:
            for byte in request:
                sock.sendall(bytes([byte]))
                sent += 1
                ready, _, _ = select.select([sock], [], [], 1.0)
                if ready:
                    reply = sock.recv(4096)
                    break
        except (BrokenPipeError, ConnectionResetError):
            pass
        finally:
            sock.close()
        # Dropped, with a 400 or without a word, long before it was whole.
        self.assertLess(sent, len(request) // 2, reply)
        self.assertTrue(reply == b"" or reply.startswith(b"HTTP/1.1 400"), reply)
        self.assertEqual(exchange(self.port, get("/api/state")), 200)

    def test_a_thousand_connections_opened_and_dropped_leave_it_serving(self):
        self.start_fleet()
        for batch in range(10):
            socks = [socket.create_connection(("127.0.0.1", self.port), timeout=10)
                     for _ in range(100)]
            for i, sock in enumerate(socks):
                if i % 2:
                    sock.sendall(b"GET /api/sta")  # half a request, then gone
                sock.close()
        self.assertEqual(exchange(self.port, get("/api/state")), 200)

    def test_two_hundred_event_streams_each_hear_every_change(self):
        streams = []
        try:
            for _ in range(200):
                sock = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                sock.sendall(get("/api/events"))
                sock.setblocking(False)
                streams.append([sock, b""])
            # Each hears the state at once, then again after each change: the
            # fleet's devices arrive once all are open.
            self.assertEqual(read_until(streams, 1), [])
            self.start_fleet()
            self.assertEqual(read_until(streams, 3), [])
            for _, data in streams:
                self.assertTrue(data.startswith(b"HTTP/1.1 200 "), data[:100])
                self.assertIn(b"Content-Type: text/event-stream", data)
        finally:
            for sock, _ in streams:
                sock.close()


def stream_events(data):
    return data.count(b"event: state\n")


def read_until(streams, count, timeout=60):
    """Reads the streams until each has `count` state events: the first
    bytes of those that have not by the timeout."""
    deadline = time.monotonic() + timeout
    pending = [s for s in streams if stream_events(s[1]) < count]
    while pending and time.monotonic() < deadline:
        ready, _, _ = select.select([s[0] for s in pending], [], [], 1.0)
        for stream in [s for s in pending if s[0] in ready]:
            stream[1] += stream[0].recv(65536)
        pending = [s for s in pending if stream_events(s[1]) < count]
    return [s[1][:300] for s in pending[:3]]


class CutShortTest(unittest.TestCase):
    """A station killed while it flashes: the next one's page lists the cut
    attempt (slot, serial, how far it got) among the last attempts, as one
    of an earlier run that this run's yield does not count."""

    @staticmethod
    def row_has_bytes(path):
        if not os.path.exists(path):
            return False
        with contextlib.closing(sqlite3.connect(path, timeout=5)) as db:
            try:
                return db.execute("SELECT count(*) FROM attempts WHERE bytes > 0").fetchone()[0] > 0
            except sqlite3.OperationalError:  # not made yet
                return False

    def test_the_next_start_shows_the_attempt_it_marked_interrupted(self):
        run = StationRun(CLI, DEVSIM, blocks=40, payload=64)
        try:
            run.start()
            fleet = run.fleet(["slot=cut,serial=KVK00001,reply-delay=100,stay=-1"])
            # Until the row has bytes (written at most once a second).
            records = os.path.join(run.dir.name, "records.db")
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and not self.row_has_bytes(records):
                time.sleep(0.05)
            self.assertTrue(self.row_has_bytes(records), run.station.output())
            run.station.kill()  # SIGKILL
            fleet.signal(15)
            fleet.wait(10)
            run.fleets.clear()
            run.start()
            marked = events(run.station.lines, "attempt_interrupted")
            self.assertEqual([(e["slot"], e["serial"]) for e in marked], [("cut", "KVK00001")])
            state = run.state()
            earlier = [a for a in state["attempts"] if a["earlier_run"]]
            self.assertEqual(len(earlier), 1, state["attempts"])
            self.assertEqual(earlier[0]["slot"], "cut")
            self.assertEqual(earlier[0]["serial"], "KVK00001")
            self.assertEqual(earlier[0]["result"], "interrupted")
            self.assertEqual(earlier[0]["state"], "FAIL")
            self.assertRegex(earlier[0]["reason"], r"^cut short at [1-9][0-9]* of 2640 bytes")
            self.assertEqual(state["totals"]["devices"], 0, state["totals"])
            run.stop()
        finally:
            run.close()


def main():
    global CLI, DEVSIM
    CLI, DEVSIM = (os.path.abspath(a) for a in sys.argv[1:3])
    result = unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:], exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
