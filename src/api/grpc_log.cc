/*
 * Routes gRPC core and protobuf log records into the kit's logger, at debug level for gRPC errors
 * and protobuf warnings or worse, and at trace level otherwise. prepare_grpc_for_fork learns of a
 * refused grpc_prefork by watching this thread's records for one from fork_posix.cc. Thread-local
 * flags, set just before the prefork call and cleared just after, tie such a record to that call.
 * gRPC's verbosity is raised to info for the call, so that the record is not filtered out, and
 * then set back.
 */
#include "api/grpc_log.h"

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <google/protobuf/stubs/logging.h>
#include <grpc/fork.h>
#include <grpc/support/log.h>

#include "core/log.h"

namespace tarn::api {
namespace {

// True only while grpc_prefork runs on this thread, so records from gRPC's other threads never
// count as a refusal.
thread_local bool t_watching = false;
thread_local bool t_refused = false;
thread_local void (*t_on_refusal)() = nullptr;

void grpc_log(gpr_log_func_args* args) {
  if (t_watching && std::string_view(args->file).ends_with("fork_posix.cc")) {
    t_refused = true;
    // Before any lock of the logger's: what runs here may wait for gRPC's
    // threads, which may log.
    if (auto run = std::exchange(t_on_refusal, nullptr)) run();
  }
  const log::Level level =
      args->severity == GPR_LOG_SEVERITY_ERROR ? log::Level::Debug : log::Level::Trace;
  if (log::enabled(level, "grpc")) {
    log::write(level, "grpc", fmt::format("{}:{}: {}", args->file, args->line, args->message));
  }
}

void protobuf_log(google::protobuf::LogLevel level, const char* file, int line,
                  const std::string& message) {
  const log::Level ours =
      level >= google::protobuf::LOGLEVEL_WARNING ? log::Level::Debug : log::Level::Trace;
  if (log::enabled(ours, "protobuf")) {
    log::write(ours, "protobuf", fmt::format("{}:{}: {}", file, line, message));
  }
}

}  // namespace

void route_grpc_logs() {
  static std::once_flag once;
  std::call_once(once, [] {
    gpr_set_log_function(grpc_log);
    google::protobuf::SetLogHandler(protobuf_log);
  });
}

bool prepare_grpc_for_fork(void (*on_refusal)()) {
  // Records at info level pass for the moment; then gRPC writes what it wrote
  // before (errors, or nothing).
  const bool quiet = !gpr_should_log(GPR_LOG_SEVERITY_INFO);
  // ERROR + 1 is above every severity: if errors were silent before, restoring it keeps all
  // records silent.
  const auto before = gpr_should_log(GPR_LOG_SEVERITY_ERROR)
                          ? GPR_LOG_SEVERITY_ERROR
                          : static_cast<gpr_log_severity>(GPR_LOG_SEVERITY_ERROR + 1);
  if (quiet) gpr_set_log_verbosity(GPR_LOG_SEVERITY_INFO);
  t_refused = false;
  t_on_refusal = on_refusal;
  t_watching = true;
  grpc_prefork();
  t_watching = false;
  t_on_refusal = nullptr;
  if (quiet) gpr_set_log_verbosity(before);
  // Any record from fork_posix.cc during the call counts as a refusal.
  return t_refused;
}

}  // namespace tarn::api
