// `_Job` and `_Function`: the description of a job's main function, its name
// and its environment, converted into the job model when a job is submitted.
#include <fmt/format.h>

#include <new>

#include "core/utf8.h"
#include "python/classes.h"

namespace tarn::py {
namespace {

// ---- pickling through cloudpickle ----

// The serialised bytes of `obj`, or false with the Python error set.
bool pickle_dumps(PyObject* obj, std::string& out) {
  // The names are interned on the first call and kept for the life of the process.
  static PyObject* module_name = PyUnicode_InternFromString("cloudpickle");
  static PyObject* dumps_name = PyUnicode_InternFromString("dumps");
  if (module_name == nullptr || dumps_name == nullptr) return false;
  // Imported on every call; after the first, the import finds the module already in sys.modules.
  Ref module(PyImport_Import(module_name));
  if (!module) return false;
  Ref dumps(PyObject_GetAttr(module.get(), dumps_name));
  if (!dumps) return false;
  Ref result(PyObject_CallFunctionObjArgs(dumps.get(), obj, nullptr));
  if (!result) return false;
  // A bytes result is copied as is. Any other sequence of ints in 0 to 255 is read item by item:
  // [128, 4, 255] gives three bytes, while 256 raises OverflowError. A str is refused by its own
  // check first.
  if (PyBytes_Check(result.get())) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(result.get(), &data, &size) < 0) return false;
    out.assign(data, static_cast<size_t>(size));
    return true;
  }
  // Any other sequence of byte values will do; a str is not one.
  if (PyUnicode_Check(result.get())) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to a list of bytes");
    return false;
  }
  if (!PySequence_Check(result.get())) {
    PyErr_Format(PyExc_TypeError, "expected a sequence of bytes, got %s",
                 type_name(result.get()).c_str());
    return false;
  }
  const Py_ssize_t n = PySequence_Size(result.get());
  if (n < 0) return false;
  std::string bytes;
  bytes.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item(PySequence_GetItem(result.get(), i));
    if (!item) return false;
    if (!PyLong_Check(item.get())) {
      PyErr_Format(PyExc_TypeError, "expected int, got %s", type_name(item.get()).c_str());
      return false;
    }
    // -1 is also a valid value, so it means failure only with an exception pending; a real -1
    // falls to the range check below.
    const long value = PyLong_AsLong(item.get());
    if (value == -1 && PyErr_Occurred()) return false;
    if (value < 0 || value > 255) {
      PyErr_SetString(PyExc_OverflowError, "a byte value must be in 0 to 255");
      return false;
    }
    bytes.push_back(static_cast<char>(value));
  }
  // `out` is written only once every item has passed, so a failure leaves it as it was.
  out = std::move(bytes);
  return true;
}

// ---- _Function ----

PyObject* new_function(job::TarnFunction fn) {
  // Moves `fn` into the zeroed storage by placement new; if allocation fails, `fn` is destroyed
  // with the argument.
  PyObject* self = alloc_instance(Cls::Function);
  if (self == nullptr) return nullptr;
  new (&reinterpret_cast<FunctionObject*>(self)->fn) job::TarnFunction(std::move(fn));
  return self;
}

void function_dealloc(PyObject* self) {
  reinterpret_cast<FunctionObject*>(self)->fn.~TarnFunction();
  free_instance(self);
}

// The source text is stored as given; nothing here compiles or checks it.
PyObject* function_from_code(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    std::string name, code;
    if (!bind_args("from_code", args, kwargs, {"py_name", "py_code"}, 2, a) ||
        !str_arg("py_name", a[0], name) || !str_arg("py_code", a[1], code)) {
      return nullptr;
    }
    return new_function(job::TarnFunction::code(std::move(name), std::move(code)));
  });
}

// Pickles py_obj at once, so later changes to the object do not reach the function; a pickling
// error stays set as the Python exception.
PyObject* function_from_callable(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    std::string name, bytes;
    if (!bind_args("from_callable", args, kwargs, {"py_name", "py_obj"}, 2, a) ||
        !str_arg("py_name", a[0], name) || !pickle_dumps(a[1], bytes)) {
      return nullptr;
    }
    return new_function(job::TarnFunction::callable(std::move(name), std::move(bytes)));
  });
}

PyMethodDef g_function_methods[] = {
    {"from_code",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function_from_code)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC, "from_code(py_name, py_code)\n--\n\n"},
    {"from_callable",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function_from_callable)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC, "from_callable(py_name, py_obj)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_function_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_methods, g_function_methods},
    {0, nullptr},
};

// ---- _Job ----

JobObject* as_job(PyObject* self) { return reinterpret_cast<JobObject*>(self); }

// XDECREF, because main is null while unset.
void job_dealloc(PyObject* self) {
  JobObject* job = as_job(self);
  Py_XDECREF(job->env);
  Py_XDECREF(job->main);
  job->name.~basic_string();
  free_instance(self);
}

// name must be a str and env exactly an `_Env`. main starts unset, so the job cannot be run until
// main is assigned; job_from_py refuses it until then.
PyObject* job_new(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    std::string name;
    if (!bind_args("new", args, kwargs, {"name", "env"}, 2, a) || !str_arg("name", a[0], name)) {
      return nullptr;
    }
    if (!is_instance(a[1], Cls::Env)) return wrong_type("env", "_Env", a[1]), nullptr;
    PyObject* self = alloc_instance(Cls::Job);
    if (self == nullptr) return nullptr;
    JobObject* job = as_job(self);
    new (&job->name) std::string(std::move(name));
    Py_INCREF(a[1]);
    job->env = a[1];  // shared, not copied: later changes are seen until submission
    job->main = nullptr;
    return self;
  });
}

// A new reference to the stored `_Function`, or None when unset; nothing here can fail, so no
// guard is needed.
PyObject* job_get_main(PyObject* self, void*) {
  PyObject* main = as_job(self)->main;
  PyObject* out = main != nullptr ? main : Py_None;
  Py_INCREF(out);
  return out;
}

// Accepts a `_Function`, or None to clear main; deletion raises AttributeError.
int job_set_main(PyObject* self, PyObject* value, void*) {
  return guarded([&]() -> int {
    if (value == nullptr) {
      PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
      return -1;
    }
    PyObject* fresh = nullptr;
    if (value != Py_None) {
      if (!is_instance(value, Cls::Function)) return wrong_type("main", "_Function", value), -1;
      Py_INCREF(value);
      fresh = value;
    }
    PyObject* old = as_job(self)->main;
    as_job(self)->main = fresh;
    Py_XDECREF(old);  // after the swap: releasing may run arbitrary code
    return 0;
  });
}

// A str's debug form: in double quotes, with quotes, backslashes and
// non-printable characters escaped.
void append_debug_str(std::string& out, std::string_view text) {
  out += '"';
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    // next_code_point moves pos past one code point; a printable one is copied as its original
    // bytes, so multi-byte characters keep their encoding.
    const int32_t cp = utf8::next_code_point(text, pos);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    // The ASCII printable range is decided here, so other control characters and 0x7f are escaped.
    // From 0x80 up, str.isprintable decides; if building or calling it fails, the error is cleared
    // and the character is escaped, so the repr never fails on one character.
    bool printable = cp >= 0x20 && cp < 0x7f;
    if (cp >= 0x80) {
      // Control, format, separator (but space), private-use and unassigned
      // characters are the non-printable ones; the interpreter knows them.
      Ref ch(PyUnicode_FromOrdinal(cp));
      Ref yes(ch ? PyObject_CallMethod(ch.get(), "isprintable", nullptr) : nullptr);
      if (!yes) PyErr_Clear();
      printable = yes && yes.get() == Py_True;
    }
    if (printable) {
      out.append(text.substr(start, pos - start));
    } else {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
    }
  }
  out += '"';
}

// The name is shown escaped, and env and main only as addresses, so no env lock is taken. A name
// a<tab>b with no main gives _Job { name: "a\tb", env: Py(0x…), main: None }.
PyObject* job_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    JobObject* job = as_job(self);
    std::string out = "_Job { name: ";
    append_debug_str(out, job->name);
    out += fmt::format(", env: Py({}), main: ", static_cast<const void*>(job->env));
    if (job->main == nullptr) {
      out += "None";
    } else {
      out += fmt::format("Some(Py({}))", static_cast<const void*>(job->main));
    }
    out += " }";
    return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
  });
}

PyMethodDef g_job_methods[] = {
    {"new", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(job_new)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC, "new(name, env)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_job_getset[] = {
    {"main", job_get_main, job_set_main,
     "The job's main callable with its env and signature.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_job_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(job_dealloc)},
    {Py_tp_methods, g_job_methods},
    {Py_tp_getset, g_job_getset},
    {Py_tp_repr, reinterpret_cast<void*>(job_repr)},
    {0, nullptr},
};

}  // namespace

// The instance size includes the TarnFunction that new_function builds in place.
PyType_Spec& function_spec() {
  static PyType_Spec spec = {"tarn._Function", static_cast<int>(sizeof(FunctionObject)), 0,
                             Py_TPFLAGS_DEFAULT, g_function_slots};
  return spec;
}

PyType_Spec& job_spec() {
  static PyType_Spec spec = {"tarn._Job", static_cast<int>(sizeof(JobObject)), 0,
                             Py_TPFLAGS_DEFAULT, g_job_slots};
  return spec;
}

// Builds the whole job in a local and assigns `out` only after every step has succeeded. A missing
// main raises RuntimeError before the env lock is taken; a poisoned env fails in env_from_py, and
// then nothing is submitted.
bool job_from_py(PyObject* self, job::TarnJob& out) {
  JobObject* job = as_job(self);
  if (job->main == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "Job is missing main function!");
    return false;
  }
  job::TarnJob converted;
  converted.name = job->name;
  if (!env_from_py(job->env, converted.env)) return false;
  // The function is copied into the job, so the submission shares nothing with the `_Function`.
  converted.main = reinterpret_cast<FunctionObject*>(job->main)->fn;
  out = std::move(converted);
  return true;
}

}  // namespace tarn::py
