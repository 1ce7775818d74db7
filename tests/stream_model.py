"""The reference model of kerbrin_stream's value: a plain incremental JSON
reader, a character at a time (runs of plain string text and white space at
once, which changes nothing but the time), that says for every prefix of a
text what a Parser fed that prefix shows.

It is written from the rules of the live value, not from the native parser,
so that a disagreement is a question about one or the other:

- a string shows its text so far, escapes decoded; an escape not yet whole
  (`\\`, `\\u12`) is held back, and so is a high surrogate escape while
  nothing follows it or only an escape not yet whole that may still be its
  low half (`\\`, `\\u`, `\\ud`, `\\udc`); anything else after it (a plain
  character, another escape, the first byte of a character beyond ASCII, a
  digit that rules out DC00 to DFFF, as in `\\u0` or `\\ud8`) shows it
  alone, as json.loads keeps it. With
  partial_strings=False a string shows only once closed. A key shows only
  once closed, and only through its member;
- an array element or object member appears once its value has begun (a
  string, array or object) or, for a number, once a character after it ends
  it, for true, false and null at their last letter. A later member of the
  same key replaces the earlier one from the moment its value would appear;
- nothing is invented: `{"a":` shows `{}`, `[1` shows `[]`.

The same reader is the oracle of errors: its feed() fails at the first
character (for bytes, the first byte) after which no continuation can make
the text valid JSON, and its finish() at the end of a text that is not whole.
ByteModel checks UTF-8 in front of it and fails at the first byte that no
UTF-8 sequence can continue (an overlong form, an encoded surrogate and a
code point above U+10FFFF are all known from their second byte, some from
their first), and at the first byte of a character beyond ASCII where the
reader takes none (outside a string, in an escape).

Only the standard library is imported: it is a model, not a client of the
module.
"""

import json
import re

WHITE_SPACE = " \t\n\r"
ESCAPES = {'"': '"', "\\": "\\", "/": "/", "b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t"}
HEX_DIGITS = frozenset("0123456789abcdefABCDEF")
LITERALS = {"t": ("true", True), "f": ("false", False), "n": ("null", None)}


def could_be_low_half(digits):
    """Whether the hexadecimal digits of a \\u escape so far may still be
    those of a low surrogate, DC00 to DFFF."""
    return digits[:1] in ("", "d", "D") and digits[1:2] in ("", *"cdefCDEF")


# The states of a number, and for each what a character moves it to. A number
# may end in the states of ENDS only.
DIGITS = "0123456789"
NUMBER = {
    "minus": {**dict.fromkeys("0", "zero"), **dict.fromkeys("123456789", "integer")},
    "zero": {".": "point", "e": "exponent", "E": "exponent"},
    "integer": {**dict.fromkeys(DIGITS, "integer"), ".": "point", "e": "exponent", "E": "exponent"},
    "point": dict.fromkeys(DIGITS, "fraction"),
    "fraction": {**dict.fromkeys(DIGITS, "fraction"), "e": "exponent", "E": "exponent"},
    "exponent": {**dict.fromkeys(DIGITS, "power"), "+": "signed", "-": "signed"},
    "signed": dict.fromkeys(DIGITS, "power"),
    "power": dict.fromkeys(DIGITS, "power"),
}
ENDS = frozenset({"zero", "integer", "fraction", "power"})

PLAIN_TEXT = re.compile(r'[^"\\\x00-\x1f]+')
SPACES = re.compile(r"[ \t\n\r]+")

EMPTY, PARTIAL, COMPLETE = "EMPTY", "PARTIAL", "COMPLETE"


class Malformed(Exception):
    """Where a text stops being a prefix of any JSON text: `pos` counts
    characters of a str, bytes of bytes."""

    def __init__(self, pos, at_end=False):
        super().__init__(pos)
        self.pos = pos
        self.at_end = at_end


class Model:
    """What a Parser fed the same str chunks shows, after each chunk."""

    def __init__(self, partial_strings=True):
        self.partial_strings = partial_strings
        self.root = None
        self.containers = []  # the open arrays and objects, outermost first
        self.keys = []  # for each open object, the key of the member being read
        # What the next character may be: "value", "first item" (a value or
        # "]"), "first key" (a key or "}"), "key", "colon", "after" (a value
        # has ended: "," or a closing bracket), "done", or one of the token
        # states "string", "number", "literal".
        self.expect = "value"
        self.begun = False
        self.length = 0  # characters read
        self.failure = None
        # The string being read: its decoded text, the escape that has not
        # fully arrived, a high surrogate escape waiting for its low half.
        self.text = []
        self.string_state = "plain"
        self.hex = ""
        self.high = None
        self.is_key = False
        self.shown = False  # the open string is in the value (partial_strings)
        # The number or literal being read.
        self.token = ""
        self.number_state = None
        self.literal = None
        self._last = None

    # --- what a Parser shows ---------------------------------------------------------

    @property
    def state(self):
        if self.expect == "done":
            return COMPLETE
        return PARTIAL if self.begun else EMPTY

    @property
    def value(self):
        if self.shown:
            # Joined once, so that the next read joins only what came since.
            self.text = ["".join(self.text)]
            self._put(self.text[0])
        return self.root

    @property
    def closing(self):
        """The closing string of a valid prefix, from what is open."""
        brackets = "".join("]" if type(c) is list else "}" for c in reversed(self.containers))
        return ('"' if self.expect == "string" else "") + brackets

    def accepts_other_characters(self):
        """Whether a character that JSON gives no role (anything but ASCII,
        as far as UTF-8 goes) may come next: inside a string only."""
        return self.expect == "string" and self.string_state in ("plain", "high")

    def other_character_begins(self):
        """The first byte of a character beyond ASCII has arrived in a string:
        whatever it completes to, it is no low half of a surrogate escape, so
        the high half before it stands alone from now on."""
        if self.string_state == "high":
            self._flush_high()
            self.string_state = "plain"

    # --- reading ---------------------------------------------------------------------

    def feed(self, chunk, offsets=None):
        """Reads `chunk`, a str; on a malformed character raises Malformed at
        its offset (`offsets(i)` turns the chunk's index i into one) and stays
        failed."""
        if self.failure is not None:
            raise self.failure
        start = self.length
        i = 0
        n = len(chunk)
        while i < n:
            try:
                if self.expect == "string" and self.string_state == "plain":
                    run = PLAIN_TEXT.match(chunk, i)
                    if run:
                        self.text.append(run.group())
                        i = run.end()
                        continue
                elif self.expect in (
                    "value",
                    "first item",
                    "first key",
                    "key",
                    "colon",
                    "after",
                    "done",
                ):
                    run = SPACES.match(chunk, i)
                    if run:
                        i = run.end()
                        continue
                self._character(chunk[i])
            except Malformed:
                where = start + i if offsets is None else offsets(i)
                self.failure = Malformed(where)
                raise self.failure from None
            i += 1
        self.length += n

    def finish(self, end=None):
        """The final value, or Malformed at `end` (the length read) if the
        text is not whole."""
        if self.failure is not None:
            raise self.failure
        if self.expect == "number" and not self.containers and self.number_state in ENDS:
            self._end_number()
        if self.expect != "done":
            self.failure = Malformed(self.length if end is None else end, at_end=True)
            raise self.failure
        return self.value

    # --- one character ---------------------------------------------------------------

    def _character(self, c):
        expect = self.expect
        if expect == "string":
            self._string_character(c)
        elif expect == "number":
            self._number_character(c)
        elif expect == "literal":
            word, value = self.literal
            if c != word[len(self.token)]:
                raise Malformed(0)
            self.token += c
            if self.token == word:
                self._attach(value)
                self._ended()
        elif c in WHITE_SPACE:
            pass
        elif expect == "value" or (expect == "first item" and c != "]"):
            self._begin(c)
        elif expect in ("first item", "first key", "after") and c in "]}":
            if not self.containers or (c == "]") != (type(self.containers[-1]) is list):
                raise Malformed(0)
            self.containers.pop()
            if c == "}":
                self.keys.pop()
            self._ended()
        elif expect in ("first key", "key") and c == '"':
            self._open_string(is_key=True)
        elif expect == "colon" and c == ":":
            self.expect = "value"
        elif expect == "after" and c == "," and self.containers:
            # After a comma a value or a key must follow: no closing bracket.
            self.expect = "value" if type(self.containers[-1]) is list else "key"
        else:
            raise Malformed(0)

    def _begin(self, c):
        if c not in '[{"-tfn' and c not in DIGITS:
            raise Malformed(0)
        self.begun = True
        if c == "[":
            self._attach([])
            self.containers.append(self._last)
            self.expect = "first item"
        elif c == "{":
            self._attach({})
            self.containers.append(self._last)
            self.keys.append(None)
            self.expect = "first key"
        elif c == '"':
            self._open_string(is_key=False)
        elif c == "-" or c in DIGITS:
            self.expect = "number"
            self.token = c
            self.number_state = NUMBER["minus"][c] if c != "-" else "minus"
        else:
            self.expect = "literal"
            self.token = c
            self.literal = LITERALS[c]

    def _attach(self, value):
        """Puts a value that has begun into its place: the root, the end of the
        open array, or the member of the open object's current key."""
        self._last = value
        if not self.containers:
            self.root = value
        elif type(self.containers[-1]) is list:
            self.containers[-1].append(value)
        else:
            self.containers[-1][self.keys[-1]] = value

    def _put(self, value):
        """Replaces the value attached last (the open string) with `value`."""
        if not self.containers:
            self.root = value
        elif type(self.containers[-1]) is list:
            self.containers[-1][-1] = value
        else:
            self.containers[-1][self.keys[-1]] = value

    def _ended(self):
        self.expect = "after" if self.containers else "done"

    def _open_string(self, is_key):
        self.expect = "string"
        self.string_state = "plain"
        self.text = []
        self.high = None
        self.is_key = is_key
        self.shown = not is_key and self.partial_strings
        if self.shown:
            self._attach("")

    def _string_character(self, c):
        state = self.string_state
        if state == "escape":
            if c == "u":
                self.string_state = "hex"
                self.hex = ""
                return
            if c not in ESCAPES:
                raise Malformed(0)
            self._flush_high()
            self.text.append(ESCAPES[c])
            self.string_state = "plain"
        elif state == "hex":
            if c not in HEX_DIGITS:
                raise Malformed(0)
            self.hex += c
            if self.high is not None and not could_be_low_half(self.hex):
                # These digits make no low half: the high surrogate is alone,
                # and final now.
                self._flush_high()
            if len(self.hex) == 4:
                self._code_point(int(self.hex, 16))
        elif c == "\\":
            # After a high surrogate escape, it stays held: this may be its low half.
            self.string_state = "escape"
        elif ord(c) < 0x20:
            raise Malformed(0)
        else:
            self._flush_high()
            if c == '"':
                self._close_string()
            else:
                self.text.append(c)
                self.string_state = "plain"

    def _code_point(self, code):
        if self.high is not None and 0xDC00 <= code <= 0xDFFF:
            self.text.append(chr(0x10000 + ((self.high - 0xD800) << 10) + (code - 0xDC00)))
            self.high = None
            self.string_state = "plain"
            return
        self._flush_high()
        if 0xD800 <= code <= 0xDBFF:
            self.high = code
            self.string_state = "high"
        else:
            self.text.append(chr(code))
            self.string_state = "plain"

    def _flush_high(self):
        # What follows it is not its low half: it stands alone, as json.loads keeps it.
        if self.high is not None:
            self.text.append(chr(self.high))
            self.high = None

    def _close_string(self):
        text = "".join(self.text)
        self.text = []
        if self.is_key:
            self.keys[-1] = text
            self.expect = "colon"
            return
        if self.shown:
            self.shown = False
            self._put(text)
        else:
            self._attach(text)
        self._ended()

    def _number_character(self, c):
        following = NUMBER[self.number_state].get(c)
        if following is not None:
            self.token += c
            self.number_state = following
            return
        # A character that is no part of the number ends it, if the number may
        # end and the character may follow a value there; otherwise the text
        # fails at it, before the number shows.
        if self.number_state not in ENDS:
            raise Malformed(0)
        if not self.containers:
            allowed = WHITE_SPACE
        else:
            allowed = (
                WHITE_SPACE + ",]" if type(self.containers[-1]) is list else WHITE_SPACE + ",}"
            )
        if c not in allowed:
            raise Malformed(0)
        self._end_number()
        self._character(c)

    def _end_number(self):
        # json.loads's own reading of the digits: the same int, the same float
        # (1e400 is inf), the same ValueError past the interpreter's digit limit.
        self._attach(json.loads(self.token))
        self._ended()


# The second byte of a UTF-8 sequence, by its first: which bytes it may be
# (the rest of the sequence is always 0x80-0xBF), and how many follow the lead.
UTF8_LEADS = {}
for lead in range(0xC2, 0xE0):
    UTF8_LEADS[lead] = (1, 0x80, 0xBF)
for lead in range(0xE0, 0xF0):
    UTF8_LEADS[lead] = (2, 0x80, 0xBF)
UTF8_LEADS[0xE0] = (2, 0xA0, 0xBF)  # below: an overlong form
UTF8_LEADS[0xED] = (2, 0x80, 0x9F)  # above: a surrogate
for lead in range(0xF0, 0xF5):
    UTF8_LEADS[lead] = (3, 0x80, 0xBF)
UTF8_LEADS[0xF0] = (3, 0x90, 0xBF)  # below: an overlong form
UTF8_LEADS[0xF4] = (3, 0x80, 0x8F)  # above: past U+10FFFF


class ByteModel:
    """The Model of a Parser fed bytes: UTF-8 checked in front of the same
    reader, a byte at a time where a sequence is cut or bad. A character
    shows once all its bytes have arrived; offsets count bytes."""

    def __init__(self, partial_strings=True):
        self.model = Model(partial_strings)
        self.length = 0
        self.need = 0  # continuation bytes still to come
        self.low, self.high = 0x80, 0xBF
        self.code = 0
        self.lead_at = 0
        self.failure = None

    state = property(lambda self: self.model.state)
    value = property(lambda self: self.model.value)
    closing = property(lambda self: self.model.closing)

    def feed(self, chunk):
        if self.failure is not None:
            raise self.failure
        try:
            self._feed(bytes(chunk))
        except Malformed as failure:
            self.failure = failure
            raise

    def _feed(self, data):
        i, n, start = 0, len(data), self.length
        while i < n:
            at = start + i
            if self.need == 0:
                # Whole characters are read at once, the run that Python's
                # (as strict) decoder takes; the bytes after it one by one.
                try:
                    text, i = data[i:].decode(), n
                except UnicodeDecodeError as error:
                    text, i = data[i : i + error.start].decode(), i + error.start
                if text:
                    # The model calls the offsets before feed returns, within
                    # this iteration.
                    self.model.feed(text, lambda k: at + len(text[:k].encode()))  # noqa: B023
                    continue
                lead = data[i]
                if lead not in UTF8_LEADS or not self.model.accepts_other_characters():
                    raise Malformed(at)
                self.model.other_character_begins()
                self.need, self.low, self.high = UTF8_LEADS[lead]
                self.code = lead & (0x3F >> self.need)
                self.lead_at = at
            else:
                byte = data[i]
                if not self.low <= byte <= self.high:
                    raise Malformed(at)
                self.code = (self.code << 6) | (byte & 0x3F)
                self.low, self.high = 0x80, 0xBF
                self.need -= 1
                if self.need == 0:
                    lead_at = self.lead_at
                    self.model.feed(chr(self.code), lambda k: lead_at)  # noqa: B023 (as above)
            i += 1
        self.length = start + n

    def finish(self):
        if self.failure is not None:
            raise self.failure
        try:
            if self.need:
                raise Malformed(self.length, at_end=True)
            return self.model.finish(end=self.length)
        except Malformed as failure:
            self.failure = failure
            raise


def model_for(kind, partial_strings=True):
    return Model(partial_strings) if kind is str else ByteModel(partial_strings)


def error_offset(text):
    """The offset of the first character (byte, for bytes) of `text` after
    which no continuation is valid JSON, or None if `text` is a prefix of a
    valid text; len(text) if it is a prefix but not whole."""
    model = model_for(type(text))
    try:
        model.feed(text)
        model.finish()
    except Malformed as failure:
        return failure.pos
    return None


def can_continue(prefix):
    """Whether some text after `prefix` makes it valid JSON."""
    try:
        model_for(type(prefix)).feed(prefix)
    except Malformed:
        return False
    return True
