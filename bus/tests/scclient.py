"""A plain socketcand client over a socket, for the tests of every mode:
sends commands as they are written and reads the server's messages with
the time each arrived."""
import re
import socket
import time

MESSAGE = re.compile(rb"<([^<>]*)>")


class Client:
    def __init__(self, port, bus=None, mode=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.buffer = b""
        self.got = []  # (arrival, text) not taken yet
        assert self.expect("hi"), "no greeting"
        if bus is not None:
            self.command(f"open {bus}")
            assert self.expect("ok"), f"open {bus} not answered ok"
        if mode is not None:
            self.command(mode)
            assert self.expect("ok"), f"{mode} not answered ok"

    def command(self, text):
        self.sock.sendall(f"< {text} >".encode())

    def _read(self, until):
        """Reads what arrives before `until` (a monotonic time)."""
        left = until - time.monotonic()
        if left <= 0:
            return False
        self.sock.settimeout(left)
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            return False
        if not chunk:
            raise EOFError("the daemon closed the connection")
        now = time.monotonic()
        self.buffer += chunk
        end = 0
        for match in MESSAGE.finditer(self.buffer):
            self.got.append((now, match.group(1).decode()))
            end = match.end()
        self.buffer = self.buffer[end:]
        return True

    def messages(self, wait):
        """Every message that arrives within `wait` seconds, as its words."""
        return [text.strip() for _, text in self.timed(wait)]

    def timed(self, wait):
        """Every message that arrives within `wait` seconds, as it is
        written between the brackets, with its arrival time."""
        until = time.monotonic() + wait
        while self._read(until):
            pass
        taken, self.got = self.got, []
        return taken

    def expect(self, text, wait=5):
        """Waits for the message `text`; the messages before it are dropped."""
        until = time.monotonic() + wait
        while True:
            for i, (_, got) in enumerate(self.got):
                if got.strip() == text:
                    self.got = self.got[i + 1:]
                    return True
            if not self._read(until):
                return False

    def close(self):
        self.sock.close()


def frame_time(text):
    """The time stamp of '< frame ID SECS.USECS ... >'."""
    return float(text.split()[2])
