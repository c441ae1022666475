"""morvantis-bus serve on a free loopback port: the one way the Python tests
and scripts start a daemon (they put bus/tests on sys.path to import it)."""
import logging
import signal
import subprocess
import sys
import tempfile
import time

# python-can's socketcand reader logs every message cut across two reads
# and every remote frame it skips.
logging.getLogger("can.interfaces.socketcand.socketcand").setLevel(logging.ERROR)


class Warnings(logging.Handler):
    """What python-can's socketcand reader logs at warning level, while in a
    with block: an error line would be an "Invalid Frame" there."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.messages = []
        self.logger = logging.getLogger("can.interfaces.socketcand.socketcand")

    def emit(self, record):
        self.messages.append(record.getMessage())

    def __enter__(self):
        self.level = self.logger.level
        self.logger.setLevel(logging.WARNING)
        self.logger.addHandler(self)
        return self

    def __exit__(self, *exc):
        self.logger.removeHandler(self)
        self.logger.setLevel(self.level)

    def count(self, start):
        return sum(m.startswith(start) for m in self.messages)


class Daemon:
    """`program serve` on 127.0.0.1 (port 0: a free one) with `options`;
    its standard error (warnings, summaries) goes to a temporary file. The
    program is by default the test's first argument, as CTest passes it."""

    def __init__(self, *options, program=None, port=0):
        program = program or sys.argv[1]
        self.program = program
        self.errors = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [program, "serve", "--listen", f"127.0.0.1:{port}", *options],
            stdout=subprocess.PIPE, stderr=self.errors, text=True)
        # The first line names the port: "listening on 127.0.0.1:PORT".
        first = self.process.stdout.readline().strip()
        if not first.startswith("listening on 127.0.0.1:"):
            self.kill()
            raise RuntimeError(f"morvantis-bus did not start: {first!r} {self.errors_text()}")
        self.port = int(first.rsplit(":", 1)[1])
        self.address = f"127.0.0.1:{self.port}"

    def bus(self, channel="vcan0"):
        import can
        return can.Bus(interface="socketcand", channel=channel, host="127.0.0.1",
                       port=self.port)

    def tool(self, *args, **kwargs):
        """A tool of the daemon's program (dump, send, ...) against it."""
        return subprocess.run([self.program, *args, "--connect", self.address],
                              capture_output=True, text=True, timeout=60, **kwargs)

    def errors_text(self, offset=0):
        self.errors.seek(offset)
        return self.errors.read().decode(errors="replace")

    def summary(self, timeout=5):
        """The summary the running daemon writes when asked (SIGUSR1)."""
        done = self.errors.seek(0, 2)
        self.process.send_signal(signal.SIGUSR1)
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            text = self.errors_text(done)
            if "bad messages:" in text and text.endswith("\n"):
                return text
            time.sleep(0.02)
        raise RuntimeError("no summary from the daemon")

    def status_kb(self, field):
        """A size from /proc/PID/status: VmRSS, VmHWM, ..."""
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def memory_kb(self):
        return self.status_kb("VmRSS")

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        """Ends the daemon with SIGTERM; its summary. Raises if it does not
        end cleanly."""
        self.process.send_signal(signal.SIGTERM)
        status = self.process.wait(timeout=20)
        if status != 0:
            raise RuntimeError(f"morvantis-bus ended with {status}: {self.errors_text()}")
        return self.errors_text()

    def kill(self):
        if self.alive():
            self.process.kill()
            self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()


def check(condition, what):
    """Ends the test at the first check that fails; names each one."""
    if not condition:
        print("FAILED:", what)
        sys.exit(1)
    print("ok:", what)
