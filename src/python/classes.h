// The module's five classes: their type objects and the instance layouts
// that the other classes read.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "job/model.h"
#include "python/py.h"

namespace tarn::py {

enum class Cls { Client, Env, Environ, Function, Job };

// The type object of a registered class (borrowed; lives for the process).
PyTypeObject* type_of(Cls cls);
bool is_instance(PyObject* o, Cls cls);

// A new, zeroed instance of `cls`; the caller constructs its fields.
PyObject* alloc_instance(Cls cls);
// Frees an instance after its fields have been destroyed.
void free_instance(PyObject* self);

// The shared slot of every class: calling a class raises TypeError.
PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*);

// Each class's type spec, defined with the class.
PyType_Spec& client_spec();
PyType_Spec& env_spec();
PyType_Spec& environ_spec();
PyType_Spec& function_spec();
PyType_Spec& job_spec();

// The environment that an `_Env` and its `_Environ` views share. Reads take
// the read side, changes the write side; no Python code runs while it is
// held. `poisoned` is set when a change failed half-way (out of memory), so
// later users refuse the environment rather than read a torn one.
struct SharedEnv {
  std::shared_mutex mu;
  job::TarnEnv env;
  bool poisoned = false;
};

struct EnvObject {
  PyObject_HEAD
  std::shared_ptr<SharedEnv> shared;
};

struct FunctionObject {
  PyObject_HEAD
  job::TarnFunction fn;
};

struct JobObject {
  PyObject_HEAD
  std::string name;
  PyObject* env;   // the `_Env` given to new (owned reference)
  PyObject* main;  // a `_Function` (owned reference), or null for None
};

// Conversions into the job model, copying everything: a submission shares
// nothing with the Python objects. False with the Python error set.
bool env_from_py(PyObject* env, job::TarnEnv& out);
bool job_from_py(PyObject* job, job::TarnJob& out);

}  // namespace tarn::py
