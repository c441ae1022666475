"""What the bus daemon's benchmarks share (scripts/bench-bus.py and
scripts/bench-faults.py import it): a daemon of the program's own with its
CPU time and memory, the tools' throughput through it, and the machine's
own stalls meanwhile."""
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bus", "tests"))
from daemon import Daemon as SharedDaemon  # noqa: E402


class Daemon(SharedDaemon):
    """`program serve` on a free loopback port, with its resource use."""

    def cpu_seconds(self):
        """User and system CPU time so far."""
        with open(f"/proc/{self.process.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def peak_kb(self):
        return self.status_kb("VmHWM")


def waited_cpu(process):
    """Waits for a child; its user and system CPU time."""
    _, _, usage = os.wait4(process.pid, 0)
    process.returncode = 0
    return usage.ru_utime + usage.ru_stime


def tools_throughput(program, receivers, count, daemon_program=None):
    """gen -> daemon -> `receivers` x dump -n, the tools of `program`, the
    daemon of `daemon_program` (default the same): frames delivered per
    second, and the CPU time of the daemon, gen and each dump (mean) in the
    run. The queue holds the whole run, so that a receiver that falls behind
    loses nothing and the count ends."""
    with Daemon("--queue", str(count), program=daemon_program or program) as daemon:
        dumps = [subprocess.Popen([program, "dump", "tp", "-n", str(count), "--connect",
                                   daemon.address], stdout=subprocess.DEVNULL)
                 for _ in range(receivers)]
        time.sleep(0.5)  # the receivers are on the bus
        daemon_before = daemon.cpu_seconds()
        start = time.monotonic()
        gen = subprocess.Popen([program, "gen", "tp", "--count", str(count), "--length", "8",
                                "--connect", daemon.address])
        dump_cpu = [waited_cpu(dump) for dump in dumps]
        elapsed = time.monotonic() - start
        gen_cpu = waited_cpu(gen)
        daemon_cpu = daemon.cpu_seconds() - daemon_before
        daemon.stop()
    return receivers * count / elapsed, daemon_cpu, gen_cpu, sum(dump_cpu) / len(dump_cpu)


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


class Stalls:
    """The machine's own stalls meanwhile: a thread that sleeps 1 ms at a
    time counts the sleeps that took over 20 ms (a CPU quota's throttling,
    a busy host), which hold up the daemon as well."""

    def __enter__(self):
        self.count = 0
        self.longest = 0.0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.watch)
        self.thread.start()
        return self

    def watch(self):
        while not self.done.is_set():
            start = time.monotonic()
            time.sleep(0.001)
            took = time.monotonic() - start
            if took > 0.02:
                self.count += 1
                self.longest = max(self.longest, took)

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()

    def __str__(self):
        return (f"; this machine stalled {self.count} times meanwhile, up to "
                f"{self.longest * 1000:.0f} ms" if self.count else "")
