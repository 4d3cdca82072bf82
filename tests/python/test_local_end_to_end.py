"""Local connections against the live test transactor program: what reaches the server, what is
left running after a failed connect, and delivery to the caller's own loop and context."""

import asyncio
import contextvars
import threading
import time
from types import SimpleNamespace

import pytest

from server_programs import (GET_STORAGE_INFO, SUBSCRIBE, TRANSACT, make_store,
                             record_loop_errors)
from tavoro import EdnList, Keyword as K, Symbol as S, _tavoro, errors

CURRENT = SimpleNamespace(kind="current", value=None)


async def test_a_token_reaches_discovery_and_the_subscription(transactor):
    make_store(transactor.data_dir)
    peer = await _tavoro.connect_local([transactor.endpoint], database="db", token="s3cret",
                                       direct_storage=True)
    seen = {(call["method"], call["authorization"]) for call in transactor.calls()}
    await peer.close()
    assert (GET_STORAGE_INFO, "Bearer s3cret") in seen, seen
    assert (SUBSCRIBE, "Bearer s3cret") in seen, seen


CACHE_FAILURES = {
    "directory owned by another connection": (
        {"segment_cache_capacity_bytes": 1 << 20}, "segment cache directory is already owned: "),
    "memory tier over the capacity": (
        {"segment_cache_capacity_bytes": 1000, "segment_cache_memory_bytes": 2000},
        "memory cache exceeds total capacity"),
    "no capacity": ({"segment_cache_capacity_bytes": 0}, "cache capacity must be non-zero"),
}


@pytest.mark.parametrize("case", sorted(CACHE_FAILURES))
async def test_a_segment_cache_failure_leaves_no_subscription(transactor, tmp_path, case):
    options, message = CACHE_FAILURES[case]
    make_store(transactor.data_dir)
    cache = str(tmp_path / "cache")

    def connect(**extra):
        return _tavoro.connect_local([transactor.endpoint], database="db", direct_storage=True,
                                     segment_cache_directory=cache, **extra)

    owner = None
    if case.startswith("directory owned"):
        owner = await connect(segment_cache_capacity_bytes=1 << 20)
    subscriptions = transactor.count(SUBSCRIBE)
    with pytest.raises(errors.StorageError) as raised:
        await connect(**options)
    assert str(raised.value).startswith(message), raised.value
    # Discovery ran, the peer never started.
    assert transactor.count(GET_STORAGE_INFO) == (2 if owner else 1)
    assert transactor.count(SUBSCRIBE) == subscriptions == (1 if owner else 0)
    if owner:
        # Closing the one connection ends the one subscription.
        await owner.close()
        await asyncio.to_thread(transactor.wait, SUBSCRIBE, 1, True)


async def test_a_transaction_never_awaited_still_reaches_the_transactor(transactor):
    peer = await _tavoro.connect_local([transactor.endpoint], database="db")
    peer.transact([{K("team/name"): "Ops"}])
    await asyncio.to_thread(transactor.wait, TRANSACT, 1)
    await peer.close()


TEAM_NAMES = [K("find"), S("?n"), K("where"), [S("?e"), K("team/name"), S("?n")]]


async def test_local_queries_cancelled_as_they_finish_deliver_nothing_later(transactor):
    seen = record_loop_errors()
    peer = await _tavoro.connect_local([transactor.endpoint], database="db")
    db = (await peer.transact([{K("team/name"): f"t{i}"} for i in range(50)])).db_after
    expected = sorted(await db.query(CURRENT, TEAM_NAMES, ()))
    assert len(expected) >= 50
    outcomes = {"cancelled": 0, "finished": 0}
    for i in range(400):
        future = db.query(CURRENT, TEAM_NAMES, ())
        # From no pass of the loop to a few, and a wait that lets the engine finish first.
        for _ in range(i % 4):
            await asyncio.sleep(0)
        if i % 5 == 0:
            await asyncio.sleep(0.0002)
        future.cancel()
        try:
            rows = await future
            outcomes["finished"] += 1
            assert sorted(rows) == expected
        except asyncio.CancelledError:
            assert future.cancelled()
            outcomes["cancelled"] += 1
    # Many at once, from tasks of one loop: each gets its own answer.
    answers = await asyncio.gather(*(db.query(CURRENT, [K("find"), S("?n"), S("."), K("in"),
                                                        S("$"), S("?n")], (i,))
                                     for i in range(300)))
    assert answers == list(range(300))
    assert sorted(await db.query(CURRENT, TEAM_NAMES, ())) == expected
    await peer.close()
    assert outcomes["cancelled"] >= 100, outcomes
    assert not seen, seen


async def test_a_cancelled_local_query_stops_its_engine(transactor):
    """A query of many seconds, cancelled while it runs, leaves no thread computing it: the
    process is about idle right after (the engine stops at its next step)."""
    peer = await _tavoro.connect_local([transactor.endpoint], database="db")
    db = (await peer.transact([{K("team/name"): f"t{i}"} for i in range(45)])).db_after
    # Four names chosen independently: about 4.4 million combinations to count.
    names = [[S(f"?e{i}"), K("team/name"), S(f"?n{i}")] for i in range(4)]
    query = [K("find"), EdnList([S("count"), S("?n0")]), S("."), K("with"), S("?n1"), S("?n2"),
             S("?n3"), K("where"), *names]
    await db.query(CURRENT, TEAM_NAMES, ())
    future = db.query(CURRENT, query, ())
    await asyncio.sleep(0.2)
    assert not future.done()
    future.cancel()
    with pytest.raises(asyncio.CancelledError):
        await future
    await asyncio.sleep(0.05)
    start = time.process_time()
    await asyncio.sleep(0.5)
    assert time.process_time() - start < 0.2
    await peer.close()


class RecordingLoop(asyncio.SelectorEventLoop):
    """Notes the context of every delivery scheduled on it."""

    def __init__(self):
        super().__init__()
        self.delivery_contexts = []

    def call_soon_threadsafe(self, callback, *args, context=None):
        if getattr(callback, "__name__", "") == "_tavoro_settle_future":
            self.delivery_contexts.append(context)
        return super().call_soon_threadsafe(callback, *args, context=context)


def test_two_loops_get_their_own_deliveries_in_their_callers_context(transactor):
    tag = contextvars.ContextVar("tag")

    async def session(name):
        tag.set(name)
        peer = await _tavoro.connect_local([transactor.endpoint], database="db")
        report = await peer.transact([{K("db/id"): "t", K("team/name"): name}])
        stats = await report.db_after.stats(CURRENT)
        names = await report.db_after.query(CURRENT, TEAM_NAMES, ())
        await peer.close()
        return stats.basis_t >= report.basis_t and [name] in names

    results = {}

    def run(name):
        loop = RecordingLoop()
        try:
            results[name] = loop.run_until_complete(session(name))
        finally:
            loop.close()
        results[name, "tags"] = {context.get(tag) for context in loop.delivery_contexts}
        results[name, "deliveries"] = len(loop.delivery_contexts)

    threads = [threading.Thread(target=run, args=(name,)) for name in ("x", "y")]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for name in ("x", "y"):
        assert results[name] is True
        # connect, transact, stats, query and close: each delivered once, to this loop, in its
        # context.
        assert results[name, "deliveries"] == 5
        assert results[name, "tags"] == {name}
