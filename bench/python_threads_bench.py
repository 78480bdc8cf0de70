#!/usr/bin/env python3
"""Python threads on several ports at once, through the binding against qm4170-sim --pace at the rate of a real line.

Prints the queries per second of one thread querying "*IDN?" on one port, of
four threads each querying its own instrument on its own port, and their
ratio (4 would be four independent wires). One simulator per port, paced at
38400 baud; the instruments sit at 0:1 .. 0:4, since an address names one
slot of the library's table whatever its port.

Run after a build: PYTHONPATH=build/default/python python3 bench/python_threads_bench.py [--queries N]
(the build's copy of the package finds the build's library and simulator;
$QM4170_LIBRARY and $QM4170_SIM name others).
"""

import argparse
import sys
import threading
import time
from contextlib import ExitStack
from typing import List

import qm4170
from qm4170.sim import Simulator

PORTS = 4
BAUD = 38400


def identify(instrument: qm4170.Instrument, count: int, start: threading.Barrier) -> None:
    start.wait()
    for _ in range(count):
        instrument.query("*IDN?")


def queries_per_second(instruments: List[qm4170.Instrument], count: int) -> float:
    """All of ``instruments`` queried ``count`` times each, one thread each, started together."""
    start = threading.Barrier(len(instruments) + 1)
    threads = [threading.Thread(target=identify, args=(i, count, start)) for i in instruments]
    for thread in threads:
        thread.start()
    start.wait()
    began = time.perf_counter()
    for thread in threads:
        thread.join()
    return len(instruments) * count / (time.perf_counter() - began)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--queries", type=int, default=200, help="queries per thread and phase (default 200)")
    queries = parser.parse_args().queries
    if queries < 1:
        parser.error("--queries must be at least 1")
    print("command:", " ".join(sys.argv))
    print(f"simulators: qm4170-sim --pace --baud {BAUD}, one per port")
    with ExitStack() as stack:
        instruments = []
        for port in range(1, PORTS + 1):
            simulator = stack.enter_context(Simulator(instruments=[(0, port)], pace=True, baud=BAUD))
            instruments.append(stack.enter_context(qm4170.open(port=port, device=simulator.device, baud=BAUD,
                                                               address=(0, port))))
        one = queries_per_second(instruments[:1], queries)
        all_ports = queries_per_second(instruments, queries)
    print(f"one thread, one port: {one:.1f} queries/s")
    print(f"{PORTS} threads, {PORTS} ports: {all_ports:.1f} queries/s")
    print(f"parallel ports: {all_ports / one:.2f} x the queries per second of one (target at least 3.5)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
