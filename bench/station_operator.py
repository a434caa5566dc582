#!/usr/bin/python3
"""An operator at a fixture, for the station benchmark.

station_operator.py [--browsers N] SHFW FOLDER SLOTS UNITS DELAY_S IMAGE [SHFW ARGS...]

Runs `SHFW --json --report FOLDER/station.jsonl station IMAGE --units UNITS
ARGS` with the simulator's scenario FOLDER/station.txt (whose `plug` names
FOLDER/plug.txt), and plays the operator: a unit on every one of the SLOTS
bridges at the start; when a unit's result comes, it takes the unit off at
once, and DELAY_S seconds later places the next one, until UNITS units have
been placed. Prints the figures as `name value` lines: units, slots,
seconds (from the start to the last unit's result), the mean seconds of a
unit's job, units_per_hour, and the ideal: every slot busy all the time but
for the placing delay, UNITS / SLOTS jobs one after the other with the delay
between them (ideal_seconds, ideal_units_per_hour), and the ratio of the
ideal time to the time taken. Exits 1 when shfw fails or a unit does not
pass.
"""
import heapq
import json
import os
import select
import socket
import subprocess
import sys
import time
import urllib.parse


class Browser:
    """One browser's event stream: the results it has seen, and when."""

    def __init__(self, url):
        parts = urllib.parse.urlsplit(url)
        self.sock = socket.create_connection((parts.hostname, parts.port))
        self.sock.sendall(f"GET /api/events HTTP/1.1\r\nHost: {parts.netloc}\r\n\r\n".encode())
        self.sock.setblocking(False)
        self.buffer = b""
        self.bytes = 0
        self.seen = {}  # unit -> when its verdict came

    def fileno(self):
        return self.sock.fileno()

    def read(self, now):
        try:
            chunk = self.sock.recv(1 << 20)
        except OSError:
            return False
        self.bytes += len(chunk)
        self.buffer += chunk
        # Chunked transfer coding wraps the stream: the events are found
        # by their own lines, a chunk's size line never starts with "data:".
        *messages, self.buffer = self.buffer.split(b"\n\n")
        for message in messages:
            for line in message.split(b"\n"):
                if not line.startswith(b"data: {"):
                    continue
                if b'"verdict":{' not in line:
                    continue
                data = json.loads(line[6:])
                for slot in data.get("slots", []):
                    verdict = slot.get("verdict")
                    if verdict and verdict["unit"] not in self.seen:
                        self.seen[verdict["unit"]] = now
        return bool(chunk)


def write_plug(folder, units_on):
    lines = []
    for index in sorted(units_on):
        unit = units_on[index]
        lines.append(f"{index} unit-{unit}.bin" if unit else f"{index}")
    path = os.path.join(folder, "plug.txt")
    with open(path + ".new", "w", encoding="ascii") as new:
        new.write("\n".join(lines) + "\n")
    os.replace(path + ".new", path)


def main():
    arguments = sys.argv[1:]
    browsers = 0
    if arguments[:1] == ["--browsers"]:
        browsers = int(arguments[1])
        arguments = arguments[2:]
    shfw, folder, slots, units, delay, image = arguments[:6]
    extra = arguments[6:] + (["--http", "127.0.0.1:0"] if browsers else [])
    slots, units, delay = int(slots), int(units), float(delay)
    units_on = {index: index + 1 for index in range(slots)}
    placed = slots
    write_plug(folder, units_on)
    env = dict(os.environ, VORTAN_SIM=os.path.join(folder, "station.txt"))
    command = [shfw, "--json", "--report", os.path.join(folder, "station.jsonl"), "station",
               image, "--units", str(units)] + extra
    started = time.monotonic()
    station = subprocess.Popen(command, stdout=subprocess.PIPE, env=env, cwd=folder)
    pending = []  # (when, bridge index) of the next placements
    jobs = []
    last_result = started
    buffer = b""
    failed = 0
    follower = None
    told = {}  # unit -> when the station's own event came
    while True:
        timeout = max(0.0, pending[0][0] - time.monotonic()) if pending else 1.0
        ready, _, _ = select.select([station.stdout], [], [], timeout)
        now = time.monotonic()
        while pending and pending[0][0] <= time.monotonic():
            _, index = heapq.heappop(pending)
            placed += 1
            units_on[index] = placed
            write_plug(folder, units_on)
        if not ready:
            continue
        chunk = os.read(station.stdout.fileno(), 65536)
        if not chunk:
            break
        buffer += chunk
        *lines, buffer = buffer.split(b"\n")
        for line in lines:
            event = json.loads(line)
            if event.get("event") == "station" and event.get("dashboard") and follower is None:
                follower = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--follow",
                                             event["dashboard"], str(browsers)],
                                            stdout=subprocess.PIPE)
            if event.get("event") != "unit":
                continue
            told[event["unit"]] = now
            last_result = time.monotonic()
            jobs.append(event.get("seconds", 0.0))
            failed += 0 if event.get("ok") else 1
            index = event["index"]
            units_on[index] = None
            write_plug(folder, units_on)
            if placed + len(pending) < units:
                heapq.heappush(pending, (time.monotonic() + delay, index))
    code = station.wait()
    seconds = last_result - started
    job = sum(jobs) / len(jobs) if jobs else 0.0
    per_hour = len(jobs) / seconds * 3600 if seconds > 0 else 0.0
    rounds = units / slots
    ideal = rounds * job + (rounds - 1) * delay
    for name, value in (("units", len(jobs)), ("slots", slots), ("seconds", f"{seconds:.2f}"),
                        ("job_seconds", f"{job:.3f}"), ("delay_seconds", f"{delay:.2f}"),
                        ("units_per_hour", f"{per_hour:.0f}"),
                        ("ideal_seconds", f"{ideal:.2f}"),
                        ("ideal_units_per_hour", f"{units / ideal * 3600:.0f}" if ideal else "0"),
                        ("ratio", f"{ideal / seconds:.4f}" if seconds else "0")):
        print(name, value)
    if browsers and follower is not None:
        seen = json.loads(follower.communicate()[0])
        delays = sorted((seen_at - told[int(unit)]) * 1000 for browser in seen["seen"]
                        for unit, seen_at in browser.items() if int(unit) in told)
        missed = sum(1 for unit in told for browser in seen["seen"] if str(unit) not in browser)
        print("browsers", browsers)
        print("latency_ms_median", f"{delays[len(delays) // 2]:.1f}" if delays else "none")
        print("latency_ms_p99", f"{delays[len(delays) * 99 // 100]:.1f}" if delays else "none")
        print("latency_ms_max", f"{delays[-1]:.1f}" if delays else "none")
        print("browser_results_missed", missed)
        print("browser_kib", f"{seen['bytes'] / 1024:.0f}")
    if code != 0 or failed or len(jobs) != units:
        print(f"station_operator.py: shfw exited {code}; {failed} units failed; "
              f"{len(jobs)} of {units} ended", file=sys.stderr)
        return 1
    return 0


def follow(url, count):
    """The browsers of --browsers: until the station's server ends their
    streams, then what they saw, as JSON on standard output."""
    browsers = [Browser(url) for _ in range(count)]
    open_ones = list(browsers)
    while open_ones:
        ready, _, _ = select.select(open_ones, [], [], 5.0)
        if not ready:
            break
        now = time.monotonic()
        for browser in ready:
            if not browser.read(now):
                open_ones.remove(browser)
    json.dump({"seen": [b.seen for b in browsers], "bytes": sum(b.bytes for b in browsers)},
              sys.stdout)
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["--follow"]:
        sys.exit(follow(sys.argv[2], int(sys.argv[3])))
    sys.exit(main())
