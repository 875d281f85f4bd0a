// The command-line parser: the command tree, help, version and usage errors.
// Hand-written because no packaged parser handles run's trailing arguments,
// "--nodes=-1", decimal-only integers and short vs long help the way tarn must.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "cli/command.h"

namespace tarn::cli {

// A parse that ends the process instead of yielding a command: help or version
// (status 0, standard output), a usage error or a missing subcommand (status 2,
// standard error).
struct ParseExit {
  int status = 0;
  std::string text;  // exactly what is printed
  bool to_stderr = false;
};

// Pure: never prints, never exits.
std::variant<Cli, ParseExit> parse(const std::vector<std::string>& args);

// Parses; on a ParseExit prints its text and ends the process with its status.
Cli parse_or_exit(const std::vector<std::string>& args);

}  // namespace tarn::cli
