"""Binding and checking the arguments of the connect-type functions on the calling thread."""

import asyncio
import pathlib

import pytest

from tavoro import _tavoro
from tavoro.errors import ConnectionFailedError


def notes(error):
    return getattr(error, "__notes__", [])


BINDING_ERRORS = [
    # (function, args, kwargs, message)
    (_tavoro.connect_local, (["e"],), {},
     "connect_local() missing 1 required keyword argument: 'database'"),
    (_tavoro.connect_local, (), {},
     "connect_local() missing 1 required positional argument: 'endpoints'"),
    (_tavoro.connect_local, (["e"],), {"database": "d", "colour": 1},
     "connect_local() got an unexpected keyword argument 'colour'"),
    (_tavoro.connect_local, (["e"],), {"database": "d", "endpoints": ["e"]},
     "connect_local() got multiple values for argument 'endpoints'"),
    (_tavoro.connect_local, (["e"], "d"), {"database": "d"},
     "connect_local() takes 1 positional arguments but 2 were given"),
    (_tavoro.connect_remote, ("e", "d", "t"), {},
     "connect_remote() takes 1 positional arguments but 3 were given"),
    (_tavoro._discover_storage_backend, (), {"database": "d", "token": None, "bogus": 1},
     "_discover_storage_backend() got an unexpected keyword argument 'bogus'"),
    (_tavoro._roundtrip, (1, 2), {}, "_roundtrip() takes 1 positional arguments but 2 were given"),
    (_tavoro._roundtrip, (), {}, "_roundtrip() missing 1 required positional argument: 'value'"),
    (_tavoro._load_storage_plugin, (), {"value": 1},
     "_load_storage_plugin() got an unexpected keyword argument 'value'"),
]


@pytest.mark.parametrize("function,args,kwargs,message", BINDING_ERRORS)
def test_binding_errors(function, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        function(*args, **kwargs)
    assert str(caught.value) == message
    assert notes(caught.value) == []


CONVERSION_ERRORS = [
    # (kwargs on top of a valid connect_local call, exception, message or None, parameter)
    ({"endpoints": "tcp://a"}, TypeError, "a str is not accepted as a sequence", "endpoints"),
    ({"endpoints": {"a"}}, TypeError, "'set' object is not an instance of 'Sequence'", "endpoints"),
    ({"endpoints": ["a", 1]}, TypeError, "'int' object is not an instance of 'str'", "endpoints"),
    ({"endpoints": (e for e in ["a"])}, TypeError, None, "endpoints"),
    ({"database": b"d"}, TypeError, "'bytes' object is not an instance of 'str'", "database"),
    ({"database": None}, TypeError, "'None' is not an instance of 'str'", "database"),
    ({"token": 5}, TypeError, "'int' object is not an instance of 'str'", "token"),
    ({"tls": 1}, TypeError, "'int' object is not an instance of 'bool'", "tls"),
    ({"tls": True, "tls_ca": "pem"}, TypeError, "a str is not accepted as a sequence", "tls_ca"),
    ({"tls": True, "tls_ca": [1, 256]}, OverflowError, None, "tls_ca"),
    ({"tls": True, "tls_ca": [1, -1]}, OverflowError, None, "tls_ca"),
    ({"tls": True, "tls_ca": [1.0]}, TypeError, None, "tls_ca"),
    ({"direct_storage": 1}, TypeError, "'int' object is not an instance of 'bool'",
     "direct_storage"),
    ({"segment_cache_directory": pathlib.Path("/tmp")}, TypeError, None,
     "segment_cache_directory"),
    ({"segment_cache_directory": "/tmp/a\0b"}, ValueError, "embedded null byte",
     "segment_cache_directory"),
    ({"segment_cache_capacity_bytes": -1}, OverflowError, None, "segment_cache_capacity_bytes"),
    ({"segment_cache_capacity_bytes": 2**64}, OverflowError, None,
     "segment_cache_capacity_bytes"),
    ({"segment_cache_memory_bytes": 1.5}, TypeError, None, "segment_cache_memory_bytes"),
]


@pytest.mark.parametrize("kwargs,exception,message,parameter", CONVERSION_ERRORS)
def test_conversion_errors_name_the_parameter(kwargs, exception, message, parameter):
    call = {"endpoints": ["tcp://a"], "database": "d", **kwargs}
    with pytest.raises(exception) as caught:
        _tavoro.connect_local(**call)
    if message is not None:
        assert str(caught.value) == message
    assert notes(caught.value) == [f"while processing '{parameter}'"]


def test_conversion_order_reports_the_first_bad_parameter():
    with pytest.raises(TypeError) as caught:
        _tavoro.connect_local("e", database=1, tls=1)
    assert notes(caught.value) == ["while processing 'endpoints'"]
    with pytest.raises(TypeError) as caught:
        _tavoro.connect_remote(["e"], database="d")
    assert notes(caught.value) == ["while processing 'endpoint'"]


TLS = "custom TLS options require an https:// endpoint"
BOTH = "segment cache requires both a directory and capacity"
DIRECT = "segment cache requires direct_storage=True"

OPTION_CHECKS = [
    # (kwargs, ValueError message, or None when the call is accepted)
    ({"tls_domain": "example"}, TLS),
    ({"tls_ca": b""}, TLS),
    ({"tls_ca": bytearray(b"x")}, TLS),
    ({"tls": True}, None),
    ({"tls": True, "tls_ca": [45, 45], "tls_domain": ""}, None),
    ({"segment_cache_directory": "/c"}, BOTH),
    ({"segment_cache_capacity_bytes": 10}, BOTH),
    ({"segment_cache_memory_bytes": 10}, BOTH),
    ({"segment_cache_directory": "/c", "segment_cache_capacity_bytes": 10}, DIRECT),
    ({"segment_cache_directory": "/c", "direct_storage": False}, BOTH),
    ({"segment_cache_directory": "/c", "segment_cache_capacity_bytes": 10,
      "direct_storage": True}, None),
    ({"segment_cache_directory": "/c", "segment_cache_capacity_bytes": 10,
      "segment_cache_memory_bytes": 2**40, "direct_storage": True}, None),
    ({"direct_storage": True}, None),
    # TLS is checked before the cache.
    ({"tls_domain": "x", "segment_cache_directory": "/c"}, TLS),
]


@pytest.mark.parametrize("kwargs,message", OPTION_CHECKS)
def test_connect_local_option_checks(kwargs, message):
    call = {"endpoints": ["tcp://a"], "database": "d", **kwargs}
    if message is None:
        # Accepted: the checks pass and the call goes on to look for the caller's event loop.
        with pytest.raises(RuntimeError):
            _tavoro.connect_local(**call)
    else:
        with pytest.raises(ValueError) as caught:
            _tavoro.connect_local(**call)
        assert str(caught.value) == message


@pytest.mark.parametrize("function,first", [(_tavoro.connect_remote, "https://a"),
                                            (_tavoro._discover_storage_backend, ["https://a"])])
def test_tls_options_of_remote_and_discovery(function, first):
    with pytest.raises(ValueError, match="custom TLS options"):
        function(first, database="d", tls_ca=[1])
    with pytest.raises(RuntimeError):
        function(first, database="d", tls=True, tls_ca=b"pem", tls_domain="n")


def test_sequences_of_any_kind_are_accepted():
    for endpoints in (["a", "b"], ("a",), []):
        with pytest.raises(RuntimeError):
            _tavoro.connect_local(endpoints, database="d")


def test_without_a_running_loop_nothing_starts():
    with pytest.raises(RuntimeError, match="no running event loop"):
        _tavoro.connect_remote("e", database="d")


def test_with_a_running_loop_the_call_returns_an_awaitable():
    async def main():
        future = _tavoro.connect_local([], database="d", token="t")
        assert isinstance(future, asyncio.Future)
        with pytest.raises(ConnectionFailedError) as caught:
            await future
        assert caught.value.grpc_code is None

    asyncio.run(main())
