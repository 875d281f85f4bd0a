// `tarn deployments create|list|delete|show`. `create` and `list` return their
// failures as the command's error; `delete` and `show` print an error line
// (and a hint where the user can fix it) and end normally.
#include <string_view>
#include <variant>
#include <vector>

#include "cli/agent_install.h"
#include "cli/commands.h"
#include "core/terminal.h"
#include "resources/deployment.h"
#include "resources/links.h"

namespace tarn::cli {
namespace {

// Chains the dashboard builders from the frontend base URL through the default organization's slug
// to the deployment id, so `create` and `show` link to the same page.
std::string deployment_link(const config::TarnCLIConfig& config, const std::string& id) {
  return links::DashboardLinkBuilder(config.service.frontend_url)
      .organization_link_builder(config.default_organization.slug)
      .deployment_link_builder(id)
      .build()
      .to_string();
}

// Names and ids carry the control plane's words: on a terminal each is shown
// cleaned of control characters.
std::string cyan(const Terminal& term, std::string_view text) {
  // The text is cleaned first and painted afterwards, so the style's own codes are not cleaned
  // away.
  return term.paint(term.outside(text), style::kCyan);
}

// A creation failure becomes the command's error, keeping only its message text. Table and link
// failures are returned as they are, and the agent installation steps for the new id come last.
Result<> create(const commands::DeploymentCreate& c, const config::TarnCLIConfig& config) {
  auto created =
      deployment::create_deployment(config.service, config.default_organization, c.name, c.type);
  if (!created) return fail(Error(created.error().message()));
  const Terminal term;
  // The rows view strings owned by `created`, which outlives the table. The Created at and Status
  // rows appear only when the control plane returned those values.
  std::vector<std::vector<std::string_view>> rows = {
      {"ID", created->deployment_id}, {"Name", created->name}, {"Type", created->deployment_type}};
  if (created->created_at) rows.push_back({"Created at", *created->created_at});
  if (created->status) rows.push_back({"Status", *created->status});
  if (auto r = term.table("DEPLOYMENT CREATED SUCCESSFULLY",
                          table_displays::make_comfy_table({"PROPERTY", "VALUE"}, rows),
                          style::kBoldGreen);
      !r) {
    return r;
  }
  if (auto r = term.link("View in dashboard:", deployment_link(config, created->deployment_id));
      !r) {
    return r;
  }
  return print_agent_installation(term, config, created->deployment_id);
}

// The heading is written before the request, so it shows even when listing fails. The dashboard
// link follows in both the empty and the filled case.
Result<> list(const config::TarnCLIConfig& config) {
  const Terminal term;
  if (auto r = term.write_line("Listing deployments..."); !r) return r;
  auto deployments = deployment::list_deployments(config.service, config.default_organization);
  if (!deployments) return fail(std::move(deployments.error()));
  if (deployments->empty()) {
    if (auto r = term.write_line("No deployments found."); !r) return r;
  } else {
    std::vector<std::vector<std::string>> rows;
    rows.reserve(deployments->size());
    // Fields are moved out of each entry because the list is not read again; a missing creation
    // time shows as N/A.
    for (auto& d : *deployments) {
      rows.push_back({std::move(d.id), std::move(d.name), std::move(d.deployment_type),
                      d.created_at.value_or("N/A"), std::move(d.status)});
    }
    const auto table =
        table_displays::make_comfy_table({"ID", "NAME", "TYPE", "CREATED AT", "STATUS"}, rows);
    if (auto r = term.table("DEPLOYMENTS", table); !r) return r;
  }
  const auto page = links::DashboardLinkBuilder(config.service.frontend_url)
                        .organization_link_builder(config.default_organization.slug)
                        .kind(links::OrganizationLinkKind::Deployments)
                        .build();
  return term.link("View all deployments in dashboard:", page.to_string());
}

// With --id the id is used as typed; with --name it is first resolved within the default
// organization. The command type guarantees one of the two, so `*c.name` is reached only when the
// id is absent. Resolution and deletion failures are printed, and the command ends with the result
// of printing them.
Result<> remove(const commands::DeploymentDelete& c, const config::TarnCLIConfig& config) {
  const Terminal term;
  std::string id;
  if (c.id) {
    if (auto r = term.write_line("Deleting deployment with ID: " + cyan(term, *c.id) + "..."); !r) {
      return r;
    }
    id = *c.id;
  } else {
    if (auto r = term.write_line("Deleting deployment with name: " + cyan(term, *c.name) + "...");
        !r) {
      return r;
    }
    auto resolved = deployment::resolve_deployment_identifier(config.service, *c.name,
                                                              config.default_organization.id);
    if (!resolved) return term.error("Error: " + resolved.error().message());
    id = std::move(*resolved);
  }
  if (auto deleted = deployment::delete_deployment(config.service, id); !deleted) {
    return term.error("Error deleting deployment: " + deleted.error().message());
  }
  return term.write_line(term.paint("Deployment deleted successfully!", style::kBoldGreen));
}

// The name comes from --name, else from the configured default deployment, which is announced.
// With neither, an error and a hint are printed and the hint's result ends the command.
Result<> show(const commands::DeploymentShow& c, const config::TarnCLIConfig& config) {
  const Terminal term;
  std::string name;
  if (c.name) {
    name = *c.name;
  } else if (config.default_deployment) {
    name = config.default_deployment->name;
    if (auto r = term.write_line("Using default deployment from config: " + cyan(term, name)); !r) {
      return r;
    }
  } else {
    if (auto r =
            term.error("Error: No deployment name provided and no default deployment configured");
        !r) {
      return r;
    }
    return term.hint(
        "Hint: Provide a deployment name with --name or set a default with 'tarn init'");
  }
  if (auto r =
          term.write_line("Showing details for deployment with name: " + cyan(term, name) + "...");
      !r) {
    return r;
  }
  // Details are fetched by id, so the name is resolved first. A not-found failure gets its own
  // short message, and any other failure has its message appended.
  auto id = deployment::resolve_deployment_identifier(config.service, name,
                                                      config.default_organization.id);
  if (!id) return term.error("Error: " + id.error().message());
  auto details = deployment::get_deployment_details(config.service, *id);
  if (!details) {
    if (details.error().is(deployment::kNotFound)) return term.error("Deployment not found");
    return term.error("Error retrieving deployment: " + details.error().message());
  }
  std::vector<std::vector<std::string_view>> rows = {
      {"ID", details->id}, {"Name", details->name}, {"Type", details->deployment_type}};
  if (details->created_at) rows.push_back({"Created at", *details->created_at});
  // Status is always a row here, unlike the optional Status row after create.
  rows.push_back({"Status", details->status});
  const auto table = table_displays::make_comfy_table({"PROPERTY", "VALUE"}, rows);
  if (auto r = term.table("DEPLOYMENT DETAILS", table); !r) return r;
  return term.link("View in dashboard:", deployment_link(config, details->id));
}

}  // namespace

Result<> handle_deployments(const commands::Deployments& command,
                            const config::TarnCLIConfig& config) {
  // Each of the four alternatives matches exactly one `if constexpr` branch, so only the matching
  // handler is instantiated and called for it.
  return std::visit(
      [&](const auto& c) -> Result<> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, commands::DeploymentCreate>) return create(c, config);
        if constexpr (std::is_same_v<T, commands::DeploymentList>) return list(config);
        if constexpr (std::is_same_v<T, commands::DeploymentDelete>) return remove(c, config);
        if constexpr (std::is_same_v<T, commands::DeploymentShow>) return show(c, config);
      },
      command);
}

}  // namespace tarn::cli
