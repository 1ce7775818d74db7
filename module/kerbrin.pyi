"""Closing strings for cut-off JSON texts, a Python module implemented in C++."""

__all__ = ["complete_json", "get_closing_string_for_partial_json"]

def complete_json(input: str) -> str:
    """Return ``input`` followed by its closing string.

    The closing string closes everything ``input`` leaves open: a ``"`` when
    it ends inside a string, then one ``]`` or ``}`` per open array or object,
    innermost first. ``complete_json('{"a": ["b')`` is ``'{"a": ["b"]}'``.

    Raises ``BaseException("The input JSON string is malformed.")`` when
    ``input`` closes an array or object that is not open, or closes it with
    the other kind of bracket.
    """

def get_closing_string_for_partial_json(input: str) -> str:
    """Return the closing string of ``input``, possibly empty.

    ``get_closing_string_for_partial_json('{"a": ["b')`` is ``'"]}'``.

    Raises ``BaseException("The input JSON string is malformed.")`` exactly
    when ``complete_json`` does.
    """
