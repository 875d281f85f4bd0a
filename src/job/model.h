// The software kit's job model: what a Python program describes through the
// module's classes (a main function, a name, an environment) and the
// operations that turn it into files on disk. Plain values: the Python
// classes keep their own locks and hand these operations copies.
//
// This header and job/files.h are built into the module itself (no gRPC), so
// the Python classes work without loading the network layer.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tarn::job {

// The job's main function: source text, or a function serialised by the
// module's pickling bridge.
struct TarnFunction {
  enum class Kind { Code, Callable };
  Kind kind = Kind::Code;
  std::string name;
  std::string body;  // the source text (Code) or the pickled bytes (Callable)

  static TarnFunction code(std::string name, std::string source) {
    return {Kind::Code, std::move(name), std::move(source)};
  }
  static TarnFunction callable(std::string name, std::string pickled) {
    return {Kind::Callable, std::move(name), std::move(pickled)};
  }

  // The source text; a Callable function fails: runner files need text.
  Result<std::string> get_code() const {
    if (kind == Kind::Callable) return fail("Callable-based functions are not yet possible.");
    return body;
  }
};

// One argument of a job run, in the caller's order.
struct TarnFunctionArg {
  std::string name;
  std::string value;
};

struct TarnEnv {
  std::string python_version;              // as given
  std::vector<std::string> includes;       // paths as given; relative ones against the current folder
  std::vector<std::string> requirements;   // pip specifiers as given
  std::map<std::string, std::string> environ;

  static TarnEnv new_(std::string python_version) {
    TarnEnv env;
    env.python_version = std::move(python_version);
    return env;
  }
  void include(const std::vector<std::string>& paths) {
    includes.insert(includes.end(), paths.begin(), paths.end());
  }
  void pip_install(const std::vector<std::string>& specifiers) {
    requirements.insert(requirements.end(), specifiers.begin(), specifiers.end());
  }
};

struct TarnJob {
  TarnFunction main;
  std::string name;
  TarnEnv env;
};

}  // namespace tarn::job
