// `_Env` and `_Environ`: a handle on one shared environment, and live mapping
// views of its variables.
#include <exception>
#include <mutex>
#include <map>
#include <new>
#include <optional>

#include "core/utf8.h"
#include "job/files.h"
#include "python/classes.h"
#include "python/errors.h"

namespace tarn::py {
namespace {

// Messages for a poisoned environment: `_Env` reads use the first, writes from either class the
// second, and `_Environ` reads the third.
constexpr const char* kEnvReadLock = "Failed to get env read lock.";
constexpr const char* kEnvWriteLock = "Failed to get env write lock.";
constexpr const char* kViewReadLock = "Failed to get read lock";

// The read side, or RuntimeError `message` when an earlier change failed
// half-way through.
class ReadLock {
 public:
  // Takes the shared lock before checking the flag, so the check and the read that follows see the
  // same state. On poison it unlocks at once and sets RuntimeError; callers test it with operator
  // bool. Waiting here happens with the interpreter lock held, which is why no Python code may run
  // under mu.
  ReadLock(SharedEnv& shared, const char* message) : lock_(shared.mu) {
    if (shared.poisoned) {
      lock_.unlock();
      PyErr_SetString(PyExc_RuntimeError, message);
    }
  }
  explicit operator bool() const { return lock_.owns_lock(); }

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

// The write side; a change that throws while holding it poisons the
// environment.
class WriteLock {
 public:
  // Records how many exceptions are in flight; the destructor poisons only when more are, that is,
  // when the change is being unwound. Example: pip_install runs out of memory half-way, bad_alloc
  // leaves the block one above the recorded count, and poisoned is set while lock_ is still held,
  // since the destructor body runs before members are destroyed.
  explicit WriteLock(SharedEnv& shared)
      : shared_(shared), lock_(shared.mu), exceptions_(std::uncaught_exceptions()) {
    if (shared.poisoned) {
      lock_.unlock();
      PyErr_SetString(PyExc_RuntimeError, kEnvWriteLock);
    }
  }
  ~WriteLock() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) shared_.poisoned = true;
  }
  explicit operator bool() const { return lock_.owns_lock(); }

 private:
  SharedEnv& shared_;
  std::unique_lock<std::shared_mutex> lock_;
  int exceptions_;
};

// `_Env` and `_Environ` share the EnvObject layout, so this serves both.
SharedEnv& shared_of(PyObject* self) { return *reinterpret_cast<EnvObject*>(self)->shared; }

PyObject* new_str(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Copies the shared pointer into a new instance in place, so every view made from an `_Env` reads
// and changes that `_Env`'s own variables.
PyObject* new_view(const std::shared_ptr<SharedEnv>& shared, Cls cls) {
  PyObject* self = alloc_instance(cls);
  if (self == nullptr) return nullptr;
  new (&reinterpret_cast<EnvObject*>(self)->shared) std::shared_ptr<SharedEnv>(shared);
  return self;
}

// The environment is freed only with the last `_Env` or view that shares it.
void dealloc(PyObject* self) {
  reinterpret_cast<EnvObject*>(self)->shared.~shared_ptr();
  free_instance(self);
}

// ---- _Env ----

PyObject* env_new(PyObject*, PyObject* args, PyObject* kwargs) {
  // A fresh environment owned by one new `_Env`; nothing else can reach it yet, so no lock is
  // taken.
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    std::string version;
    if (!bind_args("new", args, kwargs, {"python_version"}, 1, a) ||
        !str_arg("python_version", a[0], version)) {
      return nullptr;
    }
    auto shared = std::make_shared<SharedEnv>();
    shared->env = job::TarnEnv::new_(std::move(version));
    return new_view(shared, Cls::Env);
  });
}

// include and pip_install: both append a list of texts under the write lock.
template <bool kPaths>
PyObject* env_append(PyObject* self, PyObject* args, PyObject* kwargs) {
  // kPaths picks the method's name, its argument name and the env method. The list is read and
  // checked before the write lock, so a bad argument leaves the env as it was and no Python code
  // runs under the lock.
  return guarded([&]() -> PyObject* {
    constexpr const char* fn = kPaths ? "include" : "pip_install";
    constexpr const char* arg = kPaths ? "paths" : "requirements";
    PyObject* a[1];
    std::vector<std::string> items;
    if (!bind_args(fn, args, kwargs, {arg}, 1, a) || !str_list_arg(arg, a[0], items, kPaths)) {
      return nullptr;
    }
    SharedEnv& shared = shared_of(self);
    // A throw from the append below poisons the environment as it leaves this block.
    WriteLock lock(shared);
    if (!lock) return nullptr;
    if constexpr (kPaths) {
      shared.env.include(items);
    } else {
      shared.env.pip_install(items);
    }
    Py_RETURN_NONE;
  });
}

PyObject* env_dump(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    // The texts are copied out under the lock and become Python objects
    // after it: making objects can run arbitrary code (a collection), which
    // must never meet a held lock.
    job::TarnEnv copy;
    {
      SharedEnv& shared = shared_of(self);
      ReadLock lock(shared, kEnvReadLock);
      if (!lock) return nullptr;
      copy.python_version = shared.env.python_version;
      copy.includes = shared.env.includes;
      copy.requirements = shared.env.requirements;
    }
    Ref out(PyDict_New());
    Ref version(new_str(copy.python_version));
    Ref includes(PyList_New(0));
    Ref requirements(PyList_New(0));
    if (!out || !version || !includes || !requirements) return nullptr;
    // Include paths pass through utf8::lossy, so a path that is not UTF-8 still dumps with
    // replacement characters; requirements do not, and PyUnicode_FromStringAndSize raises on
    // invalid UTF-8.
    for (const auto& path : copy.includes) {
      Ref item(new_str(utf8::lossy(path)));
      if (!item || PyList_Append(includes.get(), item.get()) < 0) return nullptr;
    }
    for (const auto& req : copy.requirements) {
      Ref item(new_str(req));
      if (!item || PyList_Append(requirements.get(), item.get()) < 0) return nullptr;
    }
    if (PyDict_SetItemString(out.get(), "python_version", version.get()) < 0 ||
        PyDict_SetItemString(out.get(), "includes", includes.get()) < 0 ||
        PyDict_SetItemString(out.get(), "requirements", requirements.get()) < 0) {
      return nullptr;
    }
    return out.release();
  });
}

// Writes the directory under the read lock, so no change lands half-way while other readers may
// run. A kit error becomes a RuntimeError; a path that is not valid UTF-8 is refused rather than
// replaced, as a replaced path would name another directory.
PyObject* env_to_tmp_dir(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    Result<std::filesystem::path> dir;
    {
      SharedEnv& shared = shared_of(self);
      ReadLock lock(shared, kEnvReadLock);
      if (!lock) return nullptr;
      dir = job::to_tmp_dir(shared.env);
    }
    if (!dir) return raise({ModuleError::Chain{std::move(dir.error())}});
    const std::string& text = dir->native();
    if (!utf8::valid(text)) {
      PyErr_SetString(PyExc_RuntimeError, "invalid utf-8 path");
      return nullptr;
    }
    return new_str(text);
  });
}

// Each read makes a new view object, so `env.environ is env.environ` is False, yet all views share
// the same variables.
PyObject* env_get_environ(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    return new_view(reinterpret_cast<EnvObject*>(self)->shared, Cls::Environ);
  });
}

// Replaces the whole map. Deletion raises AttributeError and a non-dict raises TypeError; keys and
// values are converted with no lock held.
int env_set_environ(PyObject* self, PyObject* value, void*) {
  return guarded([&]() -> int {
    if (value == nullptr) {
      PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
      return -1;
    }
    if (!PyDict_Check(value)) return wrong_type("environ", "dict", value), -1;
    // The whole new map is built before the old one is touched, so a bad
    // item leaves the variables as they were.
    std::vector<std::pair<std::string, std::string>> items;
    if (!str_dict_items(value, items)) return -1;
    std::map<std::string, std::string> fresh;
    for (auto& [k, v] : items) fresh.insert_or_assign(std::move(k), std::move(v));
    SharedEnv& shared = shared_of(self);
    WriteLock lock(shared);
    if (!lock) return -1;
    // swap cannot throw, so this write never poisons. `fresh` was declared before the lock and is
    // destroyed after the lock is released, so the old map is freed outside it.
    shared.env.environ.swap(fresh);
    return 0;
  });
}

// `new` is static and is the only way to make an `_Env`, since tp_new refuses calls.
PyMethodDef g_env_methods[] = {
    {"new", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(env_new)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC, "new(python_version)\n--\n\n"},
    {"include", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(env_append<true>)),
     METH_VARARGS | METH_KEYWORDS, "include($self, paths)\n--\n\n"},
    {"pip_install",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(env_append<false>)),
     METH_VARARGS | METH_KEYWORDS, "pip_install($self, requirements)\n--\n\n"},
    {"dump", env_dump, METH_NOARGS, "dump($self)\n--\n\n"},
    {"to_tmp_dir", env_to_tmp_dir, METH_NOARGS, "to_tmp_dir($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_env_getset[] = {
    {"environ", env_get_environ, env_set_environ, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_env_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_methods, g_env_methods},
    {Py_tp_getset, g_env_getset},
    {0, nullptr},
};

// ---- _Environ ----

PyObject* environ_getitem(PyObject* self, PyObject* key) {
  // The key is converted before locking, and a missing key raises KeyError carrying the caller's
  // own key object. The value is copied under the lock and becomes a str only after it is
  // released.
  return guarded([&]() -> PyObject* {
    std::string k;
    if (!str_arg("key", key, k)) return nullptr;
    std::string value;
    {
      SharedEnv& shared = shared_of(self);
      ReadLock lock(shared, kViewReadLock);
      if (!lock) return nullptr;
      auto it = shared.env.environ.find(k);
      if (it == shared.env.environ.end()) {
        PyErr_SetObject(PyExc_KeyError, key);
        return nullptr;
      }
      value = it->second;
    }
    return new_str(value);
  });
}

// Returns -1 with the error set on poison, as the length slot expects.
Py_ssize_t environ_len(PyObject* self) {
  return guarded([&]() -> Py_ssize_t {
    SharedEnv& shared = shared_of(self);
    ReadLock lock(shared, kViewReadLock);
    if (!lock) return -1;
    return static_cast<Py_ssize_t>(shared.env.environ.size());
  });
}

// Iterates (key, value) pairs of a snapshot taken under one read lock.
PyObject* environ_iter(PyObject* self) {
  // Because of the snapshot, later changes do not show in a running iteration and an empty map
  // gives an empty iterator. A poisoned environment fails at the iter() call, not during
  // iteration.
  return guarded([&]() -> PyObject* {
    std::vector<std::pair<std::string, std::string>> pairs;
    {
      SharedEnv& shared = shared_of(self);
      ReadLock lock(shared, kViewReadLock);
      if (!lock) return nullptr;
      pairs.assign(shared.env.environ.begin(), shared.env.environ.end());
    }
    Ref list(PyList_New(static_cast<Py_ssize_t>(pairs.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < pairs.size(); ++i) {
      Ref k(new_str(pairs[i].first));
      Ref v(new_str(pairs[i].second));
      if (!k || !v) return nullptr;
      PyObject* pair = PyTuple_Pack(2, k.get(), v.get());
      if (pair == nullptr) return nullptr;
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair);  // steals pair
    }
    return PyObject_GetIter(list.get());
  });
}

// Serves both `view[k] = v` and `del view[k]`; a null value means deletion. Both conversions
// happen before the write lock is taken.
int environ_setitem(PyObject* self, PyObject* key, PyObject* value) {
  return guarded([&]() -> int {
    std::string k, v;
    if (!str_arg("key", key, k)) return -1;
    if (value != nullptr && !str_arg("value", value, v)) return -1;
    SharedEnv& shared = shared_of(self);
    WriteLock lock(shared);
    if (!lock) return -1;
    if (value == nullptr) {
      shared.env.environ.erase(k);  // a missing key is no error
    } else {
      shared.env.environ.insert_or_assign(std::move(k), std::move(v));
    }
    return 0;
  });
}

// `default` may be omitted, as only one of the two arguments is required, and then means None. A
// default that is neither None nor a str raises TypeError before the lookup, even when the key
// exists.
PyObject* environ_get(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    std::string k;
    if (!bind_args("get", args, kwargs, {"key", "default"}, 1, a) || !str_arg("key", a[0], k)) {
      return nullptr;
    }
    PyObject* fallback = a[1] != nullptr ? a[1] : Py_None;
    if (fallback != Py_None && !PyUnicode_Check(fallback)) {
      return wrong_type("default", "str", fallback), nullptr;
    }
    std::optional<std::string> value;
    {
      SharedEnv& shared = shared_of(self);
      ReadLock lock(shared, kViewReadLock);
      if (!lock) return nullptr;
      auto it = shared.env.environ.find(k);
      if (it != shared.env.environ.end()) value = it->second;
    }
    if (value) return new_str(*value);
    // The fallback is borrowed, so the caller gets a new reference.
    Py_INCREF(fallback);
    return fallback;
  });
}

// Inserts the dict's entries, as a mutable mapping's update does; a bad
// item leaves the variables unchanged.
PyObject* environ_update(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Only one dict is accepted, not keywords or an iterable of pairs. If an insertion throws
  // part-way, WriteLock poisons the environment rather than leave some items silently applied.
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    if (!bind_args("update", args, kwargs, {"_other"}, 1, a)) return nullptr;
    if (!PyDict_Check(a[0])) return wrong_type("_other", "dict", a[0]), nullptr;
    std::vector<std::pair<std::string, std::string>> items;
    if (!str_dict_items(a[0], items)) return nullptr;
    SharedEnv& shared = shared_of(self);
    WriteLock lock(shared);
    if (!lock) return nullptr;
    for (auto& [k, v] : items) shared.env.environ.insert_or_assign(std::move(k), std::move(v));
    Py_RETURN_NONE;
  });
}

PyMethodDef g_environ_methods[] = {
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(environ_get)),
     METH_VARARGS | METH_KEYWORDS, "get($self, key, default=None)\n--\n\n"},
    {"update", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(environ_update)),
     METH_VARARGS | METH_KEYWORDS, "update($self, _other)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_environ_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_doc,
     const_cast<char*>("Implements the mutable mapping protocol over a reference to the env.")},
    {Py_tp_methods, g_environ_methods},
    {Py_mp_subscript, reinterpret_cast<void*>(environ_getitem)},
    {Py_mp_length, reinterpret_cast<void*>(environ_len)},
    {Py_tp_iter, reinterpret_cast<void*>(environ_iter)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(environ_setitem)},
    {0, nullptr},
};

}  // namespace

PyType_Spec& env_spec() {
  static PyType_Spec spec = {"tarn._Env", static_cast<int>(sizeof(EnvObject)), 0,
                             Py_TPFLAGS_DEFAULT, g_env_slots};
  return spec;
}

PyType_Spec& environ_spec() {
  static PyType_Spec spec = {"tarn._Environ", static_cast<int>(sizeof(EnvObject)), 0,
                             Py_TPFLAGS_DEFAULT, g_environ_slots};
  return spec;
}

// Copies the whole environment, variables included, under the read lock; run reaches it through
// job_from_py with the interpreter lock held. A poisoned environment fails with the `_Env` read
// message.
bool env_from_py(PyObject* env, job::TarnEnv& out) {
  SharedEnv& shared = shared_of(env);
  ReadLock lock(shared, kEnvReadLock);
  if (!lock) return false;
  out = shared.env;
  return true;
}

}  // namespace tarn::py
