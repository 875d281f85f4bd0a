// The parts of gRPC's process state that its public API leaves out and that
// the fork steps need (fork_gate.cc). They are looked up by name in the
// loaded gRPC, and only when it is the version they were written for: a gRPC
// whose functions kept their names but changed what they take or do would
// otherwise be called blind. Without them the process goes without fork
// support: a forked child is refused gRPC. Internal to the api folder.
#pragma once

#include <string_view>

namespace tarn::api {

// The core version (grpc_version_string()) of the gRPC these were written for.
inline constexpr std::string_view kGrpcCoreVersion = "29.0.0";

struct GrpcInternals {
  using Reset = void (*)();
  // grpc_core::Fork: the child-side reset of the poller, and the count of
  // execution contexts that gRPC's preparation for a fork looks at (a held
  // one makes it refuse; allowing them again ends a fork).
  Reset (*child_reset)();
  void (*set_child_reset)(Reset reset);
  void (*allow_exec_ctx)();
  void (*hold_exec_ctx)();
  void (*release_exec_ctx)();
  // gRPC's executor threads and timer threads, started or stopped.
  void (*set_executors)(bool threaded);
  void (*set_timer_threads)(bool threaded);
};

// The internals of the loaded gRPC when `version` is kGrpcCoreVersion and
// every one is found; null otherwise.
const GrpcInternals* find_grpc_internals(std::string_view version);

}  // namespace tarn::api
