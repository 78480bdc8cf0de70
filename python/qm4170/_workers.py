"""One worker thread per port that runs the main thread's long calls, so that the main thread can wait for Ctrl-C.

Starting a thread for each call costs more than a call that returns at once;
a port's worker is started at its first long call and then waits for the
next one. Only the main thread hands calls over, one at a time.
"""

from __future__ import annotations

import queue
import threading
from typing import Any, Callable, Dict, Optional


class Job:
    """One call handed to a worker: whoever claims it first, the worker to run it or the caller to withdraw it."""

    def __init__(self, run: Callable[[], Any]) -> None:
        self._run = run
        self._claim = threading.Lock()
        self._running = threading.Lock()  # held until the job has run: a bare lock wakes its waiter soonest
        self._running.acquire()
        self.result: Any = None
        self.error: Optional[BaseException] = None

    def claim(self) -> bool:
        """True once, for the first to ask: the worker runs a job it has claimed, and skips one withdrawn."""
        return self._claim.acquire(blocking=False)

    def wait(self, timeout: float) -> bool:
        """Whether the job has run, waiting up to ``timeout`` seconds for it."""
        if not self._running.acquire(timeout=timeout):
            return False
        self._running.release()  # for the next look
        return True

    def run(self) -> None:
        try:
            self.result = self._run()
        except BaseException as error:  # noqa: B902 - raised again on the calling thread
            self.error = error
        finally:
            self._running.release()


class PortWorker:
    """A daemon thread that runs the jobs handed to it in order, until it is retired."""

    def __init__(self, port: int) -> None:
        self._jobs: "queue.SimpleQueue[Optional[Job]]" = queue.SimpleQueue()
        self._thread = threading.Thread(target=self._serve, daemon=True, name=f"qm4170 COM{port} calls")
        self._thread.start()

    def alive(self) -> bool:
        return self._thread.is_alive()

    def submit(self, job: Job) -> None:
        self._jobs.put(job)

    def retire(self) -> None:
        """Ends the thread once the job it runs has ended."""
        self._jobs.put(None)

    def _serve(self) -> None:
        while True:
            job = self._jobs.get()
            if job is None:
                return
            if job.claim():
                job.run()


class PortWorkers:
    """The workers of the ports, each started at the port's first long call."""

    def __init__(self) -> None:
        self._workers: Dict[int, PortWorker] = {}

    def of(self, port: int) -> PortWorker:
        """The port's worker; a new one where there is none or its thread is gone (in the child of a fork)."""
        worker = self._workers.get(port)
        if worker is None or not worker.alive():
            worker = self._workers[port] = PortWorker(port)
        return worker

    def retire(self, port: int) -> None:
        """Lets the port's worker finish the call it was left with; the next long call starts a new one."""
        worker = self._workers.pop(port, None)
        if worker is not None:
            worker.retire()
