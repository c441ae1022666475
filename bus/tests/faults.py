"""A bus that fails like a real one, end to end: acknowledgement, error
counters, error frames to the clients that ask, faults injected from
control mode and the tools, and what a plain socketcand client sees of it
(nothing new)."""
import subprocess
import sys
import time

from daemon import Daemon, Warnings, check
from frame_bits import frame_bits
from scclient import Client

MASK64 = (1 << 64) - 1


def splitmix64(seed):
    """The stream the bus draws its error rate from, one draw an attempt."""
    state = seed
    while True:
        state = (state + 0x9E3779B97F4A7C15) & MASK64
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
        yield z ^ (z >> 31)


def peer(client):
    return "127.0.0.1:%d" % client.sock.getsockname()[1]


def python_can_peer(bus):
    return "127.0.0.1:%d" % bus._SocketCanDaemonBus__socket.getsockname()[1]


def listing(ctl):
    """`< nodes >`: the bus's words, and each node's by its peer address."""
    ctl.command("nodes")
    lines = []
    until = time.monotonic() + 5
    while True:
        while ctl.got:
            words = ctl.got.pop(0)[1].split()
            if words == ["ok"]:
                bus = dict(zip(("bitrate", "frames", "errors", "busy_us"), lines[0][1:]))
                nodes = {}
                for words in lines[1:]:
                    node = dict(zip(("number", "peer", "mode", "bitrate", "state", "tec", "rec",
                                     "sent", "received", "drops", "flags"), words[1:]))
                    for key in ("tec", "rec", "sent", "received", "drops"):
                        node[key] = int(node[key])
                    nodes[node["peer"]] = node
                return bus, nodes
            if words[0] == "error":
                raise RuntimeError("nodes refused: " + " ".join(words))
            lines.append(words)
        if not ctl._read(until):
            raise RuntimeError("no end to the nodes listing")


def opened(daemon, bus, *settings, mode="rawmode"):
    """A plain client with bus settings (`< BUS C ... >`) before its open."""
    client = Client(daemon.port)
    for setting in settings:
        client.command(f"{bus} {setting}")
        assert client.expect("ok"), setting
    client.command(f"open {bus}")
    assert client.expect("ok")
    client.command(mode)
    assert client.expect("ok")
    return client


def error_frames(messages):
    """(class, time, data bytes or None) of each error frame among the
    messages; the overflow report is not among them here."""
    seen = []
    for text in messages:
        words = text.split()
        if len(words) >= 3 and words[0] == "error" and "." in words[2]:
            data = bytes.fromhex(words[3]) if len(words) > 3 else None
            seen.append((int(words[1], 16), float(words[2]), data))
    return seen


def frames_of(messages):
    return [text.split() for text in messages if text.split()[0] == "frame"]


def lone_node(daemon):
    import can
    # Every connection is a node: these two watch without acknowledging.
    ctl = opened(daemon, "lone", "C 1 0 0", mode="controlmode")
    quiet = opened(daemon, "lone", "C 1 0 0")
    with Warnings() as warnings:
        lone = daemon.bus("lone")
        lone.send(can.Message(arbitration_id=0x123, is_extended_id=False, data=b"\x11\x22"))
        time.sleep(0.3)
        bus, nodes = listing(ctl)
        node = nodes[python_can_peer(lone)]
        check(bus["frames"] == "0" and int(bus["errors"]) > 16 and node["sent"] == 0,
              f"a lone node's frame is not carried, retried ({bus})")
        check(node["tec"] == 128 and node["state"] == "passive",
              f"its TEC reaches 128: error-passive ({node})")
        time.sleep(0.2)
        _, nodes = listing(ctl)
        check(nodes[python_can_peer(lone)]["tec"] == 128,
              "and stays there: a passive node's ACK errors do not count")
        check(nodes[peer(quiet)]["flags"] == "listen-only" and frames_of(quiet.messages(0.1)) == [],
              "a listen-only node neither acknowledges nor receives the frame")
        check(lone.recv(0.2) is None and warnings.messages == [],
              f"python-can sees no error line ({warnings.messages[:2]})")
        # The nodes tool looks without acknowledging: the frame stays unsent.
        table = daemon.tool("nodes", "lone")
        rows = [line.split() for line in table.stdout.splitlines()]
        check(table.returncode == 0 and rows[1][:6] == ["NODE", "PEER", "MODE", "BITRATE",
                                                        "STATE", "TEC"]
              and [python_can_peer(lone), "raw", "-", "passive", "128"] in [r[1:6] for r in rows],
              f"the nodes tool's table: {table.stdout!r}")
        bus, _ = listing(ctl)
        check(bus["frames"] == "0", "the nodes tool acknowledged nothing")
    # A second node acknowledges from its open on, before it asks for raw
    # mode: the listen-only watcher shows the frame.
    other = Client(daemon.port, "lone", "rawmode")
    got = frames_of(quiet.messages(0.3))
    check([f[1] for f in got] == ["123"], f"a second node joins: the frame is carried ({got})")
    _, nodes = listing(ctl)
    node = nodes[python_can_peer(lone)]
    check(nodes[peer(other)]["received"] == 1 and node["sent"] == 1,
          "the second node received it, once")
    check(node["tec"] == 127, f"the success counts down ({node})")
    lone.shutdown()
    for client in (ctl, quiet, other):
        client.close()

    # A client that asks for error frames with their counters gets what its
    # own controller saw, in bus time.
    asked = Client(daemon.port, "asked", "rawmode")
    asked.command("errors 1FFFFFFF counters")
    check(asked.expect("ok"), "errors answered ok")
    asked.command("send 321 1 01")
    seen = error_frames(asked.messages(0.3))
    acks = [e for e in seen if e[0] == 0x2A0]
    check(acks and all(e[2][3] == 0x19 for e in acks),
          "ACK errors: class ACK|BUSERROR with the counters' bit, location ACK slot")
    states = [(e[2][1], e[2][6]) for e in seen if e[0] == 0x204]
    check(states == [(0x08, 96), (0x20, 128)], f"warning at TEC 96, passive at 128 ({states})")
    check(max(e[2][6] for e in seen) == 128 and seen == sorted(seen, key=lambda e: e[1]),
          "TEC stays at 128, stamps in bus order")
    asked.close()


def error_rate(daemon):
    seed, percent, count = 12345, 1, 10_000
    ctl = Client(daemon.port, "rate", "controlmode")
    receiver = Client(daemon.port, "rate", "rawmode")
    sender = Client(daemon.port, "rate", "rawmode")
    for command in (f"fault seed {seed}", f"fault rate {percent}"):
        ctl.command(command)
        check(ctl.expect("ok"), command)
    payloads = [i.to_bytes(2, "little") for i in range(count)]
    # The same run predicted below, for dump -e: what a receiver sees of
    # each destroyed frame, in candump -e's words, among the frames.
    draws, errors, done = splitmix64(seed), 0, 0
    while done < count:
        if next(draws) % 1_000_000 < percent * 10_000:
            errors += 1
        else:
            done += 1
    dump = subprocess.Popen([daemon.program, "dump", "rate", "-e", "-n", str(count + errors),
                             "--connect", daemon.address], stdout=subprocess.PIPE, text=True)
    time.sleep(0.3)
    sender.sock.sendall(b"".join(b"< send 123 2 %02X %02X >" % (p[0], p[1]) for p in payloads))
    got = []
    until = time.monotonic() + 30
    while len(got) < count and time.monotonic() < until:
        got += frames_of(receiver.messages(0.2))
    check([bytes.fromhex(f[3]) for f in got] == payloads,
          f"{count} frames through a {percent} % error rate: all arrive, in order, once")

    # The bus drew once per attempt; each failure the frame in hand retried.
    draws, done, wire_bits = splitmix64(seed), 0, 0
    while done < count:
        bits = frame_bits(0x123, False, False, payloads[done])
        if next(draws) % 1_000_000 < percent * 10_000:
            wire_bits += bits - 11 + 14 + 3  # up to the ACK slot, error flag, intermission
        else:
            done += 1
            wire_bits += bits
    bus, _ = listing(ctl)
    check(int(bus["errors"]) == errors, f"ERRORS {bus['errors']}: the {errors} the seed predicts")
    check(int(bus["busy_us"]) == wire_bits * 2,
          f"bus time counts every attempt: {bus['busy_us']} us, {wire_bits} bits at 500 kbit/s")
    out, _ = dump.communicate(timeout=30)
    lines = out.splitlines()
    heads = [i for i, line in enumerate(lines) if "ERRORFRAME" in line]
    check(len(heads) == errors and len(lines) - sum(line.startswith("\t") for line in lines)
          == count + errors, f"dump -e: the {count} frames and {errors} error frames")
    check(all(lines[i].split()[1] == "20000288"
              and lines[i + 1:i + 3] == ["\tprotocol-violation{{frame-format-error}{}}",
                                         "\tbus-error"] for i in heads),
          f"each in candump -e's words: {lines[heads[0]:heads[0] + 4] if heads else out[:200]}")
    for client in (ctl, receiver, sender):
        client.close()


def bus_off(daemon, program):
    # 1 kbit/s: 128 x 11 bits take 1.408 s, time enough for the send below
    # to reach the daemon while the node is off, however loaded the machine.
    ctl = opened(daemon, "off", "B 1000 0 0 0 0 0 0 0", mode="controlmode")
    sender = Client(daemon.port, "off", "rawmode")
    receiver = Client(daemon.port, "off", "rawmode")
    sender.command("errors 1FFFFFFF")
    check(sender.expect("ok"), "errors without counters answered ok")
    _, nodes = listing(ctl)
    number = nodes[peer(sender)]["number"]
    faulted = subprocess.run([program, "fault", "off", "busoff", number, "--connect",
                              daemon.address], capture_output=True, text=True, timeout=20)
    check(faulted.returncode == 0, f"the fault tool forces a node bus-off ({faulted.stderr})")
    sender.command("send 100 1 01")
    messages = sender.messages(2.0)
    check("error bus-off: the frame is not sent" in messages, "a send while bus-off is refused")
    seen = [e for e in error_frames(messages)]
    classes = [e[0] for e in seen]
    check(classes == [0x040, 0x100] and all(e[2] is None for e in seen),
          f"BUSOFF, then RESTARTED, without data when the counters were not asked ({classes})")
    if len(seen) == 2:
        gap = seen[1][1] - seen[0][1]
        check(abs(gap - 1.408) < 0.002, f"recovery after 128 x 11 bit times ({gap:.4f} s)")
    sender.command("send 100 1 02")
    check([f[3] for f in frames_of(receiver.messages(0.3))] == ["02"],
          "after the restart frames flow again")
    for client in (ctl, sender, receiver):
        client.close()


def restart_on_request(program):
    with Daemon("--bitrate", "500000", "--restart", "request") as daemon:
        ctl = Client(daemon.port, "req", "controlmode")
        sender = Client(daemon.port, "req", "rawmode")
        receiver = Client(daemon.port, "req", "rawmode")
        _, nodes = listing(ctl)
        number = nodes[peer(sender)]["number"]
        ctl.command(f"fault restart {number}")
        check(ctl.expect("error the node is not bus-off"), "restart of a node that is on the bus")
        ctl.command(f"fault busoff {number}")
        check(ctl.expect("ok"), "busoff answered ok")
        time.sleep(0.3)
        sender.command("send 100 1 01")
        check(sender.expect("error bus-off: the frame is not sent"),
              "with --restart request a node stays bus-off")
        _, nodes = listing(ctl)
        check(nodes[peer(sender)]["state"] == "bus-off", "listed bus-off")
        faulted = subprocess.run([program, "fault", "req", "restart", number, "--connect",
                                  daemon.address], capture_output=True, text=True, timeout=20)
        check(faulted.returncode == 0, f"the fault tool restarts it ({faulted.stderr})")
        time.sleep(0.05)
        sender.command("send 100 1 02")
        check([f[3] for f in frames_of(receiver.messages(0.3))] == ["02"],
              "restarted: frames flow again")
        for client in (ctl, sender, receiver):
            client.close()
        daemon.stop()


def short(daemon):
    ctl = Client(daemon.port, "short", "controlmode")
    # The bus is in use: the bit timing declares this node's own bitrate.
    wrong = opened(daemon, "short", "B 250000 0 0 0 0 0 0 0")
    receiver = Client(daemon.port, "short", "rawmode")
    first = Client(daemon.port, "short", "rawmode")
    second = Client(daemon.port, "short", "rawmode")
    for i in range(20):
        first.command(f"send 200 1 {i:02X}")
    got = frames_of(receiver.messages(0.3))
    _, nodes = listing(ctl)
    wrong_node = nodes[peer(wrong)]
    check(len(got) == 20 and wrong_node["state"] == "passive"
          and wrong_node["flags"] == "other-bitrate" and wrong_node["bitrate"] == "250000",
          f"a node at another bitrate destroys frames until it is passive ({wrong_node})")

    ctl.command("fault short 300")
    check(ctl.expect("ok"), "short answered ok")
    start = time.monotonic()
    for client in (first, second):
        for i in range(3):
            client.command(f"send 300 1 {i:02X}")
    time.sleep(0.1)
    _, nodes = listing(ctl)
    states = [nodes[peer(c)]["state"] for c in (first, second)]
    drops = [nodes[peer(c)]["drops"] for c in (first, second)]
    check(states == ["bus-off", "bus-off"] and min(drops) >= 3,
          f"a short takes every sender off the bus, its frames dropped ({states}, {drops})")
    check(frames_of(receiver.messages(0.05)) == [], "nothing is carried during a short")
    time.sleep(max(0, start + 0.4 - time.monotonic()))
    _, nodes = listing(ctl)
    after = [(nodes[peer(c)]["state"], nodes[peer(c)]["tec"], nodes[peer(c)]["rec"])
             for c in (first, second)]
    check(after == [("active", 0, 0)] * 2, f"once it ends the senders recover ({after})")
    check(nodes[peer(wrong)]["state"] == "passive", "the node at another bitrate stays passive")
    second.command("send 301 1 01")
    check([f[1] for f in frames_of(receiver.messages(0.3))] == ["301"], "frames flow again")
    for client in (ctl, wrong, receiver, first, second):
        client.close()


def refusals(daemon):
    plain = opened(daemon, "plain", "B 0 0 0 0 0 0 0 0", mode="controlmode")
    plain.command("fault rate 1")
    check(plain.expect("error the bus has no bitrate"), "a bus without a bitrate takes no fault")
    plain.close()
    ctl = Client(daemon.port, "refused", "controlmode")
    for command, answer in [("fault busoff 99999", "error no such node"),
                            ("fault disconnect 99999 10", "error no such node"),
                            ("fault rate 100.00001", None), ("fault short 0", None),
                            ("fault", None)]:
        ctl.command(command)
        got = ctl.messages(0.2)
        check(len(got) == 1 and got[0].startswith("error")
              and (answer is None or got[0] == answer), f"{command}: {got}")
    ctl.close()


def without_faults():
    with Daemon("--bitrate", "500000", "--no-faults", "--error-mask", "20") as daemon:
        ctl = opened(daemon, "nf", "C 1 0 0", mode="controlmode")
        for command in ("fault rate 1", "fault seed 3", "fault short", "fault disconnect 1",
                        "fault busoff all", "fault restart all", "fault clear all",
                        "fault clear disconnect 1"):
            ctl.command(command)
            got = ctl.messages(0.2)
            check(got == ["error faults are off"], f"--no-faults: {command} refused ({got})")
        # --error-mask: every connection's start, here ACK errors only, and
        # without data since nobody asked for the counters.
        lone = Client(daemon.port, "nf", "rawmode")
        lone.command("send 123 0")
        seen = error_frames(lone.messages(0.3))
        check(seen and {e[0] for e in seen} == {0x0A0} and all(e[2] is None for e in seen),
              f"--error-mask 20: ACK errors only, as socketcand -e ({seen[:2]})")
        bus, nodes = listing(ctl)
        check(nodes[peer(lone)]["state"] == "passive",
              "nodes is read-only: listed with faults off")
        for client in (ctl, lone):
            client.close()
        daemon.stop()


def main():
    program = sys.argv[1]
    with Daemon("--bitrate", "500000") as daemon:
        lone_node(daemon)
        error_rate(daemon)
        bus_off(daemon, program)
        short(daemon)
        refusals(daemon)
        summary = daemon.stop()
    check("error frames" in summary and "bus-off" in summary,
          "the summary counts error frames and bus-off events")
    restart_on_request(program)
    without_faults()


main()
