"""What Python sees of the extension module: names, order, signatures and the classes."""

import inspect
import subprocess
import sys

import pytest

from tavoro import _tavoro

FUNCTION_SIGNATURES = {
    "connect_remote": "(endpoint, *, database, token=None, tls=False, tls_ca=None, tls_domain=None)",
    "connect_local": (
        "(endpoints, *, database, token=None, tls=False, tls_ca=None, tls_domain=None, "
        "direct_storage=False, segment_cache_directory=None, segment_cache_capacity_bytes=None, "
        "segment_cache_memory_bytes=None)"
    ),
    "_roundtrip": "(value)",
    "_storage_backends": "()",
    "_load_storage_plugin": "(path)",
    "_discover_storage_backend": (
        "(endpoints, *, database, token=None, tls=False, tls_ca=None, tls_domain=None)"
    ),
}

METHOD_SIGNATURES = {
    ("_PeerBackend", "db"): "(self, /)",
    ("_PeerBackend", "sync"): "(self, /)",
    ("_PeerBackend", "transact"): "(self, /, tx_data)",
    ("_PeerBackend", "close"): "(self, /)",
    ("_DbBackend", "query"): "(self, /, view, query, args, fuel=None)",
    ("_DbBackend", "pull"): "(self, /, view, pattern, entity)",
    ("_DbBackend", "datoms"): "(self, /, view, index, components, limit)",
    ("_DbBackend", "stats"): "(self, /, view)",
}


def test_all_lists_functions_then_classes_in_order():
    assert _tavoro.__all__ == [
        "connect_remote",
        "connect_local",
        "_roundtrip",
        "_storage_backends",
        "_load_storage_plugin",
        "_discover_storage_backend",
        "_PeerBackend",
        "_DbBackend",
    ]
    for name in _tavoro.__all__:
        assert getattr(_tavoro, name).__name__ == name


@pytest.mark.parametrize("name,signature", FUNCTION_SIGNATURES.items())
def test_function_signatures(name, signature):
    function = getattr(_tavoro, name)
    assert str(inspect.signature(function)) == signature
    assert function.__module__ == "tavoro._tavoro"
    # The documentation is the signature line alone.
    assert not inspect.getdoc(function)


@pytest.mark.parametrize("owner,name,signature",
                         [(o, n, s) for (o, n), s in METHOD_SIGNATURES.items()])
def test_method_signatures(owner, name, signature):
    assert str(inspect.signature(getattr(getattr(_tavoro, owner), name))) == signature


@pytest.mark.parametrize("name", ["_PeerBackend", "_DbBackend"])
def test_classes(name):
    cls = getattr(_tavoro, name)
    assert cls.__module__ == "tavoro._tavoro"
    assert cls.__qualname__ == name
    assert cls.__bases__ == (object,)
    assert cls.__doc__ is None
    assert cls.__dictoffset__ == 0
    assert cls.__weakrefoffset__ == 0
    assert isinstance(cls.__dict__["database_name"], type(type.__dict__["__name__"]))
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls.__new__(cls)


def test_import_makes_nothing_else():
    public = {name for name in vars(_tavoro) if not name.startswith("__")}
    assert public == set(_tavoro.__all__)


def run_python(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          check=False)


def test_sub_interpreter_import_is_refused():
    result = run_python(
        "import _xxsubinterpreters as s\n"
        "i = s.create()\n"
        "try:\n"
        "    s.run_string(i, 'import tavoro._tavoro')\n"
        "except Exception as e:\n"
        "    print(e)\n"
        "else:\n"
        "    print('imported')\n")
    assert result.returncode == 0, result.stderr
    assert "ImportError" in result.stdout
    assert "tavoro._tavoro can only be imported in the main interpreter" in result.stdout


def test_reimport_in_main_interpreter_shares_the_classes():
    result = run_python(
        "import sys, importlib\n"
        "import tavoro._tavoro as a\n"
        "del sys.modules['tavoro._tavoro']\n"
        "b = importlib.import_module('tavoro._tavoro')\n"
        "assert a is not b and a._DbBackend is b._DbBackend, 'classes differ'\n"
        "assert b.__all__ == a.__all__\n")
    assert result.returncode == 0, result.stderr
