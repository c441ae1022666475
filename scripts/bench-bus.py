"""The morvantis-bus benchmark (run by scripts/bench-bus.sh): each measure
on a daemon of its own on a free loopback port; prints the table."""
import multiprocessing
import os
import selectors
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import busmeasure  # noqa: E402
from busmeasure import Stalls, percentile, tools_throughput  # noqa: E402

BIN = sys.argv[1]
PROGRAM = os.path.join(BIN, "morvantis-bus")
RTT = os.path.join(BIN, "morvantis-bus-rtt")


class Daemon(busmeasure.Daemon):
    def __init__(self, *options):
        super().__init__(*options, program=PROGRAM)


def round_trip(rate, count, plain=False):
    """Through the daemon, or (plain) through a relay with no protocol."""
    daemon = None if plain else Daemon()
    out = subprocess.run([RTT, "--plain" if plain else daemon.address, str(rate), str(count)],
                         capture_output=True, text=True, timeout=120, check=True).stdout.split()
    if daemon:
        daemon.stop()
    figures = dict(zip(out[::2], out[1::2]))
    return float(figures["p50"]), float(figures["p99"]), int(figures["lost"])


def memory(nodes, count):
    """Peak RSS of the daemon: one sender (gen), one node that stops reading,
    the rest reading everything."""
    daemon = Daemon()
    readers = []
    for _ in range(nodes - 2):
        s = socket.create_connection(("127.0.0.1", daemon.port))
        s.sendall(b"< open mem >< rawmode >")
        readers.append(s)
    stalled = socket.create_connection(("127.0.0.1", daemon.port))
    stalled.sendall(b"< open mem >< rawmode >")
    time.sleep(0.5)
    done = threading.Event()

    def drain():
        selector = selectors.DefaultSelector()
        for s in readers:
            s.setblocking(False)
            selector.register(s, selectors.EVENT_READ)
        while not done.is_set():
            for key, _ in selector.select(0.2):
                try:
                    key.fileobj.recv(1 << 20)
                except BlockingIOError:
                    pass

    thread = threading.Thread(target=drain)
    thread.start()
    subprocess.run([PROGRAM, "gen", "mem", "--count", str(count), "--length", "8",
                    "--connect", daemon.address], check=True, timeout=300)
    time.sleep(1)
    peak = daemon.peak_kb()
    done.set()
    thread.join()
    for s in readers + [stalled]:
        s.close()
    daemon.stop()
    return peak / 1024


def python_can_receiver(interface, options, count, ready, result):
    import can
    bus = can.Bus(interface=interface, **options)
    ready.set()
    got = 0
    start = None
    while got < count:
        message = bus.recv(5)
        if message is None:
            break
        if start is None:
            start = time.monotonic()
        got += 1
    result.put((got, time.monotonic() - (start or time.monotonic())))
    bus.shutdown()


def python_can(interface, options, count):
    """One python-can process sends `count` frames as fast as it can, another
    receives them: frames received per second, and how many arrived."""
    import can
    ready = multiprocessing.Event()
    result = multiprocessing.Queue()
    receiver = multiprocessing.Process(target=python_can_receiver,
                                       args=(interface, options, count, ready, result))
    receiver.start()
    ready.wait(10)
    time.sleep(0.3)
    bus = can.Bus(interface=interface, **options)
    for i in range(count):
        bus.send(can.Message(arbitration_id=i & 0x7FF, is_extended_id=False,
                             data=i.to_bytes(8, "little")))
    got, elapsed = result.get(timeout=120)
    receiver.join()
    bus.shutdown()
    return got / elapsed if elapsed > 0 else 0.0, got


def deviations(lines, interval):
    """The distance of each frame in candump -L lines from its job's
    schedule (its first frame's time plus whole intervals), in us, and how
    many turns of the schedule had no frame."""
    first = {}
    last = {}
    frames = {}
    result = []
    for line in lines:
        stamp, _, frame = line.split()
        micros = round(float(stamp[1:-1]) * 1e6)
        ident = frame.split("#")[0]
        last[ident] = micros
        frames[ident] = frames.get(ident, 0) + 1
        if ident not in first:
            first[ident] = micros
            continue
        since = micros - first[ident]
        result.append(abs(since - round(since / interval) * interval))
    turns = sum(round((last[i] - first[i]) / interval) + 1 for i in first)
    return result, turns - sum(frames.values())


def add_jobs(daemon, count, interval_us, bus):
    """A connection in BCM mode with `count` cyclic jobs of 8-byte frames."""
    s = socket.create_connection(("127.0.0.1", daemon.port))
    s.sendall(f"< open {bus} >".encode())
    s.sendall(b"".join(f"< add 0 {interval_us} {0x100 + i:03X} 8 1 2 3 4 5 6 7 8 >".encode()
                       for i in range(count)))
    return s


def cyclic_jitter(jobs, interval_us, seconds):
    """`jobs` BCM jobs on one bus, watched by dump -L (a raw receiver):
    p50, p99 and max of each frame's distance from its ideal time, in us."""
    daemon = Daemon()
    count = int(jobs * seconds * 1e6 / interval_us)
    dump = subprocess.Popen([PROGRAM, "dump", "cyc", "-L", "-n", str(count), "--connect",
                             daemon.address], stdout=subprocess.PIPE, text=True)
    time.sleep(0.3)
    with Stalls() as stalls:
        owner = add_jobs(daemon, jobs, interval_us, "cyc")
        out, _ = dump.communicate(timeout=seconds * 10 + 30)
    owner.close()
    daemon.stop()
    values, missed = deviations(out.splitlines(), interval_us)
    return percentile(values, 0.5), percentile(values, 0.99), max(values), missed, stalls


def periodic_sender(port, jobs, interval_us, seconds):
    import can
    bus = can.Bus(interface="socketcand", channel="py", host="127.0.0.1", port=port)
    tasks = [bus.send_periodic(can.Message(arbitration_id=0x100 + i, is_extended_id=False,
                                           data=bytes(range(1, 9))), interval_us / 1e6)
             for i in range(jobs)]
    time.sleep(seconds + 1)
    for task in tasks:
        task.stop()
    bus.shutdown()


def python_periodic_jitter(jobs, interval_us, seconds):
    """The same frames from python-can 4.1's send_periodic (a thread per
    task) through the daemon."""
    daemon = Daemon()
    count = int(jobs * seconds * 1e6 / interval_us)
    dump = subprocess.Popen([PROGRAM, "dump", "py", "-L", "-n", str(count), "--connect",
                             daemon.address], stdout=subprocess.PIPE, text=True)
    time.sleep(0.3)
    sender = multiprocessing.Process(target=periodic_sender,
                                     args=(daemon.port, jobs, interval_us, seconds))
    sender.start()
    try:
        out, _ = dump.communicate(timeout=seconds * 3 + 30)
    except subprocess.TimeoutExpired:
        dump.kill()
        out, _ = dump.communicate()
    sender.join()
    daemon.stop()
    lines = out.splitlines()
    values, missed = deviations(lines, interval_us)
    return (percentile(values, 0.5), percentile(values, 0.99), max(values), missed,
            len(lines) / seconds)


def cyclic_cpu(jobs, interval_us, seconds):
    """The daemon's CPU time with `jobs` jobs running, as % of one core."""
    daemon = Daemon()
    owners = [add_jobs(daemon, min(1000, jobs - i), interval_us, "cpu")
              for i in range(0, jobs, 1000)]
    time.sleep(0.5)
    before = daemon.cpu_seconds()
    start = time.monotonic()
    time.sleep(seconds)
    used = daemon.cpu_seconds() - before
    elapsed = time.monotonic() - start
    for owner in owners:
        owner.close()
    daemon.stop()
    return 100 * used / elapsed


def cyclic_rows():
    rows = []
    for interval, seconds in ((10_000, 5), (1_000, 2)):
        p50, p99, worst, missed, stalls = cyclic_jitter(100, interval, seconds)
        goal = "p99 <= 100 us" if interval == 10_000 else "(comparison)"
        rows.append((f"cyclic jobs, 100 at {interval // 1000} ms on one bus, {seconds} s: "
                     "distance from the schedule (bus times seen by a raw receiver)",
                     f"p50 {p50:.0f} us, p99 {p99:.0f} us, max {worst:.0f} us; "
                     f"{missed} turns missed{stalls}", goal))
    for interval, seconds in ((10_000, 5), (1_000, 2)):
        p50, p99, worst, missed, rate = python_periodic_jitter(100, interval, seconds)
        rows.append((f"the same from python-can 4.1's send_periodic, 100 tasks at "
                     f"{interval // 1000} ms",
                     f"p50 {p50:.0f} us, p99 {p99:.0f} us, max {worst:.0f} us; "
                     f"{missed} turns missed, {rate:,.0f} of {100 * 1_000_000 // interval:,} "
                     "frames/s", "(comparison)"))
    share = cyclic_cpu(1000, 10_000, 5)
    rows.append(("daemon CPU, 1,000 cyclic jobs at 10 ms (100,000 frames/s), no receiver",
                 f"{share:.1f} % of one core", "(measure)"))
    return rows


def main():
    rows = []
    if sys.argv[2:] == ["cyclic"]:
        rows = cyclic_rows()
        load = ", ".join(f"{value:.1f}" for value in os.getloadavg())
        print(f"\nmorvantis-bus cyclic jobs on {os.cpu_count()} cores, loopback, "
              f"load average {load}")
        print("| measure | result | goal |\n|---|---|---|")
        for row in rows:
            print("| " + " | ".join(row) + " |")
        return

    def cpu(daemon_cpu, gen_cpu, dump_cpu, receivers):
        each = " each" if receivers > 1 else ""
        return (f"; CPU daemon {daemon_cpu:.2f} s, gen {gen_cpu:.2f} s, "
                f"dump {dump_cpu:.2f} s{each}")

    one, *one_cpu = tools_throughput(PROGRAM, 1, 2_000_000)
    rows.append(("daemon throughput, 1 sender -> 1 receiver (gen -> dump), 2,000,000 frames",
                 f"{one:,.0f} frames/s" + cpu(*one_cpu, 1), ">= 1,000,000 frames/s"))
    eight, *eight_cpu = tools_throughput(PROGRAM, 8, 500_000)
    rows.append(("daemon throughput, 1 sender -> 8 receivers (gen -> 8 x dump), 500,000 frames",
                 f"{eight:,.0f} deliveries/s" + cpu(*eight_cpu, 8),
                 ">= 1,000,000 deliveries/s"))
    p50, p99, lost = round_trip(10_000, 50_000)
    rows.append(("round trip via an echoing node, 10,000 frames/s, 50,000 frames",
                 f"p50 {p50:.0f} us, p99 {p99:.0f} us" + (f" ({lost} lost)" if lost else ""),
                 "p50 <= 30 us, p99 <= 200 us"))
    p50, p99, lost = round_trip(10_000, 50_000, plain=True)
    rows.append(("the same four hops through a plain relay process, no protocol",
                 f"p50 {p50:.0f} us, p99 {p99:.0f} us" + (f" ({lost} lost)" if lost else ""),
                 "(this machine's floor)"))
    peak = memory(100, 400_000)
    rows.append(("daemon memory, 100 nodes, one reader stalled (peak RSS)", f"{peak:.1f} MB",
                 "< 64 MB"))
    daemon = Daemon("--queue", "262144")
    rate, got = python_can("socketcand", {"channel": "pc", "host": "127.0.0.1",
                                          "port": daemon.port}, 100_000)
    daemon.stop()
    rows.append(("python-can 4.1 through the daemon (socketcand)", f"{rate:,.0f} frames/s"
                 + ("" if got == 100_000 else f" ({100_000 - got} lost)"), "(comparison)"))
    rows += cyclic_rows()
    load = ", ".join(f"{value:.1f}" for value in os.getloadavg())
    print(f"\nmorvantis-bus on {os.cpu_count()} cores, loopback, load average {load}")
    print("| measure | result | goal |\n|---|---|---|")
    for row in rows:
        print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
