// The five classes' type objects. They cannot be called or subclassed:
// instances come only from their static constructors and properties.
#include "python/py.h"

namespace tarn::py {
namespace {

struct ClassSpec {
  const char* name;        // attribute name
  const char* qualified;   // "tarn._Client"
  const char* doc;         // null: __doc__ is None
};

constexpr ClassSpec kClasses[] = {
    {"_Client", "tarn._Client", "Python wrapper of the tarn-sdk client."},
    {"_Env", "tarn._Env", nullptr},
    {"_Environ", "tarn._Environ", "Implements the mutable mapping protocol over a reference to the env."},
    {"_Function", "tarn._Function", nullptr},
    {"_Job", "tarn._Job", nullptr},
};

PyObject* g_types[5] = {};

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__");
  if (name == nullptr) return nullptr;
  PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name);
  Py_DECREF(name);
  return nullptr;
}

PyObject* make_type(const ClassSpec& spec) {
  PyType_Slot slots[3] = {};
  int i = 0;
  slots[i++] = {Py_tp_new, reinterpret_cast<void*>(no_constructor)};
  if (spec.doc != nullptr) slots[i++] = {Py_tp_doc, const_cast<char*>(spec.doc)};
  slots[i] = {0, nullptr};
  PyType_Spec type_spec = {spec.qualified, static_cast<int>(sizeof(PyObject)), 0,
                           Py_TPFLAGS_DEFAULT, slots};
  return PyType_FromSpec(&type_spec);
}

}  // namespace

bool add_classes(PyObject* module) {
  for (size_t i = 0; i < std::size(kClasses); ++i) {
    if (g_types[i] == nullptr) {
      PyObject* type = make_type(kClasses[i]);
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
