/*
 * Builds a job's package folder: a temporary folder from to_tmp_dir, then the two generated runner
 * files copied into it, and its path as the metadata's working directory. Each step's error ends
 * the call at once.
 */
#include "job/job_package.h"

#include "core/utf8.h"
#include "job/files.h"

namespace tarn::job {

namespace fs = std::filesystem;

Result<TarnPackageMetadata> to_package(const TarnJob& job) {
  auto folder = to_tmp_dir(job.env);
  if (!folder) return fail(std::move(folder.error()));
  auto runner_files = create_runner_files(job);
  if (!runner_files) return fail(std::move(runner_files.error()));
  // The pair's first file is copied before the second; a failed copy stops the loop and returns
  // its error.
  for (const fs::path& file : {runner_files->first, runner_files->second}) {
    if (auto copied = env::copy(file, *folder); !copied) return fail(std::move(copied.error()));
  }
  const std::string working_dir = folder->string();
  if (!utf8::valid(working_dir)) return fail("invalid utf-8 path");
  return TarnPackageMetadata::new_(job.name, job.env.python_version, job.env.requirements,
                                   job.env.environ, working_dir, "runner.py");
}

}  // namespace tarn::job
