#include "api/grpc_internals.h"

#include <dlfcn.h>

#include <grpc/grpc.h>
#include <grpc/support/log.h>

namespace tarn::api {
namespace {

// The loaded library that defines `known`, a public symbol of it: gRPC's
// libraries come as dependencies of a layer opened with RTLD_LOCAL, so their
// symbols are not in the global scope.
void* library_of(const void* known) {
  Dl_info info{};
  if (dladdr(known, &info) == 0 || info.dli_fname == nullptr) return nullptr;
  return dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
}

template <class Fn>
bool find(void* library, const char* name, Fn& out) {
  out = library != nullptr ? reinterpret_cast<Fn>(dlsym(library, name)) : nullptr;
  return out != nullptr;
}

GrpcInternals resolve(bool& complete) {
  GrpcInternals in{};
  void* gpr = library_of(reinterpret_cast<const void*>(&gpr_log));
  void* grpc = library_of(reinterpret_cast<const void*>(&grpc_init));
  complete = find(gpr, "_ZN9grpc_core4Fork30GetResetChildPollingEngineFuncEv", in.child_reset) &&
             find(gpr, "_ZN9grpc_core4Fork30SetResetChildPollingEngineFuncEPFvvE", in.set_child_reset) &&
             find(gpr, "_ZN9grpc_core4Fork12AllowExecCtxEv", in.allow_exec_ctx) &&
             find(gpr, "_ZN9grpc_core4Fork17DoIncExecCtxCountEv", in.hold_exec_ctx) &&
             find(gpr, "_ZN9grpc_core4Fork17DoDecExecCtxCountEv", in.release_exec_ctx) &&
             find(grpc, "_ZN9grpc_core8Executor15SetThreadingAllEb", in.set_executors) &&
             find(grpc, "_Z32grpc_timer_manager_set_threadingb", in.set_timer_threads);
  // The libraries stay loaded: the layer depends on them.
  if (gpr != nullptr) dlclose(gpr);
  if (grpc != nullptr) dlclose(grpc);
  return in;
}

}  // namespace

const GrpcInternals* find_grpc_internals(std::string_view version) {
  if (version != kGrpcCoreVersion) return nullptr;
  static bool complete = false;
  static const GrpcInternals internals = resolve(complete);
  return complete ? &internals : nullptr;
}

}  // namespace tarn::api
