"""Logging the readings of several instruments round by round, with the fields of ``qm4170 measure``.

::

    with open("run.csv", "a", newline="") as file:
        failed = qm4170.write_csv(qm4170.log([first, second], interval=1.0, duration=3600), file)
"""

from __future__ import annotations

import csv
import math
import time
from datetime import datetime, timezone
from typing import IO, Any, Dict, Iterable, Iterator, List, Optional

from .enums import MeasurementMode
from .errors import CallCancelled, Qm4170Error
from .instrument import Instrument

LOG_FIELDS = ("time", "elapsed", "address", "index", "value", "unit", "comparator", "status", "status_name")
SUCCESS_NAME = "qm4170_SUCCESS"
_LONGEST_INTERVAL = 86400.0

Row = Dict[str, Any]


def _utc_stamp(when: datetime) -> str:
    """``2026-03-01T12:00:00.250Z``."""
    return when.strftime("%Y-%m-%dT%H:%M:%S.") + f"{when.microsecond // 1000:03d}Z"


class _Meter:
    """One instrument of the log: whether each reading starts a measurement, and whether the next must."""

    def __init__(self, instrument: Instrument) -> None:
        self.instrument = instrument
        try:
            self.single = instrument.configuration.mode == MeasurementMode.SINGLE
        except CallCancelled:
            raise
        except Qm4170Error:
            self.single = True  # a start every round serves either mode
        self.needs_start = True
        self.started = False
        self.failure: Optional[Qm4170Error] = None  # of this round's start

    def start(self) -> None:
        self.failure = None
        if not (self.single or self.needs_start):
            return
        try:
            self.instrument.start_measurement()
            self.needs_start, self.started = False, True
        except CallCancelled:
            raise
        except Qm4170Error as error:
            self.failure = error

    def read(self, began: float, index: int) -> Row:
        failure = self.failure
        reading = None
        if failure is None:
            try:
                reading = self.instrument._reading()
            except CallCancelled:
                raise
            except Qm4170Error as error:
                failure = error
        if failure is not None:
            self.needs_start = True  # a lost device or a reset instrument measures no more
        value = None if reading is None or math.isnan(reading.value) else reading.value
        address = self.instrument.address
        return {"time": _utc_stamp(datetime.now(timezone.utc)), "elapsed": round(time.monotonic() - began, 3),
                "address": f"{address.group}:{address.user}", "index": index, "value": value,
                "unit": reading.unit if reading else "", "comparator": reading.comparator if reading else "",
                "status": failure.status if failure else 0, "status_name": failure.name if failure else SUCCESS_NAME}


def log(instruments: Iterable[Instrument], interval: float = 0.5, count: Optional[int] = None,
        duration: Optional[float] = None) -> Iterator[Row]:
    """Yields a row (a dict of :data:`LOG_FIELDS`) for each reading of each instrument, round by round.

    One round every ``interval`` seconds (after a round that took longer the
    next follows at once) reads each instrument in turn, ``count`` rounds or
    for ``duration`` seconds (no round begins later), else until the loop is
    left. The fields are those of ``qm4170 measure``: ``time`` (ISO 8601 UTC
    to the millisecond), ``elapsed`` (seconds since the log began), ``address``
    (``"G:U"``), ``index`` (the round, from 1), ``value`` (None where the
    answer held no number, as over range), ``unit``, ``comparator``, and
    ``status`` and ``status_name`` (0 and ``qm4170_SUCCESS``, or the error's).
    A failed reading is a row with its status and no value, and the log goes
    on: the next round starts that instrument again. In single-measurement
    mode every reading starts a measurement of its own; in continuous mode one
    start serves them all. The measurements are stopped at the end, also when
    the loop is left or raises; :class:`qm4170.CallCancelled` (from
    :func:`qm4170.cancel`) and Ctrl-C end the log and are raised. An
    instrument whose mode cannot be read at the beginning is started every round.
    """
    if not 0.0 < interval <= _LONGEST_INTERVAL:
        raise ValueError(f"interval must be more than 0 and at most {_LONGEST_INTERVAL:g} seconds, not {interval!r}")
    if count is not None and count < 1:
        raise ValueError(f"count must be at least 1, not {count!r}")
    if duration is not None and not duration > 0.0:
        raise ValueError(f"duration must be more than 0 seconds, not {duration!r}")
    meters = [_Meter(instrument) for instrument in instruments]
    if not meters:
        raise ValueError("log() needs at least one instrument")
    began = time.monotonic()
    next_round = began
    finished = False
    try:
        index = 1
        while count is None or index <= count:
            if index > 1:
                next_round = max(next_round + interval, time.monotonic())
                if duration is not None and next_round - began >= duration:
                    break
                time.sleep(max(0.0, next_round - time.monotonic()))
            for meter in meters:
                meter.start()
            for meter in meters:
                yield meter.read(began, index)
            index += 1
        finished = True
    finally:
        _stop(meters, raising=finished)


def _stop(meters: List[_Meter], raising: bool) -> None:
    """Stops the measurements that started; raises the first failure at a log's own end, else goes on quietly."""
    failures = []
    for meter in meters:
        if meter.started:
            try:
                meter.instrument.stop_measurement()
            except Qm4170Error as error:
                failures.append(error)
    if raising and failures:
        raise failures[0]


def write_csv(rows: Iterable[Row], file: IO[str], header: bool = True) -> int:
    """Writes ``rows`` to ``file`` as CSV with a :class:`csv.DictWriter` of :data:`LOG_FIELDS`, flushing each line.

    The header line comes first unless ``header`` is false (appending to a log
    that has one). Returns the number of failed readings (rows whose status is
    not 0).
    """
    writer = csv.DictWriter(file, fieldnames=LOG_FIELDS, lineterminator="\n")
    if header:
        writer.writeheader()
    failed = 0
    for row in rows:
        writer.writerow(row)
        file.flush()
        failed += row["status"] != 0
    return failed
