"""Remote connections against the test peer server program: cancelling held streams and calls
that finish as they are cancelled, many times over."""

import asyncio
from types import SimpleNamespace

import pytest

from server_programs import PEER_QUERY, record_loop_errors
from tavoro import Keyword as K, Symbol as S, _tavoro

CURRENT = SimpleNamespace(kind="current", value=None)
QUERY = [K("find"), S("?e"), K("where"), [S("?e"), K("team/name")]]
ROUNDS = 10
BATCH = 100


async def test_held_streams_cancelled_a_thousand_times(peer_server):
    seen = record_loop_errors()
    peer = await _tavoro.connect_remote(peer_server.endpoint, database="db")
    db = await peer.db()
    for round_ in range(ROUNDS):
        futures = [db.query(CURRENT, QUERY, ()) for _ in range(BATCH)]
        # Cancelled only once the server holds every one of them.
        await asyncio.to_thread(peer_server.wait, PEER_QUERY, (round_ + 1) * BATCH)
        for future in futures:
            future.cancel()
        for future in futures:
            with pytest.raises(asyncio.CancelledError):
                await future
    await asyncio.to_thread(peer_server.wait, PEER_QUERY, ROUNDS * BATCH, True)
    # Nothing is stuck: the connection still answers.
    stats = await db.stats(CURRENT)
    assert (stats.basis_t, stats.datom_count, stats.entity_count, stats.attribute_count) == (7, 3, 2, 1)
    await peer.close()
    assert not seen, seen


async def test_calls_cancelled_as_they_finish_deliver_nothing_later(peer_server):
    seen = record_loop_errors()
    peer = await _tavoro.connect_remote(peer_server.endpoint, database="db")
    db = await peer.db()
    outcomes = {"cancelled": 0, "finished": 0}
    for i in range(ROUNDS * BATCH):
        future = db.stats(CURRENT)
        # From no pass of the loop to a few: the reply may or may not have been delivered.
        for _ in range(i % 4):
            await asyncio.sleep(0)
        future.cancel()
        try:
            await future
            outcomes["finished"] += 1
        except asyncio.CancelledError:
            assert future.cancelled()
            outcomes["cancelled"] += 1
    await peer.close()
    # Every future cancelled before the loop had run at all stays cancelled.
    assert outcomes["cancelled"] >= ROUNDS * BATCH // 4, outcomes
    assert not seen, seen
