#include "python/net.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

// The stripped network layer, placed in the module by net_blob.S.
extern "C" const unsigned char tarn_net_blob_start[];
extern "C" const unsigned char tarn_net_blob_end[];

namespace tarn::py {
namespace {

using RunFn = int (*)(const char* const*, size_t, char**);

void* g_handle = nullptr;  // the opened layer, for net_symbol

// The layer is written to an anonymous in-memory file and opened from there:
// the module stays one file, and nothing is left on disk.
RunFn load(std::string& error) {
  const int fd = memfd_create("tarn-net", MFD_CLOEXEC);
  if (fd < 0) {
    error = fmt::format("memfd_create: {}", std::strerror(errno));
    return nullptr;
  }
  const unsigned char* p = tarn_net_blob_start;
  while (p < tarn_net_blob_end) {
    const ssize_t n = ::write(fd, p, static_cast<size_t>(tarn_net_blob_end - p));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = fmt::format("writing the network layer: {}", std::strerror(errno));
      ::close(fd);
      return nullptr;
    }
    p += n;
  }
  const std::string path = fmt::format("/proc/self/fd/{}", fd);
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  ::close(fd);  // the mapping outlives the descriptor
  if (handle == nullptr) {
    const char* why = dlerror();
    error = why != nullptr ? why : "dlopen failed";
    return nullptr;
  }
  g_handle = handle;
  auto fn = reinterpret_cast<RunFn>(dlsym(handle, "tarn_net_run"));
  if (fn == nullptr) error = "the network layer has no entry point";
  return fn;  // never closed: the layer's state (logger) lives for the process
}

std::mutex g_mu;
RunFn g_run = nullptr;
std::string g_load_error;

// Opens the layer once per process; false when it cannot be opened.
bool loaded() {
  std::lock_guard lock(g_mu);
  if (g_run == nullptr && g_load_error.empty()) g_run = load(g_load_error);
  return g_run != nullptr;
}

}  // namespace

void* net_symbol(const char* name, std::string& error) {
  if (!loaded()) {
    error = "Failed to load tarn's network layer: " + g_load_error;
    return nullptr;
  }
  void* symbol = dlsym(g_handle, name);
  if (symbol == nullptr) error = fmt::format("the network layer has no entry point {}", name);
  return symbol;
}

NetOutcome net_run(const std::vector<std::string>& args) {
  if (!loaded()) return {3, "Failed to load tarn's network layer: " + g_load_error};
  const RunFn fn = g_run;
  std::vector<const char*> argv;
  argv.reserve(args.size());
  for (const auto& a : args) argv.push_back(a.c_str());
  char* error = nullptr;
  const int status = fn(argv.data(), argv.size(), &error);
  NetOutcome out{status, error != nullptr ? error : ""};
  std::free(error);
  return out;
}

}  // namespace tarn::py
