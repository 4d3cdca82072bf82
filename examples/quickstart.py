"""A first session with a local connection.

    python3 examples/quickstart.py HOST:PORT

Connects to the transactor at HOST:PORT as an embedded peer, installs a schema, adds people with
tempids, asks who reports to whom (a rule) and how many people each manager has (an aggregate),
pulls one person, moves them to another manager, and reads the database as of the transaction
before. Each result is printed.
"""

from __future__ import annotations

import asyncio
import sys
from types import SimpleNamespace

from tavoro import EdnList, Keyword, Symbol, _tavoro

K, S = Keyword, Symbol


def view(kind: str, value: object = None) -> SimpleNamespace:
    return SimpleNamespace(kind=kind, value=value)


CURRENT = view("current")

SCHEMA = [
    {K("db/ident"): K("person/name"), K("db/valueType"): K("db.type/string"),
     K("db/cardinality"): K("db.cardinality/one"), K("db/unique"): K("db.unique/identity")},
    {K("db/ident"): K("person/manager"), K("db/valueType"): K("db.type/ref"),
     K("db/cardinality"): K("db.cardinality/one")},
]

PEOPLE = [
    {K("db/id"): "ada", K("person/name"): "Ada"},
    {K("db/id"): "bo", K("person/name"): "Bo", K("person/manager"): "ada"},
    {K("db/id"): "cy", K("person/name"): "Cy", K("person/manager"): "bo"},
    {K("db/id"): "di", K("person/name"): "Di", K("person/manager"): "bo"},
]

# (reports-to ?m ?e): ?e reports to ?m directly or through other managers.
RULES = [
    [EdnList([S("reports-to"), S("?m"), S("?e")]), [S("?e"), K("person/manager"), S("?m")]],
    [EdnList([S("reports-to"), S("?m"), S("?e")]), [S("?x"), K("person/manager"), S("?m")],
     EdnList([S("reports-to"), S("?x"), S("?e")])],
]

# Everyone who reports to the named person, directly or not.
REPORTS_OF = [
    K("find"), S("?name"),
    K("in"), S("$"), S("%"), S("?boss"),
    K("where"), [S("?m"), K("person/name"), S("?boss")],
    EdnList([S("reports-to"), S("?m"), S("?e")]),
    [S("?e"), K("person/name"), S("?name")],
]

# How many direct reports each manager has.
TEAM_SIZES = [
    K("find"), S("?boss"), EdnList([S("count"), S("?e")]),
    K("where"), [S("?e"), K("person/manager"), S("?m")], [S("?m"), K("person/name"), S("?boss")],
]

# The name of the named person's manager.
MANAGER_OF = [
    K("find"), S("?boss"),
    K("in"), S("$"), S("?name"),
    K("where"), [S("?e"), K("person/name"), S("?name")], [S("?e"), K("person/manager"), S("?m")],
    [S("?m"), K("person/name"), S("?boss")],
]


async def main(endpoint: str) -> None:
    peer = await _tavoro.connect_local([f"http://{endpoint}"], database="example")
    try:
        schema = await peer.transact(SCHEMA)
        print("schema installed at basis", schema.basis_t)

        added = await peer.transact(PEOPLE)
        print("people added at basis", added.basis_t, "tempids", dict(added.tempids))
        db = added.db_after

        reports = await db.query(CURRENT, REPORTS_OF, (RULES, "Ada"))
        print("reports of Ada:", sorted(row[0] for row in reports))

        sizes = await db.query(CURRENT, TEAM_SIZES, ())
        print("team sizes:", sorted((boss, count) for boss, count in sizes))

        cy = await db.pull(CURRENT, [K("person/name"), {K("person/manager"): [K("person/name")]}],
                           added.tempids["cy"])
        print("pulled:", cy)

        # Cy moves to Ada's team; the database as of the earlier basis still has Cy under Bo.
        moved = await peer.transact(
            [[K("db/add"), added.tempids["cy"], K("person/manager"), added.tempids["ada"]]])
        db = moved.db_after
        now = await db.query(CURRENT, MANAGER_OF, ("Cy",))
        then = await db.query(view("as_of", added.basis_t), MANAGER_OF, ("Cy",))
        print(f"Cy's manager at basis {moved.basis_t}:", now[0][0])
        print(f"Cy's manager as of basis {added.basis_t}:", then[0][0])

        print("stats:", await db.stats(CURRENT))
    finally:
        await peer.close()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    asyncio.run(main(sys.argv[1]))
