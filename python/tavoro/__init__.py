"""Client library of a Datalog database of immutable datoms.

The native module ``tavoro._tavoro`` does the work; this package holds what it builds and raises:
the EDN value classes (:mod:`tavoro.values`), the result records (:mod:`tavoro._api`) and the
exception classes (:mod:`tavoro.errors`). Importing the package does not load the native module.
"""

from tavoro import errors, values
from tavoro.errors import (
    AuthenticationError,
    ClosedError,
    ConnectionFailedError,
    DecodeError,
    FuelExhaustedError,
    PermissionDeniedError,
    ProtocolError,
    QueryError,
    StorageError,
    TavoroError,
    TransactionError,
)
from tavoro.values import EdnList, EntityId, Keyword, Symbol, Tagged

# A literal list: type checkers read only that form as the package's exports.
__all__ = [
    "Keyword",
    "Symbol",
    "EntityId",
    "EdnList",
    "Tagged",
    "TavoroError",
    "ConnectionFailedError",
    "AuthenticationError",
    "PermissionDeniedError",
    "ProtocolError",
    "QueryError",
    "TransactionError",
    "DecodeError",
    "StorageError",
    "FuelExhaustedError",
    "ClosedError",
]
