// The Parser type: its state, the feed and finish that drive the core's
// parser over each chunk, what a stopped parse raises, and the properties
// that show the value so far.
#include "parser_type.hpp"

#include <new>
#include <optional>
#include <string_view>

#include "chunk.hpp"
#include "entry.hpp"
#include "errors.hpp"
#include "kerbrin/json_parser.hpp"
#include "module.hpp"
#include "value_builder.hpp"

namespace kerbrin::stream {
namespace {

// Everything a parser holds but its object header.
struct stream_parser {
  stream_parser(bool partial_strings, bool track_changes, bool several) noexcept
      : builder(partial_strings, track_changes, several),
        tracking(track_changes),
        multiple(several) {}

  value_builder builder;
  // Made by the first feed, which tells whether the parser reads str
  // (encoded with its lone surrogates) or bytes.
  std::optional<json_parser> core;
  chunk_kind kind = chunk_kind::none;
  // Set while a call runs anything that may run Python code (a chunk's
  // buffer export and release, a finalizer of an object the interpreter
  // frees while the value is built, the collector) that may come back to
  // this parser: a feed, a finish, or a read of the value that places the
  // open string.
  bool running = false;
  bool finished = false;  // finish() has succeeded
  bool tracking;          // Parser(track_changes=True)
  bool multiple;          // Parser(multiple=True)
  // With several values, each is read by a core parser of its own, made at
  // its first byte: where that byte stands in the stream, which the core's
  // positions count from.
  json_position base;
  parser_failure failed;
  text_encoder encoder;
};

struct parser_object {
  PyObject_HEAD stream_parser* parser;  // null only if it could not be made
};

stream_parser& parser_of(PyObject* self) noexcept {
  return *reinterpret_cast<parser_object*>(self)->parser;
}

class running_scope {
 public:
  explicit running_scope(stream_parser& parser) noexcept : parser_(parser) {
    parser_.running = true;
  }
  running_scope(const running_scope&) = delete;
  running_scope& operator=(const running_scope&) = delete;
  ~running_scope() { parser_.running = false; }

 private:
  stream_parser& parser_;
};

PyObject* already_running() {
  PyErr_SetString(PyExc_RuntimeError, "the parser is already running");
  return nullptr;
}

// A position of the current core parser as a position in the stream.
json_position in_stream(const stream_parser& parser, const json_position& at) noexcept {
  const json_position& base = parser.base;
  json_position whole;
  whole.byte = base.byte + at.byte;
  whole.character = base.character + at.character;
  whole.line = base.line + at.line - 1;
  if (at.line == 1) {
    whole.line_start_byte = base.line_start_byte;
    whole.line_start_character = base.line_start_character;
  } else {
    whole.line_start_byte = base.byte + at.line_start_byte;
    whole.line_start_character = base.character + at.line_start_character;
  }
  return whole;
}

// Makes the core parser, for the first chunk's kind; false with MemoryError
// set when its state cannot be had, with nothing changed.
bool start(stream_parser& parser, json_input input) noexcept {
  if (!parser.core) {
    parser.core = json_parser::try_make(parser.builder, input);
    if (!parser.core) {
      PyErr_NoMemory();
      return false;
    }
  }
  return true;
}

// The one place that decides what a feed or finish that has just run
// amounts to. `status` is the core's; `kept` is false when the builder could
// not keep what the chunk left open (an exception is then set). A stop that
// the builder asked for, or its failure to keep, means the interpreter's
// exception, which is taken now, before `view` is released (releasing may
// run Python code, which must not run with an exception pending); a parse
// error or the core's own exhaustion is the core's error. Either is recorded
// as the parser's failure and raised: false. True when the parse goes on.
bool conclude(PyObject* self, stream_parser& parser, json_status status, bool kept,
              byte_view* view) noexcept {
  const json_error error = parser.core->error();
  std::optional<pending_error> raised;
  if (!kept || (status == json_status::failed && error == json_error::stopped_by_consumer)) {
    raised.emplace();
    raised->fetch();
  }
  if (view != nullptr) view->release();
  if (raised) {
    parser.failed.set_exception(*raised);
  } else if (status == json_status::ok) {
    return true;
  } else if (error == json_error::out_of_memory) {
    parser.failed.set_memory_error();
  } else {
    // Characters for a str stream, bytes for a bytes stream, and lines and
    // columns counted as json.JSONDecodeError counts them on the whole text.
    const json_position at = in_stream(parser, parser.core->error_position());
    const bool bytes = parser.kind == chunk_kind::bytes;
    const std::uint64_t pos = bytes ? at.byte : at.character;
    const std::uint64_t line_start = bytes ? at.line_start_byte : at.line_start_character;
    parser.failed.set_malformed(error, pos, at.line, pos - line_start + 1);
  }
  parser.failed.raise(state_of(Py_TYPE(self)));
  return false;
}

PyObject* type_error(const char* format, PyObject* chunk) {
  python::reference name = python::reference::take(PyType_GetName(Py_TYPE(chunk)));
  if (!name) return nullptr;
  return PyErr_Format(PyExc_TypeError, format, name.get());
}

// With several values: where the core found data after a whole value, the
// next value begins, read by a new core parser from that byte on, as often
// as the chunk holds values. The status of the last core parser's feed.
// `chunk_start` is where the chunk `bytes` begins in the stream; `refused`
// is set when a core parser's memory is refused, with the chunk read up to
// the value that could not begin.
json_status read_further_values(stream_parser& parser, std::string_view bytes,
                                std::uint64_t chunk_start, json_status status, bool& refused,
                                bool& builder_failed) noexcept {
  while (status == json_status::failed && parser.core->error() == json_error::extra_data) {
    // A top-level number is whole once a byte after it shows it; the core
    // stopped at that byte before ending it.
    if (!parser.core->complete() && !parser.builder.end_top_level_number()) {
      builder_failed = true;
      return json_status::failed;
    }
    const json_position next = in_stream(parser, parser.core->error_position());
    const json_input input =
        parser.kind == chunk_kind::text ? json_input::utf8_with_surrogates : json_input::utf8;
    std::optional<json_parser> fresh = json_parser::try_make(parser.builder, input);
    if (!fresh) {
      refused = true;
      return json_status::failed;
    }
    parser.core = std::move(fresh);
    parser.base = next;
    status = parser.core->feed(bytes.substr(next.byte - chunk_start));
  }
  return status;
}

// The bytes of `chunk` for a parser that reads `kind` (none before the first
// chunk): which kind the chunk is, or none with an exception set and nothing
// changed. An exact bytes object and an ASCII str are read where they lie;
// any other bytes-like object is asked for a view of its bytes, which `view`
// holds until it is released.
chunk_kind chunk_bytes(stream_parser& parser, PyObject* chunk, std::string_view& bytes,
                       byte_view& view) {
  if (PyBytes_CheckExact(chunk)) {
    if (parser.kind == chunk_kind::text) {
      type_error("this parser reads str; the chunk is '%U'", chunk);
      return chunk_kind::none;
    }
    bytes = {PyBytes_AS_STRING(chunk), static_cast<std::size_t>(PyBytes_GET_SIZE(chunk))};
    return chunk_kind::bytes;
  }
  if (PyUnicode_Check(chunk)) {
    if (parser.kind == chunk_kind::bytes) {
      type_error("this parser reads bytes-like objects; the chunk is '%U'", chunk);
      return chunk_kind::none;
    }
    // An ASCII str is its own UTF-8 form, read here without a call.
    if (PyUnicode_IS_ASCII(chunk)) {
      bytes = {static_cast<const char*>(PyUnicode_DATA(chunk)),
               static_cast<std::size_t>(PyUnicode_GET_LENGTH(chunk))};
    } else if (!parser.encoder.encode(chunk, bytes)) {
      PyErr_NoMemory();
      return chunk_kind::none;
    }
    return chunk_kind::text;
  }
  if (PyObject_CheckBuffer(chunk)) {
    if (parser.kind == chunk_kind::text) {
      type_error("this parser reads str; the chunk is '%U'", chunk);
      return chunk_kind::none;
    }
    if (!view.acquire(chunk)) return chunk_kind::none;
    bytes = view.bytes();
    return chunk_kind::bytes;
  }
  type_error("chunk must be str or a bytes-like object, not '%U'", chunk);
  return chunk_kind::none;
}

// What follows the core's feed of a chunk that it did not read whole, or
// whose open parts the builder could not keep: the builder keeps what lies
// in the chunk whatever stopped the core, and the parser goes on or fails.
// `builder_failed` is set when a consumer's refusal came from the builder,
// with an exception set; `view` holds the chunk's bytes where they were
// asked for (null where they lie in the chunk).
bool end_chunk(PyObject* self, stream_parser& parser, json_status status, bool builder_failed,
               byte_view* view) {
  // A parse error leaves a value to show, up to the offending byte; an
  // exception from the interpreter does not.
  bool interrupted = false;
  if (status != json_status::ok) {
    const json_error error = parser.core->error();
    interrupted = error == json_error::stopped_by_consumer || error == json_error::out_of_memory;
  }
  const bool kept = parser.builder.end_feed(!builder_failed && !interrupted) && !builder_failed;
  if (kept && status == json_status::ok) {
    // The chunk read whole: nothing to conclude.
    if (view != nullptr) view->release();
    parser.encoder.trim();
    return true;
  }
  // The module's state is looked up only to raise.
  const bool going_on = conclude(self, parser, status, kept, view);
  parser.encoder.trim();
  return going_on;
}

// Any chunk, the first among them: its type checked, its bytes had (a str
// with characters beyond ASCII encoded, a bytes-like object's view asked
// for), the core parser made, and several values read on.
bool feed_any_chunk(PyObject* self, stream_parser& parser, PyObject* chunk) {
  // Nothing changes until the chunk's bytes are at hand: a chunk of the
  // wrong type, or one whose bytes cannot be had (its encoding's memory
  // refused, its buffer refused), leaves the parser as it was.
  std::string_view bytes;
  byte_view view;
  const chunk_kind kind = chunk_bytes(parser, chunk, bytes, view);
  if (kind == chunk_kind::none) return false;
  if (!parser.core && !start(parser, kind == chunk_kind::text ? json_input::utf8_with_surrogates
                                                              : json_input::utf8)) {
    return false;
  }
  parser.kind = kind;

  parser.builder.begin_feed(bytes);
  json_status status;
  bool refused = false;
  bool builder_failed = false;  // with an exception set, as a consumer's refusal
  if (parser.multiple) {
    const std::uint64_t chunk_start = in_stream(parser, parser.core->position()).byte;
    status = parser.core->feed(bytes);
    status = read_further_values(parser, bytes, chunk_start, status, refused, builder_failed);
  } else {
    status = parser.core->feed(bytes);
  }
  if (refused) {
    // What was read stays; the parser cannot go on without the memory for
    // the next value, and fails as when the value cannot be built.
    if (!parser.builder.end_feed(true)) PyErr_Clear();
    view.release();
    parser.failed.set_memory_error();
    parser.failed.raise(state_of(Py_TYPE(self)));
    return false;
  }
  return end_chunk(self, parser, status, builder_failed, &view);
}

// The bytes of a chunk that need no work to be had, for a parser that has
// begun one value of the chunk's kind: an exact str of ASCII, which is its
// own UTF-8, or an exact bytes object. False for any other chunk.
bool bytes_at_hand(const stream_parser& parser, PyObject* chunk, std::string_view& bytes) noexcept {
  if (!parser.core || parser.multiple) return false;
  if (parser.kind == chunk_kind::text) {
    if (!PyUnicode_CheckExact(chunk) || !PyUnicode_IS_ASCII(chunk)) return false;
    bytes = {static_cast<const char*>(PyUnicode_DATA(chunk)),
             static_cast<std::size_t>(PyUnicode_GET_LENGTH(chunk))};
    return true;
  }
  if (parser.kind != chunk_kind::bytes || !PyBytes_CheckExact(chunk)) return false;
  bytes = {PyBytes_AS_STRING(chunk), static_cast<std::size_t>(PyBytes_GET_SIZE(chunk))};
  return true;
}

// What feed() and feed_value() share: parses `chunk`; false with an
// exception set. Runs with parser.running set. A stream's chunks after its
// first are nearly all of the one kind whose bytes are at hand, read here
// with nothing more than the core's feed and the builder's end of it.
bool feed_chunk(PyObject* self, stream_parser& parser, PyObject* chunk) {
  std::string_view bytes;
  if (!bytes_at_hand(parser, chunk, bytes)) return feed_any_chunk(self, parser, chunk);
  parser.builder.begin_feed(bytes);
  const json_status status = parser.core->feed(bytes);
  if (status != json_status::ok) return end_chunk(self, parser, status, false, nullptr);
  if (parser.builder.end_feed(true)) return true;
  // The open parts could not be kept: the builder's exception is the
  // parser's failure.
  return conclude(self, parser, status, false, nullptr);
}

// Whether a feed may begin; false with the exception that says why set.
bool may_feed(PyObject* self, const stream_parser& parser) {
  if (parser.running) {
    already_running();
    return false;
  }
  if (parser.failed.failed()) {
    parser.failed.raise(state_of(Py_TYPE(self)));
    return false;
  }
  if (parser.finished) {
    PyErr_SetString(PyExc_RuntimeError, "feed() after finish()");
    return false;
  }
  return true;
}

PyObject* parser_feed(PyObject* self, PyObject* chunk) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    stream_parser& parser = parser_of(self);
    if (!may_feed(self, parser)) return nullptr;
    // Running from here on: a bytes-like chunk's export and release run
    // Python code (__buffer__ and __release_buffer__ from 3.12) that may
    // reach this parser.
    running_scope running(parser);
    if (!feed_chunk(self, parser, chunk)) return nullptr;
    Py_RETURN_NONE;
  });
}

// feed(chunk) and then value, in one call.
PyObject* parser_feed_value(PyObject* self, PyObject* chunk) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    stream_parser& parser = parser_of(self);
    if (!may_feed(self, parser)) return nullptr;
    running_scope running(parser);
    if (!feed_chunk(self, parser, chunk)) return nullptr;
    return parser.builder.value(true);
  });
}

PyObject* parser_finish(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    stream_parser& parser = parser_of(self);
    const module_state& state = state_of(Py_TYPE(self));
    if (parser.running) return already_running();
    if (parser.failed.failed()) return parser.failed.raise(state);
    running_scope running(parser);
    if (!parser.finished) {
      // Several values may be none at all, or end with white space.
      const bool nothing_begun = parser.multiple && (!parser.core || !parser.core->started());
      if (!nothing_begun) {
        if (!start(parser, json_input::utf8)) return nullptr;
        if (!conclude(self, parser, parser.core->finish(), true, nullptr)) return nullptr;
      }
      parser.finished = true;
    }
    if (parser.multiple) return parser.builder.take_completed();
    return parser.builder.value(true);
  });
}

PyObject* parser_value(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    stream_parser& parser = parser_of(self);
    // Read while a call runs (from a finalizer), the value is given as it
    // stands. Otherwise the open string is placed first, which may run a
    // finalizer that comes back here.
    if (parser.running) return parser.builder.value(false);
    running_scope running(parser);
    return parser.builder.value(true);
  });
}

PyObject* parser_take(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    stream_parser& parser = parser_of(self);
    if (!parser.multiple) {
      PyErr_SetString(PyExc_RuntimeError, "take() needs a parser made with Parser(multiple=True)");
      return nullptr;
    }
    return parser.builder.take_completed();
  });
}

PyObject* parser_snapshot(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    stream_parser& parser = parser_of(self);
    if (parser.running) return parser.builder.snapshot(false);
    running_scope running(parser);
    return parser.builder.snapshot(true);
  });
}

// "/a/0/b~1c": a path as a JSON Pointer (RFC 6901), "" for the top level.
python::reference json_pointer(PyObject* path) {
  python::reference pointer = python::reference::take(PyUnicode_New(0, 0));
  for (Py_ssize_t i = 0; pointer && i < PyTuple_GET_SIZE(path); ++i) {
    PyObject* step = PyTuple_GET_ITEM(path, i);
    python::reference text =
        python::reference::take(PyUnicode_Check(step) ? Py_NewRef(step) : PyObject_Str(step));
    if (!text) return {};
    if (PyUnicode_FindChar(text.get(), '~', 0, PyUnicode_GET_LENGTH(text.get()), 1) >= 0 ||
        PyUnicode_FindChar(text.get(), '/', 0, PyUnicode_GET_LENGTH(text.get()), 1) >= 0) {
      // ~ first, so that the ~ of ~1 is not escaped again.
      python::reference tilde = python::reference::take(PyUnicode_FromString("~"));
      python::reference tilde0 = python::reference::take(PyUnicode_FromString("~0"));
      python::reference slash = python::reference::take(PyUnicode_FromString("/"));
      python::reference tilde1 = python::reference::take(PyUnicode_FromString("~1"));
      if (!tilde || !tilde0 || !slash || !tilde1) return {};
      text = python::reference::take(PyUnicode_Replace(text.get(), tilde.get(), tilde0.get(), -1));
      if (!text) return {};
      text = python::reference::take(PyUnicode_Replace(text.get(), slash.get(), tilde1.get(), -1));
      if (!text) return {};
    }
    pointer = python::reference::take(PyUnicode_FromFormat("%U/%U", pointer.get(), text.get()));
  }
  return pointer;
}

// The recorded changes as Change tuples.
PyObject* render_changes(stream_parser& parser, const module_state& state) {
  // Made at its length, each item set once: nothing else can add changes
  // while the parser is running.
  python::reference list =
      python::reference::take(PyList_New(static_cast<Py_ssize_t>(parser.builder.change_count())));
  if (!list) return nullptr;
  Py_ssize_t filled = 0;
  const auto change_alloc = reinterpret_cast<allocfunc>(
      PyType_GetSlot(reinterpret_cast<PyTypeObject*>(state.change_type), Py_tp_alloc));
  bool ok = true;
  parser.builder.drain_changes([&](value_builder::change&& made) {
    if (!ok) return;
    // A tuple of three of the named tuple's class, as tuple.__new__(Change,
    // ...) makes it: the class is a tuple with properties and no slots.
    PyObject* item = change_alloc(reinterpret_cast<PyTypeObject*>(state.change_type), 3);
    if (item == nullptr) {
      ok = false;
      return;
    }
    PyTuple_SET_ITEM(item, 0, Py_NewRef(state.change_ops[static_cast<std::size_t>(made.op)]));
    PyTuple_SET_ITEM(item, 1, made.path.release());
    PyTuple_SET_ITEM(item, 2, made.value.release());
    PyList_SET_ITEM(list.get(), filled++, item);
  });
  if (!ok) {
    // The items not made are null in the list, which its release skips.
    return nullptr;
  }
  return list.release();
}

// The recorded changes as JSON Patch operations (RFC 6902): add and replace,
// a string's growth as the replace of the whole string so far, completion
// left out. The values are fresh (an empty container, an immutable leaf), so
// that no later feed changes them.
PyObject* render_json_patch(stream_parser& parser, const module_state& state) {
  python::reference list = python::reference::take(PyList_New(0));
  if (!list) return nullptr;
  bool ok = true;
  parser.builder.drain_changes([&](value_builder::change&& made) {
    if (!ok || made.op == value_builder::change_op::complete) return;
    python::reference value = std::move(made.value);
    PyObject* op = state.change_ops[static_cast<std::size_t>(made.op)];
    if (made.op == value_builder::change_op::append) {
      op = state.change_ops[static_cast<std::size_t>(value_builder::change_op::replace)];
      value = made.whole ? std::move(made.whole)
                         : python::reference::take(parser.builder.open_string_text());
    }
    python::reference pointer = json_pointer(made.path.get());
    python::reference operation = python::reference::take(PyDict_New());
    ok = value && pointer && operation &&
         PyDict_SetItem(operation.get(), state.patch_keys[0], op) == 0 &&
         PyDict_SetItem(operation.get(), state.patch_keys[1], pointer.get()) == 0 &&
         PyDict_SetItem(operation.get(), state.patch_keys[2], value.get()) == 0 &&
         PyList_Append(list.get(), operation.get()) == 0;
  });
  return ok ? list.release() : nullptr;
}

// changes(*, json_patch=False), called after every chunk: the call without
// arguments parses nothing.
bool changes_arguments(Py_ssize_t positional, PyObject* names, PyObject* const* args,
                       int& json_patch) {
  if (positional != 0) {
    PyErr_Format(PyExc_TypeError, "changes() takes no positional arguments (%zd given)",
                 positional);
    return false;
  }
  const Py_ssize_t named = names == nullptr ? 0 : PyTuple_GET_SIZE(names);
  for (Py_ssize_t i = 0; i < named; ++i) {
    PyObject* name = PyTuple_GET_ITEM(names, i);
    if (PyUnicode_CompareWithASCIIString(name, "json_patch") != 0) {
      PyErr_Format(PyExc_TypeError, "changes() got an unexpected keyword argument '%U'", name);
      return false;
    }
    json_patch = PyObject_IsTrue(args[i]);
    if (json_patch < 0) return false;
  }
  return true;
}

PyObject* parser_changes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* names) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    int json_patch = 0;
    if (!changes_arguments(PyVectorcall_NARGS(nargs), names, args, json_patch)) return nullptr;
    stream_parser& parser = parser_of(self);
    const module_state& state = state_of(Py_TYPE(self));
    if (!parser.tracking) {
      PyErr_SetString(PyExc_RuntimeError,
                      "changes() needs a parser made with Parser(track_changes=True)");
      return nullptr;
    }
    if (parser.running) return already_running();
    running_scope running(parser);
    if (!parser.builder.record_open_string_growth()) return nullptr;
    return json_patch ? render_json_patch(parser, state) : render_changes(parser, state);
  });
}

PyObject* parser_state(PyObject* self, void*) {
  const stream_parser& parser = parser_of(self);
  const module_state& state = state_of(Py_TYPE(self));
  std::size_t member = 0;  // EMPTY
  if (parser.core) {
    if (parser.core->complete()) {
      // With several values, a whole one has moved to those taken.
      member = parser.multiple ? 0 : 2;
    } else if (parser.core->started()) {
      member = 1;
    }
  }
  return Py_NewRef(state.state_members[member]);
}

PyObject* parser_closing(PyObject* self, void*) {
  const stream_parser& parser = parser_of(self);
  if (!parser.core) return PyUnicode_New(0, 0);
  const std::size_t length = parser.core->closing_length();
  PyObject* closing = PyUnicode_New(static_cast<Py_ssize_t>(length), 127);
  if (closing == nullptr) return nullptr;
  parser.core->write_closing(static_cast<char*>(PyUnicode_DATA(closing)));
  return closing;
}

PyObject* parser_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"partial_strings", "track_changes", "multiple", nullptr};
  int partial_strings = 1;
  int track_changes = 0;
  int multiple = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$ppp:Parser", const_cast<char**>(keywords),
                                   &partial_strings, &track_changes, &multiple)) {
    return nullptr;
  }
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<parser_object*>(self)->parser = nullptr;
  python::reference owned = python::reference::take(self);
  auto* parser =
      new (std::nothrow) stream_parser(partial_strings != 0, track_changes != 0, multiple != 0);
  if (parser == nullptr) return PyErr_NoMemory();
  reinterpret_cast<parser_object*>(self)->parser = parser;
  return owned.release();
}

int parser_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (const stream_parser* parser = reinterpret_cast<parser_object*>(self)->parser) {
    if (int visited = parser->builder.traverse(visit, arg)) return visited;
    return parser->failed.traverse(visit, arg);
  }
  return 0;
}

// Breaks a reference cycle through the parser (its value holding the parser
// itself, say). The parser is then done: a feed raises as after finish(),
// and the value is None.
int parser_clear(PyObject* self) {
  if (stream_parser* parser = reinterpret_cast<parser_object*>(self)->parser) {
    if (!parser->running) {
      parser->finished = true;
      parser->builder.clear();
      parser->failed.clear();
    }
  }
  return 0;
}

void parser_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  delete std::exchange(reinterpret_cast<parser_object*>(self)->parser, nullptr);
  auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free(self);
  Py_DECREF(type);
}

PyMethodDef parser_methods[] = {
    {"feed", parser_feed, METH_O,
     "feed($self, chunk, /)\n--\n\n"
     "Parses the next chunk of the text: a str, or a bytes-like object holding UTF-8.\n"
     "The first chunk fixes which of the two the parser reads. Raises MalformedJSON\n"
     "when the text can no longer be JSON, and again on every later call."},
    {"feed_value", parser_feed_value, METH_O,
     "feed_value($self, chunk, /)\n--\n\n"
     "Parses the next chunk, as feed() does, and returns the value so far, as the\n"
     "value property does: one call for the loop that reads the value after each chunk."},
    {"finish", parser_finish, METH_NOARGS,
     "finish($self, /)\n--\n\n"
     "The text has ended: ends a trailing number and returns the final value. Raises\n"
     "MalformedJSON when the text is not a whole JSON value."},
    {"changes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(parser_changes)),
     METH_FASTCALL | METH_KEYWORDS,
     "changes($self, /, *, json_patch=False)\n--\n\n"
     "What changed in the value since the last call (since the start for the first),\n"
     "in text order, as Change(op, path, value) tuples, and forgets it; with\n"
     "json_patch, as RFC 6902 operations. Needs Parser(track_changes=True)."},
    {"take", parser_take, METH_NOARGS,
     "take($self, /)\n--\n\n"
     "The values completed since the last call, oldest first, which the parser then\n"
     "lets go of. Needs Parser(multiple=True)."},
    {"snapshot", parser_snapshot, METH_NOARGS,
     "snapshot($self, /)\n--\n\n"
     "A deep copy of the value: new dicts and lists, which later feeds never change."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef parser_getset[] = {
    {"value", parser_value, nullptr,
     "The value of what has arrived, updated in place as members arrive; None until\n"
     "something shows. A string still open is a str that grows in place while only\n"
     "the value holds it; a str anyone else holds never changes, and the next read\n"
     "then copies the string so far.",
     nullptr},
    {"state", parser_state, nullptr, "State.EMPTY, State.PARTIAL or State.COMPLETE.", nullptr},
    {"closing", parser_closing, nullptr,
     "The closing string of the text fed so far, as\n"
     "kerbrin.get_closing_string_for_partial_json gives it; after MalformedJSON, that of\n"
     "the text before the offending character.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot parser_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Parser(*, partial_strings=True, track_changes=False, multiple=False)\n--\n\n"
                    "Reads one JSON text fed in chunks, and shows its value as it arrives. With\n"
                    "partial_strings, a string shows its text so far; without, only once closed.")},
    {Py_tp_new, reinterpret_cast<void*>(parser_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(parser_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(parser_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(parser_clear)},
    {Py_tp_methods, parser_methods},
    {Py_tp_getset, parser_getset},
    {0, nullptr},
};

// Not a base type: a subclass could not change what the parser does, and
// every method may take its type's module state as this module's.
PyType_Spec parser_type_definition = {
    "kerbrin_stream.Parser",
    sizeof(parser_object),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    parser_slots,
};

}  // namespace

PyObject* make_parser_type(PyObject* module) {
  return PyType_FromModuleAndSpec(module, &parser_type_definition, nullptr);
}

}  // namespace kerbrin::stream
