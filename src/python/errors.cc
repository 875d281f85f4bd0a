/*
 * Converts between the pending Python exception and ModuleError: kit errors and chains become a
 * RuntimeError with their message made valid UTF-8, and captured exceptions are restored.
 */
#include "python/errors.h"

#include "core/utf8.h"

namespace tarn::py {

// Clears the pending exception; its three references now belong to the returned value.
ModuleError ModuleError::fetch() {
  Python held{};
  PyErr_Fetch(&held.type, &held.value, &held.traceback);
  return {held};
}

PyObject* raise(ModuleError e) {
  if (auto* sdk = std::get_if<ModuleError::Sdk>(&e.kind)) {
    PyErr_SetString(PyExc_RuntimeError, utf8::lossy(sdk->error.message()).c_str());
  } else if (auto* chain = std::get_if<ModuleError::Chain>(&e.kind)) {
    PyErr_SetString(PyExc_RuntimeError, utf8::lossy(chain->error.message()).c_str());
  } else {
    auto& held = std::get<ModuleError::Python>(e.kind);
    PyErr_Restore(held.type, held.value, held.traceback);  // steals all three
  }
  return nullptr;
}

}  // namespace tarn::py
