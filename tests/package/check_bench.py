#!/usr/bin/python3
"""Runs the steps of an unpacked package's bench/README.txt under Wine: the
bus, an application on it, the dump watching it and the python-can script,
each command as the README writes it. Two things are changed: the bus
listens on a free port, which replaces 29536 in the commands, and the
program words (bench\\morvantis-bus.exe, your-application.exe) name files.

    check_bench.py --package DIR --app APP.exe --wine-run scripts/wine-run

Exits 0 when every step did what the README says; prints what failed."""
import argparse
import os
import queue
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

import can

DEFAULT_PORT = "29536"


def machine(path):
    """The machine a PE file is made for: "x86-64", "i386" or the number."""
    with open(path, "rb") as f:
        head = f.read(4096)
    at = int.from_bytes(head[0x3C:0x40], "little")
    if head[:2] != b"MZ" or head[at:at + 4] != b"PE\0\0":
        return None
    number = int.from_bytes(head[at + 4:at + 6], "little")
    return {0x8664: "x86-64", 0x14C: "i386"}.get(number, hex(number))


def fail(what):
    print("FAILED:", what)
    sys.exit(1)


def steps(readme):
    """The README's commands ("> ..." lines) and its python-can script."""
    with open(readme, newline="") as f:
        text = f.read()
    if "\r\n" not in text or "\n" in text.replace("\r\n", ""):
        fail(f"{readme} has Windows line ends throughout")
    lines = text.split("\r\n")
    commands = [m.group(1) for m in (re.match(r"^ +> (.*)$", line) for line in lines) if m]
    start = next((i for i, line in enumerate(lines) if line.strip() == "import can"), None)
    if start is None:
        fail("no python-can script in the README")
    script = []
    for line in lines[start:]:
        if not line.strip():
            break
        script.append(line.strip())
    return commands, "\n".join(script)


class Lines(threading.Thread):
    """A process's standard output, line by line."""

    def __init__(self, stream):
        super().__init__(daemon=True)
        self.stream = stream
        self.lines = queue.Queue()
        self.start()

    def run(self):
        for line in self.stream:
            self.lines.put(line.rstrip("\n"))

    def get(self, timeout):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--package", required=True)
    parser.add_argument("--app", required=True)
    parser.add_argument("--wine-run", required=True)
    args = parser.parse_args()
    package = os.path.abspath(args.package)
    bits = {machine(os.path.join(package, *p)) for p in (("bin", "morvantis.dll"),
                                                          ("bench", "VCAND32.DLL"))}
    if machine(os.path.join(package, "bench", "morvantis-bus.exe")) != "x86-64" or len(bits) != 1:
        fail(f"the bench: a 64-bit morvantis-bus.exe and a VCAND32.DLL for morvantis.dll's "
             f"machine ({bits})")
    commands, script = steps(os.path.join(package, "bench", "README.txt"))
    if len(commands) != 4:
        fail(f"four commands expected in the README, found {commands}")
    serve, setting, application, dump = commands

    def run_args(command, port=None):
        words = shlex.split(command.replace("\\", "/"))
        if words[0] != "bench/morvantis-bus.exe":
            fail(f"a command of the bus that does not start it: {command!r}")
        words = [args.wine_run, os.path.join(package, "bench", "morvantis-bus.exe"), *words[1:]]
        return words + (["--connect", f"127.0.0.1:{port}"] if port else [])

    daemon = subprocess.Popen(run_args(serve) + ["--listen", "127.0.0.1:0"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    cleanup = [daemon]
    try:
        first = daemon.stdout.readline().strip()
        port = first.rsplit(":", 1)[-1]
        if not re.fullmatch(r"listening on 127\.0\.0\.1:\d+", first):
            fail(f"step 1, the bus: {first!r}")
        print("ok: step 1, the bus:", first)

        watch = subprocess.Popen(run_args(dump, port), stdout=subprocess.PIPE, text=True)
        cleanup.append(watch)
        printed = Lines(watch.stdout)
        # The dump has joined once it prints a frame sent after it started.
        probe = can.Bus(interface="socketcand", channel="vcan0", host="127.0.0.1",
                        port=int(port))
        probes = 0
        line = None
        while line is None and probes < 60:
            probe.send(can.Message(arbitration_id=0x7FF, is_extended_id=False))
            probes += 1
            line = printed.get(0.5)
        probe.shutdown()
        if line != "  vcan0  7FF   [0]":
            fail(f"step 3, the dump: {line!r}")
        while printed.get(0.5) is not None:
            pass

        match = re.fullmatch(r"set MORVANTIS_BUS=(\S+)", setting)
        if not match or application != "your-application.exe":
            fail(f"step 2 is not as expected: {setting!r} {application!r}")
        run_dir = tempfile.mkdtemp()
        try:
            for part in (("bin", "morvantis.dll"), ("bench", "VCAND32.DLL")):
                shutil.copy(os.path.join(package, *part), run_dir)
            shutil.copy(args.app, os.path.join(run_dir, "your-application.exe"))
            env = dict(os.environ, MORVANTIS_BUS=match.group(1).replace(DEFAULT_PORT, port))
            app = subprocess.run([args.wine_run, os.path.join(run_dir, "your-application.exe")],
                                 cwd=run_dir, env=env, capture_output=True, text=True,
                                 timeout=120)
        finally:
            shutil.rmtree(run_dir)
        if app.returncode != 0:
            fail(f"step 2, the application: {app.returncode} {app.stdout} {app.stderr}")
        print("ok: step 2, the application on the bus:", app.stdout.strip())

        scripted = subprocess.run([sys.executable, "-c", script.replace(DEFAULT_PORT, port)],
                                  capture_output=True, text=True, timeout=60)
        if scripted.returncode != 0:
            fail(f"step 4, the python-can script: {scripted.stderr}")
        print("ok: step 4, the python-can script")

        shown = [printed.get(10), printed.get(10)]
        if shown != ["  vcan0  123   [2]  00 00", "  vcan0  123   [2]  11 22"]:
            fail(f"step 3: the dump shows {shown}")
        print("ok: step 3, the dump shows the application's frame and the script's")

        daemon.send_signal(signal.SIGINT)
        _, summary = daemon.communicate(timeout=30)
        if daemon.returncode != 0 or f"bus vcan0: {probes + 2} frames" not in summary:
            fail(f"Ctrl+C ends the bus with its summary: {daemon.returncode} {summary!r}")
        print("ok: Ctrl+C ends the bus with its summary")
    finally:
        for process in cleanup:
            if process.poll() is None:
                process.kill()
                process.wait()


if __name__ == "__main__":
    main()
