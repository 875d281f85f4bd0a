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

}  // namespace tarn::cli
