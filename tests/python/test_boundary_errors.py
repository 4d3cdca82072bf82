"""Raising boundary errors as the classes of tavoro.errors, looked up afresh on every call."""

import sys
import types

import pytest

from tavoro import _tavoro
import tavoro.errors


def too_deep():
    value = 1
    for _ in range(513):
        value = [value]
    return value


def raise_decode_error():
    """A boundary error of kind DecodeError, raised through tavoro.errors."""
    _tavoro._roundtrip(too_deep())


def test_decode_error_has_its_class_message_and_no_code():
    with pytest.raises(tavoro.errors.DecodeError) as caught:
        raise_decode_error()
    assert caught.value.args == ("wire nesting deeper than 512 levels",)
    assert caught.value.grpc_code is None


def test_storage_error_from_plugin_loading(tmp_path):
    missing = tmp_path / "missing.so"
    with pytest.raises(tavoro.errors.StorageError) as caught:
        _tavoro._load_storage_plugin(missing)
    assert str(caught.value).startswith(f"cannot load storage plugin {missing}: ")
    assert caught.value.grpc_code is None


def test_missing_errors_module_raises_the_import_error(monkeypatch):
    monkeypatch.setitem(sys.modules, "tavoro.errors", None)
    with pytest.raises(ModuleNotFoundError):
        raise_decode_error()


def replacement_errors(monkeypatch, **classes):
    module = types.ModuleType("tavoro.errors")
    for name, value in classes.items():
        setattr(module, name, value)
    monkeypatch.setitem(sys.modules, "tavoro.errors", module)


def test_the_module_is_looked_up_on_every_call(monkeypatch):
    class Replaced(Exception):
        def __init__(self, message, *, grpc_code=None):
            super().__init__(message, grpc_code)

    replacement_errors(monkeypatch, DecodeError=Replaced)
    with pytest.raises(Replaced) as caught:
        raise_decode_error()
    assert caught.value.args == ("wire nesting deeper than 512 levels", None)
    monkeypatch.undo()
    with pytest.raises(tavoro.errors.DecodeError):
        raise_decode_error()


class WithoutCode(Exception):
    def __init__(self, message):
        super().__init__(message)


BROKEN_PACKAGES = [
    # (attributes of the replacement module, exception raised, message)
    ({}, AttributeError, "DecodeError"),
    ({"DecodeError": WithoutCode}, TypeError, "grpc_code"),
    ({"DecodeError": lambda message, grpc_code: 5}, TypeError,
     "exceptions must derive from BaseException"),
    ({"DecodeError": lambda message, grpc_code: KeyError(message)}, KeyError, "wire nesting"),
]


@pytest.mark.parametrize("classes,exception,message", BROKEN_PACKAGES)
def test_broken_errors_module(monkeypatch, classes, exception, message):
    replacement_errors(monkeypatch, **classes)
    with pytest.raises(exception, match=message):
        raise_decode_error()
