"""The tools nodes, fault and dump -e against a scripted socketcand server
on a free loopback port: what they ask, how they print the answers, and
what they do with a server that has none of this daemon's extensions."""
import re
import socket
import subprocess
import sys
import threading

from daemon import check

PROGRAM = sys.argv[1]
MESSAGE = re.compile(rb"<([^<>]*)>")


class ScriptedServer:
    """Greets every client, answers its opening "< ok >" and each later
    message with script[body] (a list of messages; missing: "< ok >"), then
    closes once the script's "close" message has been answered. Records what
    every client sent, as "< ... >" with single spaces."""

    def __init__(self, script, close=None, extensions=True):
        self.script = script
        self.close = close
        self.extensions = extensions
        self.seen = []
        self.stopped = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.1)
        self.address = f"127.0.0.1:{self.listener.getsockname()[1]}"
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stopped.is_set():
            try:
                connection, _ = self.listener.accept()
            except socket.timeout:
                continue
            with connection:
                self.converse(connection)

    def converse(self, connection):
        connection.settimeout(10)
        connection.sendall(b"< hi >")
        pending = b""
        while True:
            chunk = connection.recv(4096)
            if not chunk:
                return
            pending += chunk
            for body in MESSAGE.findall(pending):
                message = "< " + " ".join(body.decode().split()) + " >"
                self.seen.append(message)
                if message == "< extensions >" and not self.extensions:
                    answers = ["< error unknown command >"]
                else:
                    answers = self.script.get(message, ["< ok >"])
                connection.sendall("".join(answers).encode())
                if message == self.close:
                    connection.shutdown(socket.SHUT_RDWR)
                    return
            pending = pending[pending.rfind(b">") + 1:]

    def stop(self):
        self.stopped.set()
        self.thread.join(timeout=20)
        self.listener.close()


def run(server, *args):
    return subprocess.run([PROGRAM, *args, "--connect", server.address], capture_output=True,
                          text=True, timeout=30)


ERROR_FRAMES = [
    "< error 288 1.000001 0000810000000800 >",
    "< frame 123 1.500000 11 >",
    "< error 2A0 2.000000 0000001900008800 >",
    "< error 244 2.500000 0020000000008000 >",
    "< error 004 3.000000 >",  # the overflow report, which has no data
]


def dump():
    errors = "< errors 1FFFFFFF counters >"
    server = ScriptedServer({errors: ["< ok >", *ERROR_FRAMES]}, close=errors)
    result = run(server, "dump", "vcan0", "-e")
    check(result.returncode == 0, f"dump -e ends with the connection ({result.stderr.strip()})")
    check(server.seen == ["< open vcan0 >", "< extensions >", "< rawmode >", errors],
          f"dump -e asks for every error frame with counters after the mode ({server.seen})")
    expected = ("  vcan0  20000288   [8]  00 00 81 00 00 00 08 00   ERRORFRAME\n"
                "\tprotocol-violation{{single-bit-error,error-on-tx}{}}\n"
                "\tbus-error\n"
                "\terror-counter-tx-rx{{8}{0}}\n"
                "  vcan0  123   [1]  11\n"
                "  vcan0  200002A0   [8]  00 00 00 19 00 00 88 00   ERRORFRAME\n"
                "\tno-acknowledgement-on-tx\n"
                "\tbus-error\n"
                "\terror-counter-tx-rx{{136}{0}}\n"
                "  vcan0  20000244   [8]  00 20 00 00 00 00 80 00   ERRORFRAME\n"
                "\tcontroller-problem{tx-error-passive}\n"
                "\tbus-off\n"
                "\terror-counter-tx-rx{{128}{0}}\n"
                "  vcan0  20000004   [0]   ERRORFRAME\n"
                "\tcontroller-problem{}\n")
    check(result.stdout == expected, f"dump -e names the classes as candump -e:\n{result.stdout}")
    server.stop()

    server = ScriptedServer({errors: ["< ok >", *ERROR_FRAMES]}, close=errors)
    result = run(server, "dump", "vcan0", "-e", "-L")
    lines = [line.split(" ", 1)[1] for line in result.stdout.splitlines()]
    check(lines == ["vcan0 20000288#0000810000000800", "vcan0 123#11",
                    "vcan0 200002A0#0000001900008800", "vcan0 20000244#0020000000008000",
                    "vcan0 20000004#"],
          f"dump -e -L writes error frames as candump -L ({lines})")
    check(result.stdout.startswith("(1.000001) "), "with the frame's time")
    server.stop()

    # -n counts the error frames asked for, not the overflow report.
    server = ScriptedServer({errors: ["< ok >", *ERROR_FRAMES]})
    result = run(server, "dump", "vcan0", "-e", "-L", "-n", "3")
    check(len(result.stdout.splitlines()) == 3 and result.returncode == 0,
          f"dump -e -n 3 stops after three frames ({result.stdout!r})")
    server.stop()

    # Without -e the tool asks for nothing and names nothing.
    server = ScriptedServer({"< rawmode >": ["< ok >", *ERROR_FRAMES]}, close="< rawmode >")
    result = run(server, "dump", "vcan0")
    check(server.seen == ["< open vcan0 >", "< extensions >", "< rawmode >"],
          f"dump without -e asks for no error frames ({server.seen})")
    check(result.stdout.splitlines()[0]
          == "  vcan0  20000288   [8]  00 00 81 00 00 00 08 00   ERRORFRAME"
          and "\t" not in result.stdout, "and prints them undecoded")
    server.stop()

    # A real socketcand does not know the request: the tool says so and
    # goes on with what the server sends.
    server = ScriptedServer({errors: ["< error unknown command >", ERROR_FRAMES[1]]},
                            close=errors, extensions=False)
    result = run(server, "dump", "vcan0", "-e")
    check(result.returncode == 0 and result.stdout == "  vcan0  123   [1]  11\n",
          f"dump -e on a socketcand goes on with the frames ({result.stdout!r})")
    check("unknown command" in result.stderr and "errors 1FFFFFFF" in result.stderr,
          f"after naming the refusal ({result.stderr.strip()})")
    server.stop()


NODES = ["< bus 500000 1200 3 245000 >",
         "< node 1 127.0.0.1:40000 raw 500000 active 0 0 1200 0 0 - >",
         "< node 12 [::1]:40001 control - bus-off 256 7 3 1197 18446744073709551615 "
         "listen-only,other-bitrate >",
         "< ok >"]


def nodes():
    server = ScriptedServer({"< nodes >": NODES})
    result = run(server, "nodes", "vcan0")
    check(result.returncode == 0, f"nodes succeeds ({result.stderr.strip()})")
    check(server.seen == ["< extensions >", "< vcan0 C 1 0 0 >", "< open vcan0 >",
                          "< controlmode >", "< nodes >"],
          f"nodes asks in control mode, as a listen-only node once the extensions are taken "
          f"({server.seen})")
    lines = result.stdout.splitlines()
    check(lines == [
        "vcan0: bitrate 500000, 1200 frames, 3 error frames, busy 245000 us",
        "NODE  PEER             MODE     BITRATE  STATE    TEC  REC  SENT  RECEIVED"
        "                 DROPS  FLAGS",
        "   1  127.0.0.1:40000  raw       500000  active     0    0  1200         0"
        "                     0  -",
        "  12  [::1]:40001      control        -  bus-off  256    7     3      1197"
        "  18446744073709551615  listen-only,other-bitrate",
    ], "nodes prints the bus, a header and a line per node:\n" + result.stdout)
    server.stop()

    for answers, says in [(["< error unknown command >"], "no morvantis-bus daemon"),
                          (["< error faults only from the daemon's own host >"], "own host"),
                          (["< bus - 0 0 0 >", "< node 1 >", "< ok >"], "unexpected answer"),
                          (["< node 1 127.0.0.1:1 raw - active 0 0 0 0 0 - >", "< ok >"],
                           "unexpected answer")]:
        server = ScriptedServer({"< nodes >": answers})
        result = run(server, "nodes", "vcan0")
        check(result.returncode == 1 and says in result.stderr,
              f"nodes fails on {answers[0]} ({result.stderr.strip()})")
        server.stop()

    # A real socketcand, which has no extensions, is never sent the
    # listen-only declaration: it would reconfigure its interface. A server
    # that takes the extensions but turns the declaration away fails too.
    declaration = "< vcan0 C 1 0 0 >"
    refusal = "< error configuring interface vcan0 >"
    for tool in [["nodes", "vcan0"], ["fault", "vcan0", "clear", "all"]]:
        for extensions, says, asked in [
                (False, "no morvantis-bus daemon", ["< extensions >"]),
                (True, refusal, ["< extensions >", declaration])]:
            server = ScriptedServer({declaration: [refusal]}, close=declaration,
                                    extensions=extensions)
            result = run(server, *tool)
            server_is = "that refuses listen-only" if extensions else "without the extensions"
            check(result.returncode == 1 and says in result.stderr and server.seen == asked,
                  f"{tool[0]} fails on a server {server_is} having asked {asked} "
                  f"({server.seen}, {result.stderr.strip()})")
            server.stop()


def fault():
    for args, request in [(["rate", "12.5", "--for", "5000"], "< fault rate 12.5 5000 >"),
                          (["seed", "7"], "< fault seed 7 >"),
                          (["busoff", "all"], "< fault busoff all >"),
                          (["restart", "3"], "< fault restart 3 >"),
                          (["short", "--for", "200"], "< fault short 200 >"),
                          (["disconnect", "3", "--for", "1000"], "< fault disconnect 3 1000 >"),
                          (["clear", "all"], "< fault clear all >"),
                          (["clear", "disconnect", "3"], "< fault clear disconnect 3 >")]:
        server = ScriptedServer({})
        result = run(server, "fault", "vcan0", *args)
        check(result.returncode == 0 and result.stdout == "" and result.stderr == ""
              and server.seen[-2:] == ["< controlmode >", request],
              f"fault {' '.join(args)} sends {request} and prints nothing ({server.seen[-1:]})")
        server.stop()

    for refusal in ["< error faults are off >", "< error no such node >",
                    "< error unknown command >"]:
        server = ScriptedServer({"< fault busoff 3 >": [refusal]})
        result = run(server, "fault", "vcan0", "busoff", "3")
        check(result.returncode == 1 and refusal[2:-2] in result.stderr,
              f"a refused fault fails naming {refusal} ({result.stderr.strip()})")
        server.stop()

    server = ScriptedServer({})
    for args, says in [(["rate", "101"], "percentage"), (["busoff", "3", "--for", "10"], "--for"),
                       (["rate", "1", "10", "--for", "10"], "twice"), (["flood"], "a fault is"),
                       (["clear", "disconnect"], "clear takes")]:
        result = run(server, "fault", "vcan0", *args)
        check(result.returncode == 2 and says in result.stderr,
              f"fault {' '.join(args)}: exit 2 naming {says!r} ({result.stderr.strip()})")
    check(server.seen == [], "bad input connects to nothing")
    server.stop()


def main():
    dump()
    nodes()
    fault()


main()
