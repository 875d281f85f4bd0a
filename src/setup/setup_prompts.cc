/*
 * Implements the setup's questions. Each default step first offers the existing configuration's
 * value through keep, and only when that is declined asks the control plane for candidates and
 * lets the user pick one through choose. Every terminal prompt error goes through
 * setup_prompt_error, so Ctrl-C stays prompts::kInterrupted while any other prompt failure becomes
 * an interactive configuration error. After each failed control-plane call, cancel_requested is
 * checked first, so a call cut short by Ctrl-C ends the setup instead of printing advice. The
 * functions share no state besides standard output and the log target, and the order they run in
 * is left to the caller.
 */
#include "setup/setup_prompts.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "auth/auth_client.h"
#include "core/cancel.h"
#include "core/io_error.h"
#include "core/log.h"
#include "core/terminal.h"
#include "resources/cluster.h"
#include "resources/deployment.h"
#include "resources/space.h"
#include "setup/prompts.h"

namespace tarn::setup {
using namespace config;
namespace {

// Every info and error record of the setup is written under this target; the setup tests filter
// their captured records by the same string.
constexpr std::string_view kLogTarget = "tarn_sdk::internal::config";

// The setup's explanations: plain texts on standard output, each carrying its
// own line breaks. Like any print, a failed write does not stop the setup.
void print(std::string_view text) {
  // Flushing stdio first keeps text still buffered in stdout ahead of this direct write to the
  // descriptor, so the two output paths do not come out of order.
  std::fflush(stdout);
  (void)write_all(STDOUT_FILENO, text);
}

// A name from the control plane (or from the file, which got it from there)
// as it may go into those texts.
std::string shown(std::string_view name) { return outside_text_for(STDOUT_FILENO, name); }

// A call that failed because the user pressed Ctrl-C is no failure of the
// control plane, to be explained and skipped: the setup ends as Ctrl-C at a
// prompt ends it, asking and saving nothing more.
bool stopped_by_user() { return cancel_requested(); }

// The keep step: asks whether to keep the existing value named `name`.
Result<bool> keep(std::string_view kind, const std::string& name) {
  // A yes or no from the user. A prompt error is mapped by setup_prompt_error, so Ctrl-C returns
  // unchanged and any other failure becomes an interactive configuration error.
  auto yes = prompts::confirm(
      fmt::format("Found existing default {} name ({}), would you like to use it?", kind, name));
  if (!yes) return fail(setup_prompt_error(std::move(yes.error())));
  return *yes;
}

// Callers use the returned index on the vector the names were built from, so both must keep the
// same order.
Result<size_t> choose(std::string_view prompt, const std::vector<std::string>& names,
                      std::optional<size_t> marked) {
  auto index = prompts::select(prompt, names, marked);
  if (!index) return fail(setup_prompt_error(std::move(index.error())));
  return *index;
}

// With no default_value, the user has nothing to fall back on and must type an answer.
Result<std::string> ask(std::string_view prompt, const std::optional<std::string>& default_value) {
  auto answer = prompts::input(prompt, default_value);
  if (!answer) return fail(setup_prompt_error(std::move(answer.error())));
  return std::move(*answer);
}

}  // namespace

// Only the interrupted error keeps its identity. Any other prompt error keeps just its message and
// is re-raised as an interactive config error, so callers can test for kInterrupted to tell Ctrl-C
// apart from a broken terminal.
Error setup_prompt_error(Error prompt_error) {
  if (prompt_error.is(prompts::kInterrupted)) return prompt_error;
  return interactive_config_error(prompt_error.message());
}

TarnServiceConfig prompt_service() {
  TarnServiceConfig service{kProductionControlplaneUrl, kProductionFrontendUrl};
  // The end-to-end tests point the production setup at a fake control plane.
  if (const char* url = std::getenv("TARN_INIT_CONTROLPLANE_URL"); url != nullptr && *url != '\0') {
    service.controlplane_url = url;
  }
  return service;
}

Result<TarnServiceConfig> prompt_service_dev() {
  // Flushes pending stdout text so it appears before the confirm prompt.
  std::fflush(stdout);
  auto local = prompts::confirm(
      "Use default local endpoints (controlplane: localhost:50051, frontend: localhost:3000)?");
  if (!local) return fail(setup_prompt_error(std::move(local.error())));
  // A yes returns the built-in dev pair at once. A no asks for each URL in turn, with the dev
  // value as its default.
  if (*local) return TarnServiceConfig{kDevControlplaneUrl, kDevFrontendUrl};
  auto controlplane = ask("Enter controlplane URL", std::string(kDevControlplaneUrl));
  if (!controlplane) return fail(std::move(controlplane.error()));
  auto frontend = ask("Enter frontend URL", std::string(kDevFrontendUrl));
  if (!frontend) return fail(std::move(frontend.error()));
  return TarnServiceConfig{std::move(*controlplane), std::move(*frontend)};
}

Result<OrganizationIdentifier> prompt_organization(const TarnServiceConfig& service,
                                                   const TarnCLIConfig* existing) {
  // When an existing config is given, its organization is offered first; a yes returns it without
  // any control-plane call.
  if (existing != nullptr) {
    auto kept = keep("organization", existing->default_organization.name);
    if (!kept) return fail(std::move(kept.error()));
    if (*kept) return existing->default_organization;
  }
  auto client = auth_client::get_user_service_client(service);
  if (!client) {
    // A failure here is first checked for a pending Ctrl-C. Only a real failure is wrapped as a
    // context-chain error whose context names the call that failed.
    if (stopped_by_user()) return fail(prompts::interrupted());
    return fail(config_context_chain_error(
        std::move(client.error()).context("Failed to get user service client")));
  }
  auto reply = client->list_organizations(api::user::ListOrganizationsRequest());
  if (!reply) {
    if (stopped_by_user()) return fail(prompts::interrupted());
    return fail(config_context_chain_error(
        api::status_error(reply.error()).context("Failed to get organizations")));
  }
  std::vector<OrganizationIdentifier> items;
  for (const auto& o : reply->message.organizations()) {
    items.push_back({o.name(), o.id(), o.slug()});
  }
  // The personal account has no id or slug and is appended after the listed organizations, so the
  // menu is never empty. Marking index 0 marks the first entry, which is the personal account only
  // when no organization was listed.
  items.push_back({"Personal Account", std::nullopt, std::nullopt});
  std::vector<std::string> names;
  for (const auto& item : items) names.push_back(item.name);
  auto index = choose("Choose your default organization", names, 0);
  if (!index) return fail(std::move(index.error()));
  // The index chosen from names selects from items, because names was built from items in the same
  // order.
  return items[*index];
}

Result<std::optional<DeploymentIdentifier>> prompt_default_deployment(
    const TarnServiceConfig& service, const OrganizationIdentifier& organization,
    const TarnCLIConfig* existing) {
  // The keep offer appears only when the existing config has a deployment; a missing default goes
  // straight to listing.
  if (existing != nullptr && existing->default_deployment) {
    auto kept = keep("deployment", existing->default_deployment->name);
    if (!kept) return fail(std::move(kept.error()));
    if (*kept) return existing->default_deployment;
  }
  log::info(kLogTarget, "Listing deployments in your account...");
  auto listed = deployment::list_deployments(service, organization);
  // A failed listing is no error. Unless Ctrl-C caused it, it is logged and explained, and the
  // step returns nothing so the setup carries on without a deployment.
  if (!listed) {
    if (stopped_by_user()) return fail(prompts::interrupted());
    log::error(kLogTarget, "Failed to list deployments: {}", listed.error().message());
    print("\n  Unable to retrieve deployments from your account.\n");
    return std::nullopt;
  }
  if (listed->empty()) {
    print("\nNo deployments found in your account.\n");
    print("To get started, you'll need to create a deployment first:\n");
    print("  tarn deployments create --name <deployment-name>\n");
    print("\nSkipping deployment and cluster configuration for now.\n");
    print("You can run 'tarn init' again after creating a deployment.\n\n");
    return std::nullopt;
  }
  std::vector<deployment::DeploymentInfo> kubernetes;
  // Only entries whose deployment_type is exactly "Kubernetes" are kept. For example, a listing of
  // three deployments with one Kubernetes entry gives a one-item menu. Moving out of listed is
  // harmless because listed is not read again.
  for (auto& d : *listed) {
    if (d.deployment_type == "Kubernetes") kubernetes.push_back(std::move(d));
  }
  if (kubernetes.empty()) {
    print("\nNo deployments found in your account.\n");
    print("To get started, you'll need to create a deployment:\n");
    print("  tarn deployments create --name <deployment-name>\n");
    print("\nSkipping deployment and cluster configuration for now.\n");
    print("You can run 'tarn init' again after creating a deployment and cluster.\n\n");
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (const auto& d : kubernetes) names.push_back(d.name);
  // No entry is marked here, unlike the organization menu.
  auto index = choose("Choose your default deployment", names, std::nullopt);
  if (!index) return fail(std::move(index.error()));
  return DeploymentIdentifier{kubernetes[*index].name, kubernetes[*index].id};
}

Result<std::optional<SpaceIdentifier>> prompt_default_space(
    const TarnServiceConfig& service, const OrganizationIdentifier& organization,
    const TarnCLIConfig* existing) {
  // As with the deployment, the keep offer needs an existing space; otherwise the spaces are
  // listed.
  if (existing != nullptr && existing->default_space) {
    auto kept = keep("space", existing->default_space->name);
    if (!kept) return fail(std::move(kept.error()));
    if (*kept) return existing->default_space;
  }
  log::info(kLogTarget, "Listing spaces in your organization...");
  auto listed = space::list_spaces(service, organization);
  if (!listed) {
    if (stopped_by_user()) return fail(prompts::interrupted());
    log::error(kLogTarget, "Failed to list spaces: {}", listed.error().message());
    print("\n\u26a0\ufe0f  Unable to retrieve spaces for your organization.\n");
    print("Please check your connection and try again.\n");
    print("If the problem persists, you may need to create a space:\n");
    print("  tarn spaces create --name <space-name>\n\n");
    return std::nullopt;
  }
  // An organization with no spaces gets one created from a typed name. A failed creation is logged
  // and skipped like a failed listing, while Ctrl-C during it still ends the setup.
  if (listed->empty()) {
    print("\nNo spaces found in your organization.\n");
    print("To run jobs, you'll need to create a space first.\n");
    auto name = ask("Enter a name for your new space", std::nullopt);
    if (!name) return fail(std::move(name.error()));
    print(fmt::format("Creating space '{}'...\n", *name));
    auto created = space::create_space(service, organization, *name);
    if (!created) {
      if (stopped_by_user()) return fail(prompts::interrupted());
      log::error(kLogTarget, "Failed to create space: {}", created.error().message());
      print("Failed to create space. Skipping space configuration for now.\n");
      print("You can run 'tarn init' again after creating a space.\n\n");
      return std::nullopt;
    }
    print(fmt::format("Space '{}' created successfully.\n", shown(created->name)));
    // The identifier returned is taken from the control plane's reply, not from the typed name.
    return SpaceIdentifier{created->name, created->id};
  }
  std::vector<std::string> names;
  for (const auto& s : *listed) names.push_back(s.name);
  auto index = choose("Choose your default space", names, std::nullopt);
  if (!index) return fail(std::move(index.error()));
  return SpaceIdentifier{(*listed)[*index].name, (*listed)[*index].id};
}

Result<std::optional<ClusterIdentifier>> prompt_default_cluster(
    const TarnServiceConfig& service, const TarnCLIConfig* existing,
    const DeploymentIdentifier* deployment) {
  // The existing cluster is offered before the deployment is checked, so it can be kept even when
  // the deployment step returned nothing.
  if (existing != nullptr && existing->default_cluster) {
    auto kept = keep("cluster", existing->default_cluster->name);
    if (!kept) return fail(std::move(kept.error()));
    if (*kept) return existing->default_cluster;
  }
  // With no deployment there is nothing to list clusters for, so a declined or absent existing
  // cluster yields nothing.
  if (deployment == nullptr) return std::nullopt;
  log::info(kLogTarget, "Listing clusters for deployment {}", deployment->name);
  // Clusters are listed by the deployment's id; its name appears only in the log and, through
  // shown, in printed texts.
  auto listed = cluster::list_clusters(service, deployment->id);
  if (!listed) {
    if (stopped_by_user()) return fail(prompts::interrupted());
    log::error(kLogTarget, "Failed to list clusters: {}", listed.error().message());
    print(fmt::format("\n\u26a0\ufe0f  Unable to retrieve clusters for deployment '{}'.\n",
                      shown(deployment->name)));
    print("Please check your connection and try again.\n");
    print("If the problem persists, you may need to create a cluster:\n");
    print(fmt::format(
        "  tarn clusters create --deployment {} --name <cluster-name> --nodes <node-count>\n\n",
        shown(deployment->name)));
    return std::nullopt;
  }
  // An empty listing is skipped like a failed one, but without an error record.
  if (listed->empty()) {
    print(fmt::format("\nNo clusters found in deployment '{}'.\n", shown(deployment->name)));
    print("To run jobs, you'll need to create a cluster first:\n");
    print("  tarn clusters create --name <cluster-name> --nodes <node-count>\n");
    print("\nSkipping cluster configuration for now.\n");
    print("You can run 'tarn init' again after creating a cluster.\n\n");
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (const auto& c : *listed) names.push_back(c.name);
  auto index = choose("Choose your default cluster", names, std::nullopt);
  if (!index) return fail(std::move(index.error()));
  // Name and id come from the listed entry at the chosen index, which matches names entry for
  // entry.
  return ClusterIdentifier{(*listed)[*index].name, (*listed)[*index].id};
}

}  // namespace tarn::setup
