// The five classes' type objects. They cannot be called or subclassed:
// instances come only from their static constructors and properties.
#include "python/classes.h"

namespace tarn::py {
namespace {

struct ClassEntry {
  const char* name;  // attribute name
  PyType_Spec& (*spec)();
};

// Registration order is the order of the module's __all__.
constexpr ClassEntry kClasses[] = {
    {"_Client", client_spec},     {"_Env", env_spec}, {"_Environ", environ_spec},
    {"_Function", function_spec}, {"_Job", job_spec},
};

PyObject* g_types[std::size(kClasses)] = {};

}  // namespace

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__");
  if (name == nullptr) return nullptr;
  PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name);
  Py_DECREF(name);
  return nullptr;
}

PyTypeObject* type_of(Cls cls) {
  return reinterpret_cast<PyTypeObject*>(g_types[static_cast<size_t>(cls)]);
}

bool is_instance(PyObject* o, Cls cls) {
  // No class can be subclassed, so the exact type decides.
  return reinterpret_cast<PyObject*>(Py_TYPE(o)) == g_types[static_cast<size_t>(cls)];
}

PyObject* alloc_instance(Cls cls) { return PyType_GenericAlloc(type_of(cls), 0); }

void free_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_Free(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

bool add_classes(PyObject* module) {
  for (size_t i = 0; i < std::size(kClasses); ++i) {
    if (g_types[i] == nullptr) {
      PyObject* type = PyType_FromSpec(&kClasses[i].spec());
      if (type == nullptr) {
        PyObject *ptype, *pvalue, *ptrace;
        PyErr_Fetch(&ptype, &pvalue, &ptrace);
        PyErr_NormalizeException(&ptype, &pvalue, &ptrace);
        PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing class %s",
                     kClasses[i].name);
        if (pvalue != nullptr) {
          PyObject *t2, *v2, *tb2;
          PyErr_Fetch(&t2, &v2, &tb2);
          PyErr_NormalizeException(&t2, &v2, &tb2);
          PyException_SetCause(v2, pvalue);  // steals pvalue
          PyErr_Restore(t2, v2, tb2);
        }
        Py_XDECREF(ptype);
        Py_XDECREF(ptrace);
        return false;
      }
      g_types[i] = type;  // kept for the life of the process
    }
    Py_INCREF(g_types[i]);
    if (!register_attribute(module, kClasses[i].name, g_types[i])) return false;
  }
  return true;
}

}  // namespace tarn::py
