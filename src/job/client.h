// The software kit's client: one loaded configuration, and the submission of
// a job described in Python as package, then environment, then job. Blocking
// calls; the Python module runs `run` on a worker thread of its own.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "core/cancel.h"
#include "core/error.h"
#include "job/model.h"

namespace tarn::job {

class TarnClient {
 public:
  // Installs the logger if none is installed, then loads the configuration.
  static Result<TarnClient> try_default();

  // The configuration's display text.
  std::string dump_config() const;

  // Creates the package, the environment and the job. `cancel` is looked at
  // before each step and each upload starts, and stops the call or transfer
  // in flight: a cancelled run starts nothing new; what is done stays done.
  Result<> run(const TarnJob& job, std::vector<TarnFunctionArg> args, CancelToken& cancel) const;

  const config::TarnCLIConfig& config() const { return config_; }

 private:
  explicit TarnClient(config::TarnCLIConfig config) : config_(std::move(config)) {}
  config::TarnCLIConfig config_;
};

}  // namespace tarn::job
