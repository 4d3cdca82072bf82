"""The program of the fork suite (test_fork.py), run in an interpreter of its own, so that what
forks is a process whose use of the module the case decides, not the test runner.

    fork_program.py SCENARIO [ARGUMENT]

The parent first uses the module as the scenario says, then forks with os.fork(). The child
calls every entry point it can reach, prints {"child": {entry: outcome}} as one JSON line, and
ends through the interpreter's normal exit (finalisation included). The parent waits for the
child, killing it after CHILD_LIMIT seconds, prints {"child_exit": status} ("hung" when
killed), uses the module again and prints {"parent": outcome}.

Scenarios:
    none              nothing but _storage_backends and _roundtrip before the fork
    refused           a refused connect_remote first
    plugin PATH       the storage plugin at PATH loaded first
    local ENDPOINT    a live local connection to the transactor at ENDPOINT, with a database
                      object, both inherited by the child
    building          the fork happens while another thread builds the module's cache of
                      Python classes (first conversion), slowed down on purpose
    multiprocessing METHOD
                      a refused connect_remote first, then one multiprocessing.Process with the
                      start method METHOD; its outcome is printed as {"child": {...}}
"""

import asyncio
import gc
import inspect
import json
import multiprocessing
import os
import sys
import threading
import time
import types
from types import SimpleNamespace

from tavoro import Keyword, Symbol, _tavoro

CHILD_LIMIT = 30
CALL_LIMIT = 10
REFUSED = "http://127.0.0.1:1"
CURRENT = SimpleNamespace(kind="current", value=None)
AS_OF = SimpleNamespace(kind="as_of", value=1)


async def attempt(make):
    """What one call did: raised at once, failed or succeeded when awaited, or returned."""
    try:
        result = make()
    except Exception as e:
        return f"raised {type(e).__name__}: {e}"
    if not inspect.isawaitable(result):
        return f"returned {result!r}"
    try:
        value = await asyncio.wait_for(result, CALL_LIMIT)
    except Exception as e:
        return f"awaited {type(e).__name__}: {e}"
    return f"awaited {type(value).__name__}"


def module_calls():
    return {
        "connect_remote": lambda: _tavoro.connect_remote(REFUSED, database="x"),
        "connect_local": lambda: _tavoro.connect_local([REFUSED], database="x"),
        "_discover_storage_backend":
            lambda: _tavoro._discover_storage_backend([REFUSED], database="x"),
        "_storage_backends": _tavoro._storage_backends,
        "_load_storage_plugin": lambda: _tavoro._load_storage_plugin("/nonexistent/plugin.so"),
        "_roundtrip": lambda: _tavoro._roundtrip(Keyword("a")),
    }


def object_calls(held):
    """The calls on the objects in `held` ("peer" and "db"), looked up when made."""
    return {
        "db": lambda: held["peer"].db(),
        "sync": lambda: held["peer"].sync(),
        "transact": lambda: held["peer"].transact([]),
        "close": lambda: held["peer"].close(),
        "peer.database_name": lambda: held["peer"].database_name,
        "query": lambda: held["db"].query(CURRENT, [Keyword("find"), 1], ()),
        "pull": lambda: held["db"].pull(CURRENT, [Keyword("db/id")], 0),
        "datoms": lambda: held["db"].datoms(AS_OF, "eavt", (), 0),
        "stats": lambda: held["db"].stats(CURRENT),
        "db.database_name": lambda: held["db"].database_name,
    }


async def attempt_all(calls):
    return {name: await attempt(make) for name, make in calls.items()}


def wait_for_child(pid):
    deadline = time.monotonic() + CHILD_LIMIT
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.02)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return "hung"


def report(**line):
    print(json.dumps(line), flush=True)


def fork_and_try(calls, after):
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        report(child=asyncio.run(attempt_all(calls())))
        sys.exit(0)
    report(child_exit=wait_for_child(pid))
    report(parent=after())


def refused_once():
    return asyncio.run(attempt(lambda: _tavoro.connect_remote(REFUSED, database="x")))


def scenario_none():
    _tavoro._storage_backends()
    _tavoro._roundtrip(Keyword("a"))
    fork_and_try(module_calls, refused_once)


def scenario_refused():
    refused_once()
    fork_and_try(module_calls, refused_once)


def scenario_plugin(path):
    _tavoro._load_storage_plugin(path)
    fork_and_try(module_calls, lambda: _tavoro._storage_backends())


def scenario_local(endpoint):
    async def connect():
        peer = await _tavoro.connect_local([endpoint], database="db")
        return {"peer": peer, "db": await peer.db()}

    # Each side runs its own loops: a loop object that crossed the fork would be closed by the
    # child as it exits, which unregisters the loop's wake-up pipe from the epoll set that both
    # processes share, and the parent's loop would no longer hear of threads' callbacks.
    held = asyncio.run(connect())

    def collect():
        # The database object is freed here, the connection only at interpreter exit.
        del held["db"]
        gc.collect()
        return "collected"

    async def after():
        peer = held["peer"]
        done = await peer.transact([{Keyword("team/name"): "After"}])
        n, e = Symbol("?n"), Symbol("?e")
        query = [Keyword("find"), n, Keyword("where"), [e, Keyword("team/name"), n]]
        names = await done.db_after.query(CURRENT, query, ())
        await peer.close()
        return sorted(name for (name,) in names)

    fork_and_try(lambda: {**module_calls(), **object_calls(held), "collect": collect},
                 lambda: asyncio.run(asyncio.wait_for(after(), CALL_LIMIT)))


def scenario_building():
    import uuid
    slow = types.ModuleType("uuid")

    def __getattr__(name):
        # Looked up while the cache is built, with the build's lock held: the interpreter lock is
        # let go while this sleeps, and the main thread forks meanwhile.
        time.sleep(1.0)
        return getattr(uuid, name)

    slow.__getattr__ = __getattr__
    sys.modules["uuid"] = slow
    builder = threading.Thread(target=lambda: _tavoro._roundtrip(Keyword("a")))
    builder.start()
    time.sleep(0.3)
    def after():
        builder.join()
        return repr(_tavoro._roundtrip(Keyword("b")))

    fork_and_try(lambda: {"_roundtrip": module_calls()["_roundtrip"]}, after)


def try_connect_remote(queue):
    queue.put(asyncio.run(attempt(lambda: _tavoro.connect_remote(REFUSED, database="x"))))


def scenario_multiprocessing(method):
    refused_once()
    context = multiprocessing.get_context(method)
    queue = context.Queue()
    child = context.Process(target=try_connect_remote, args=(queue,))
    child.start()
    child.join(CHILD_LIMIT)
    if child.is_alive():
        child.kill()
        child.join()
        report(child_exit="hung")
        return
    report(child={"connect_remote": queue.get(timeout=CALL_LIMIT)})
    report(child_exit=child.exitcode)
    report(parent=refused_once())


if __name__ == "__main__":
    globals()[f"scenario_{sys.argv[1]}"](*sys.argv[2:])
