// The one place that includes Python.h. Built against the 3.8 stable ABI.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarn::py {

// Owned reference; releases on destruction.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* o) : o_(o) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : o_(other.release()) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(o_);
      o_ = other.release();
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(o_); }
  PyObject* get() const { return o_; }
  PyObject* release() {
    PyObject* o = o_;
    o_ = nullptr;
    return o;
  }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  PyObject* o_ = nullptr;
};

// UTF-8 text of a str; nullopt with the interpreter's error set on failure.
bool to_utf8(PyObject* str, std::string& out);

// The bytes of a str encoded with the file-system encoding (surrogateescape:
// a path that is not UTF-8 comes back as its own bytes).
bool to_fs_bytes(PyObject* str, std::string& out);

// Raised for a C++ defect that escapes into a Python entry point; derives from
// BaseException so ordinary `except Exception` does not swallow it.
PyObject* defect_exception_type();
void raise_defect(const char* what);

// Registers the five classes; defined with the classes.
bool add_classes(PyObject* module);

// The name of `o`'s type, for messages ("int", "_Job").
std::string type_name(PyObject* o);

// Sets TypeError "argument '<arg>': expected <expected>, got <o's type>": the
// message for an argument of the wrong type. Returns false for chaining.
bool wrong_type(const char* arg, const char* expected, PyObject* o);

// Binds positional and keyword arguments to `names` (all required unless
// `required` says fewer); missing, surplus, repeated and unknown arguments
// raise TypeError naming `fn`. Borrowed references go to `out` (null for an
// optional argument not given).
bool bind_args(const char* fn, PyObject* args, PyObject* kwargs,
               std::initializer_list<const char*> names, size_t required, PyObject** out);

// A str argument as UTF-8 text; TypeError naming `arg` for another type.
bool str_arg(const char* arg, PyObject* o, std::string& out);

// A list (or other sequence, never a single str) of str as texts; TypeError
// naming `arg` for anything else. `fs_encoding` encodes as the file-system
// does (undecodable bytes carried as lone surrogates become those bytes).
bool str_list_arg(const char* arg, PyObject* o, std::vector<std::string>& out,
                  bool fs_encoding = false);

// A dict (or subclass) as (key, value) texts in its stored order, without
// calling a subclass's methods. A non-str key or value raises TypeError
// without an argument name.
bool str_dict_items(PyObject* dict, std::vector<std::pair<std::string, std::string>>& out);

// Runs `body` and turns a C++ exception escaping it into the defect
// exception, so none crosses into the interpreter.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    raise_defect(e.what());
  } catch (...) {
    raise_defect("unknown C++ exception");
  }
  if constexpr (std::is_integral_v<decltype(body())>) {
    return -1;
  } else {
    return {};
  }
}

// Appends `name` to the module's __all__ (created on first use), then sets the
// attribute. Steals `value`.
bool register_attribute(PyObject* module, const char* name, PyObject* value);

}  // namespace tarn::py
