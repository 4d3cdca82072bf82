"""Uses every public name of the package the way a caller would, for `mypy --strict` to check:
the package must export each name so that a type checker sees it. Never run, only checked."""

from __future__ import annotations

from types import SimpleNamespace

from tavoro import (
    AuthenticationError,
    ClosedError,
    ConnectionFailedError,
    DecodeError,
    EdnList,
    EntityId,
    FuelExhaustedError,
    Keyword,
    PermissionDeniedError,
    ProtocolError,
    QueryError,
    StorageError,
    Symbol,
    Tagged,
    TavoroError,
    TransactionError,
    _tavoro,
)

FAILURES: tuple[type[TavoroError], ...] = (
    ConnectionFailedError, AuthenticationError, PermissionDeniedError, ProtocolError, QueryError,
    TransactionError, DecodeError, StorageError, FuelExhaustedError, ClosedError,
)

QUERY = [Keyword("find"), Symbol("?e"), Keyword("where"), [Symbol("?e"), Keyword("a/b"), 1]]
FORMS = EdnList((Symbol("ground"), 1))
VALUES = (EntityId(7), Tagged("point", (1, 2)))


async def names(endpoint: str) -> list[str]:
    try:
        peer: _tavoro._PeerBackend = await _tavoro.connect_remote(endpoint, database="db")
    except FAILURES as failure:
        code: int | None = failure.grpc_code
        return [failure.message, str(code)]
    db = await peer.db()
    rows = await db.query(SimpleNamespace(kind="current", value=None), QUERY, ())
    return [str(row) for row in rows]
