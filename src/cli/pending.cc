// Commands whose bodies have not landed yet answer with a plain error rather
// than pretending to work.
#include <fmt/format.h>

#include "cli/commands.h"

namespace tarn::cli {
namespace {
Result<> not_available(const char* what) {
  return fail(fmt::format("`tarn {}` is not available in this build yet", what));
}
}  // namespace

Result<> handle_init_command(bool dev) { return not_available(dev ? "init-dev" : "init"); }
Result<> handle_run(const commands::Run&, const config::TarnCLIConfig&) {
  return not_available("run");
}

}  // namespace tarn::cli
