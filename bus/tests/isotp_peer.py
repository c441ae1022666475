"""An ISO-TP peer (ISO 15765-2) that segments by itself on a plain socketcand
connection in raw mode: what a node that knows nothing of the daemon's ISO-TP
mode does. Written from the transport layer's rules, not from the daemon's
code, so that the two check each other.

The rules it follows, for classic CAN frames of up to 8 bytes (with an
address byte first when extended addressing is used, which takes one byte
from every frame's room):
  single frame        0L + L data bytes                  (L = 1..7)
  first frame         1H LL + the first bytes            (length 12 bits, 8..4095)
  consecutive frame   2N + the next bytes                (N = 1, 2, ... F, 0, 1, ...)
  flow control        3S BS ST                           (S 0 go on, 1 wait, 2 overflow)
A receiver answers a first frame with a flow control, and again after every
BS consecutive frames (BS 0: never again); a sender leaves at least ST between
consecutive frames (00-7F milliseconds, F1-F9 100-900 microseconds, anything
else read as the longest, 7F).
"""
import socket
import time

TIMEOUT = 2.0


def stmin_seconds(code):
    if code <= 0x7F:
        return code / 1000.0
    if 0xF1 <= code <= 0xF9:
        return (code - 0xF0) / 10000.0
    return 0x7F / 1000.0


class RawNode:
    """One socketcand connection in raw mode: sends frames, reads the bus."""

    def __init__(self, port, bus="vcan0"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.pending = b""
        self.waiting = []  # frames read but not yet asked for
        assert self._message() == "hi"
        self.sock.sendall(f"< open {bus} >< rawmode >".encode())
        assert self._message() == "ok"
        assert self._message() == "ok"

    def _message(self, deadline=None):
        """The next message's words, or None when the deadline passes."""
        while True:
            start = self.pending.find(b"<")
            end = self.pending.find(b">", start + 1)
            if start >= 0 and end >= 0:
                body = self.pending[start + 1:end].decode()
                self.pending = self.pending[end + 1:]
                return body.strip()
            left = TIMEOUT if deadline is None else deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            if not chunk:
                raise ConnectionError("the daemon closed the connection")
            self.pending += chunk

    def send(self, ident, data, extended=False):
        self.send_many([(ident, data, extended)])

    def send_many(self, frames):
        text = b""
        for ident, data, extended in frames:
            name = f"{ident:08X}" if extended else f"{ident:03X}"
            text += f"< send {name} {len(data)}{''.join(f' {b:02X}' for b in data)} >".encode()
        self.sock.sendall(text)

    def frame(self, timeout=TIMEOUT, accept=lambda ident, data: True):
        """The next frame that `accept` takes, as (seconds, ident, data);
        None after `timeout`. Others are kept for later calls."""
        for i, item in enumerate(self.waiting):
            if accept(item[1], item[2]):
                return self.waiting.pop(i)
        deadline = time.monotonic() + timeout
        while True:
            body = self._message(deadline)
            if body is None:
                return None
            words = body.split()
            if words[0] != "frame":
                continue
            data = bytes.fromhex("".join(words[3:]))
            item = (float(words[2]), int(words[1], 16), data)
            if accept(item[1], item[2]):
                return item
            self.waiting.append(item)

    def frames(self, quiet=0.3):
        """Every frame until the bus has been quiet for `quiet` seconds."""
        seen = []
        while True:
            item = self.frame(timeout=quiet)
            if item is None:
                return seen
            seen.append(item)

    def close(self):
        self.sock.close()


class Peer:
    """An ISO-TP node on a RawNode: sends with `tx`, listens to `rx`."""

    def __init__(self, node, tx, rx, extended=False, block_size=0, stmin=0, pad=None,
                 address=None, rx_address=None):
        self.node = node
        self.tx, self.rx, self.extended = tx, rx, extended
        self.block_size, self.stmin, self.pad = block_size, stmin, pad
        self.address = address
        self.rx_address = address if rx_address is None else rx_address
        self.prefix = b"" if address is None else bytes([address])
        self.flow_controls = []  # the flow controls this peer received, as bytes
        self.seen = []  # (bus time, frame without address) of every frame it took

    def _out(self, pci_and_data):
        data = self.prefix + pci_and_data
        if self.pad is not None:
            data += bytes([self.pad]) * (8 - len(data))
        assert len(data) <= 8
        return (self.tx, data, self.extended)

    def _mine(self, ident, data):
        if ident != self.rx or not data:
            return False
        return self.rx_address is None or data[0] == self.rx_address

    def _payload(self, data):
        """The frame without its address byte."""
        return data if self.rx_address is None else data[1:]

    def _next(self, timeout):
        item = self.node.frame(timeout, self._mine)
        if item is None:
            raise TimeoutError("the ISO-TP node went quiet")
        self.seen.append((item[0], self._payload(item[2])))
        return self.seen[-1]

    def send(self, message):
        room = 7 - len(self.prefix)
        if len(message) <= room:
            self.node.send(*self._out(bytes([len(message)]) + message))
            return
        first = room - 1
        header = bytes([0x10 | len(message) >> 8, len(message) & 0xFF])
        self.node.send(*self._out(header + message[:first]))
        offset, sequence = first, 1
        while offset < len(message):
            block, wait = self._flow_control()
            frames = []
            sent = 0
            while offset < len(message) and (block == 0 or sent < block):
                chunk = message[offset:offset + room]
                frames.append(self._out(bytes([0x20 | sequence]) + chunk))
                offset += len(chunk)
                sequence = (sequence + 1) & 0xF
                sent += 1
                if wait > 0:
                    self.node.send_many(frames)
                    frames = []
                    if offset < len(message) and (block == 0 or sent < block):
                        time.sleep(wait)
            self.node.send_many(frames)

    def _flow_control(self):
        while True:
            _, data = self._next(TIMEOUT)
            if data[0] >> 4 != 3:
                raise AssertionError(f"expected a flow control, got {data.hex()}")
            self.flow_controls.append(bytes(data))
            status = data[0] & 0xF
            if status == 0:
                return data[1], stmin_seconds(data[2])
            if status != 1:
                raise AssertionError(f"flow status {status}")

    def receive(self, timeout=TIMEOUT):
        """One whole message; its last frame's bus time with it."""
        when, data = self._next(timeout)
        kind = data[0] >> 4
        if kind == 0:
            return data[1:1 + (data[0] & 0xF)], when
        assert kind == 1, f"expected a single or first frame, got {data.hex()}"
        length = (data[0] & 0xF) << 8 | data[1]
        message = bytearray(data[2:])
        sequence = 1
        in_block = 0
        self._answer()
        while len(message) < length:
            when, data = self._next(TIMEOUT)
            assert data[0] == 0x20 | sequence, f"frame {data.hex()}, sequence {sequence} due"
            message += data[1:1 + min(7 - len(self.prefix), length - len(message))]
            sequence = (sequence + 1) & 0xF
            in_block += 1
            if self.block_size and in_block == self.block_size and len(message) < length:
                in_block = 0
                self._answer()
        return bytes(message), when

    def _answer(self):
        self.node.send(*self._out(bytes([0x30, self.block_size, self.stmin])))
