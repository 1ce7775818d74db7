// The module's per-interpreter state: the types and objects every parser
// reaches through its own type, so that nothing is shared between
// interpreters and each module object owns what it made.
#pragma once

#include <Python.h>

namespace kerbrin::stream {

struct module_state {
  PyObject* parser_type;        // Parser
  PyObject* malformed_json;     // MalformedJSON
  PyObject* json_decode_error;  // json.JSONDecodeError, MalformedJSON's base
  PyObject* state_enum;         // State
  // State.EMPTY, State.PARTIAL, State.COMPLETE, in that order.
  PyObject* state_members[3];
  PyObject* change_type;  // Change, a named tuple (op, path, value)
  // "add", "append", "replace", "complete", in the order of
  // value_builder::change_op; then the keys of a JSON Patch operation,
  // "op", "path", "value".
  PyObject* change_ops[4];
  PyObject* patch_keys[3];
};

// The state of the module that made `type` (one of the module's own types).
inline module_state& state_of(PyTypeObject* type) {
  return *static_cast<module_state*>(PyType_GetModuleState(type));
}

}  // namespace kerbrin::stream
