"""Local connections reading what the test transactor program holds: a published snapshot taken
from storage and the live reports after it, and protected values read without class keys."""

from types import SimpleNamespace

import pytest

from server_programs import SEED, TRANSACT, transactor_program
from tavoro import Keyword as K, Symbol as S, Tagged, _tavoro, errors

CURRENT = SimpleNamespace(kind="current", value=None)


def values_of(attribute):
    """[:find [?v ...] :where [_ attribute ?v]]"""
    return [K("find"), [S("?v"), S("...")], K("where"), [S("_"), K(attribute), S("?v")]]


async def team_names(db, view=CURRENT):
    return set(await db.query(view, values_of("team/name"), (), None))


# The usual seed, then the team renamed at basis 3.
RENAMED_SEED = SEED.rstrip().removesuffix("]") + """
 [[:db/add [:team/name "Platform"] :team/name "Infra"]]]
"""


async def test_a_direct_storage_peer_starts_from_the_snapshot_and_follows_the_reports(tmp_path):
    # The seed's three transactions are published; the transactor then serves the reports after
    # them only, so whatever a peer knows of them came from storage.
    server = transactor_program(tmp_path, seed=RENAMED_SEED, publish="db")
    peers = []
    try:
        with pytest.raises(errors.ProtocolError) as raised:
            await _tavoro.connect_local([server.endpoint], database="db")
        assert "start from the published snapshot" in str(raised.value), raised.value

        first = await _tavoro.connect_local([server.endpoint], database="db", direct_storage=True)
        peers.append(first)
        db = await first.db()
        assert (await db.stats(CURRENT)).basis_t == 3
        assert await team_names(db) == {"Infra"}
        # The snapshot carried its history: the name before the rename.
        assert await team_names(db, SimpleNamespace(kind="as_of", value=2)) == {"Platform"}
        report = await first.transact([{K("team/name"): "Ops"}])
        assert (report.basis_before, report.basis_t) == (3, 4)
        assert await team_names(report.db_after) == {"Infra", "Ops"}

        # A second peer starts from the same snapshot, through a segment cache this time, takes
        # report 4 in its backfill and then follows the live reports.
        second = await _tavoro.connect_local(
            [server.endpoint], database="db", direct_storage=True,
            segment_cache_directory=str(tmp_path / "cache"), segment_cache_capacity_bytes=1 << 20)
        peers.append(second)
        db = await second.db()
        assert (await db.stats(CURRENT)).basis_t == 4
        assert await team_names(db) == {"Infra", "Ops"}
        await first.transact([{K("team/name"): "Data"}])
        db = await second.sync()
        assert (await db.stats(CURRENT)).basis_t == 5
        assert await team_names(db) == {"Infra", "Ops", "Data"}
    finally:
        for peer in peers:
            await peer.close()
        server.stop()


# One protection class per policy for readers without the key, each guarding one attribute.
CLASSES = """
[{:id 300 :key-id "k300" :on-missing-key :redact}
 {:id 301 :key-id "k301" :on-missing-key :hide}
 {:id 302 :key-id "k302" :on-missing-key :error}]
"""
PROTECTED_SEED = """
[[{:db/ident :item/name :db/valueType :db.type/string :db/cardinality :db.cardinality/one}
  {:db/ident :secret/redacted :db/valueType :db.type/string :db/cardinality :db.cardinality/one
   :db/protection 300}
  {:db/ident :secret/hidden :db/valueType :db.type/string :db/cardinality :db.cardinality/one
   :db/protection 301}
  {:db/ident :secret/refused :db/valueType :db.type/string :db/cardinality :db.cardinality/one
   :db/protection 302}]
 [{:db/id "box" :item/name "box" :secret/redacted "alpha" :secret/hidden "beta"
   :secret/refused "gamma"}]]
"""
REFUSED = "protection class 302 is not readable without its key"
REDACTED = Tagged("tavoro/redacted", {K("class"): 300, K("type"): K("db.type/string")})
# attribute: the values a query finds, or the error it raises; a datom scan agrees.
WITHOUT_KEYS = {
    "secret/redacted": [REDACTED],
    "secret/hidden": [],
    "secret/refused": REFUSED,
}


@pytest.mark.parametrize("source", ["reports", "snapshot"])
async def test_protected_values_read_without_keys_follow_their_class(tmp_path, source):
    # The seed's values were sealed before they reached the transactor; a connection made by
    # the module holds no class key.
    from_snapshot = source == "snapshot"
    server = transactor_program(tmp_path, seed=PROTECTED_SEED, protect=CLASSES,
                                publish="db" if from_snapshot else None)
    peer = None
    try:
        peer = await _tavoro.connect_local([server.endpoint], database="db",
                                           direct_storage=from_snapshot)
        db = await peer.db()
        for attribute, expected in WITHOUT_KEYS.items():
            query = values_of(attribute)
            scan = db.datoms(CURRENT, "aevt", (K(attribute),), 0)
            if expected == REFUSED:
                with pytest.raises(errors.QueryError, match=REFUSED):
                    await db.query(CURRENT, query, (), None)
                with pytest.raises(errors.QueryError, match=REFUSED):
                    await scan
                continue
            assert await db.query(CURRENT, query, (), None) == expected, attribute
            assert [datom.v for datom in await scan] == expected, attribute
        assert await db.query(CURRENT, values_of("item/name"), (), None) == ["box"]

        # Nothing can be sealed without the key, and nothing is sent.
        sent = server.count(TRANSACT)
        with pytest.raises(errors.TransactionError,
                           match="cannot seal for protection class 300: this peer holds no key"):
            await peer.transact([{K("item/name"): "cup", K("secret/redacted"): "x"}])
        assert server.count(TRANSACT) == sent
    finally:
        if peer is not None:
            await peer.close()
        server.stop()
