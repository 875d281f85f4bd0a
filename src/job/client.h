// The software kit's client: one loaded configuration, and the submission of
// a job described in Python as package, then environment, then job. Calls in
// blocking style; the Python module runs `run` on a fiber (core/fiber.h),
// where its waits park and its file work goes to the blocking pool
// (core/blocking.h).
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "core/cancel.h"
#include "core/error.h"
#include "job/model.h"

// The control plane's records, known here by name only: callers of the steps
// include api/clients.h themselves.
namespace public_::tarnpackage::v1 { class Package; }
namespace public_::job::v1 { class Job; }
namespace common::v1 { class Environment; }

namespace tarn::artifact { struct ArtifactInfo; }

namespace tarn::job {

// The error of a run stopped through its token before a step began.
inline constexpr const char* kRunCancelled = "TarnClient::Cancelled";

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

  // The steps of `run`, on the calling thread's cancellation token.
  Result<public_::tarnpackage::v1::Package> create_package(const TarnJob& job) const;
  Result<common::v1::Environment> create_environment(const TarnJob& job) const;
  Result<public_::job::v1::Job> submit(const public_::tarnpackage::v1::Package& package,
                                       const common::v1::Environment& environment,
                                       const std::vector<TarnFunctionArg>& args) const;

  // The job's artifacts: each include's file, or the files under it in walk
  // order (hidden and ignored entries left out), then the two runner files
  // (written anew); each named relative to its include's parent folder.
  static Result<std::vector<artifact::ArtifactInfo>> get_artifact_info_from_includes(const TarnJob& job);

  const config::TarnCLIConfig& config() const { return config_; }

  // A client over an already loaded configuration (the command line and
  // tests; the kit uses try_default).
  explicit TarnClient(config::TarnCLIConfig config) : config_(std::move(config)) {}

 private:
  config::TarnCLIConfig config_;
};

// "--key", "value" for each argument, in order; keys are not checked.
std::vector<std::string> job_parameters(const std::vector<TarnFunctionArg>& args);

}  // namespace tarn::job
