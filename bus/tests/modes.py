"""BCM mode and control mode end to end: plain socket clients speak
socketcand to the daemon, a raw-mode node watches the bus."""
import re
import statistics
import subprocess
import sys
import time

from daemon import Daemon, check
from scclient import Client, frame_time

BCM_FRAME = re.compile(r"^ frame ([0-9A-F]{3}|[0-9A-F]{8}) \d+\.\d{6} (([0-9A-F]{2} )*) $")


def frames(messages):
    """(identifier, data, time) of each frame among the messages."""
    seen = []
    for text in messages:
        words = text.split()
        if words and words[0] == "frame":
            seen.append((words[1], "".join(words[3:]), float(words[2])))
    return seen


def grid_offset(times, interval_ms):
    """How far frames sit from one grid of `interval_ms`, in ms (median): the
    grid's phase is the one that fits them best, so that a late frame does
    not move it."""
    phases = [(t * 1000) % interval_ms for t in times]

    def distance(a, b):
        d = abs(a - b) % interval_ms
        return min(d, interval_ms - d)
    return min(statistics.median(distance(p, q) for p in phases) for q in phases)


def cyclic(daemon):
    job, watcher = Client(daemon.port, "cyclic"), Client(daemon.port, "cyclic", "rawmode")
    job.command("add 0 10000 123 1 01")
    time.sleep(0.5)
    job.command("update 123 1 02")
    time.sleep(0.3)
    job.command("delete 123")
    time.sleep(0.05)
    seen = frames(watcher.messages(0.3))
    # The bus times sit on one grid: no drift.
    check(50 <= len(seen) <= 86, f"a 10 ms job for 0.8 s: {len(seen)} frames")
    offset = grid_offset([t for _, _, t in seen], 10)
    check(offset < 1.0, f"the frames keep their 10 ms grid (median offset {offset:.3f} ms)")
    data = [d for _, d, _ in seen]
    switched = data.index("02")
    check(set(data[:switched]) == {"01"} and set(data[switched:]) == {"02"},
          "update changes the data and keeps the timer")
    gaps = [(b - a) * 1000 for (_, _, a), (_, _, b) in zip(seen, seen[1:])]
    check(abs(statistics.median(gaps) - 10) < 0.5, "10 ms between frames (median)")
    check(frames(watcher.messages(0.2)) == [], "delete ends the job")

    # A job ends with its connection, and when its client leaves BCM mode.
    job.command("add 0 20000 5A5 1 01")
    time.sleep(0.1)
    job.close()
    time.sleep(0.05)
    watcher.messages(0.05)
    check(frames(watcher.messages(0.2)) == [], "a job ends with its connection")
    other = Client(daemon.port, "cyclic")
    other.command("add 0 20000 5A6 0")
    time.sleep(0.1)
    other.command("rawmode")
    check(other.expect("ok"), "rawmode answered ok")
    time.sleep(0.05)
    watcher.messages(0.05)
    check(frames(watcher.messages(0.2)) == [], "leaving BCM mode ends its jobs")
    other.close()
    watcher.close()


def subscriptions(daemon):
    sub = Client(daemon.port, "subs")
    sender = Client(daemon.port, "subs", "rawmode")
    sub.command("subscribe 0 0 456")
    sub.command("filter 0 0 789 1 FF")
    sub.command("muxfilter 0 0 123 2 FF 00 00 00 00 00 00 00 33 FF FF FF FF FF FF FF")
    sub.command("echo")
    sub.expect("echo")
    for text in ("456 2 AA BB", "457 1 01", "456 0", "789 1 01", "789 1 01", "789 2 01 02",
                 "789 1 02", "123 8 33 00 00 00 00 00 00 00", "123 8 33 11 00 00 00 00 00 00",
                 "123 8 44 00 00 00 00 00 00 00"):
        sender.command(f"send {text}")
    time.sleep(0.2)
    # the client's own frames reach its own subscriptions
    sub.command("send 456 1 99")
    got = sub.timed(0.5)
    check(all(BCM_FRAME.match(text) for _, text in got),
          "frames in BCM mode carry a space after each byte: " + repr(got[:2]))
    check([(i, d) for i, d, _ in frames(t for _, t in got)]
          == [("456", "AABB"), ("456", ""), ("789", "01"), ("789", "02"),
              ("123", "3300000000000000"), ("123", "3311000000000000"), ("456", "99")],
          "subscribe, filter and muxfilter report what the kernel's BCM reports")

    sub.command("unsubscribe 456")
    sender.command("send 456 1 CC")
    check(frames(sub.messages(0.3)) == [], "unsubscribe ends it")

    # throttled: the first at once, the latest at the end of the interval,
    # with its own time
    sub.command("subscribe 0 500000 321")
    sub.command("echo")
    sub.expect("echo")
    start = time.monotonic()
    for data in ("01", "02", "03"):
        sender.command(f"send 321 1 {data}")
    got = sub.timed(0.8)
    check([d for _, d, _ in frames(t for _, t in got)] == ["01", "03"],
          "a throttle passes the first and the latest")
    if len(got) == 2:
        check(got[0][0] - start < 0.2 and 0.4 < got[1][0] - start < 0.7,
              "the latest comes when the interval ends")
        check(frames([got[1][1]])[0][2] - frames([got[0][1]])[0][2] < 0.2,
              "and keeps its own time stamp")
    sub.close()
    sender.close()


def control(daemon):
    ctl = Client(daemon.port, "counted", "controlmode")
    sender = Client(daemon.port, "counted", "rawmode")
    ctl.command("statistics 100")
    first = ctl.timed(0.35)
    check(len(first) >= 2 and all(t.split()[0] == "stat" for _, t in first),
          "statistics every 100 ms")
    base = [int(w) for w in first[-1][1].split()[1:]]
    for text in ("123 2 11 22", "123 8 11 22 33 44 55 66 77 88", "1ABCDEF0 0"):
        sender.command(f"send {text}")
    time.sleep(0.15)
    last = [int(w) for w in ctl.timed(0.25)[-1][1].split()[1:]]
    check([b - a for a, b in zip(base, last)] == [10, 3, 10, 3],
          "rx and tx count data bytes and frames of the bus, as a vcan does")
    ctl.command("statistics 0")
    ctl.messages(0.15)
    check(ctl.messages(0.3) == [], "statistics 0 stops them")
    ctl.close()
    sender.close()


def extensions(daemon):
    plain = Client(daemon.port, "ext", "rawmode")
    asked = Client(daemon.port, "ext", "rawmode")
    asked.command("extensions")
    check(asked.expect("ok"), "extensions answered ok")
    sender = Client(daemon.port, "ext", "rawmode")
    sender.command("sendrtr 123 3")
    sender.command("send 124 0")
    check([t.split()[0] for t in asked.messages(0.3)] == ["rtr", "frame"],
          "a client that asked gets remote frames")
    check([t.split()[0] for t in plain.messages(0.3)] == ["frame"],
          "a plain socketcand client sees only socketcand's messages")
    for client in (plain, asked, sender):
        client.close()


def settings(daemon):
    # bit timing before open: the bus carries frames in bit time
    timed = Client(daemon.port)
    timed.command("slow B 100000 875 0 0 0 0 0 0")
    check(timed.expect("ok"), "bit timing answered ok")
    timed.command("open slow")
    check(timed.expect("ok"), "open after the bit timing")
    timed.command("rawmode")
    timed.expect("ok")
    watcher = Client(daemon.port, "slow", "rawmode")
    for _ in range(100):
        timed.command("send 7FF 8 FF FF FF FF FF FF FF FF")
    got = frames(watcher.messages(0.6))
    span = got[-1][2] - got[0][2] if got else 0
    # 99 frames after the first, 124 bits or more each at 100 kbit/s
    check(len(got) == 100 and span > 99 * 124 / 100000, f"100 frames take their bits' time "
          f"({span * 1000:.1f} ms)")
    # controller modes: loopback gives a node its own frames, listen-only
    # keeps it off the bus
    loop = Client(daemon.port)
    loop.command("modes C 0 1 0")
    check(loop.expect("ok"), "controller modes answered ok")
    loop.command("open modes")
    loop.expect("ok")
    loop.command("rawmode")
    loop.expect("ok")
    quiet = Client(daemon.port)
    quiet.command("modes C 1 0 0")
    quiet.expect("ok")
    quiet.command("open modes")
    quiet.expect("ok")
    quiet.command("rawmode")
    quiet.expect("ok")
    loop.command("send 100 1 01")
    quiet.command("send 200 1 02")
    check([f[0] for f in frames(loop.messages(0.3))] == ["100"], "loopback: own frames back")
    got = quiet.messages(0.3)
    check([f[0] for f in frames(got)] == ["100"] and any(t.startswith("error") for t in got),
          "listen-only: receives, its send refused with an error")
    for client in (timed, watcher, loop, quiet):
        client.close()


def errors(daemon):
    """Where the real daemon closes the connection or stays silent, this one
    answers an error and goes on."""
    cases = [
        # (commands, mode, what is expected of the answers)
        (["<foo>"], None, ["error unknown command"]),
        (["< foo >"], None, ["error unknown command"]),
        (["hello\n"], None, ["error bytes outside a message"]),
        (["< send 123 0 >"], None, ["error no bus open"]),
        (["< add 0 100000 124 9 1 2 3 4 5 6 7 8 9 >"], "bcm", ["error length is not 0 to 8"]),
        (["< send 123456789 1 22 >"], "bcm", ["error identifier is not 1 to 8 hex digits"]),
        (["< subscribe 0 456 >"], "bcm",
         ["error needs seconds, microseconds and an identifier"]),
        (["< delete 7FE >"], "bcm", ["error no job of that identifier"]),
        (["< subscribe 0 0 123 >"], "rawmode", ["error unknown command"]),
        (["< statistics abc >"], "controlmode",
         ["error statistics takes milliseconds, 0 to 86400000"]),
        (["< send 123 0 >"], "controlmode", ["error unknown command"]),
        (["< open vcan1 >"], "bcm", ["error a bus is already open"]),
        (["< ec", "ho >"], "bcm", ["echo"]),  # a command cut across two writes
    ]
    for commands, mode, expected in cases:
        client = Client(daemon.port, None if mode is None else "errors",
                        None if mode in (None, "bcm") else mode)
        for part in commands:
            client.sock.sendall(part.encode())
            time.sleep(0.05)
        client.command("echo")
        got = client.messages(0.3)
        check(got == expected + ["echo"], f"{commands} in {mode or 'no bus'}: {got}")
        client.close()


def floods(daemon):
    """Jobs and subscriptions past every limit: refused with errors, the
    daemon bounded, another node's job on time."""
    steady = Client(daemon.port, "flood")
    steady.command("add 0 10000 100 1 01")
    watcher = Client(daemon.port, "flood", "rawmode")
    watcher.messages(0.2)
    before = daemon.memory_kb()

    jobs = Client(daemon.port, "flood")
    jobs.sock.sendall(b"".join(b"< add 0 10 %08X 8 1 2 3 4 5 6 7 8 >" % (0x200 + i)
                               for i in range(3000)))
    filters = Client(daemon.port, "flood")
    filters.sock.sendall(b"".join(b"< filter 0 1000 %08X 8 FF FF FF FF FF FF FF FF >" % i
                                  for i in range(100_000)))
    refused_jobs = [t for t in jobs.messages(1.0) if t.startswith("error")]
    refused_filters = [t for t in filters.messages(1.0) if t.startswith("error")]
    check(len(refused_jobs) >= 2990 and all("share of the bus" in t for t in refused_jobs),
          f"jobs past the bus's share refused ({len(refused_jobs)} of 3000)")
    check(len(refused_filters) == 100_000 - 1024
          and all("too many subscriptions" in t for t in refused_filters),
          "subscriptions past the connection's limit refused")

    # while the flooders' jobs run, the steady job keeps its grid
    watcher.messages(0.1)
    seen = [f for f in frames(watcher.messages(1.0)) if f[0] == "100"]
    offset = grid_offset([t for _, _, t in seen], 10) if seen else 10
    check(len(seen) >= 50 and offset < 2.0,
          f"another node's 10 ms job keeps its grid ({len(seen)} frames, median offset "
          f"{offset:.3f} ms)")
    grown = daemon.memory_kb() - before
    check(grown < 64 * 1024, f"memory bounded ({grown} kB more)")
    for client in (jobs, filters, steady, watcher):
        client.close()
    check(daemon.alive(), "the daemon stays up")


def tools(daemon):
    program = sys.argv[1]
    dump = subprocess.Popen([program, "dump", "tools,123:7FF,1ABCDEF0~1FFFFFFF", "-L", "-n", "8",
                             "--connect", daemon.address], stdout=subprocess.PIPE, text=True)
    stat = subprocess.Popen([program, "stat", "tools@125000", "--every", "100ms", "-n", "6",
                             "--connect", daemon.address], stdout=subprocess.PIPE, text=True)
    time.sleep(0.3)
    start = time.monotonic()
    sent = daemon.tool("send", "tools", "123#11", "1ABCDEF0#22", "00000123#33", "--every", "20ms",
                       "--count", "4")
    check(sent.returncode == 0 and 0.05 < time.monotonic() - start < 2,
          f"send --every --count ends after its count ({sent.stderr})")
    out, _ = dump.communicate(timeout=20)
    lines = out.splitlines()
    check([line.split(" ", 2)[2] for line in lines]
          == ["123#11", "00000123#33"] * 4, "dump takes candump's filters")
    times = [float(line[1:].split(")")[0]) for line in lines[::2]]
    gaps = [(b - a) * 1000 for a, b in zip(times, times[1:])]
    check(all(10 < g < 40 for g in gaps), f"a job's frames 20 ms apart ({gaps})")
    out, _ = stat.communicate(timeout=20)
    check(len(out.splitlines()) == 6 and all("frames/s" in line and "|" in line
                                             for line in out.splitlines()),
          "stat prints the load with a bitrate's bar: " + repr(out.splitlines()[:1]))
    frames_per_second = [float(line.split()[1]) for line in out.splitlines()]
    check(max(frames_per_second) > 0, "stat counts the frames")

    # bad input: a message naming the bad part, exit status 2, nothing sent
    watcher = Client(daemon.port, "tools", "rawmode")
    cases = [
        (["send", "tools", "123#11", "--every", "10"], "unit"),
        (["send", "tools", "123#11", "--every", "10xs"], "xs"),
        (["send", "tools", "123#11", "--every", "0us"], "0"),
        (["send", "tools", "123#11", "--count", "3"], "--every"),
        (["send", "tools", "123#R", "--every", "1s"], "123#R"),
        (["send", "tools", "123#11", "123#22", "--every", "1s"], "123#22"),
        (["send", "tools", "123#11", "12#1", "--every", "1s"], "12#1"),
        (["stat", "tools@fast"], "fast"),
        (["stat", "tools@0"], "0"),
        (["stat", "tools", "--every", "-1s"], "-1"),
        (["dump", "tools,123:XYZ"], "123:XYZ"),
        (["dump", "tools,123"], "123"),
        (["dump", ",123:7FF"], "bus"),
    ]
    for args, named in cases:
        result = daemon.tool(*args)
        check(result.returncode == 2 and named in result.stderr,
              f"{' '.join(args)}: exit 2 naming {named!r} ({result.stderr.strip()[:80]})")
    check(frames(watcher.messages(0.3)) == [], "bad input sends nothing")
    watcher.close()


def main():
    with Daemon() as daemon:
        cyclic(daemon)
        subscriptions(daemon)
        control(daemon)
        extensions(daemon)
        settings(daemon)
        errors(daemon)
        floods(daemon)
        tools(daemon)
        summary = daemon.stop()
    check("bus cyclic" in summary, "the daemon ends cleanly")


main()
