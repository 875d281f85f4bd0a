/*
 * Runs the interactive setup as a fixed chain of step callbacks: service, organization, deployment
 * and space (in an order that depends on dev), then cluster. A snapshot of the configuration is
 * saved after each step, so an interrupted setup keeps what was already chosen. Offered holds the
 * configuration whose values the next step proposes; it starts as the caller's, is dropped when
 * the controlplane URL changes, and is rebuilt without the now stale selections when the
 * organization or deployment changes. Each save first checks for a pending Ctrl-C.
 */
#include "setup/setup.h"

#include "core/cancel.h"
#include "core/log.h"
#include "setup/prompts.h"
#include "setup/setup_prompts.h"

namespace tarn::setup {
using namespace config;
namespace {

constexpr std::string_view kLogTarget = "tarn_sdk::internal::config";

// The configuration whose values the prompts offer to keep: the caller's at
// first, then one the setup builds when a choice changes.
class Offered {
 public:
  // Borrows existing without owning it, so the caller's configuration must outlive this object; a
  // null pointer means nothing is offered.
  explicit Offered(const TarnCLIConfig* existing) : current_(existing) {}

  const TarnCLIConfig* get() const { return current_; }
  void clear() { current_ = nullptr; }
  // From here on get() points into owned_, not at the caller's configuration.
  void replace(TarnCLIConfig next) {
    owned_ = std::move(next);
    current_ = &*owned_;
  }

  std::optional<DeploymentIdentifier> deployment() const {
    return current_ ? current_->default_deployment : std::nullopt;
  }
  std::optional<SpaceIdentifier> space() const {
    return current_ ? current_->default_space : std::nullopt;
  }
  std::optional<ClusterIdentifier> cluster() const {
    return current_ ? current_->default_cluster : std::nullopt;
  }

 private:
  const TarnCLIConfig* current_;
  std::optional<TarnCLIConfig> owned_;
};

// A null record saves without writing a log line.
Result<> save(const TarnCLIConfig& snapshot, const char* record) {
  // A Ctrl-C that came while no wait was looking ends the setup here, before
  // anything more is written.
  if (cancel_requested()) return fail(prompts::interrupted());
  // Save failures are rewrapped as the config I/O error rather than passed through.
  if (auto saved = snapshot.save(); !saved) return fail(config_io_error(std::move(saved.error())));
  if (record != nullptr) log::info(kLogTarget, "{}", record);
  return {};
}

bool deployment_changed(const std::optional<DeploymentIdentifier>& before,
                        const std::optional<DeploymentIdentifier>& after) {
  // Present versus absent counts as a change; two absent values do not; two present values are
  // compared by id only.
  if (before.has_value() != after.has_value()) return true;
  return before && before->id != after->id;
}

}  // namespace

SetupSteps interactive_steps(bool dev) {
  SetupSteps steps;
  if (dev) {
    steps.service = prompt_service_dev;
  } else {
    // The non-dev service prompt is wrapped so both variants fit the same Result-returning step.
    steps.service = [] { return Result<TarnServiceConfig>(prompt_service()); };
  }
  steps.organization = prompt_organization;
  steps.deployment = prompt_default_deployment;
  steps.space = prompt_default_space;
  steps.cluster = prompt_default_cluster;
  return steps;
}

Result<TarnCLIConfig> run_setup(bool dev, const TarnCLIConfig* existing,
                                const SetupSteps& steps) {
  // Step 1: the service endpoints.
  auto service = steps.service();
  if (!service) return fail(std::move(service.error()));
  Offered offered(existing);
  // Without an existing configuration the service alone is not saved; the first write comes after
  // the organization step.
  if (existing != nullptr) {
    const TarnCLIConfig s1{*service, existing->default_organization, existing->default_deployment,
                           existing->default_cluster, existing->default_space};
    if (auto r = save(s1, "Saved config after service URL selection"); !r) return fail(r.error());
    if (existing->service.controlplane_url != service->controlplane_url) {
      log::info(kLogTarget,
                "Controlplane URL changed, clearing organization, deployment, and cluster "
                "selections");
      // Once cleared, the later steps see no offered configuration, and the organization and
      // deployment checks below are skipped.
      offered.clear();
    }
  }

  // Step 2: the organization.
  auto organization = steps.organization(*service, offered.get());
  if (!organization) return fail(std::move(organization.error()));
  {
    // Deployment, cluster and space come from what is offered, so after a controlplane change they
    // are saved empty.
    const TarnCLIConfig s2{*service, *organization, offered.deployment(), offered.cluster(),
                           offered.space()};
    if (auto r = save(s2, "Saved config after organization selection"); !r) return fail(r.error());
  }
  if (const TarnCLIConfig* o = offered.get();
      o != nullptr && (organization->name != o->default_organization.name ||
                       organization->id != o->default_organization.id)) {
    log::info(kLogTarget, "{}",
              dev ? "Organization changed, clearing deployment and cluster selections"
                  : "Organization changed, clearing deployment, cluster, and space selections");
    // The replacement keeps only the new organization, so the deployment, cluster and space steps
    // are offered none of the old ones.
    offered.replace(TarnCLIConfig{o->service, *organization, std::nullopt, std::nullopt,
                                  std::nullopt});
  }

  // Step 3: the deployment and the space, in the order of the setup.
  std::optional<DeploymentIdentifier> deployment;
  std::optional<SpaceIdentifier> space;
  // In dev mode the space is asked first and saved on its own, without a log record, before the
  // deployment prompt.
  if (dev) {
    auto chosen_space = steps.space(*service, *organization, offered.get());
    if (!chosen_space) return fail(std::move(chosen_space.error()));
    space = std::move(*chosen_space);
    const TarnCLIConfig s3a{*service, *organization, offered.deployment(), offered.cluster(),
                            space};
    if (auto r = save(s3a, nullptr); !r) return fail(r.error());
    auto chosen = steps.deployment(*service, *organization, offered.get());
    if (!chosen) return fail(std::move(chosen.error()));
    deployment = std::move(*chosen);
  } else {
    auto chosen = steps.deployment(*service, *organization, offered.get());
    if (!chosen) return fail(std::move(chosen.error()));
    deployment = std::move(*chosen);
    auto chosen_space = steps.space(*service, *organization, offered.get());
    if (!chosen_space) return fail(std::move(chosen_space.error()));
    space = std::move(*chosen_space);
  }
  {
    // The cluster here is still the offered one; it is dropped below only if the deployment
    // changed.
    const TarnCLIConfig s3{*service, *organization, deployment, offered.cluster(), space};
    if (auto r = save(s3, "Saved config after deployment selection"); !r) return fail(r.error());
  }
  if (const TarnCLIConfig* o = offered.get();
      o != nullptr && deployment_changed(o->default_deployment, deployment)) {
    log::info(kLogTarget, "Deployment changed, clearing cluster selection");
    // Keeps the chosen deployment and space and drops the cluster, so the cluster step starts
    // without a proposal.
    offered.replace(TarnCLIConfig{o->service, *organization, deployment, std::nullopt, space});
  }

  // Step 4: the cluster.
  auto cluster = steps.cluster(*service, offered.get(), deployment ? &*deployment : nullptr);
  if (!cluster) return fail(std::move(cluster.error()));
  // The returned configuration is the same one that was saved last.
  TarnCLIConfig s4{*service, *organization, deployment, *cluster, space};
  if (auto r = save(s4, "Saved final config after cluster selection"); !r) return fail(r.error());
  return s4;
}

Result<TarnCLIConfig> create_interactive(const TarnCLIConfig* existing) {
  return run_setup(false, existing, interactive_steps(false));
}

Result<TarnCLIConfig> create_interactive_dev(const TarnCLIConfig* existing) {
  return run_setup(true, existing, interactive_steps(true));
}

}  // namespace tarn::setup
