// Module initialisation and `main`.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <vector>

#include "cli/parser.h"
#include "core/utf8.h"
#include "python/net.h"
#include "python/py.h"

namespace tarn::py {
namespace {

PyObject* g_module_cell = nullptr;  // filled once; never cleared

PyObject* g_defect_type = nullptr;

// sys.argv as a list of UTF-8 texts, with the errors a caller of main() can see.
bool read_argv(std::vector<std::string>& out) {
  Ref sys(PyImport_ImportModule("sys"));
  if (!sys) return false;
  Ref argv(PyObject_GetAttrString(sys.get(), "argv"));
  if (!argv) return false;
  if (PyUnicode_Check(argv.get())) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to a list of strings");
    return false;
  }
  if (!PySequence_Check(argv.get())) {
    PyErr_SetString(PyExc_TypeError, "sys.argv must be a sequence of str");
    return false;
  }
  const Py_ssize_t n = PySequence_Size(argv.get());
  if (n < 0) return false;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item(PySequence_GetItem(argv.get(), i));
    if (!item) return false;
    if (!PyUnicode_Check(item.get())) {
      // The limited API hides tp_name; the type's __name__ is what Python shows.
      Ref type_name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(item.get())),
                                           "__name__"));
      if (!type_name) return false;
      PyErr_Format(PyExc_TypeError, "sys.argv[%zd] must be str, not %U", i, type_name.get());
      return false;
    }
    std::string text;
    if (!to_utf8(item.get(), text)) return false;
    // The command layer reads C strings: the text would be cut at the NUL and
    // a command would act on its prefix (delete another deployment).
    if (text.find('\0') != std::string::npos) {
      PyErr_Format(PyExc_ValueError, "embedded null character in sys.argv[%zd]", i);
      return false;
    }
    out.push_back(std::move(text));
  }
  return true;
}

// A standard stream that the caller closed (`tarn ... >&-`) would have its
// number taken by the next descriptor the command opens (gRPC's epoll, the
// login's listening socket), and output meant for the stream would be
// written there. Holding the number with a descriptor that refuses reads and
// writes keeps the stream closed: a write fails with EBADF, as it would have.
void hold_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int holder = open("/dev/null", O_PATH | O_CLOEXEC);
    if (holder < 0) return;
    if (holder != fd) {
      dup3(holder, fd, O_CLOEXEC);
      close(holder);
    }
  }
}

// Checks for pending signals on the interpreter's thread while a command
// waits on the network. Nonzero when a handler raised (KeyboardInterrupt on
// Ctrl-C): the exception stays set for `main` to raise.
int poll_interpreter_signals() { return PyErr_CheckSignals() < 0 ? 1 : 0; }

void flush_python_streams() {
  for (const char* name : {"stdout", "stderr"}) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    if (stream == nullptr || stream == Py_None) continue;
    Ref result(PyObject_CallMethod(stream, "flush", nullptr));
    if (!result) PyErr_Clear();
  }
}

PyObject* tarn_main(PyObject*, PyObject*) {
  try {
    hold_closed_standard_streams();
    std::vector<std::string> args;
    if (!read_argv(args)) return nullptr;
    // Help, version and usage errors end the process without returning here:
    // what the caller printed before must not be lost with its buffers.
    flush_python_streams();
    // Help, version and usage errors end here, before the network layer loads.
    (void)cli::parse_or_exit(args);
    // The interpreter lock stays held for the whole command; its network waits
    // look at pending signals, so Ctrl-C stops a command that hangs.
    const NetOutcome outcome = net_run(args, poll_interpreter_signals);
    // A signal handler's exception (KeyboardInterrupt) wins over the error of
    // the command that it stopped, and so does a signal that arrived after the
    // command's last look (during a blocking read, say) and is still pending.
    if (PyErr_Occurred() != nullptr || PyErr_CheckSignals() < 0) return nullptr;
    switch (outcome.status) {
      case 0: Py_RETURN_NONE;
      case 1:
        // Replies quoted in a message may hold any bytes; the text must decode.
        PyErr_SetString(PyExc_RuntimeError, utf8::lossy(outcome.error).c_str());
        return nullptr;
      case 2: raise_defect(outcome.error.c_str()); return nullptr;
      case 4: PyErr_SetNone(PyExc_KeyboardInterrupt); return nullptr;  // Ctrl-C at a prompt
      default: PyErr_SetString(PyExc_OSError, outcome.error.c_str()); return nullptr;
    }
  } catch (const std::exception& e) {
    raise_defect(e.what());
    return nullptr;
  } catch (...) {
    raise_defect("unknown C++ exception");
    return nullptr;
  }
}

PyMethodDef g_main_def = {"main", tarn_main, METH_NOARGS,
                          "main()\n--\n\nInvokes the tarn-cli main."};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "tarn", "See tarn.pyi for stubs.", 0, nullptr,
    nullptr,               nullptr, nullptr,                   nullptr};

PyObject* init_module() {
  if (g_module_cell != nullptr) {
    PyErr_SetString(PyExc_ImportError,
                    "tarn may only be initialized once per interpreter process");
    return nullptr;
  }
  Ref module(PyModule_Create2(&g_module_def, 3));
  if (!module) return nullptr;
  if (!add_classes(module.get())) return nullptr;
  Ref module_name(PyModule_GetNameObject(module.get()));
  if (!module_name) return nullptr;
  PyObject* main_fn = PyCFunction_NewEx(&g_main_def, module.get(), module_name.get());
  if (main_fn == nullptr || !register_attribute(module.get(), "main", main_fn)) return nullptr;
  Py_INCREF(module.get());
  g_module_cell = module.get();
  return module.release();
}

}  // namespace

namespace {
bool bytes_text(PyObject* bytes, std::string& out) {
  if (bytes == nullptr) return false;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes, &data, &size) < 0) return false;
  out.assign(data, static_cast<size_t>(size));
  return true;
}
}  // namespace

bool to_utf8(PyObject* str, std::string& out) {
  Ref bytes(PyUnicode_AsUTF8String(str));
  return bytes_text(bytes.get(), out);
}

bool to_fs_bytes(PyObject* str, std::string& out) {
  Ref bytes(PyUnicode_EncodeFSDefault(str));
  return bytes_text(bytes.get(), out);
}

PyObject* defect_exception_type() {
  if (g_defect_type == nullptr) {
    g_defect_type = PyErr_NewExceptionWithDoc(
        "tarn.DefectException", "An internal defect of tarn escaped into Python.",
        PyExc_BaseException, nullptr);
  }
  return g_defect_type;
}

void raise_defect(const char* what) {
  std::fprintf(stderr, "tarn: internal defect: %s\n", what);
  PyObject* type = defect_exception_type();
  PyErr_SetString(type != nullptr ? type : PyExc_SystemError, what);
}

bool register_attribute(PyObject* module, const char* name, PyObject* value) {
  Ref owned(value);
  PyObject* all = PyObject_GetAttrString(module, "__all__");  // new ref or null
  if (all == nullptr) {
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr) return false;
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      return false;
    }
  }
  Ref all_ref(all);
  Ref name_obj(PyUnicode_FromString(name));
  if (!name_obj || PyList_Append(all, name_obj.get()) < 0) return false;
  return PyObject_SetAttrString(module, name, owned.get()) == 0;
}

}  // namespace tarn::py

extern "C" PyMODINIT_FUNC PyInit_tarn(void) {
  try {
    return tarn::py::init_module();
  } catch (const std::exception& e) {
    tarn::py::raise_defect(e.what());
    return nullptr;
  } catch (...) {
    tarn::py::raise_defect("unknown C++ exception");
    return nullptr;
  }
}
