#!/usr/bin/env python3
"""What the main thread pays to keep Ctrl-C working during a long call, through the binding against an unpaced qm4170-sim.

A long call (read_measurement here, which returns at once: the instrument has
a result) on the main thread runs on the port's worker thread while the main
thread waits for it. This prints the time per call of three ways to make it,
in interleaved rounds so that they share the line's drift:

- direct: from another thread, where the binding calls the library itself (the floor);
- thread per call: a thread started for each call while the main thread waits
  in 0.05 s slices (how the binding made long calls before its port workers);
- port worker: from the main thread, as the binding makes it now;

and the saving per call of the port worker over a thread per call.

Run after a build: PYTHONPATH=build/default/python python3 bench/python_long_call_bench.py [--calls N] [--rounds N]
(the build's copy of the package finds the build's library and simulator;
$QM4170_LIBRARY and $QM4170_SIM name others).
"""

import argparse
import statistics
import sys
import threading
import time
from typing import Callable, Dict, List

import qm4170
from qm4170.sim import Simulator

BAUD = 38400
WAIT_SLICE = 0.05  # the main thread's wait between looks for Ctrl-C


def direct(call: Callable[[], object], count: int) -> float:
    """Seconds for ``count`` calls made on a thread other than the main one."""
    elapsed: List[float] = []

    def run() -> None:
        began = time.perf_counter()
        for _ in range(count):
            call()
        elapsed.append(time.perf_counter() - began)

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    return elapsed[0]


def thread_per_call(call: Callable[[], object], count: int) -> float:
    began = time.perf_counter()
    for _ in range(count):
        done = threading.Event()

        def run() -> None:
            try:
                call()
            finally:
                done.set()

        threading.Thread(target=run, daemon=True).start()
        while not done.wait(WAIT_SLICE):
            pass
    return time.perf_counter() - began


def port_worker(call: Callable[[], object], count: int) -> float:
    began = time.perf_counter()
    for _ in range(count):
        call()
    return time.perf_counter() - began


WAYS: Dict[str, Callable[[Callable[[], object], int], float]] = {
    "direct": direct, "thread per call": thread_per_call, "port worker": port_worker}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--calls", type=int, default=200, help="calls per way and round (default 200)")
    parser.add_argument("--rounds", type=int, default=5, help="rounds (default 5)")
    options = parser.parse_args()
    if options.calls < 1 or options.rounds < 1:
        parser.error("--calls and --rounds must be at least 1")
    print("command:", " ".join(sys.argv))
    print(f"simulator: qm4170-sim at {BAUD} baud, unpaced")
    per_call: Dict[str, List[float]] = {way: [] for way in WAYS}
    with Simulator(instruments=[(0, 3)]) as simulator, \
            qm4170.open(device=simulator.device, baud=BAUD, address=(0, 3)) as instrument:
        instrument.start_measurement()  # from now on every read_measurement has a result
        instrument.read_measurement()  # the port's worker starts here, once
        for _ in range(options.rounds):
            for way, measure in WAYS.items():
                per_call[way].append(measure(instrument.read_measurement, options.calls) / options.calls)
    median = {way: statistics.median(times) * 1e6 for way, times in per_call.items()}
    for way, times in per_call.items():
        print(f"{way}: {median[way]:.1f} us per read_measurement (median of {options.rounds} rounds of "
              f"{options.calls}; rounds {min(times) * 1e6:.1f}..{max(times) * 1e6:.1f})")
    print(f"saving of the port worker over a thread per call: {median['thread per call'] - median['port worker']:.1f} "
          f"us per call; the port worker's cost over a direct call: {median['port worker'] - median['direct']:.1f} us")
    return 0


if __name__ == "__main__":
    sys.exit(main())
