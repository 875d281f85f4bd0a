// The one place that includes Python.h. Built against the 3.8 stable ABI.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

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

// Raised for a C++ defect that escapes into a Python entry point; derives from
// BaseException so ordinary `except Exception` does not swallow it.
PyObject* defect_exception_type();
void raise_defect(const char* what);

// Registers the five classes; defined with the classes.
bool add_classes(PyObject* module);

// Appends `name` to the module's __all__ (created on first use), then sets the
// attribute. Steals `value`.
bool register_attribute(PyObject* module, const char* name, PyObject* value);

}  // namespace tarn::py
