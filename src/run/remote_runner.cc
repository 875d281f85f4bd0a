/*
 * Submits a packaged script as a remote job in three steps run by step_ui::RunSteps. A
 * RemoteJobRunState is passed by value through the steps. resolve_deployment_and_cluster fills
 * deployment, cluster and space, and create_package_for_run fills package. start_remote_job then
 * reads all four to send CreateJob and stores the returned job. Each step resets the fields it
 * fills, and the information lines read what the preceding step stored, with dashboard links built
 * from the configured frontend URL.
 */
#include "run/remote_runner.h"

#include <fmt/format.h>

#include <cstdlib>

#include "auth/auth_client.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/style.h"
#include "core/terminal.h"
#include "package/packages.h"
#include "resources/cluster.h"
#include "resources/deployment.h"
#include "resources/links.h"
#include "run/step_runner.h"

namespace tarn::remote_runner {
namespace {

constexpr const char* kTarget = "tarn_sdk::internal::remote_runner";

// Error with a fixed text and kind, whose debug form is the bare variant name; used for failures
// that wrap no cause.
Error fixed(const char* kind, const char* text, const char* variant) {
  return Error(text, kind).with_debug(variant);
}

// Debug form of a protobuf timestamp for the Created At log line; the doubled braces are literal
// braces in fmt.
std::string timestamp_debug(const google::protobuf::Timestamp& t) {
  return fmt::format("Timestamp {{ seconds: {}, nanos: {} }}", t.seconds(), t.nanos());
}

// On failure the package error becomes the source, and its debug text is wrapped as
// CreatePackageError(...) in the outer debug form.
Result<RemoteJobRunState> create_package_for_run(RemoteJobRunState state) {
  state.package.reset();
  auto package = packages::create_package(state.config, state.metadata);
  if (!package) {
    return fail(Error("Failed to create package", kCreatePackageError)
                    .with_debug("CreatePackageError(" + package.error().debug() + ")")
                    .with_source(std::move(package.error())));
  }
  state.package = std::move(*package);
  return state;
}

}  // namespace

Result<RemoteJobRunState> resolve_deployment_and_cluster(RemoteJobRunState state) {
  state.deployment.reset();
  state.cluster.reset();
  state.space.reset();
  const auto& config = state.config;

  // An explicit --deployment is looked up in the control plane, scoped by the default
  // organization's id, and kept with the argument text as its name. Otherwise the configured
  // default is used as is.
  if (state.deployment_arg) {
    auto id = deployment::resolve_deployment_identifier(config.service, *state.deployment_arg,
                                                        config.default_organization.id);
    if (!id)
      return fail(Error::wrap(kDeploymentError, "DeploymentError", "", std::move(id.error())));
    state.deployment = config::DeploymentIdentifier{*state.deployment_arg, *id};
  } else if (config.default_deployment) {
    state.deployment = config.default_deployment;
  } else {
    return fail(fixed(kNoDeploymentProvided,
                      "No deployment provided: run `tarn init` to specify a default deployment to "
                      "use or provide it manually with --deployment",
                      "NoDeploymentProvided"));
  }

  // Cluster lookup needs the deployment's id, so the deployment must be settled first.
  if (state.cluster_arg) {
    auto id = cluster::resolve_cluster_identifier(config.service, state.deployment->id,
                                                  *state.cluster_arg);
    if (!id) return fail(Error::wrap(kClusterError, "ClusterError", "", std::move(id.error())));
    state.cluster = config::ClusterIdentifier{*state.cluster_arg, *id};
  } else if (config.default_cluster) {
    state.cluster = config.default_cluster;
  } else {
    return fail(fixed(kNoClusterProvided,
                      "No cluster provided: run `tarn init` to specify a default cluster to use or "
                      "provide it manually with --cluster",
                      "NoClusterProvided"));
  }

  // There is no space argument: the space comes only from the configuration.
  if (!config.default_space) {
    return fail(fixed(kNoSpaceProvided,
                      "No space provided: run `tarn init` to specify a default space to use",
                      "NoSpaceProvided"));
  }
  state.space = config.default_space;
  return state;
}

// Dereferences package, deployment, cluster and space without checks, so it must run after the
// first two steps have filled them.
Result<RemoteJobRunState> start_remote_job(RemoteJobRunState state, ExecutorKind remote_executor) {
  state.job.reset();
  auto client = auth_client::get_job_service_client(state.config.service);
  if (!client) return fail(std::move(client.error()).context("Failed to get job service client"));

  auto user = user_id_from_environment();
  if (!user) return fail(std::move(user.error()));

  api::job::CreateJobRequest request;
  request.set_package_id(state.package->id());
  request.set_user_id(*user);
  for (const auto& arg : state.entrypoint_args) request.add_input_params(arg);
  // Only Docker selects local Docker execution; Ec2 and Ray both ask for remote Ray.
  request.set_execution_location(remote_executor == ExecutorKind::Docker
                                     ? api::job::EXECUTION_LOCATION_LOCAL_DOCKER
                                     : api::job::EXECUTION_LOCATION_REMOTE_RAY);
  request.set_deployment_id(state.deployment->id);
  request.set_cluster_id(state.cluster->id);
  request.set_space_id(state.space->id);

  auto reply = client->create_job(request);
  if (!reply) return fail(api::status_error(reply.error()).context("Failed to create job"));
  // A successful reply without a job is an error here, made from text alone.
  if (!reply->message.has_job()) return fail("Failed to get job from response");
  api::job::Job job = reply->message.job();
  // These lines are logged at warn level. The status is printed as its raw enum number and the
  // creation time as Some(...) or None.
  log::warn(kTarget, "Job ID: {}", job.id());
  log::warn(kTarget, "Status: {}", static_cast<int>(job.status()));
  log::warn(kTarget, "Created At: {}",
            job.has_created_at() ? "Some(" + timestamp_debug(job.created_at()) + ")" : "None");
  state.job = std::move(job);
  return state;
}

Result<> run_job_remotely(const config::TarnCLIConfig& config, const TarnPackageMetadata& metadata,
                          const std::optional<std::string>& deployment,
                          const std::optional<std::string>& cluster,
                          const std::vector<std::string>& entrypoint_args,
                          ExecutorKind remote_executor) {
  // Every step talks to the control plane, the second only after packaging
  // the folder: the connection is made meanwhile.
  auth_client::connect_ahead(config.service.controlplane_url);
  // Fields in declaration order: no package or job yet, then the config, arguments and metadata,
  // then the raw deployment and cluster arguments, and nothing resolved.
  RemoteJobRunState state{std::nullopt, std::nullopt, config,       entrypoint_args, metadata,
                          deployment,   cluster,      std::nullopt, std::nullopt,    std::nullopt};
  // Names, ids, the entry point and links come from the control plane or
  // from what it told the setup: on a terminal each is shown cleaned of
  // control characters, value by value, so the lines' own styling stays.
  const Terminal term;
  auto shown = [term](const std::string& text) { return term.outside(text); };
  auto underline = [term](const std::string& text) {
    return term.paint(term.outside(text), style::kUnderline);
  };
  // Builder for links under the default organization's slug, made anew for each message from the
  // state's config.
  auto organization = [](const RemoteJobRunState& s) {
    return links::DashboardLinkBuilder(s.config.service.frontend_url)
        .organization_link_builder(s.config.default_organization.slug);
  };

  auto result =
      step_ui::RunSteps<RemoteJobRunState>()
          .step("Resolve deployment and cluster", resolve_deployment_and_cluster)
          .message([=](const RemoteJobRunState& s) {
            // A message only runs after its step succeeded, so these fields are set by then.
            return fmt::format("Using deployment `{}` ({}), cluster `{}` ({}), and space `{}` ({})",
                               underline(s.deployment->name), shown(s.deployment->id),
                               underline(s.cluster->name), shown(s.cluster->id),
                               underline(s.space->name), shown(s.space->id));
          })
          .step("Create Package", create_package_for_run)
          .message([=](const RemoteJobRunState& s) {
            return "Package: " + underline(organization(s)
                                               .kind(links::OrganizationLinkKind::Packages)
                                               .build()
                                               .to_string());
          })
          .message([=](const RemoteJobRunState& s) {
            return "Entrypoint file: " + shown(s.package->entrypoint());
          })
          .step("Start Remote Job",
                [remote_executor](RemoteJobRunState s) {
                  return start_remote_job(std::move(s), remote_executor);
                })
          .message([=](const RemoteJobRunState& s) {
            // Needs the job id from Start Remote Job and the space id from the first step.
            return "Job Dashboard: " + underline(organization(s)
                                                     .space_link_builder(s.space->id)
                                                     .job_link_builder()
                                                     .job_id(s.job->id())
                                                     .build()
                                                     .to_string());
          })
          .run(std::move(state));
  // RunSteps has already printed the failing step's red line; only the error is passed up.
  if (!result) return fail(std::move(result.error()));
  // The success hint names the job id so the user can query its status.
  if (log::enabled(log::Level::Info, kTarget)) {
    log::info(kTarget,
              "SUCCESS: Job submitted to remote server. Check status with 'tarn job status {}'",
              result->job->id());
  }
  return {};
}

}  // namespace tarn::remote_runner
