"""Values through conversion and the wire codec in both directions (_roundtrip)."""

import datetime
import gc
import math
import struct
import subprocess
import sys
import threading
import uuid

import pytest

from tavoro import _tavoro
from tavoro.errors import DecodeError
from tavoro.values import EdnList, EntityId, Keyword, Symbol, Tagged

roundtrip = _tavoro._roundtrip
UTC = datetime.timezone.utc


class Index:
    """An object with an integer conversion and Python's default equality."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FloatWithIndex(float):
    def __index__(self):
        return 5


class PlainFloat(float):
    pass


def instant(millis):
    return datetime.datetime(1970, 1, 1, tzinfo=UTC) + datetime.timedelta(milliseconds=millis)


SAME = [
    None, True, False, 0, -(2**63), 2**63 - 1, 1.5, -0.0, math.inf, "", "text é 𝄞",
    b"", b"\x00\xff", Keyword("a"), Keyword("ns/name"), Keyword("a/b/c"), Keyword("/"),
    Keyword("a/"), Symbol("?e"), EntityId(0), EntityId(2**63 - 1), Tagged("inst2", 1),
    Tagged("x", [1, Keyword("k")]), EdnList([1, [2]]), [1, [2, None]], {"a": 1},
    frozenset({1, "x"}), instant(0), instant(-1), instant(1), instant(1999),
    uuid.UUID("12345678-1234-5678-1234-567812345678"),
]


@pytest.mark.parametrize("value", SAME, ids=repr)
def test_values_that_come_back_unchanged(value):
    result = roundtrip(value)
    assert result == value
    assert type(result) is type(value)
    if isinstance(value, float):
        assert math.copysign(1, result) == math.copysign(1, value)


CHANGED = [
    # (value, expected result)
    (1, 1),
    (True, True),
    (FloatWithIndex(2.5), 5),
    (Index(7), 7),
    ((1, 2), [1, 2]),
    ({1, 2}, frozenset({1, 2})),
    (EdnList((1, 2)), EdnList([1, 2])),
    ({1, Index(1)}, frozenset({1})),
    ({1: "a", Index(1): "b"}, {1: "b"}),
    (datetime.datetime(2024, 5, 6, 7, 8, 9, 123456, tzinfo=UTC),
     datetime.datetime(2024, 5, 6, 7, 8, 9, 123000, tzinfo=UTC)),
]


@pytest.mark.parametrize("value,expected", CHANGED, ids=repr)
def test_values_that_come_back_normalised(value, expected):
    result = roundtrip(value)
    assert result == expected
    assert type(result) is type(expected)


def test_rows_of_repeated_keywords():
    # More distinct keywords than a conversion keeps texts for at once, each coming many times.
    rows = [[Keyword(f"k/{i % 700}"), Keyword("same"), Tagged("t", [instant(i)])]
            for i in range(1500)]
    assert roundtrip(rows) == rows


def test_keywords_and_texts_repeated_past_any_table_come_back_equal():
    # Values that a conversion shares come back as objects equal to, and hashing as, the ones
    # the classes make; a result holds more distinct ones than a conversion keeps at once.
    rows = [[Keyword(f"k/{i % 1000}"), f"t{i % 1000}", {Keyword(f"k/{i % 3}"): f"t{i % 3}"}]
            for i in range(3000)]
    result = roundtrip(rows)
    assert result == rows
    for got, made in zip(result[:1000], rows):
        assert type(got[0]) is Keyword and hash(got[0]) == hash(made[0])
        assert {made[0]: 1}[got[0]] == 1 and {got[0]: 1}[made[0]] == 1


def collections_during(function):
    started = []

    def count(phase, info):
        if phase == "start":
            started.append(info["generation"])

    gc.callbacks.append(count)
    try:
        function()
    finally:
        gc.callbacks.remove(count)
    return started


def test_the_collector_stays_off_while_a_result_is_built_and_is_restored():
    rows = [[Keyword(f"k/{i % 50}"), {Keyword("a"): [i, Symbol("s")]}] for i in range(20_000)]
    assert gc.isenabled()
    results = []
    # The collector may run once afterwards, over the finished result; not while it grows.
    assert len(collections_during(lambda: results.append(roundtrip(rows)))) <= 1
    assert results[0] == rows and gc.isenabled()
    with pytest.raises(TypeError):
        roundtrip({(1, 2): 0})  # fails while the result is being built
    assert gc.isenabled()
    gc.disable()
    try:
        roundtrip(rows)
        with pytest.raises(TypeError):
            roundtrip({(1, 2): 0})
        assert not gc.isenabled()
    finally:
        gc.enable()


def test_conversions_overlapping_on_threads_restore_the_collector():
    # Conversions call Python code, where the interpreter switches threads; with a short switch
    # interval the pauses of several threads overlap and end in every order.
    rows = [{Keyword(f"k/{i % 300}"): [i, Symbol("s")]} for i in range(5_000)]
    failures = []

    def work():
        try:
            for _ in range(10):
                assert roundtrip(rows) == rows
        except BaseException as failure:  # noqa: BLE001 - reported by the main thread
            failures.append(failure)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        threads = [threading.Thread(target=work) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert not failures
    assert gc.isenabled()


def test_objects_built_by_classes_hold_only_their_own_references():
    # The items of an EDN list and the text of a keyword are referenced by the object built from
    # them and by nothing the conversion keeps.
    result = roundtrip([EdnList([1, 2]), Keyword("k/x")])
    built = [EdnList([1, 2]), Keyword("".join(["k/", "x"]))]
    assert sys.getrefcount(result[0].items) == sys.getrefcount(built[0].items)
    assert sys.getrefcount(result[1].value) == sys.getrefcount(built[1].value)


def test_int_types_and_float_subclasses():
    assert type(roundtrip(PlainFloat(2.5))) is float
    assert type(roundtrip(True)) is bool
    assert type(roundtrip(EdnList((1,))).items) is list


def test_instants_are_aware_utc_at_the_millisecond():
    assert roundtrip(instant(-1)) == datetime.datetime(1969, 12, 31, 23, 59, 59, 999000, tzinfo=UTC)
    assert roundtrip(instant(1)).microsecond == 1000
    assert roundtrip(instant(0)).tzinfo is UTC


def test_nan_payloads_and_negative_zero_survive():
    for bits in (0x7FF8000000000000, 0x7FF0000000000001, 0xFFF8000000000123):
        nan = struct.unpack("<d", struct.pack("<Q", bits))[0]
        result = roundtrip(nan)
        assert struct.unpack("<Q", struct.pack("<d", result))[0] == bits
    assert str(roundtrip(-0.0)) == "-0.0"


def test_maps_come_back_in_edn_key_order():
    value = {Keyword("b"): 1, Keyword("z/a"): 2, Keyword("a"): 3, Keyword("y/b"): 4}
    keys = [k.value for k in roundtrip(value)]
    assert keys == ["a", "b", "y/b", "z/a"]
    # The variant order sorts mixed sets: Long before Double before Str.
    assert list(roundtrip({"1": 0, 1.5: 0, 1: 0})) == [1, 1.5, "1"]


def test_tuple_keys_sort_shorter_first_and_cannot_come_back():
    with pytest.raises(TypeError, match="unhashable"):
        roundtrip({(1, 2, 3): "long", (1, 2): "short"})


FAILURES = [
    # (value, exception, message)
    (2**63, TypeError, "unsupported Tavoro boundary value: int"),
    (-(2**63) - 1, TypeError, "unsupported Tavoro boundary value: int"),
    (bytearray(b"x"), TypeError, "unsupported Tavoro boundary value: bytearray"),
    (memoryview(b"x"), TypeError, "unsupported Tavoro boundary value: memoryview"),
    (object(), TypeError, "unsupported Tavoro boundary value: object"),
    ([1, {2: Index}], TypeError, "unsupported Tavoro boundary value: type"),
    (EntityId(2**63), OverflowError, "entity id exceeds the boundary range"),
    (EntityId(2**64), OverflowError, None),
    (EntityId(-1), OverflowError, None),
    (EntityId("1"), TypeError, None),
    (Tagged("eid", 1), ValueError, "tag eid is reserved for a dedicated Tavoro boundary type"),
    (Tagged("bytes", ""), ValueError,
     "tag bytes is reserved for a dedicated Tavoro boundary type"),
    (Tagged(1, 1), TypeError, None),
    (Keyword(1), TypeError, "'int' object is not an instance of 'str'"),
    (Symbol(None), TypeError, "'None' is not an instance of 'str'"),
    ("lone \ud800 surrogate", UnicodeEncodeError, None),
    ([1, "\udfff"], UnicodeEncodeError, None),
]


@pytest.mark.parametrize("value,exception,message", FAILURES, ids=repr)
def test_values_that_are_refused(value, exception, message):
    with pytest.raises(exception) as caught:
        roundtrip(value)
    if message is not None:
        assert str(caught.value) == message
    assert caught.value.__notes__ == ["while processing 'value'"]


def nested(value, depth):
    for _ in range(depth):
        value = [value]
    return value


def test_nesting_up_to_the_wire_limit():
    assert roundtrip(nested(1, 512)) == nested(1, 512)
    with pytest.raises(DecodeError) as caught:
        roundtrip(nested(1, 513))
    assert caught.value.grpc_code is None
    assert str(caught.value) == "wire nesting deeper than 512 levels"
    # Tagged values, the dedicated types and maps nest like collections.
    assert roundtrip(nested(Tagged("t", 1), 511)) == nested(Tagged("t", 1), 511)
    for inner in (Tagged("t", 1), b"x", EntityId(1), {1: 2}, frozenset()):
        with pytest.raises(DecodeError):
            roundtrip(nested(inner, 512))


def test_deep_and_self_containing_values_fail_without_recursing():
    with pytest.raises(DecodeError):
        roundtrip(nested(1, 100_000))
    loop = []
    loop.append(loop)
    with pytest.raises(DecodeError):
        roundtrip(loop)
    d = {}
    d["self"] = d
    with pytest.raises(DecodeError):
        roundtrip(d)


class Raising:
    def __init__(self, exception):
        self.exception = exception

    def __index__(self):
        raise self.exception


@pytest.mark.parametrize("exception", [KeyboardInterrupt, SystemExit, MemoryError])
def test_interrupts_from_index_propagate(exception):
    with pytest.raises(exception):
        roundtrip([1, Raising(exception())])


def test_ordinary_errors_from_index_are_skipped():
    with pytest.raises(TypeError, match="unsupported Tavoro boundary value: Raising"):
        roundtrip(Raising(ValueError("no")))


class Meta(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            if type.__getattribute__(cls, "__name__") == "BadName":
                raise LookupError("qualname refused")
            return 42
        return type.__getattribute__(cls, name)


def test_hostile_qualname():
    bad = Meta("BadName", (), {})
    odd = Meta("OddName", (), {})
    with pytest.raises(LookupError, match="qualname refused"):
        roundtrip(bad())
    with pytest.raises(TypeError, match="'int' object is not an instance of 'str'"):
        roundtrip(odd())


class Mutating:
    """Changes the dict that holds it while it is being converted."""

    def __init__(self, target, change):
        self.target = target
        self.change = change

    def __index__(self):
        self.change(self.target)
        return 0


def test_dict_changed_during_conversion():
    d = {}
    d[1] = Mutating(d, lambda t: t.__setitem__(2, 0))
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        roundtrip(d)

    def swap(t):
        del t[1]
        t[3] = 0

    d = {}
    d[1] = Mutating(d, swap)
    with pytest.raises(RuntimeError, match="dictionary keys changed during iteration"):
        roundtrip(d)


def test_containers_changed_during_conversion_do_not_crash():
    items = []
    items.extend([Mutating(items, list.clear), 1, 2])
    assert roundtrip(items) == [0]
    s = set()
    s.add(Mutating(s, lambda t: t.add(99)))
    s.add(5)
    with pytest.raises(RuntimeError, match="Set changed size during iteration"):
        roundtrip(s)


def test_values_from_getters_stay_alive_while_converted():
    holder = {}

    class Payload:
        def __index__(self):
            holder.clear()
            return 3

    holder["v"] = [Payload(), "after"]
    tagged = Tagged("t", holder["v"])
    assert roundtrip(tagged) == Tagged("t", [3, "after"])


def test_type_cache_is_built_again_after_a_failure():
    # The cache is process-wide, so this runs in a fresh interpreter.
    code = (
        "import sys\n"
        "from tavoro import _tavoro\n"
        "assert _tavoro._roundtrip(1) == 1  # scalars need no cache\n"
        "sys.modules['tavoro._api'] = None\n"
        "try:\n"
        "    _tavoro._roundtrip([])\n"
        "except ModuleNotFoundError:\n"
        "    pass\n"
        "del sys.modules['tavoro._api']\n"
        "assert _tavoro._roundtrip([]) == []\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            check=False)
    assert result.returncode == 0, result.stderr
