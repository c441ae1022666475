"""ISO-TP mode end to end: a node in ISO-TP mode against a peer that segments
by itself over raw mode (isotp_peer.py), against another node in ISO-TP mode,
with a raw observer checking the frames on the bus and their times; the
time-outs, a peer that never answers, a peer whose messages never end, and
malformed messages."""
import socket
import threading
import time

from daemon import Daemon, check
from isotp_peer import Peer, RawNode, stmin_seconds

SIZES = [1, 7, 8, 62, 100, 4095]


def message(size, first=0):
    return bytes((first + i) & 0xFF for i in range(size))


class IsotpClient:
    """A connection in ISO-TP mode."""

    def __init__(self, port, conf=None, bus="vcan0"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.pending = b""
        assert self.sock.recv(64) == b"< hi >"
        self.sock.sendall(f"< open {bus} >< isotpmode >".encode())
        assert self.messages(count=2) == ["ok", "ok"]
        if conf:
            self.sock.sendall(f"< isotpconf {conf} >".encode())

    def send(self, text):
        self.sock.sendall(text.encode() if isinstance(text, str) else text)

    def sendpdu(self, data):
        self.send(b"< sendpdu " + data.hex().upper().encode() + b" >")

    def messages(self, count=None, timeout=5.0):
        """Message bodies: `count` of them, or all until `timeout` passes
        with nothing more."""
        found = []
        deadline = time.monotonic() + timeout
        while count is None or len(found) < count:
            while True:
                start = self.pending.find(b"<")
                end = self.pending.find(b">", start)
                if start < 0 or end < 0:
                    break
                found.append(self.pending[start + 1:end].decode().strip())
                self.pending = self.pending[end + 1:]
                if count is not None and len(found) == count:
                    return found
            left = deadline - time.monotonic()
            if left <= 0:
                break
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            self.pending += chunk
        return found

    def pdu(self, timeout=5.0):
        found = self.messages(count=1, timeout=timeout)
        assert found and found[0].startswith("pdu "), found
        _, stamp, data = found[0].split()
        return bytes.fromhex(data), stamp

    def close(self):
        self.sock.close()


def gaps(times):
    return [b - a for a, b in zip(times, times[1:])]


def both_ways(daemon):
    client = IsotpClient(daemon.port, "700 708 0 0 0")
    node = RawNode(daemon.port)
    observer = RawNode(daemon.port)
    peer = Peer(node, tx=0x708, rx=0x700, block_size=5)
    for size in SIZES:
        data = message(size, size)
        client.sendpdu(data)
        got, _ = peer.receive(timeout=10)
        check(got == data, f"ISO-TP mode sends {size} bytes to a peer segmenting over raw mode")
        data = message(size, 2 * size)
        peer.send(data)
        got, stamp = client.pdu()
        last = observer.frames(quiet=0.2)[-1]
        check(got == data and abs(float(stamp) - last[0]) < 2e-6,
              f"ISO-TP mode receives {size} bytes, stamped with its last frame's bus time")
    node.close()
    observer.close()

    # Two nodes in ISO-TP mode with each other, at once both ways.
    other = IsotpClient(daemon.port, "708 700 0 3 0")
    time.sleep(0.1)
    client.sendpdu(message(4095, 1))
    other.sendpdu(message(300, 9))
    check(other.pdu()[0] == message(4095, 1) and client.pdu()[0] == message(300, 9),
          "two nodes in ISO-TP mode exchange 4095 and 300 bytes at once")
    client.close()
    other.close()


def timing(daemon):
    observer = RawNode(daemon.port)
    node = RawNode(daemon.port)
    client = IsotpClient(daemon.port, "700 708 0 4 14")
    time.sleep(0.1)
    # The peer's flow control: block size 2, STmin 10 ms.
    peer = Peer(node, tx=0x708, rx=0x700, block_size=2, stmin=0x0A)
    client.sendpdu(message(40))
    check(peer.receive(timeout=10)[0] == message(40), "40 bytes with BS 2, STmin 10 ms")
    frames = observer.frames()
    sequence = [(i, data[0] >> 4) for _, i, data in frames]
    expected = [(0x700, 1), (0x708, 3), (0x700, 2), (0x700, 2), (0x708, 3), (0x700, 2),
                (0x700, 2), (0x708, 3), (0x700, 2)]
    check(sequence == expected, f"a flow control after every 2 consecutive frames ({sequence})")
    times = [t for t, i, data in frames if i == 0x700 and data[0] >> 4 == 2]
    within = [gaps(times)[0], gaps(times)[2]]
    check(all(g >= 0.010 - 2e-6 for g in within),
          f"consecutive frames in a block 10 ms apart or more ({within})")

    # 100 to 900 microseconds: F5 asks for 500.
    peer = Peer(node, tx=0x708, rx=0x700, stmin=0xF5)
    client.sendpdu(message(62))
    check(peer.receive()[0] == message(62), "62 bytes with STmin F5")
    times = [t for t, i, data in observer.frames() if i == 0x700 and data[0] >> 4 == 2]
    check(min(gaps(times)) >= stmin_seconds(0xF5) - 2e-6,
          f"consecutive frames 500 us apart or more (least {min(gaps(times)) * 1e6:.0f} us)")

    # The node's own flow control: block size 4, STmin 0x14 (20 ms).
    peer = Peer(node, tx=0x708, rx=0x700)
    peer.send(message(100))
    check(client.pdu()[0] == message(100), "100 bytes received with the node's BS 4, STmin 20 ms")
    controls = [data for _, i, data in observer.frames() if i == 0x700]
    check(len(controls) == 4 and all(data == b"\x30\x04\x14" for data in controls),
          f"its flow control 30 04 14 after the first frame and every 4 frames ({controls})")
    for c in (client, node, observer):
        c.close()


def padding_and_addressing(daemon):
    observer = RawNode(daemon.port)
    node = RawNode(daemon.port)
    client = IsotpClient(daemon.port, "700 708 C 0 0 0 AA 55")
    time.sleep(0.1)
    peer = Peer(node, tx=0x708, rx=0x700, pad=0x55)
    client.sendpdu(message(3))
    check(peer.receive()[0] == message(3), "padded single frame received")
    client.sendpdu(message(9))
    check(peer.receive()[0] == message(9), "padded last consecutive frame received")
    peer.send(message(20))
    check(client.pdu()[0] == message(20), "padded frames from the peer taken")
    sent = [data.hex().upper() for _, i, data in observer.frames() if i == 0x700]
    check(sent == ["03000102AAAAAAAA", "1009000102030405", "21060708AAAAAAAA",
                   "300000AAAAAAAAAA"],
          f"single frame, last consecutive frame and flow control padded with AA ({sent})")
    client.close()

    # Separate addresses: the node sends F1, takes only frames with E1.
    client = IsotpClient(daemon.port, "700 708 202 0 0 0 0 0 F1 E1")
    time.sleep(0.1)
    peer = Peer(node, tx=0x708, rx=0x700, address=0xE1, rx_address=0xF1)
    client.sendpdu(message(20))
    check(peer.receive()[0] == message(20), "extended addressing: 20 bytes out")
    node.send(0x708, b"\xF1\x03\x01\x02\x03")  # the wrong address: not for it
    peer.send(message(20, 7))
    check(client.pdu()[0] == message(20, 7), "extended addressing: 20 bytes in, others ignored")
    sent = [data[0] for _, i, data in observer.frames() if i == 0x700]
    check(set(sent) == {0xF1}, "every frame of the node carries its address first")
    for c in (client, node, observer):
        c.close()


def faults(daemon):
    # No peer at all: a single frame goes, a first frame times out (N_Bs),
    # the next message waits its turn and the connection stays.
    observer = RawNode(daemon.port)
    client = IsotpClient(daemon.port, "700 708 0 0 0")
    time.sleep(0.1)
    start = time.monotonic()
    client.sendpdu(message(20))
    client.sendpdu(message(3, 0xA0))
    client.send("< echo >")
    first = client.messages(count=2, timeout=3)
    took = time.monotonic() - start
    check(first[0] == "echo" and first[1].startswith("error no flow control within 1 s (N_Bs)")
          and 0.9 < took < 3.0, f"without a peer: echo at once, then the N_Bs error ({took:.2f} s)")
    frames = [(i, data.hex().upper()) for _, i, data in observer.frames()]
    check(frames == [(0x700, "1014000102030405"), (0x700, "03A0A1A2")],
          "the next message goes after the time-out, in order")

    # A peer that reads but never sends flow control; the queue is bounded.
    for _ in range(17):
        client.sendpdu(message(20))
    client.sendpdu(message(20))
    answer = client.messages(count=1, timeout=2)
    check(answer and answer[0].startswith("error send queue full"),
          f"one message under way and 16 waiting; the next refused ({answer})")
    client.close()
    observer.close()

    # A peer's message that never ends: first frames, a few consecutive
    # frames, never the rest. N_Cr ends each; a flood of them leaves the
    # daemon up and bounded while a pair on another bus keeps its timing.
    # (On the flooded bus a raw node written in Python could not read as
    # fast as the flood comes and would lose frames to its queue's bound.)
    client = IsotpClient(daemon.port, "700 708 0 0 0")
    node = RawNode(daemon.port)
    time.sleep(0.1)
    node.send(0x708, b"\x1F\xFF" + bytes(6))
    node.send(0x708, b"\x21" + bytes(7))
    answer = client.messages(count=1, timeout=3)
    check(answer and answer[0].startswith("error no consecutive frame within 1 s (N_Cr)"),
          f"a message that stops: the N_Cr error ({answer})")
    memory = daemon.memory_kb()
    pair = IsotpClient(daemon.port, "710 718 0 0 0", bus="vcan1")
    pair_node = RawNode(daemon.port, bus="vcan1")
    pair_peer = Peer(pair_node, tx=0x718, rx=0x710, stmin=0x05)
    time.sleep(0.1)
    flood = [(0x708, b"\x1F\xFF" + bytes(6), False)] + [
        (0x708, bytes([0x20 | (n & 0xF)]) + bytes(7), False) for n in range(1, 200)]

    def flooding():
        end = time.monotonic() + 2.0
        while time.monotonic() < end:
            node.send_many(flood)  # starts again and again; the client never reads

    flooder = threading.Thread(target=flooding)
    flooder.start()
    time.sleep(0.3)
    pair.sendpdu(message(200))
    got = pair_peer.receive(timeout=10)[0]
    times = [when for when, data in pair_peer.seen if data[0] >> 4 == 2]
    flooder.join()
    check(got == message(200) and min(gaps(times)) >= 0.005 - 2e-6,
          f"a pair on another bus carries 200 bytes with STmin 5 ms during the flood "
          f"(least gap {min(gaps(times)) * 1000:.2f} ms)")
    check(daemon.alive() and daemon.memory_kb() - memory < 64 * 1024,
          f"the daemon stays up and bounded ({daemon.memory_kb() - memory} kB more)")
    for c in (client, node, pair, pair_node):
        c.close()


def malformed(daemon):
    client = IsotpClient(daemon.port)
    answers = []
    for text in ["< foo >", "< isotpconf 700 708 0 0 >", "< sendpdu 11 >",
                 "< isotpconf 700 708 0 0 0 >", "< sendpdu 123 >",
                 "< sendpdu " + "5A" * 4096 + " >", "< isotpconf 710 718 0 0 0 >",
                 "< foo >", "< sendpdu " + "5A" * 4095 + " >", "< echo >"]:
        client.send(text)
        answers.append(client.messages(timeout=0.3))
    check(answers == [
        [], ["error isotpconf needs TX_ID RX_ID FLAGS BLOCKSIZE STMIN"],
        ["error sendpdu before isotpconf, message dropped"], [], ["error odd number of hex digits"],
        ["error message longer than 4095 bytes"], ["error unknown command"],
        ["error unknown command"], [], ["echo"]], f"answers before and after isotpconf ({answers})")
    # Out of ISO-TP mode, messages are as long as --max-line again.
    client.send("< rawmode >< sendpdu " + "5A" * 300 + " >")
    answers = client.messages(timeout=1.5)
    check(answers == ["error 1 ISO-TP message not sent, dropped on leaving ISO-TP mode", "ok",
                      "error message too long"],
          f"raw mode's line limit back ({answers})")
    client.close()


def main():
    with Daemon() as daemon:
        both_ways(daemon)
        timing(daemon)
        padding_and_addressing(daemon)
        faults(daemon)
        malformed(daemon)
        daemon.stop()
    # On a bus with a bitrate the frames wait their turn on the wire.
    with Daemon("--bitrate", "500000") as daemon:
        client = IsotpClient(daemon.port, "700 708 0 0 0")
        other = IsotpClient(daemon.port, "708 700 0 0 0")
        time.sleep(0.1)
        client.sendpdu(message(4095))
        check(other.pdu(timeout=10)[0] == message(4095), "4095 bytes over a 500 kbit/s bus")
        daemon.stop()


if __name__ == "__main__":
    main()
