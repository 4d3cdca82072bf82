"""The exceptions that the native module raises for failures of its operations.

Every class takes one positional message and the keyword ``grpc_code``: the numeric gRPC status
code when the failure was a gRPC status, else None. All derive from :class:`TavoroError`.
"""

from __future__ import annotations

from typing import Any, Callable

__all__ = [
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


class TavoroError(Exception):
    """Base of every exception that an operation of the library raises."""

    message: str
    grpc_code: int | None

    def __init__(self, message: str, *, grpc_code: int | None = None) -> None:
        super().__init__(message)
        self.message = message
        self.grpc_code = grpc_code

    def __reduce__(
        self,
    ) -> tuple[
        Callable[[type[TavoroError], str, int | None], TavoroError],
        tuple[type[TavoroError], str, int | None],
        dict[str, Any],
    ]:
        # Keeps grpc_code through pickling, which passes only args.
        return (_rebuild, (type(self), self.message, self.grpc_code), self.__dict__)


def _rebuild(cls: type[TavoroError], message: str, grpc_code: int | None) -> TavoroError:
    return cls(message, grpc_code=grpc_code)


class ConnectionFailedError(TavoroError):
    """The transport failed, a deadline passed, a server was unavailable, or no endpoint was
    given."""


class AuthenticationError(TavoroError):
    """The server refused the credentials."""


class PermissionDeniedError(TavoroError):
    """The server refused the operation to these credentials."""


class ProtocolError(TavoroError):
    """A server broke the protocol, or answered with a status that has no class of its own."""


class QueryError(TavoroError):
    """A query, pull pattern or argument was refused."""


class TransactionError(TavoroError):
    """Transaction data was refused, or protected values could not be sealed."""


class DecodeError(TavoroError):
    """Data did not decode, or decoded to the wrong shape."""


class StorageError(TavoroError):
    """Storage, a published snapshot, storage discovery or a storage plugin failed."""


class FuelExhaustedError(TavoroError):
    """A query ran out of fuel, or a server ran out of resources."""


class ClosedError(TavoroError):
    """The connection or database object was closed."""
