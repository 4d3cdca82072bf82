"""Conversions leave nothing behind."""

import datetime
import gc
import sys
import uuid

from tavoro import _tavoro
from tavoro.values import EdnList, EntityId, Keyword, Symbol, Tagged

VALUE = {
    Keyword("person/name"): "Ada",
    "ids": [EntityId(17), 1.5, None, True, b"\x01\x02"],
    "when": datetime.datetime(2024, 1, 2, 3, 4, 5, 6000, tzinfo=datetime.timezone.utc),
    "id": uuid.UUID(int=7),
    "misc": (Symbol("?e"), EdnList([1]), Tagged("t", {1, 2}), frozenset({"a"})),
}


def churn(count):
    for _ in range(count):
        _tavoro._roundtrip(VALUE)
        try:
            _tavoro._roundtrip([1, object()])
        except TypeError:
            pass


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


def test_many_roundtrips_leave_memory_flat():
    churn(2_000)
    gc.collect()
    blocks, rss = sys.getallocatedblocks(), resident_bytes()
    churn(100_000)
    gc.collect()
    # A leaked reference keeps Python blocks alive; a leaked native value grows the process.
    assert sys.getallocatedblocks() - blocks < 2_000
    assert resident_bytes() - rss < 4 * 1024 * 1024
