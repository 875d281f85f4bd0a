#include "python/net.h"

#include <dlfcn.h>
#include <limits.h>

#include <cstdlib>
#include <mutex>

namespace tarn::py {
namespace {

using RunFn = int (*)(const char* const*, size_t, int (*)(), char**);

// The layer is a file of its own beside the module, as a wheel ships its
// bundled libraries: it is opened by its path, so nothing depends on /proc or
// on anonymous memory files, and debuggers and profilers find its symbols.
void* open_layer(std::string& error) {
  // The module's folder as the loader saw it when the module was loaded: its
  // path may be relative (an import from the current folder) and the program
  // may have changed folders since.
  Dl_info self{};
  void* module = nullptr;
  char folder[PATH_MAX] = {};
  if (dladdr(reinterpret_cast<const void*>(&net_handle), &self) == 0 || self.dli_fname == nullptr ||
      (module = dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD)) == nullptr ||
      dlinfo(module, RTLD_DI_ORIGIN, folder) != 0) {
    if (module != nullptr) dlclose(module);
    error = "the module's own folder is unknown";
    return nullptr;
  }
  dlclose(module);  // drops the reference that RTLD_NOLOAD took
  const std::string path = std::string(folder) + "/" + kNetLayerFile;
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    error = why != nullptr ? why : path + ": cannot be opened";
    return nullptr;
  }
  auto start = reinterpret_cast<void (*)()>(dlsym(handle, "tarn_net_start"));
  if (start == nullptr) {
    error = "the network layer has no entry point tarn_net_start";
    return nullptr;  // left open: unloading gRPC's libraries is not safe
  }
  start();
  return handle;  // never closed: the layer's state (logger, gRPC) lives for the process
}

}  // namespace

void* net_handle(std::string& error) {
  static std::mutex mu;
  static void* handle = nullptr;
  static std::string load_error;
  std::lock_guard lock(mu);
  if (handle == nullptr && load_error.empty()) handle = open_layer(load_error);
  if (handle == nullptr) error = load_error;
  return handle;
}

void* net_entry(const char* name, std::string& error) {
  void* handle = net_handle(error);
  if (handle == nullptr) {
    error = "Failed to load tarn's network layer: " + error;
    return nullptr;
  }
  void* entry = dlsym(handle, name);
  if (entry == nullptr) error = std::string("the network layer has no entry point ") + name;
  return entry;
}

NetOutcome net_run(const std::vector<std::string>& args, int (*cancel_poll)()) {
  std::string load_error;
  void* handle = net_handle(load_error);
  auto fn = handle != nullptr ? reinterpret_cast<RunFn>(dlsym(handle, "tarn_net_run")) : nullptr;
  if (handle != nullptr && fn == nullptr) load_error = "the network layer has no entry point";
  if (fn == nullptr) return {3, "Failed to load tarn's network layer: " + load_error};
  std::vector<const char*> argv;
  argv.reserve(args.size());
  for (const auto& a : args) argv.push_back(a.c_str());
  char* error = nullptr;
  const int status = fn(argv.data(), argv.size(), cancel_poll, &error);
  NetOutcome out{status, error != nullptr ? error : ""};
  std::free(error);
  return out;
}

}  // namespace tarn::py
