// The error value of the classes' methods and its conversion into a Python
// exception on the way out. Argument errors are not among them: those are
// raised where the arguments are read.
#pragma once

#include <variant>

#include "core/error.h"
#include "python/py.h"

namespace tarn::py {

struct ModuleError {
  // A kit error: RuntimeError with its display text.
  struct Sdk {
    Error error;
  };
  // A Python exception, raised again unchanged.
  struct Python {
    PyObject* type;
    PyObject* value;
    PyObject* traceback;
  };
  // A context chain: RuntimeError with the outermost message only.
  struct Chain {
    Error error;
  };
  std::variant<Sdk, Python, Chain> kind;

  // Takes the interpreter's current exception.
  static ModuleError fetch();
};

// Sets the Python exception for `e` (consuming what it holds); returns null
// so callers can `return raise(...)`.
PyObject* raise(ModuleError e);

}  // namespace tarn::py
