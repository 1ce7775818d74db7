"""A live Python value from every chunk of a JSON stream, at the cost of the chunk."""

import enum
import json
from typing import Any, final

from typing_extensions import Buffer

__all__ = ["MalformedJSON", "Parser", "State"]

class State(enum.Enum):
    EMPTY = 1
    PARTIAL = 2
    COMPLETE = 3

class MalformedJSON(json.JSONDecodeError):
    def __init__(self, msg: str, pos: int, lineno: int, colno: int) -> None: ...

@final
class Parser:
    def __new__(cls, *, partial_strings: bool = True) -> Parser: ...
    def feed(self, chunk: str | Buffer, /) -> None: ...
    def finish(self) -> Any: ...
    @property
    def value(self) -> Any: ...
    @property
    def state(self) -> State: ...
    @property
    def closing(self) -> str: ...
