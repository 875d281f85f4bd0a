#include "cli/run.h"

#include "cli/parser.h"
#include "core/log.h"

namespace tarn::cli {

Result<> run(const std::vector<std::string>& args) { return exec(parse_or_exit(args)); }

Result<> exec(Cli cli) {
  log::install();
  return fail("Logout functionality not yet implemented");
}

}  // namespace tarn::cli
