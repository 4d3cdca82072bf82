"""Result records that the native module builds, and the instant conversion it calls."""

from __future__ import annotations

from dataclasses import dataclass
from datetime import datetime
from typing import Any, NamedTuple

__all__ = ["Datom", "DbStats"]

_EPOCH = datetime(1970, 1, 1)


def _unix_millis(dt: datetime) -> int:
    """The Unix time of ``dt`` in whole milliseconds.

    A naive datetime is read as UTC. Sub-millisecond parts are floored (towards the past), so
    1969-12-31 23:59:59.999999 UTC gives -1. Only integer arithmetic is used: every datetime
    gives an exact result.
    """
    offset = dt.utcoffset()
    # Subtracting the offset as a timedelta (rather than shifting the datetime) cannot leave the
    # datetime range near year 1 or 9999.
    delta = dt.replace(tzinfo=None) - _EPOCH
    if offset is not None:
        delta -= offset
    # timedelta keeps seconds and microseconds non-negative, so the floor division floors.
    return (delta.days * 86_400 + delta.seconds) * 1_000 + delta.microseconds // 1_000


class Datom(NamedTuple):
    """One datom of a scan: entity, attribute, value, transaction and whether it was added."""

    e: int
    a: int
    v: Any
    tx: int
    added: bool


class DbStats(NamedTuple):
    """Counts of a database value at its basis."""

    basis_t: int
    datom_count: int
    entity_count: int
    attribute_count: int


@dataclass(frozen=True, slots=True)
class _TxReportData:
    """What a transaction returns: the bases before and after it, its instant, the entity id
    of each tempid, and the database value after it."""

    basis_before: int
    basis_t: int
    tx_instant: datetime
    tempids: dict[str, int]
    db_after: Any
