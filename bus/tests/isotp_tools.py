"""morvantis-bus isotp send|recv|dump against an ISO-TP peer that segments by
itself over raw mode (isotp_peer.py): messages of every size both ways, the
peer's block size and STmin, padding, the dump's decoding, and bad input
turned away with nothing sent.

    isotp_tools.py PROGRAM                        the native build
    isotp_tools.py scripts/wine-run PROGRAM.exe   the Windows build, under Wine
"""
import os
import select
import subprocess
import time

from daemon import Daemon, check
from isotp_peer import Peer, RawNode

SIZES = [1, 7, 8, 62, 100, 4095]


def message(size, first=0):
    return bytes((first + i) & 0xFF for i in range(size))


def spaced(data):
    return " ".join(f"{b:02X}" for b in data)


class Receiver:
    """`isotp recv` running; lines as they come."""

    def __init__(self, daemon, *options):
        self.process = subprocess.Popen(
            [*daemon.command, "isotp", "recv", "vcan0", "--connect", daemon.address, *options],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.pending = b""

    def line(self, timeout=5.0):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.process.stdout], [], [], max(left, 0))
            if not ready:
                return None
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                return None
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode().strip()

    def stop(self):
        self.process.kill()
        self.process.wait()


def wait_until_listening(receiver, peer):
    """Single-frame probes until the receiver prints one: then it is on
    the bus."""
    for _ in range(50):
        peer.send(b"\x00")
        line = receiver.line(timeout=0.1)
        if line is not None:
            assert line == "00", line
            return
    raise TimeoutError("isotp recv never joined the bus")


def next_real_line(receiver):
    """Skips the probes still on their way."""
    while True:
        line = receiver.line()
        if line != "00":
            return line


def main():
    with Daemon() as daemon:
        # send: every size to a peer with block size 3 and STmin 1 ms.
        node = RawNode(daemon.port)
        peer = Peer(node, tx=0x708, rx=0x700, block_size=3, stmin=1)
        for size in SIZES:
            data = message(size, size)
            tool = subprocess.Popen(
                [*daemon.command, "isotp", "send", "vcan0", "--tx", "700", "--rx", "708", "--connect",
                 daemon.address], stdin=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            # The tool joins the bus before it sends: the peer's first read
            # waits for the first frame.
            tool.stdin.write(spaced(data) + "\n")
            tool.stdin.close()
            got, _ = peer.receive(timeout=10)
            check(got == data and tool.wait(timeout=20) == 0,
                  f"isotp send: {size} bytes arrive whole through a peer with BS 3, STmin 1 ms")
        # Lines of stdin are messages of their own, arguments one message.
        tool = subprocess.run(
            [*daemon.command, "isotp", "send", "vcan0", "--tx", "700", "--rx", "708", "--connect",
             daemon.address], input="11 22\n\n334455\n", capture_output=True, text=True,
            timeout=20)
        first, _ = peer.receive()
        second, _ = peer.receive()
        check(tool.returncode == 0 and (first, second) == (b"\x11\x22", b"\x33\x44\x55"),
              "isotp send: one message per line of standard input")
        node.close()

        # recv: every size from the peer, with the tool's block size and STmin
        # in its flow control.
        receiver = Receiver(daemon, "--tx", "708", "--rx", "700", "--block-size", "4",
                            "--stmin", "2")
        node = RawNode(daemon.port)
        peer = Peer(node, tx=0x700, rx=0x708)
        wait_until_listening(receiver, peer)
        for size in SIZES:
            data = message(size, 3 * size)
            peer.send(data)
            check(next_real_line(receiver) == spaced(data), f"isotp recv: {size} bytes printed")
        controls = set(peer.flow_controls)
        check(controls == {b"\x30\x04\x02"}, f"isotp recv: flow control BS 4 STmin 2 ({controls})")
        receiver.stop()
        node.close()

        # padding both ways and dump's decoding of one exchange.
        dump = subprocess.Popen(
            [*daemon.command, "isotp", "dump", "vcan0", "--tx", "700", "--rx", "708", "-n", "4",
             "--connect", daemon.address], stdout=subprocess.PIPE, text=True)
        receiver = Receiver(daemon, "--tx", "708", "--rx", "700", "--padding", "AA")
        node = RawNode(daemon.port)
        observer = RawNode(daemon.port)
        peer = Peer(node, tx=0x700, rx=0x708, pad=0x55)
        time.sleep(0.5)  # dump and recv join the bus
        peer.send(message(20, 0x21))
        check(receiver.line() == spaced(message(20, 0x21)), "isotp recv --padding: 20 bytes")
        frames = [(ident, data.hex().upper()) for _, ident, data in observer.frames()]
        check(frames == [(0x700, "1014212223242526"), (0x708, "300000AAAAAAAAAA"),
                         (0x700, "212728292A2B2C2D"), (0x700, "222E2F3031323334")],
              f"isotp recv --padding pads its flow control ({frames})")
        out, _ = dump.communicate(timeout=10)
        decoded = [line.split("  ")[-1] for line in out.splitlines()]
        check(decoded == ["FF 20 bytes", "FC go on BS 0 STmin 00", "CF 1", "CF 2"],
              f"isotp dump decodes the segments ({decoded})")
        receiver.stop()

        # Bad input: named, exit status 2, nothing on the bus.
        bad = [
            (["send", "vcan0", "--tx", "800", "--rx", "708", "11"], "TX_ID"),
            (["send", "vcan0", "--tx", "700", "--rx", "700", "11"], "the same"),
            (["send", "vcan0", "--tx", "700", "--rx", "708", "123"], "odd number"),
            (["send", "vcan0", "--tx", "700", "--rx", "708", "11", "ZZ"], "not hex"),
            (["send", "vcan0", "--tx", "700", "--rx", "708", "--padding", "1FF", "11"], "TXPAD"),
            (["send", "vcan0", "--tx", "700", "--rx", "708", "5A" * 4096], "longer than 4095"),
            (["recv", "vcan0", "--tx", "700", "--rx", "708", "--stmin", "128"], "--stmin"),
            (["recv", "vcan0", "--tx", "700", "--rx", "708", "--block-size", "256"],
             "--block-size"),
            (["send", "vcan0", "--tx", "700", "11"], "--rx"),
        ]
        for args, named in bad:
            run = subprocess.run([*daemon.command, "isotp", *args, "--connect", daemon.address],
                                 capture_output=True, text=True, timeout=20)
            check(run.returncode == 2 and named in run.stderr,
                  f"isotp {' '.join(args)[:50]}: exit 2 naming {named!r}")
        check(observer.frames() == [], "nothing sent for bad input")
        daemon.stop()


if __name__ == "__main__":
    main()
