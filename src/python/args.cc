// Argument binding and conversion with messages that name the argument: the
// interpreter's own parsers name arguments by position only.
#include <cstring>

#include "python/py.h"

namespace tarn::py {

// Falls back to "object" when the type's name can't be read as a string. It clears whatever error
// that lookup raised, so that error can't replace the one the caller is building.
std::string type_name(PyObject* o) {
  Ref type(PyObject_Type(o));
  Ref name(type ? PyObject_GetAttrString(type.get(), "__name__") : nullptr);
  std::string out;
  if (!name || !PyUnicode_Check(name.get()) || !to_utf8(name.get(), out)) {
    PyErr_Clear();
    return "object";
  }
  return out;
}

// Always returns false, so converters can return it directly once the TypeError is set.
bool wrong_type(const char* arg, const char* expected, PyObject* o) {
  PyErr_Format(PyExc_TypeError, "argument '%s': expected %s, got %s", arg, expected,
               type_name(o).c_str());
  return false;
}

// `out` must hold one slot per name. Slots get borrowed references, positional ones first and then
// keywords by name, and only the first `required` names must end up bound. Example: names a, b, c
// with required 1, args (1,) and keyword c=2 give out = 1, null, 2. Adding keyword a=3 instead
// fails as a second value for 'a'.
bool bind_args(const char* fn, PyObject* args, PyObject* kwargs,
               std::initializer_list<const char*> names, size_t required, PyObject** out) {
  const size_t n = names.size();
  for (size_t i = 0; i < n; ++i) out[i] = nullptr;
  // A negative size means args was not a tuple, and Python has already set the error.
  const Py_ssize_t given = args != nullptr ? PyTuple_Size(args) : 0;
  if (given < 0) return false;
  if (static_cast<size_t>(given) > n) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd were given", fn,
                 n, given);
    return false;
  }
  for (Py_ssize_t i = 0; i < given; ++i) out[i] = PyTuple_GetItem(args, i);
  if (kwargs != nullptr) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      std::string k;
      if (!PyUnicode_Check(key) || !to_utf8(key, k)) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", fn);
        return false;
      }
      size_t i = 0;
      for (const char* name : names) {
        if (k == name) break;
        ++i;
      }
      if (i == n) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", fn,
                     k.c_str());
        return false;
      }
      if (out[i] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fn,
                     k.c_str());
        return false;
      }
      out[i] = value;
    }
  }
  // Slots past `required` may stay null; callers treat null as an argument that was not given.
  size_t i = 0;
  for (const char* name : names) {
    if (i < required && out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", fn, name);
      return false;
    }
    ++i;
  }
  return true;
}

bool str_arg(const char* arg, PyObject* o, std::string& out) {
  if (!PyUnicode_Check(o)) return wrong_type(arg, "str", o);
  return to_utf8(o, out);
}

bool str_list_arg(const char* arg, PyObject* o, std::vector<std::string>& out,
                  bool fs_encoding) {
  // A str is itself a sequence of str, so it is refused before the sequence check rather than
  // split into characters.
  if (PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': Can't extract `str` to a list", arg);
    return false;
  }
  if (!PySequence_Check(o)) return wrong_type(arg, "a list of str", o);
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return false;
  // Items gather in a local vector and replace `out` only on success, so a failure leaves `out`
  // untouched.
  std::vector<std::string> items;
  items.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item(PySequence_GetItem(o, i));
    if (!item) return false;
    if (!PyUnicode_Check(item.get())) return wrong_type(arg, "a list of str", item.get());
    std::string text;
    // fs_encoding picks to_fs_bytes instead of plain UTF-8 conversion.
    if (!(fs_encoding ? to_fs_bytes(item.get(), text) : to_utf8(item.get(), text))) return false;
    items.push_back(std::move(text));
  }
  out = std::move(items);
  return true;
}

// Appends to `out` without clearing it, so on a failure the pairs already converted stay there. In
// each pair the key is checked before the value, and both must be str.
bool str_dict_items(PyObject* dict, std::vector<std::pair<std::string, std::string>>& out) {
  const Py_ssize_t n = PyDict_Size(dict);
  if (n < 0) return false;
  out.reserve(static_cast<size_t>(n));
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    std::string k, v;
    for (auto [obj, text] : {std::pair{key, &k}, std::pair{value, &v}}) {
      if (!PyUnicode_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'str'",
                     type_name(obj).c_str());
        return false;
      }
      if (!to_utf8(obj, *text)) return false;
    }
    out.emplace_back(std::move(k), std::move(v));
  }
  return true;
}

}  // namespace tarn::py
