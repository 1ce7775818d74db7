// The consumer that builds the Python value of what the parser reports, in
// place: a container is made at its bracket and filled as its members
// arrive, and the string still open is turned into a str only when the value
// is read.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "byte_buffer.hpp"
#include "key_cache.hpp"
#include "nothrow_vector.hpp"
#include "kerbrin/json_parser.hpp"
#include "reference.hpp"
#include "shown_string.hpp"

namespace kerbrin::stream {

class value_builder final : public json_consumer {
 public:
  value_builder(bool partial_strings, bool track_changes, bool multiple) noexcept
      : partial_strings_(partial_strings), track_(track_changes), multiple_(multiple) {}

  // What changed in the value, recorded in text order while changes are
  // tracked; the Parser renders them as Change tuples or JSON Patch.
  enum class change_op : unsigned char { add, append, replace, complete };
  struct change {
    change_op op;
    python::reference path;   // a tuple of keys and indices
    python::reference value;  // for append, the text added
    // For an append whose string closed in the window, the whole string;
    // null when the string is still open (its text so far is the whole).
    python::reference whole;
  };

  // Around each feed: `chunk` is the bytes the parser reads, which stay
  // valid until end_feed, so that a string or number that arrives whole is
  // read where it lies. end_feed keeps what is still open and puts the open
  // string into its place; after a feed that an exception stopped (`built`
  // false) only the first. False, with an exception set, when memory runs
  // out.
  void begin_feed(std::string_view chunk) noexcept { chunk_ = chunk; }
  // Inline for the chunk of a stream that leaves nothing in the chunk to
  // keep and no open string to place, nearly every one.
  bool end_feed(bool built) noexcept {
    if (text_.in_chunk.empty() && number_.in_chunk.empty() &&
        !(built && in_string_ && partial_strings_ && slot_ == slot::none)) {
      chunk_ = {};
      return true;
    }
    return end_feed_slow(built);
  }

  // The value so far, a new reference (None before it has begun). `settled`
  // is false while a feed runs on the parser (a finalizer reading it): the
  // value is then given as it stands, without making the open string.
  // Null with an exception set when the open string cannot be made.
  PyObject* value(bool settled) noexcept {
    if (settled && in_string_ && stale_ && slot_ != slot::none && !show_stale_open_string()) {
      return nullptr;
    }
    return Py_NewRef(top_ ? top_.get() : Py_None);
  }

  // With several values in the stream: ends the top-level number that the
  // byte after it ended, which a parser of one text takes for extra data
  // before the number is ended. False with an exception set.
  bool end_top_level_number() noexcept;
  // With several values in the stream: a new list of the values completed
  // since the last call, oldest first, which the builder then lets go of;
  // null with an exception set.
  PyObject* take_completed() noexcept;

  // A new deep copy of the value so far (None before it has begun), or null
  // with an exception set; `settled` as for value().
  PyObject* snapshot(bool settled) noexcept;

  // Records the open string's growth since it was last recorded, so that
  // what was recorded replays to the value; false with MemoryError set.
  bool record_open_string_growth() noexcept;
  std::size_t change_count() const noexcept { return changes_.size(); }
  // Hands every recorded change to `each`, oldest first, and forgets them.
  template <class Each>
  void drain_changes(Each&& each) noexcept {
    changes_.drain(each);
  }
  // The open string's text so far, a new str (null with an exception set).
  PyObject* open_string_text() const noexcept;

  int traverse(visitproc visit, void* arg) const noexcept;
  // Lets go of every object; the builder then holds no value.
  void clear() noexcept;

  bool begin_array() override;
  bool end_array() override;
  bool begin_object() override;
  bool end_object() override;
  bool begin_key() override;
  bool key_text(std::string_view utf8) override;
  bool end_key() override;
  bool begin_string() override;
  bool string_text(std::string_view utf8) override;
  bool end_string() override;
  bool begin_number() override;
  bool number_text(std::string_view ascii) override;
  bool end_number(bool integer) override;
  bool literal(json_literal value) override;
  // A key, string or number whole in the chunk, as its begin, piece and end
  // calls would build it, without the pieces' bookkeeping.
  bool whole_key(std::string_view utf8) override;
  bool whole_string(std::string_view utf8) override;
  bool whole_number(std::string_view ascii, bool integer) override;

 private:
  // An open array or object. The builder holds its own reference to each
  // (the caller may take it out of the value, or a finalizer may drop it
  // from there), and writes into it only through calls that check what they
  // are given.
  struct frame {
    python::reference container;
    python::reference key;  // an object's key whose value has not begun yet
    bool is_object;
    // While changes are tracked: the container's path, and for an array the
    // number of elements the text has given it. For an object, the number of
    // keys it has been given, tracked or not.
    python::reference path;
    Py_ssize_t count = 0;
    // The place of the key cache's remembered keys (key_cache::expected)
    // for an object, and for an array that of the objects in it: the key
    // the container is the value of, or for an array's element the array's
    // own place. Only compared, never read through.
    const void* place = nullptr;
  };
  using frame_stack = nothrow_vector<frame>;

  // begin_array and begin_object: a new list or dict, placed where the value
  // stands and open for its members.
  bool begin_container(bool object);
  // end_feed where the chunk leaves text to keep or an open string to place.
  bool end_feed_slow(bool built) noexcept;
  // Shows the open string's text that arrived since it was last shown;
  // false with an exception set.
  bool show_stale_open_string() noexcept;

  // The text of the key, string or number being read: the first piece alone
  // where it lies in the chunk while nothing else has come, or all pieces
  // copied into `copied`.
  struct text_parts {
    std::string_view in_chunk;
    byte_buffer copied;

    void reset() noexcept {
      in_chunk = {};
      copied.clear();
    }
    std::string_view view() const noexcept { return in_chunk.empty() ? copied.view() : in_chunk; }
    // Copies what lies in the chunk, before the chunk goes away; false when
    // the memory is refused.
    bool keep() noexcept {
      if (in_chunk.empty()) return true;
      const bool kept = copied.assign(in_chunk);
      in_chunk = {};
      return kept;
    }
  };

  // Where the open string sits in the value: nowhere yet, the top level, an
  // index of the innermost array, or a key of the innermost object.
  enum class slot : unsigned char { none, top, index, key };

  bool add_piece(text_parts& parts, std::string_view piece);
  bool copy_piece(text_parts& parts, std::string_view piece);
  // The int or float of a number's text, attached where the next value goes;
  // the number's text is let go.
  bool place_number(std::string_view text, bool integer);
  // Adds `value` (a new reference) where the next value goes. While changes
  // are tracked, records its add (or replace) with `shown` as the change's
  // value, and its completion when `complete`; `path`, when given, receives
  // its path.
  bool attach(python::reference value, PyObject* shown, bool complete,
              python::reference* path = nullptr);
  // attach while changes are tracked.
  bool attach_tracked(python::reference value, PyObject* shown, bool complete,
                      python::reference* path);
  // The path of the value that begins now as `key`'s member of the innermost
  // object (null key: the next element of the innermost array, or the top
  // level); null with an exception set.
  python::reference path_of_next(PyObject* key);
  bool record(change_op op, python::reference path, PyObject* value, python::reference whole = {});
  // The top-level value is whole: with several values, it moves to the
  // completed ones, and the next value's paths begin with the next index.
  bool top_completed();
  // The key of the innermost object's member whose value begins now, taken
  // from its frame; null with SystemError set when there is none.
  python::reference take_member_key();
  // Puts `text` at the open string's slot, in place of what is there; at an
  // index of a list, only in place of `shown_before`, the str this builder
  // put there. `still_open` when the string goes on, so that the next read
  // looks for the entry that now holds `text`.
  bool place(python::reference text, PyObject* shown_before, bool still_open);
  bool place_open_string();
  // Remembers the position of the slot's entry in `dict` when it holds
  // `shown` there; else forgets it.
  void find_entry(PyObject* dict, PyObject* shown) noexcept;
  // Whether the entry of `dict` at `position` (PyDict_Next's; none when
  // negative) holds the slot's key and `shown`.
  bool entry_holds(PyObject* dict, Py_ssize_t position, PyObject* shown) const noexcept;
  // 1 when the open string's slot still holds the str shown, 0 when it
  // holds something else, -1 with an exception set.
  int shown_in_slot();
  // Shows the text that arrived since the open string was last shown.
  bool show_open_string();
  // The str of an object's key: `member` keys before it in its object,
  // whose frame's place is `place`, with `depth` open containers outside it.
  python::reference key_object(std::string_view utf8, const void* place, std::size_t depth,
                               std::size_t member);
  // key_object for a key other than the one remembered at its place.
  python::reference key_object_unexpected(std::string_view utf8, const void* place,
                                          std::size_t depth, std::size_t member);

  frame_stack frames_;
  python::reference top_;  // the top-level value, once it has begun

  bool partial_strings_;
  bool track_;
  bool multiple_;
  Py_ssize_t value_index_ = 0;   // with several values, the index of the one in progress
  python::reference completed_;  // with several values, a list of those not yet taken
  bool in_string_ = false;
  bool stale_ = false;  // the open string has text its placed str lacks
  slot slot_ = slot::none;
  Py_ssize_t slot_index_ = 0;
  // The str put at the slot, held so that the comparison that finds it
  // there again cannot be fooled by a new object at a freed one's address.
  shown_string shown_;
  python::reference slot_key_;
  // The position of the slot's entry in its dict, for PyDict_Next, while
  // the str put there was last found there; -1 when unknown.
  Py_ssize_t slot_entry_ = -1;

  text_parts text_;
  text_parts number_;
  std::string_view chunk_;

  key_cache keys_;

  nothrow_vector<change> changes_;
  // The open string's path once it shows, and how many bytes of its text
  // have been recorded.
  python::reference string_path_;
  std::size_t recorded_ = 0;
};

}  // namespace kerbrin::stream
