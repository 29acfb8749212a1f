"""The station's time with 200 pages watching it, against the same run
without the page: 16 simulated devices flash at once, in runs that
alternate between the two, each with a station of its own.

    page_bench.py CLI DEVSIM [--runs N]

The station's time is what it measures itself: each attempt's `seconds`
(from its start to its end). A run's figure is the mean over its 16
attempts, and the round's makespan (the slowest attempt); the ratios are of
the medians over the runs. Nothing passes or fails here.
"""

import argparse
import os
import select
import socket
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "page"))
from station_run import Program, StationRun, events  # noqa: E402

SLOTS = 16
STREAMS = 200


class Watchers:
    """STREAMS pages' event streams, read as a browser reads them."""

    def __init__(self, port):
        self.socks = []
        for _ in range(STREAMS):
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            sock.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            sock.setblocking(False)
            self.socks.append(sock)
        self.events = 0
        self.bytes = 0
        self.running = True
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while self.running:
            ready, _, _ = select.select(self.socks, [], [], 0.2)
            for sock in ready:
                try:
                    data = sock.recv(262144)
                except BlockingIOError:
                    continue
                self.bytes += len(data)
                self.events += data.count(b"event: state\n")

    def close(self):
        self.running = False
        self.thread.join()
        for sock in self.socks:
            sock.close()


def one_run(cli, devsim, watched):
    """One station run of SLOTS devices, with STREAMS pages watching or with
    no page at all: the mean and the slowest attempt's seconds, and the
    state events the pages read."""
    run = StationRun(cli, devsim, blocks=400, payload=256)
    watchers = None
    try:
        if watched:
            page = run.start(http="127.0.0.1:0")
            watchers = Watchers(page["port"])
            first = time.monotonic() + 30
            while watchers.events < STREAMS and time.monotonic() < first:
                time.sleep(0.05)
        else:
            start_plain(run)
        fleet = run.fleet(["reply-delay=5,stay=50"] * SLOTS)
        fleet.wait(120)
        run.station.wait_for(lambda lines: len(events(lines, "attempt_ended")) >= SLOTS, 120)
        ended = events(run.station.lines, "attempt_ended")
        seen = watchers.events if watchers else 0
        run.stop()
        results = [e["result"] for e in ended]
        if results != ["succeeded"] * SLOTS:
            raise RuntimeError("not every device passed: %s" % results)
        seconds = [e["seconds"] for e in ended]
        return statistics.mean(seconds), max(seconds), seen
    finally:
        if watchers:
            watchers.close()
        run.close()


def start_plain(run):
    """The station as StationRun starts it, without --http."""
    args = [run.cli, "--json", "station", os.path.basename(run.image), "--sha256", run.sha256,
            "--watch", run.slots, "--records", os.path.join(run.dir.name, "records.db")]
    run.station = Program(args, cwd=run.dir.name)
    if not run.station.wait_for(lambda lines: events(lines, "station_ready")):
        raise RuntimeError(run.station.output())
    return {"port": None}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("cli")
    parser.add_argument("devsim")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    cli, devsim = os.path.abspath(args.cli), os.path.abspath(args.devsim)
    figures = {False: [], True: []}
    for i in range(args.runs):
        for watched in ((False, True) if i % 2 == 0 else (True, False)):
            mean, slowest, seen = one_run(cli, devsim, watched)
            figures[watched].append((mean, slowest))
            print("run %d %-14s mean attempt %.3f s  slowest %.3f s%s" % (
                i + 1, "200 pages" if watched else "without page", mean, slowest,
                "  (%d state events read)" % seen if watched else ""), flush=True)
    base_mean = statistics.median(m for m, _ in figures[False])
    base_slow = statistics.median(s for _, s in figures[False])
    page_mean = statistics.median(m for m, _ in figures[True])
    page_slow = statistics.median(s for _, s in figures[True])
    print("median mean attempt: without page %.3f s, with 200 pages %.3f s: ratio %.3f" % (
        base_mean, page_mean, page_mean / base_mean))
    print("median slowest attempt: without page %.3f s, with 200 pages %.3f s: ratio %.3f" % (
        base_slow, page_slow, page_slow / base_slow))
    print("ROW|page: 16 slots, 200 event streams vs none (mean attempt)|%.3f|" % (page_mean / base_mean))
    print("load average: %s" % open("/proc/loadavg").read().strip())


if __name__ == "__main__":
    main()
