#!/usr/bin/python3
"""The bench on Windows alone: the daemon is morvantis-bus.exe under Wine,
and the Windows application (bus_node.exe on morvantis.dll and the simulated
VCAND32.DLL) and python-can 4.1 are its nodes. Frames both ways, complete
and in order; Ctrl+C ends the daemon with its summary; its log, written to
a path in Windows form, reads back with python-can's LogReader.

    /usr/bin/python3 test_windows_bus.py --node bus_node.exe \\
        --daemon morvantis-bus.exe --wine-run scripts/wine-run

Prints one line per check and "N passed, N failed"; exits 0 when all
passed.
"""
import os
import sys

import can

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bus",
                                "tests"))
from daemon import Daemon, path_for  # noqa: E402
from test_network import (QUEUE, Failed, Node, Receiver, main, message,  # noqa: E402
                          read_many, sequence_frame)


def run(args, check, workdir):
    command = [args.wine_run, args.daemon]
    log_path = os.path.join(workdir, "bus.log")
    node_dir = os.path.join(workdir, "node")
    os.mkdir(node_dir)
    try:
        daemon = Daemon("--log", path_for(command, log_path), program=command)
    except RuntimeError as error:
        raise Failed(str(error)) from None
    cleanup = [daemon.kill]
    try:
        node = Node("A", args, node_dir, daemon.port)
        cleanup.append(node.kill)
        node.ready()
        result, _, *boxes = node.ask("init").split("\t")
        check(result == "0" and not boxes, "CAN_Init joins the bus of morvantis-bus.exe",
              f"{result} {boxes}")
        peer = daemon.bus()

        first, count = 0, 3000
        receiver = Receiver(peer, count)
        answer = node.ask(f"sendmany {first} {count} 30000", 60)
        sent = [sequence_frame(i) for i in range(first, first + count)]
        got = receiver.result()
        check(answer.split()[0] == str(count) and got == [(i, d) for _, i, d in sent],
              f"{count} frames from the application reach python-can complete and in order",
              f"{answer}, received {len(got)}")

        # Within the application's receive queue: it reads after they came.
        first, back = 10000, QUEUE // 2
        for i in range(first, first + back):
            peer.send(message(*sequence_frame(i)))
        answer = read_many(node, first, back)
        check(answer == f"{back} 0 0",
              f"{back} frames from python-can reach the application complete and in order",
              answer)
        sent += [sequence_frame(i) for i in range(first, first + back)]
        check(node.ask("exit") == "0", "CAN_Exit")
        node.quit()
        peer.shutdown()

        # The log is written after every batch of work; Ctrl+C ends the
        # daemon with everything in it.
        summary = daemon.stop()
        check(f"bus vcan0: {len(sent)} frames" in summary and "bad messages: 0" in summary,
              "Ctrl+C ends the daemon with its summary", summary)
        logged = [(m.is_extended_id, m.arbitration_id, bytes(m.data))
                  for m in can.LogReader(log_path)]
        check(logged == sent, "the log, read back with can.LogReader, holds every frame in order",
              f"{len(logged)} lines")
    finally:
        for end in reversed(cleanup):
            end()


if __name__ == "__main__":
    sys.exit(main(run, __doc__))
