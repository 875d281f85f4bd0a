// `tarn run`: derive the package metadata from the entry script and hand
// everything to the remote run, which prints the steps.
#include "cli/commands.h"
#include "package/script_metadata.h"
#include "run/remote_runner.h"

namespace tarn::cli {

Result<> handle_run(const commands::Run& run, const config::TarnCLIConfig& config) {
  auto metadata = TarnPackageMetadata::derive(run.entrypoint_file);
  if (!metadata) return fail(std::move(metadata.error()));
  remote_runner::ExecutorKind executor = remote_runner::ExecutorKind::Ray;
  if (run.remote_executor == RemoteExecutor::Docker) executor = remote_runner::ExecutorKind::Docker;
  if (run.remote_executor == RemoteExecutor::Ec2) executor = remote_runner::ExecutorKind::Ec2;
  return remote_runner::run_job_remotely(config, *metadata, run.deployment, run.cluster,
                                         run.entrypoint_args, executor);
}

}  // namespace tarn::cli
