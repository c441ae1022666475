"""morvantis-bus serve on a free loopback port: the one way the Python tests
and scripts start a daemon (they put bus/tests on sys.path to import it).

The program may be the Windows build run through Wine: a command of a runner
and the program (scripts/wine-run morvantis-bus.exe). It is then stopped
with Ctrl+C (SIGINT, which Wine hands to the program as Ctrl+C) and reads
paths in Windows form."""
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


def program_command(program=None):
    """The command that runs morvantis-bus: `program` (a path, or a list of
    a runner and the path), by default the test's arguments as CTest passes
    them."""
    if program is None:
        return sys.argv[1:]
    return [program] if isinstance(program, str) else list(program)


def on_windows(command):
    return command[-1].lower().endswith(".exe")


def path_for(command, path):
    """An absolute path as the program reads it: under Wine in Windows form,
    on drive Z:, the root of the file system."""
    return "Z:" + path.replace("/", "\\") if on_windows(command) else path


class Daemon:
    """`program serve` on 127.0.0.1 (port 0: a free one) with `options`;
    its standard error (warnings, summaries) goes to a temporary file. The
    program is by default the test's arguments (program_command)."""

    def __init__(self, *options, program=None, port=0):
        self.command = program_command(program)
        self.program = self.command[-1]
        self.windows = on_windows(self.command)
        self.errors = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [*self.command, "serve", "--listen", f"127.0.0.1:{port}", *options],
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
        return subprocess.run([*self.command, *args, "--connect", self.address],
                              capture_output=True, text=True, timeout=60, **kwargs)

    def errors_text(self, offset=0):
        self.errors.seek(offset)
        return self.errors.read().decode(errors="replace")

    def path(self, path):
        """`path` as the daemon's program reads it (path_for)."""
        return path_for(self.command, path)

    def summary(self, timeout=5):
        """The summary the running daemon writes when asked (SIGUSR1)."""
        if self.windows:
            # Ctrl+Break asks for it on Windows; Wine 8 cannot deliver it.
            raise RuntimeError("no summary on request from the daemon under Wine")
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
        """Ends the daemon with SIGTERM (under Wine: Ctrl+C); its summary.
        Raises if it does not end cleanly."""
        self.process.send_signal(signal.SIGINT if self.windows else signal.SIGTERM)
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
