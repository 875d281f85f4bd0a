#include "api/grpc_log.h"

#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include "core/log.h"

namespace tarn::api {
namespace {

thread_local bool t_watching = false;
thread_local bool t_refused = false;

void grpc_log(gpr_log_func_args* args) {
  if (t_watching && std::string_view(args->file).ends_with("fork_posix.cc")) t_refused = true;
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

bool watch_fork_refusal(bool start) {
  t_watching = start;
  if (start) t_refused = false;
  return t_refused;
}

}  // namespace tarn::api
