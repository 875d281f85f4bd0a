// Entry of the command line: parse, then run exactly one command.
#pragma once

#include <string>
#include <vector>

#include "cli/command.h"
#include "core/error.h"

namespace tarn::cli {

// Parses `args` (program path first) and runs the command. Help, version and
// usage errors end the process inside the parse.
Result<> run(const std::vector<std::string>& args);

// Installs the logger (once per process) and runs one parsed command.
Result<> exec(Cli cli);

}  // namespace tarn::cli
