"""The pure-Python package: value classes, result records, the instant conversion, the
exception classes, and the type stubs of the native module."""

import ast
import dataclasses
import inspect
import pickle
from datetime import datetime, timedelta, timezone, tzinfo
from pathlib import Path

import pytest

import tavoro
from tavoro import _api, errors, values
from tavoro._api import Datom, DbStats, _TxReportData, _unix_millis
from tavoro.values import EdnList, EntityId, Keyword, Symbol, Tagged

ERROR_CLASSES = [
    "ConnectionFailedError", "AuthenticationError", "PermissionDeniedError", "ProtocolError",
    "QueryError", "TransactionError", "DecodeError", "StorageError", "FuelExhaustedError",
    "ClosedError",
]


@pytest.mark.parametrize("value", [
    Keyword("a/b"), Symbol("?e"), EntityId(7), EdnList((1, "x")), Tagged("t", (1, 2)),
])
def test_values_are_frozen_and_hash_by_their_contents(value):
    field = dataclasses.fields(value)[0].name
    with pytest.raises(dataclasses.FrozenInstanceError):
        setattr(value, field, None)
    with pytest.raises((AttributeError, TypeError)):  # no instance dict to hide state in
        value.other = 1
    twin = type(value)(*dataclasses.astuple(value))
    assert twin == value and hash(twin) == hash(value)
    assert {value: 1}[twin] == 1


def test_values_compare_by_class_and_contents():
    assert Keyword("a") != Symbol("a")
    assert EntityId(1) != EntityId(2)
    assert Tagged("t", 1) != Tagged("u", 1)
    assert EdnList([1, 2]) == EdnList([1, 2])


@pytest.mark.parametrize("value", [EdnList([1]), Tagged("t", [1]), Tagged("t", {"a": 1})])
def test_values_over_unhashable_contents_do_not_hash(value):
    with pytest.raises(TypeError):
        hash(value)


def test_value_fields_take_the_constructor_order():
    assert (Tagged("tag", 5).tag, Tagged("tag", 5).value) == ("tag", 5)
    assert Keyword(value="k").value == "k" and EdnList(items=[]).items == []


class FixedOffset(tzinfo):
    """An offset that only utcoffset() knows (no timezone class behind it)."""

    def __init__(self, offset):
        self.offset = offset

    def utcoffset(self, dt):
        return self.offset

    def dst(self, dt):
        return None


UTC = timezone.utc


@pytest.mark.parametrize("dt, millis", [
    (datetime(1970, 1, 1), 0),
    (datetime(1970, 1, 1, tzinfo=UTC), 0),
    (datetime(1970, 1, 1, 1, tzinfo=timezone(timedelta(hours=1))), 0),
    (datetime(1970, 1, 1, tzinfo=timezone(timedelta(hours=-5, minutes=-30))), 19_800_000),
    (datetime(1970, 1, 1, tzinfo=FixedOffset(None)), 0),  # no offset: read as UTC
    (datetime(1970, 1, 1, tzinfo=FixedOffset(timedelta(seconds=1))), -1_000),
    # Sub-milliseconds floor towards the past, on both sides of the epoch.
    (datetime(1970, 1, 1, 0, 0, 0, 999), 0),
    (datetime(1970, 1, 1, 0, 0, 0, 1_999), 1),
    (datetime(1969, 12, 31, 23, 59, 59, 999_999), -1),
    (datetime(1969, 12, 31, 23, 59, 59, 999_000), -1),
    (datetime(1969, 12, 31, 23, 59, 59, 998_999), -2),
    # The ends of the datetime range, exact where a float of seconds would round.
    (datetime.max, 253_402_300_799_999),
    (datetime.min, -62_135_596_800_000),
    (datetime.max.replace(tzinfo=timezone(timedelta(hours=-23, minutes=-59))),
     253_402_300_799_999 + (23 * 60 + 59) * 60_000),
    (datetime(2286, 11, 20, 17, 46, 39, 999_999, tzinfo=UTC), 9_999_999_999_999),
])
def test_unix_millis(dt, millis):
    got = _unix_millis(dt)
    assert type(got) is int and got == millis


def test_records_take_positional_arguments_in_their_order():
    datom = Datom(1, 2, "v", 3, True)
    assert (datom.e, datom.a, datom.v, datom.tx, datom.added) == (1, 2, "v", 3, True)
    stats = DbStats(5, 6, 7, 8)
    assert (stats.basis_t, stats.datom_count, stats.entity_count, stats.attribute_count) == (
        5, 6, 7, 8)
    when = datetime(2024, 1, 1, tzinfo=UTC)
    report = _TxReportData(1, 2, when, {"t": 9}, None)
    assert (report.basis_before, report.basis_t, report.tx_instant, report.tempids,
            report.db_after) == (1, 2, when, {"t": 9}, None)
    with pytest.raises(dataclasses.FrozenInstanceError):
        report.basis_t = 3
    with pytest.raises(TypeError):
        Datom(1, 2, "v", 3)


def test_error_classes_in_kind_order_with_one_base():
    assert errors.__all__ == ["TavoroError", *ERROR_CLASSES]
    for name in ERROR_CLASSES:
        cls = getattr(errors, name)
        assert cls.__bases__ == (errors.TavoroError,)
        assert getattr(tavoro, name) is cls
    assert errors.TavoroError.__bases__ == (Exception,)


@pytest.mark.parametrize("name", ERROR_CLASSES)
def test_error_takes_a_message_and_a_keyword_grpc_code(name):
    cls = getattr(errors, name)
    parameters = inspect.signature(cls).parameters
    assert [(p.name, p.kind, p.default) for p in parameters.values()] == [
        ("message", inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty),
        ("grpc_code", inspect.Parameter.KEYWORD_ONLY, None),
    ]
    plain, coded = cls("it failed"), cls("code: 'x'", grpc_code=14)
    assert (str(plain), plain.args, plain.message, plain.grpc_code) == (
        "it failed", ("it failed",), "it failed", None)
    assert coded.grpc_code == 14
    with pytest.raises(TypeError):
        cls("m", 14)
    copy = pickle.loads(pickle.dumps(coded))
    assert (type(copy), copy.args, copy.grpc_code) == (cls, coded.args, 14)


def test_modules_export_what_the_native_module_looks_up():
    assert values.__all__ == ["Keyword", "Symbol", "EntityId", "EdnList", "Tagged"]
    # The package repeats both lists literally, for type checkers: they must not drift apart.
    assert tavoro.__all__ == [*values.__all__, *errors.__all__]
    assert all(getattr(tavoro, name) is getattr(values if name in values.__all__ else errors, name)
               for name in tavoro.__all__)
    for name in ("_unix_millis", "_TxReportData", "Datom", "DbStats"):
        assert callable(getattr(_api, name))
    package = Path(tavoro.__file__).parent
    assert (package / "py.typed").is_file() and (package / "_tavoro.pyi").is_file()


def stub_parameters():
    """(callable name, [(parameter, kind, default text)]) of every function in the stub."""
    tree = ast.parse((Path(tavoro.__file__).parent / "_tavoro.pyi").read_text())
    found = {}

    def walk(nodes, prefix):
        for node in nodes:
            if isinstance(node, ast.ClassDef):
                walk(node.body, node.name + ".")
            elif isinstance(node, ast.FunctionDef) and not any(
                    isinstance(d, ast.Name) and d.id == "property" for d in node.decorator_list):
                found[prefix + node.name] = describe(node.args)

    def describe(args):
        positional = args.posonlyargs + args.args
        defaults = [None] * (len(positional) - len(args.defaults)) + args.defaults
        rows = [(a.arg, "positional", d and ast.unparse(d)) for a, d in zip(positional, defaults)]
        rows += [(a.arg, "keyword", d and ast.unparse(d))
                 for a, d in zip(args.kwonlyargs, args.kw_defaults)]
        return rows

    walk(tree.body, "")
    return found


def test_stub_matches_the_native_module():
    native = pytest.importorskip("tavoro._tavoro")
    stubbed = stub_parameters()
    assert set(stubbed) >= {name for name in native.__all__ if callable(getattr(native, name))
                            and not isinstance(getattr(native, name), type)}
    for name, rows in stubbed.items():
        owner, _, attribute = name.rpartition(".")
        target = getattr(getattr(native, owner) if owner else native, attribute)
        signature = inspect.signature(target)
        kinds = {inspect.Parameter.KEYWORD_ONLY: "keyword"}
        actual = [(p.name, kinds.get(p.kind, "positional"),
                   None if p.default is inspect.Parameter.empty else repr(p.default))
                  for p in signature.parameters.values()]
        if owner:  # both name self: the stub as its first parameter, the descriptor positional-only
            rows, actual = rows[1:], actual[1:]
        assert actual == rows, name
