"""Python forms of the EDN values that have no built-in Python type.

Each class is immutable; instances compare equal when their fields are equal and hash when their
fields hash (an ``EdnList`` over a ``list`` does not hash, one over a ``tuple`` does).
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Iterable

__all__ = ["Keyword", "Symbol", "EntityId", "EdnList", "Tagged"]


@dataclass(frozen=True, slots=True)
class Keyword:
    """A keyword, given by its text without the leading colon: ``Keyword("person/name")``.

    The namespace is the part before the first ``/`` when that ``/`` is neither the first nor the
    last character; the text is otherwise taken as it stands.
    """

    value: str


@dataclass(frozen=True, slots=True)
class Symbol:
    """A symbol, given by its text: ``Symbol("?e")``."""

    value: str


@dataclass(frozen=True, slots=True)
class EntityId:
    """An entity id: a non-negative integer below 2**63."""

    value: int


@dataclass(frozen=True, slots=True)
class EdnList:
    """An EDN list (as opposed to a vector, which is a Python ``list`` or ``tuple``)."""

    items: Iterable[Any]


@dataclass(frozen=True, slots=True)
class Tagged:
    """A tagged value ``#tag value``. The tags eid, inst, uuid and bytes are taken by the
    dedicated types (``EntityId``, ``datetime``, ``UUID``, ``bytes``) and are refused here when
    the value is sent."""

    tag: str
    value: Any
