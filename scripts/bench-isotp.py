"""The ISO-TP benchmark (run by scripts/bench-isotp.sh): two nodes in ISO-TP
mode on a daemon of their own, a raw observer taking the frames' bus times.
  - a 4095-byte message on a 500 kbit/s bus, BS 0, STmin 0: from the start
    of its first frame to the end of its last, against the time its frames
    (flow control included) take on the wire;
  - messages of 4095 bytes back to back on a bus without bitrate: bytes/s.
Prints the table."""
import os
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bus", "tests"))
from daemon import Daemon as SharedDaemon  # noqa: E402
from isotp_peer import RawNode  # noqa: E402
from frame_bits import frame_bits  # noqa: E402

PROGRAM = os.path.join(sys.argv[1], "morvantis-bus")
BITRATE = 500_000
RUNS = 5
MESSAGES = 1000


class Daemon(SharedDaemon):
    def __init__(self, *options):
        super().__init__(*options, program=PROGRAM)


class Node:
    """A connection in ISO-TP mode."""

    def __init__(self, port, conf):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.pending = b""
        self.sock.sendall(f"< open vcan0 >< isotpmode >< isotpconf {conf} >".encode())
        while self.pending.count(b">") < 3:
            self.pending += self.sock.recv(1024)
        self.pending = b""

    def sendpdu(self, data):
        self.sock.sendall(b"< sendpdu " + data.hex().upper().encode() + b" >")

    def pdus(self, count):
        """Waits for `count` messages; their lengths."""
        lengths = []
        while len(lengths) < count:
            end = self.pending.find(b">")
            if end < 0:
                self.pending += self.sock.recv(1 << 20)
                continue
            body = self.pending[:end].decode().split()
            self.pending = self.pending[end + 1:]
            assert body[1] == "pdu", body
            lengths.append(len(body[3]) // 2)
        return lengths


def timed_message():
    """Ratios of bus time to wire time for one 4095-byte message, per run."""
    ratios = []
    daemon = Daemon("--bitrate", str(BITRATE))
    sender = Node(daemon.port, "700 708 0 0 0")
    receiver = Node(daemon.port, "708 700 0 0 0")
    observer = RawNode(daemon.port)
    message = bytes(i & 0xFF for i in range(4095))
    for _ in range(RUNS):
        sender.sendpdu(message)
        assert receiver.pdus(1) == [4095]
        frames = observer.frames(quiet=0.3)
        bits = [frame_bits(ident, False, False, data) for _, ident, data in frames]
        # The bus stamps each frame with its end: the first frame started
        # its own length before its stamp.
        took = frames[-1][0] - (frames[0][0] - bits[0] / BITRATE)
        wire = sum(bits) / BITRATE
        ratios.append((took, wire, len(frames)))
    daemon.stop()
    return ratios


def throughput():
    daemon = Daemon()
    sender = Node(daemon.port, "700 708 0 0 0")
    receiver = Node(daemon.port, "708 700 0 0 0")
    message = bytes(i & 0xFF for i in range(4095))
    start = time.monotonic()
    sent = received = 0
    # Eight messages in flight: well inside the sender's queue of sixteen.
    while received < MESSAGES:
        while sent < MESSAGES and sent - received < 8:
            sender.sendpdu(message)
            sent += 1
        received += len(receiver.pdus(1))
    took = time.monotonic() - start
    daemon.stop()
    return MESSAGES * 4095 / took, took


def main():
    runs = timed_message()
    ratios = [took / wire for took, wire, _ in runs]
    took, wire, frames = runs[statistics.median_low(range(len(runs)))]
    rate, elapsed = throughput()
    print("| measure | result | goal |")
    print("|---|---|---|")
    print(f"| 4095-byte message, 500 kbit/s, BS 0, STmin 0 ({frames} frames, {wire * 1000:.1f} ms "
          f"on the wire) | {statistics.median(ratios):.3f} x the wire time (median of {RUNS}; "
          f"worst {max(ratios):.3f}) | <= 1.05: {'met' if max(ratios) <= 1.05 else 'missed'} |")
    print(f"| ISO-TP throughput, bus without bitrate, {MESSAGES} x 4095 bytes | "
          f"{rate:,.0f} bytes/s ({elapsed:.2f} s) | measured |")


if __name__ == "__main__":
    main()
