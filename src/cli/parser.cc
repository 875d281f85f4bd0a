#include "cli/parser.h"

#include <cstdio>
#include <cstdlib>

namespace tarn::cli {

// Placeholder until the full command tree lands.
std::variant<Cli, ParseExit> parse(const std::vector<std::string>& args) {
  if (args.size() > 1 && (args[1] == "--version" || args[1] == "-V")) {
    return ParseExit{0, "tarn-cli 0.1.0\n", false};
  }
  if (args.size() > 2 && args[1] == "auth" && args[2] == "logout") {
    return Cli{commands::Auth{commands::AuthLogout{}}};
  }
  if (args.size() > 2 && args[1] == "spaces" && args[2] == "list") {
    return Cli{commands::Spaces{commands::SpaceList{}}};
  }
  return ParseExit{2, "Usage: tarn-cli <COMMAND>\n", true};
}

Cli parse_or_exit(const std::vector<std::string>& args) {
  auto result = parse(args);
  if (auto* exit = std::get_if<ParseExit>(&result)) {
    std::FILE* stream = exit->to_stderr ? stderr : stdout;
    std::fwrite(exit->text.data(), 1, exit->text.size(), stream);
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(exit->status);
  }
  return std::get<Cli>(std::move(result));
}

}  // namespace tarn::cli
