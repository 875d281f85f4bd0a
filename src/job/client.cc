#include "job/client.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "api/clients.h"
#include "api/debug_text.h"
#include "auth/auth_client.h"
#include "core/blocking.h"
#include "core/log.h"
#include "core/paths.h"
#include "job/artifact.h"
#include "job/files.h"
#include "job/job_package.h"
#include "package/packages.h"
#include "package/walker.h"

namespace tarn::job {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tarn_sdk::client";

Error cancelled() { return Error("Run cancelled", kRunCancelled); }

// The path without its last component; none for the empty path and the root.
// Trailing separators belong to the last component, and a one-component path
// has the empty parent.
std::optional<std::string> parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return std::nullopt;
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return std::string(slash == 0 ? "/" : parent);
}

// The last component of a path that has a parent.
std::string last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Environment variable values are secrets as often as not: log records show
// the names only.
std::string redacted_debug(TarnPackageMetadata metadata) {
  if (metadata.env_vars) {
    for (auto& [name, value] : *metadata.env_vars) value = "<redacted>";
  }
  return metadata.debug();
}

std::string redacted_debug(common::v1::Environment environment) {
  for (auto& [name, value] : *environment.mutable_environment_variables()) value = "<redacted>";
  return api::debug_text(environment);
}

std::string redacted_debug(api::tarnpackage::Package package) {
  for (auto& [name, value] : *package.mutable_environment_variables()) value = "<redacted>";
  return api::debug_text(package);
}

std::string redacted_debug(const api::job::Job& job) { return api::debug_text(job); }

// An info record of `what` followed by the record's debug text. The text
// costs a copy and a walk of the record, so it is made only when the logger
// writes the record, and in a frame of its own: a submission parks in the
// calls around it, and its live stack is what each parked one costs.
template <class Record>
[[gnu::noinline]] void log_record(std::string_view what, const Record& record) {
  if (log::enabled(log::Level::Info, kTarget)) log::info(kTarget, "{}{}", what, redacted_debug(record));
}

}  // namespace

std::vector<std::string> job_parameters(const std::vector<TarnFunctionArg>& args) {
  std::vector<std::string> out;
  out.reserve(args.size() * 2);
  for (const TarnFunctionArg& arg : args) {
    out.push_back("--" + arg.name);
    out.push_back(arg.value);
  }
  return out;
}

Result<TarnClient> TarnClient::try_default() {
  log::install();  // a logger installed earlier stays
  auto config = config::TarnCLIConfig::load();
  if (!config) return fail(std::move(config.error()));
  return TarnClient(std::move(*config));
}

std::string TarnClient::dump_config() const { return config_.display(); }

namespace {

// A submission parks in the calls of each step, and what the frames below a
// waiting call hold is what a parked submission costs: each step after the
// package runs in a frame of its own that holds only what it needs, and a
// step's record is made in its caller's slot, never copied there.

[[gnu::noinline]] Result<> submit_job(const TarnClient& client, const api::tarnpackage::Package& package,
                                      const common::v1::Environment& environment,
                                      const std::vector<TarnFunctionArg>& args, CancelToken& cancel) {
  if (cancel.poll()) return fail(cancelled());
  auto created = client.submit(package, environment, args);
  if (!created) return fail(std::move(created.error()));
  log_record("Job execution details: ", *created);
  return {};
}

// One artifact of a job without includes: its paths as text, made paths
// again when it is uploaded (held while the submission waits on the plane,
// where a path's parts would cost several times more), and its hash or the
// hashing's failure.
struct SmallArtifact {
  std::string local;
  std::string name;
  Result<std::pair<std::string, artifact::Digest>> hash;
};

struct SmallPackage {
  TarnPackageMetadata metadata;
  packages::PreparedPackage prepared;
};

// A job without includes has a few small files to write, archive and hash:
// all of that file work is done ahead of the network steps, in one trip to
// the blocking pool (whose short lane serves it beside long work), and each
// step later takes its part or reports its failure where it would have
// failed. One trip rather than one per step: each costs more CPU time than
// the small work it carries.
struct SmallJobFiles {
  // What the package step needs, or its failure, which it reports first.
  Result<SmallPackage> package;
  // The artifacts, or the failure that the environment step reports once the
  // package is made; looked at only then.
  Result<std::vector<SmallArtifact>> artifacts;
};

// The file work itself, for a caller that may block on the disk.
SmallJobFiles make_small_job_files(const TarnJob& job) {
  auto metadata = to_package(job);
  if (!metadata) return {fail(std::move(metadata.error())), {}};
  log_record("Creating package with metadata: ", *metadata);
  auto prepared = packages::prepare_package(*metadata);
  if (!prepared) return {fail(std::move(prepared.error())), {}};
  SmallJobFiles files{SmallPackage{std::move(*metadata), std::move(*prepared)}, {}};
  auto artifacts = TarnClient::get_artifact_info_from_includes(job);
  if (!artifacts) {
    files.artifacts = fail(std::move(artifacts.error()));
    return files;
  }
  files.artifacts->reserve(artifacts->size());
  for (const artifact::ArtifactInfo& a : *artifacts) {
    files.artifacts->push_back(
        {a.local_path.native(), a.relative_path.native(), artifact::hash_file(a.local_path)});
  }
  return files;
}

[[gnu::noinline]] std::unique_ptr<SmallJobFiles> small_job_files(const TarnJob& job) {
  ShortWork brief(true);
  return std::make_unique<SmallJobFiles>(run_blocking([&] { return make_small_job_files(job); }));
}

// The package created on the plane from what was prepared for it, then the
// archive's folder removed (file work: on the short lane when `brief`).
[[gnu::noinline]] Result<api::tarnpackage::Package> package_from(
    const config::TarnCLIConfig& config, const TarnPackageMetadata& metadata,
    packages::PreparedPackage& prepared, bool brief) {
  Result<api::tarnpackage::Package> package =
      packages::create_prepared_package(config, metadata, prepared);
  {
    ShortWork mark(brief);
    packages::PreparedPackage removed = std::move(prepared);
  }
  if (package) log_record("Uploading package: ", *package);
  return package;
}

[[gnu::noinline]] Result<api::tarnpackage::Package> package_of_small_job(
    const config::TarnCLIConfig& config, SmallJobFiles& files) {
  if (!files.package) return fail(std::move(files.package.error()));
  // The archive was read in the trip: the network steps have no file work.
  return package_from(config, files.package->metadata, files.package->prepared, true);
}

Result<common::v1::Environment> environment_of(
    const config::TarnCLIConfig& config, const TarnJob& job, const std::vector<artifact::ArtifactInfo>& artifacts,
    const std::vector<Result<std::pair<std::string, artifact::Digest>>>* hashes);

[[gnu::noinline]] Result<common::v1::Environment> environment_of_small_job(const config::TarnCLIConfig& config,
                                                                          const TarnJob& job,
                                                                          SmallJobFiles& files) {
  if (!files.artifacts) return fail(std::move(files.artifacts.error()));
  std::vector<artifact::ArtifactInfo> artifacts;
  std::vector<Result<std::pair<std::string, artifact::Digest>>> hashes;
  artifacts.reserve(files.artifacts->size());
  hashes.reserve(files.artifacts->size());
  for (SmallArtifact& a : *files.artifacts) {
    artifacts.push_back({std::move(a.local), std::move(a.name)});
    hashes.push_back(std::move(a.hash));
  }
  return environment_of(config, job, artifacts, &hashes);
}

[[gnu::noinline]] Result<> run_after_package(const TarnClient& client, const TarnJob& job,
                                             const api::tarnpackage::Package& package,
                                             const std::vector<TarnFunctionArg>& args, CancelToken& cancel,
                                             SmallJobFiles* files) {
  if (cancel.poll()) return fail(cancelled());
  auto environment = files != nullptr ? environment_of_small_job(client.config(), job, *files)
                                      : client.create_environment(job);
  if (!environment) return fail(std::move(environment.error()));
  log_record("Created environment: ", *environment);
  return submit_job(client, package, *environment, args, cancel);
}

[[gnu::noinline]] Result<api::tarnpackage::Package> create_package_of(
    const config::TarnCLIConfig& config, const TarnPackageMetadata& metadata, bool brief) {
  auto prepared = [&] {
    ShortWork mark(brief);
    return run_blocking([&] { return packages::prepare_package(metadata); });
  }();
  if (!prepared) return fail(std::move(prepared.error()));
  return package_from(config, metadata, *prepared, brief);
}

}  // namespace

Result<> TarnClient::run(const TarnJob& job, std::vector<TarnFunctionArg> args, CancelToken& cancel) const {
  CancelScope scope(&cancel);
  if (cancel.poll()) return fail(cancelled());
  // On the heap: a parked submission's frames hold only what its step needs.
  std::unique_ptr<SmallJobFiles> files;
  if (job.env.includes.empty()) files = small_job_files(job);
  auto package = files != nullptr ? package_of_small_job(config_, *files) : create_package(job);
  if (!package) return fail(std::move(package.error()));
  log_record("Created package: ", *package);
  return run_after_package(*this, job, *package, args, cancel, files.get());
}

Result<api::tarnpackage::Package> TarnClient::create_package(const TarnJob& job) const {
  // Copying the includes, archiving and hashing them is long work for a large
  // one: off the fiber's worker. Without includes, it is a few small files,
  // for the short lane; the network steps between are no lane's.
  const bool brief = job.env.includes.empty();
  auto metadata = [&] {
    ShortWork mark(brief);
    return run_blocking([&] { return to_package(job); });
  }();
  if (!metadata) return fail(std::move(metadata.error()));
  log_record("Creating package with metadata: ", *metadata);
  return create_package_of(config_, *metadata, brief);
}

Result<std::vector<artifact::ArtifactInfo>> TarnClient::get_artifact_info_from_includes(const TarnJob& job) {
  std::vector<std::string> paths = job.env.includes;
  auto runner_files = create_runner_files(job);
  if (!runner_files) return fail(std::move(runner_files.error()));
  paths.push_back(runner_files->first.string());
  paths.push_back(runner_files->second.string());

  std::vector<artifact::ArtifactInfo> out;
  for (const std::string& path : paths) {
    const auto parent = parent_of(path);
    if (!parent) return fail("Failed to get parent directory of path: " + path_debug(path));
    const std::string name = last_component(path);
    // A path holding NUL names nothing here either, as in the copy: the
    // hashing must never open the file its prefix names.
    const PathKind kind = path_kind(path);
    if (kind == PathKind::File) {
      out.push_back({path, name});
    } else if (kind == PathKind::Folder) {
      walk_folder(
          path,
          [&](const WalkItem& item) {
            if (!item.relative.empty() && path_kind(item.path) == PathKind::File) {
              out.push_back({item.path, fs::path(name) / item.relative});
            }
            return true;
          },
          [](const std::string&) {});
    }
  }
  return out;
}

namespace {

// The environment made from the job's artifacts: uploaded (hashed first,
// unless `hashes` holds their hashes already), then named in the request.
[[gnu::noinline]] Result<common::v1::Environment> environment_of(
    const config::TarnCLIConfig& config, const TarnJob& job, const std::vector<artifact::ArtifactInfo>& artifacts,
    const std::vector<Result<std::pair<std::string, artifact::Digest>>>* hashes) {
  std::map<std::string, std::string> artifact_map;
  {
    auto client = auth_client::get_artifact_service_client(config.service);
    if (!client) return fail(std::move(client.error()));
    const artifact::ArtifactUploader uploader(
        std::make_shared<const artifact::GrpcArtifactService>(std::move(*client)));
    auto uploaded = uploader.parallel_upload_artifacts(artifacts, hashes);
    if (!uploaded) {
      return fail(std::move(uploaded.error()).context("Failed to upload artifacts to artifact store"));
    }
    artifact_map = std::move(*uploaded);
  }

  if (cancel_requested()) return fail(cancelled());
  auto client = auth_client::get_environment_service_client(config.service);
  if (!client) return fail(std::move(client.error()).context("Failed to get environment service client"));
  if (!config.default_organization.id) return fail("No organization id found in config");

  api::environment::CreateEnvironmentRequest request;
  request.set_organization_id(*config.default_organization.id);
  request.set_python_version(job.env.python_version);
  for (const std::string& r : job.env.requirements) request.add_python_requirements(r);
  for (const auto& [k, v] : job.env.environ) (*request.mutable_environment_variables())[k] = v;
  for (const auto& [k, v] : artifact_map) (*request.mutable_artifact_path_to_sha256_hash())[k] = v;

  auto reply = client->create_environment(request);
  if (!reply) return fail(api::status_error(reply.error()));
  if (!reply->message.has_environment()) return fail("Failed to create environment");
  return reply->message.environment();
}

}  // namespace

Result<common::v1::Environment> TarnClient::create_environment(const TarnJob& job) const {
  auto artifacts = [&] {
    ShortWork brief(job.env.includes.empty());
    return run_blocking([&] { return get_artifact_info_from_includes(job); });
  }();
  if (!artifacts) return fail(std::move(artifacts.error()));
  return environment_of(config_, job, *artifacts, nullptr);
}

Result<api::job::Job> TarnClient::submit(const api::tarnpackage::Package& package,
                                         const common::v1::Environment& environment,
                                         const std::vector<TarnFunctionArg>& args) const {
  auto client = auth_client::get_job_service_client(config_.service);
  if (!client) return fail(std::move(client.error()).context("Failed to get job service client"));
  auto user = user_id_from_environment();
  if (!user) return fail(std::move(user.error()));
  if (!config_.default_deployment) return fail("client has no configured deployment.");
  if (!config_.default_space) return fail("client has no configured space.");
  if (!config_.default_cluster) return fail("client has no configured cluster.");

  api::job::CreateJobRequest request;
  request.set_package_id(package.id());
  request.set_user_id(*user);
  for (const std::string& p : job_parameters(args)) request.add_input_params(p);
  request.set_execution_location(api::job::EXECUTION_LOCATION_REMOTE_RAY);
  request.set_deployment_id(config_.default_deployment->id);
  request.set_cluster_id(config_.default_cluster->id);
  request.set_space_id(config_.default_space->id);
  request.set_environment_id(environment.environment_id());

  if (cancel_requested()) return fail(cancelled());
  auto reply = client->create_job(request);
  if (!reply) return fail(api::status_error(reply.error()).context("Failed to create job"));
  if (!reply->message.has_job()) return fail("Failed to get job from response");
  return reply->message.job();
}

}  // namespace tarn::job
