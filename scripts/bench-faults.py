"""The failing bus's benchmark (run by scripts/bench-faults.sh):
  - gen -> daemon -> dump throughput on a bus without bitrate, this tree's
    daemon and the previous release's taking turns (the same tools for
    both), medians of the rounds, and the daemon's instructions per frame
    (callgrind, where valgrind is installed), which the machine's load does
    not change;
  - a 500 kbit/s bus loaded to about half by a sender at a fixed rate and
    read by a raw receiver, without errors and with 1 % of the frames
    destroyed, taking turns on one daemon: bus load (the wire time of every
    attempt, from the `< nodes >` extension, over the wall time) and each
    frame's delay from its sender's write to the end of its frame on the
    bus (the bus stamps frames with the wall clock, the sender writes its
    clock into the frame's data).
  bench-faults.py PROGRAM PREVIOUS_PROGRAM PREVIOUS_NAME
Prints the table."""
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "bus", "tests")]
from busmeasure import Daemon, Stalls, percentile, tools_throughput  # noqa: E402
from frame_bits import frame_bits  # noqa: E402

PROGRAM, PREVIOUS, PREVIOUS_NAME = sys.argv[1:4]
ROUNDS = 5
BITRATE = 500_000
LOAD = 0.5
ERROR_PERCENT = 1
SEED = 2026
FAULT_TURNS = 5
FAULT_SECONDS = 3
IDENT = 0x123

FRAME = re.compile(rb"< frame ([0-9A-F]+) (\d+)\.(\d{6}) ([0-9A-F]*) >")


def throughput(receivers, count):
    """Rounds of both daemons, the order turned each round so that neither
    always runs first; per daemon, the rounds' frames/s and daemon CPU s."""
    runs = {"this": [], "previous": []}
    for turn in range(ROUNDS):
        order = ["this", "previous"] if turn % 2 == 0 else ["previous", "this"]
        for which in order:
            daemon = PROGRAM if which == "this" else PREVIOUS
            rate, daemon_cpu, _, _ = tools_throughput(PROGRAM, receivers, count, daemon)
            runs[which].append((rate, daemon_cpu))
    return runs


def throughput_row(what, unit, runs):
    this = [rate for rate, _ in runs["this"]]
    previous = [rate for rate, _ in runs["previous"]]
    cpu_this = statistics.median(cpu for _, cpu in runs["this"])
    cpu_previous = statistics.median(cpu for _, cpu in runs["previous"])
    ratio = statistics.median(this) / statistics.median(previous)
    # Within noise: this tree's median is no lower than the previous
    # release's own slowest round.
    verdict = "met" if statistics.median(this) >= min(previous) else "**missed**"
    return (f"{what}, {ROUNDS} rounds each, taking turns",
            f"{statistics.median(this):,.0f} {unit} (rounds {min(this):,.0f} to "
            f"{max(this):,.0f}), daemon CPU {cpu_this:.2f} s",
            f"{statistics.median(previous):,.0f} {unit} (rounds {min(previous):,.0f} to "
            f"{max(previous):,.0f}), daemon CPU {cpu_previous:.2f} s",
            f"{ratio:.3f} (CPU {cpu_this / cpu_previous:.3f})",
            f"no slower, within noise: {verdict}")


def daemon_instructions(daemon_program, count):
    """Instructions the daemon executes (callgrind) carrying `count` frames
    from gen to dump, its start and end included."""
    with tempfile.TemporaryDirectory() as folder:
        profile = os.path.join(folder, "callgrind.out")
        daemon = subprocess.Popen(["valgrind", "--tool=callgrind",
                                   f"--callgrind-out-file={profile}", daemon_program, "serve",
                                   "--listen", "127.0.0.1:0", "--queue", str(count)],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        dump = None
        try:
            address = daemon.stdout.readline().split()[-1]
            dump = subprocess.Popen([PROGRAM, "dump", "tp", "-n", str(count), "--connect",
                                     address], stdout=subprocess.DEVNULL)
            time.sleep(1)  # the receiver is on the bus, under valgrind's pace
            subprocess.run([PROGRAM, "gen", "tp", "--count", str(count), "--length", "8",
                            "--connect", address], check=True, timeout=300)
            dump.wait(timeout=300)
            daemon.send_signal(signal.SIGTERM)
            daemon.wait(timeout=60)
        finally:
            # Nothing left running should a step fail.
            for process in (dump, daemon):
                if process is not None and process.poll() is None:
                    process.kill()
                    process.wait()
        with open(profile) as text:
            for line in text:
                if line.startswith(("summary:", "totals:")):
                    return int(line.split()[1])
    raise RuntimeError("no totals in the daemon's profile")


def instructions_row():
    """Per frame carried, the difference of two runs (so that starting and
    ending do not count): the same for any load of the machine."""
    count = 100_000
    each = {}
    for which, daemon in (("this", PROGRAM), ("previous", PREVIOUS)):
        each[which] = (daemon_instructions(daemon, 2 * count) -
                       daemon_instructions(daemon, count)) / count
    return ("the daemon's instructions per frame carried (callgrind), gen -> dump",
            f"{each['this']:,.0f}", f"{each['previous']:,.0f}",
            f"{each['this'] / each['previous']:.3f}", "(the same without the machine's noise)")


class Connection:
    """A socketcand connection to the daemon, in the mode `mode`."""

    def __init__(self, port, mode):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.pending = b""
        self.expect("hi")
        self.sock.sendall(f"< open faults >< {mode} >".encode())
        self.expect("ok")
        self.expect("ok")

    def message(self):
        while b">" not in self.pending:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the daemon closed the connection")
            self.pending += chunk
        body, self.pending = self.pending.split(b">", 1)
        return body.decode().strip(" \n<")

    def expect(self, answer):
        got = self.message()
        if got != answer:
            raise RuntimeError(f"expected < {answer} >, got < {got} >")

    def command(self, text):
        self.sock.sendall(f"< {text} >".encode())
        self.expect("ok")

    def bus_figures(self):
        """The `< bus ... >` line of `< nodes >`: frames carried, error
        frames, wire time of every attempt in us."""
        self.sock.sendall(b"< nodes >")
        figures = None
        while (line := self.message()) != "ok":
            words = line.split()
            if words[0] == "bus":
                figures = tuple(int(word) for word in words[2:5])
            elif words[0] != "node":
                raise RuntimeError(f"unexpected answer to nodes: < {line} >")
        return figures


class Receiver(threading.Thread):
    """A raw node that keeps (bus time, send time) of every frame, in us."""

    def __init__(self, port):
        super().__init__()
        self.connection = Connection(port, "rawmode")
        self.frames = []
        self.done = threading.Event()

    def run(self):
        pending = b""
        self.connection.sock.settimeout(0.2)
        while not self.done.is_set():
            try:
                chunk = self.connection.sock.recv(1 << 16)
            except socket.timeout:
                continue
            pending += chunk
            end = pending.rfind(b">") + 1
            for m in FRAME.finditer(pending[:end]):
                sent = int.from_bytes(bytes.fromhex(m.group(4).decode()), "little")
                self.frames.append((int(m.group(2)) * 1_000_000 + int(m.group(3)), sent))
            pending = pending[end:]


def frame_text(micros):
    data = micros.to_bytes(8, "little")
    return f"< send {IDENT:03X} 8 {' '.join(f'{b:02X}' for b in data)} >".encode()


def send_at_rate(sock, interval, seconds):
    """One frame every `interval` seconds, its write time in its data; a turn
    missed (this process held up) is skipped, not made up in a burst, so
    that the machine's stalls do not queue frames on the bus. The number of
    frames sent."""
    start = time.monotonic()
    turns = int(seconds / interval)
    sent = 0
    turn = 0
    while turn < turns:
        wait = start + turn * interval - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        sock.sendall(frame_text(time.time_ns() // 1000))
        sent += 1
        turn = max(turn + 1, int((time.monotonic() - start) / interval) + 1)
    return sent


def failing_bus():
    """The sender's interval; per error rate (0 and ERROR_PERCENT), taking
    turns on one daemon: wire time and wall time, frames sent, each turn's
    delays in us, frames carried and error frames on the bus."""
    # The frames' data are write times: a thousand such, a few ms apart.
    now = time.time_ns() // 1000
    bits = statistics.mean(frame_bits(IDENT, False, False, (now + i * 4567).to_bytes(8, "little"))
                           for i in range(1000))
    interval = bits / BITRATE / LOAD
    # Killed on the way out should a step fail; stopped cleanly otherwise.
    with Daemon("--bitrate", str(BITRATE), program=PROGRAM) as daemon:
        control = Connection(daemon.port, "controlmode")
        control.command(f"fault seed {SEED}")
        receiver = Receiver(daemon.port)
        sender = Connection(daemon.port, "rawmode")
        results = {rate: {"busy": 0, "wall": 0.0, "sent": 0, "frames": 0, "errors": 0,
                          "phases": []} for rate in (0, ERROR_PERCENT)}
        receiver.start()
        try:
            for turn in range(FAULT_TURNS * 2):
                rate = ERROR_PERCENT if turn % 2 else 0
                result = results[rate]
                control.command(f"fault rate {rate}")
                frames, errors, busy = control.bus_figures()
                start_wall = time.monotonic()
                start_us = time.time_ns() // 1000
                result["sent"] += send_at_rate(sender.sock, interval, FAULT_SECONDS)
                end_us = time.time_ns() // 1000
                result["wall"] += time.monotonic() - start_wall
                time.sleep(0.3)  # the last frames are carried and reach the receiver
                after = control.bus_figures()
                result["frames"] += after[0] - frames
                result["errors"] += after[1] - errors
                result["busy"] += after[2] - busy
                result["phases"].append((start_us, end_us))
        finally:
            receiver.done.set()
            receiver.join()
        daemon.stop()
    for result in results.values():
        result["turns"] = [[bus - sent for bus, sent in receiver.frames if start <= sent <= end]
                           for start, end in result["phases"]]
    return interval, results


def over_turns(turns, share):
    """A percentile of each turn's delays: their median, and their range."""
    each = [percentile(delays, share) for delays in turns]
    return f"{statistics.median(each):,.0f} us (turns {min(each):,} to {max(each):,})"


def failing_rows(results):
    rows = []
    for rate, result in results.items():
        # Each turn's own percentiles, then their median: a stall of the
        # machine that backs frames up in one turn does not make the row.
        turns = result["turns"]
        delivered = sum(len(delays) for delays in turns)
        lost = result["sent"] - delivered
        attempts = result["frames"] + result["errors"]
        what = ("no errors" if rate == 0 else
                f"{rate} % of attempts destroyed (`< fault rate {rate} >`, seed {SEED})")
        rows.append((what,
                     f"{100 * result['busy'] / 1e6 / result['wall']:.1f} %; "
                     f"{result['busy'] / result['frames']:.1f} us of wire a frame carried",
                     f"p50 {over_turns(turns, 0.5)}, p99 {over_turns(turns, 0.99)}",
                     f"{delivered:,} received, {f'{lost} lost' if lost else 'none lost'}; "
                     f"{result['errors']} of {attempts:,} attempts destroyed"))
    return rows


def main():
    one = throughput(1, 2_000_000)
    eight = throughput(8, 500_000)
    load = ", ".join(f"{value:.1f}" for value in os.getloadavg())
    print(f"\nmorvantis-bus against the previous release ({PREVIOUS_NAME}) on "
          f"{os.cpu_count()} cores, loopback, load average {load}")
    print(f"| measure | this tree | previous release {PREVIOUS_NAME} | ratio | goal |")
    print("|---|---|---|---|---|")
    for row in (throughput_row("daemon throughput, bus without bitrate, no faults, gen -> dump, "
                               "2,000,000 frames", "frames/s", one),
                throughput_row("the same, gen -> 8 x dump, 500,000 frames", "deliveries/s",
                               eight),
                instructions_row() if shutil.which("valgrind") else
                ("the daemon's instructions per frame (callgrind)", "valgrind is not installed",
                 "", "", "")):
        print("| " + " | ".join(row) + " |", flush=True)
    with Stalls() as stalls:
        interval, results = failing_bus()
    load = ", ".join(f"{value:.1f}" for value in os.getloadavg())
    print(f"\nA failing bus, load average {load}{stalls}")
    print(f"| {BITRATE // 1000} kbit/s bus, one frame of 8 bytes every {interval * 1e6:.0f} us, "
          f"{FAULT_TURNS} x {FAULT_SECONDS} s | load | delivery delay, write to end of frame "
          "| frames |")
    print("|---|---|---|---|")
    for row in failing_rows(results):
        print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
