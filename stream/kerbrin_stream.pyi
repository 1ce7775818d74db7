"""A live Python value from every chunk of a JSON stream, at the cost of the chunk."""

import enum
import json
from collections.abc import AsyncGenerator, AsyncIterable, Generator, Iterable
from typing import Any, Literal, NamedTuple, final, overload

from typing_extensions import Buffer

__all__ = ["Change", "MalformedJSON", "Parser", "State", "avalues", "values"]

class State(enum.Enum):
    EMPTY = 1
    PARTIAL = 2
    COMPLETE = 3

class MalformedJSON(json.JSONDecodeError):
    def __init__(self, msg: str, pos: int, lineno: int, colno: int) -> None: ...

class Change(NamedTuple):
    op: Literal["add", "append", "replace", "complete"]
    path: tuple[str | int, ...]
    value: Any

@final
class Parser:
    def __new__(
        cls, *, partial_strings: bool = True, track_changes: bool = False, multiple: bool = False
    ) -> Parser: ...
    def feed(self, chunk: str | Buffer, /) -> None: ...
    def feed_value(self, chunk: str | Buffer, /) -> Any: ...
    def finish(self) -> Any: ...
    @overload
    def changes(self, *, json_patch: Literal[False] = False) -> list[Change]: ...
    @overload
    def changes(self, *, json_patch: Literal[True]) -> list[dict[str, Any]]: ...
    @overload
    def changes(self, *, json_patch: bool) -> list[Change] | list[dict[str, Any]]: ...
    def take(self) -> list[Any]: ...
    def snapshot(self) -> Any: ...
    @property
    def value(self) -> Any: ...
    @property
    def state(self) -> State: ...
    @property
    def closing(self) -> str: ...

def values(
    chunks: Iterable[str | Buffer],
    *,
    partial_strings: bool = True,
    track_changes: bool = False,
    multiple: bool = False,
) -> Generator[Any, None, None]: ...
def avalues(
    chunks: AsyncIterable[str | Buffer],
    *,
    partial_strings: bool = True,
    track_changes: bool = False,
    multiple: bool = False,
) -> AsyncGenerator[Any, None]: ...
