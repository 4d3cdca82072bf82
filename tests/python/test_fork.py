"""Forked children. Threads do not survive fork(): in a child forked after the module started its
runtime (or loaded a storage plugin), every call but _roundtrip raises RuntimeError at once and
nothing hangs, also not when inherited objects are used or freed or when the child exits; the
parent goes on working. A child forked before any of that is an ordinary process.

Each case runs fork_program.py in a fresh interpreter, so that what is forked is a process of
known state rather than the test runner; the program kills a child that outlives its limit."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

PROGRAM = Path(__file__).with_name("fork_program.py")
REFUSAL = ("raised RuntimeError: tavoro cannot be used in a process forked after tavoro was first "
           "used in its parent (threads do not survive fork()); start using tavoro only after "
           "forking, or start child processes with the multiprocessing start method 'spawn' or "
           "'forkserver'")
REFUSED_CONNECT = "awaited ConnectionFailedError: transport error"
MODULE_CALLS = ["connect_remote", "connect_local", "_discover_storage_backend",
                "_storage_backends", "_load_storage_plugin"]


def run_program(*arguments):
    """The program's report: the child's outcomes, its exit status and the parent's outcome."""
    result = subprocess.run([sys.executable, str(PROGRAM), *arguments], capture_output=True,
                            text=True, timeout=120, check=False)
    assert result.returncode == 0, result.stderr
    report = {}
    for line in result.stdout.splitlines():
        report.update(json.loads(line))
    assert report.get("child_exit") == 0, report
    return report


def test_a_child_forked_after_a_refused_connect_refuses_every_call_but_roundtrip():
    report = run_program("refused")
    assert report["child"] == {**{name: REFUSAL for name in MODULE_CALLS},
                               "_roundtrip": "returned Keyword(value='a')"}
    assert report["parent"] == REFUSED_CONNECT


def test_a_child_forked_before_first_use_works():
    report = run_program("none")
    child = report["child"]
    assert child["connect_remote"] == REFUSED_CONNECT
    assert child["_storage_backends"] == "returned ['filesystem', 'memory']"
    assert child["_load_storage_plugin"].startswith(
        "raised StorageError: cannot load storage plugin /nonexistent/plugin.so"), child
    assert report["parent"] == REFUSED_CONNECT


@pytest.mark.skipif(not os.environ.get("TAVORO_TEST_PLUGIN_MAIN"),
                    reason="the test plugin's path is given by the build")
def test_a_child_forked_after_a_plugin_load_refuses():
    report = run_program("plugin", os.environ["TAVORO_TEST_PLUGIN_MAIN"])
    assert report["child"]["_storage_backends"] == REFUSAL
    assert report["child"]["connect_remote"] == REFUSAL
    assert "filesystem" in report["parent"]


def test_a_child_inheriting_a_live_local_connection_refuses_and_exits(transactor):
    report = run_program("local", transactor.endpoint)
    child = report["child"]
    for name in [*MODULE_CALLS, "db", "sync", "transact", "close", "query", "pull", "datoms",
                 "stats"]:
        assert child[name] == REFUSAL, name
    # Reading a name waits on nothing; freeing the objects touches nothing of the parent's.
    assert child["peer.database_name"] == child["db.database_name"] == "returned 'db'"
    assert child["collect"] == "returned 'collected'"
    # The parent's connection still transacts, reads and closes.
    assert report["parent"] == ["After", "Platform"]


def test_a_child_forked_while_another_thread_builds_the_class_cache_builds_its_own():
    report = run_program("building")
    assert report["child"] == {"_roundtrip": "returned Keyword(value='a')"}
    assert report["parent"] == "Keyword(value='b')"


@pytest.mark.parametrize("method", ["fork", "spawn", "forkserver"])
def test_multiprocessing_children_refuse_only_when_forked(method):
    report = run_program("multiprocessing", method)
    expected = REFUSAL if method == "fork" else REFUSED_CONNECT
    assert report["child"] == {"connect_remote": expected}
    assert report["parent"] == REFUSED_CONNECT
