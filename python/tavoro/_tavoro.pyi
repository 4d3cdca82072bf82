# Types of the native module. Every asynchronous entry point starts its operation when called
# and returns a future of the caller's running event loop.

import asyncio
import os
from typing import Any, Protocol, Sequence, final

from tavoro._api import Datom, DbStats, _TxReportData

__all__ = [
    "connect_remote",
    "connect_local",
    "_roundtrip",
    "_storage_backends",
    "_load_storage_plugin",
    "_discover_storage_backend",
    "_PeerBackend",
    "_DbBackend",
]

_CaCertificate = bytes | bytearray | Sequence[int]

class _View(Protocol):
    # "current", "as_of", "since", "as_of_instant", "since_instant" or "history".
    @property
    def kind(self) -> str: ...
    @property
    def value(self) -> Any: ...

class _IndexName(Protocol):
    # "eavt", "aevt", "avet" or "vaet".
    @property
    def value(self) -> str: ...

@final
class _PeerBackend:
    @property
    def database_name(self) -> str: ...
    def db(self) -> asyncio.Future[_DbBackend]: ...
    def sync(self) -> asyncio.Future[_DbBackend]: ...
    def transact(self, tx_data: Any) -> asyncio.Future[_TxReportData]: ...
    def close(self) -> asyncio.Future[None]: ...

@final
class _DbBackend:
    @property
    def database_name(self) -> str: ...
    def query(
        self, view: _View, query: Any, args: tuple[Any, ...], fuel: int | None = None
    ) -> asyncio.Future[Any]: ...
    def pull(self, view: _View, pattern: Any, entity: Any) -> asyncio.Future[Any]: ...
    def datoms(
        self, view: _View, index: str | _IndexName, components: tuple[Any, ...], limit: int
    ) -> asyncio.Future[list[Datom]]: ...
    def stats(self, view: _View) -> asyncio.Future[DbStats]: ...

def connect_remote(
    endpoint: str,
    *,
    database: str,
    token: str | None = None,
    tls: bool = False,
    tls_ca: _CaCertificate | None = None,
    tls_domain: str | None = None,
) -> asyncio.Future[_PeerBackend]: ...
def connect_local(
    endpoints: Sequence[str],
    *,
    database: str,
    token: str | None = None,
    tls: bool = False,
    tls_ca: _CaCertificate | None = None,
    tls_domain: str | None = None,
    direct_storage: bool = False,
    segment_cache_directory: str | None = None,
    segment_cache_capacity_bytes: int | None = None,
    segment_cache_memory_bytes: int | None = None,
) -> asyncio.Future[_PeerBackend]: ...
def _roundtrip(value: Any) -> Any: ...
def _storage_backends() -> list[str]: ...
def _load_storage_plugin(path: str | os.PathLike[str]) -> list[str]: ...
def _discover_storage_backend(
    endpoints: Sequence[str],
    *,
    database: str,
    token: str | None = None,
    tls: bool = False,
    tls_ca: _CaCertificate | None = None,
    tls_domain: str | None = None,
) -> asyncio.Future[str]: ...
