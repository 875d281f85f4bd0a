// `tarn clusters create|list|delete|show`. Expected failures (nothing chosen,
// a failed lookup, a failed cluster operation) print an error line and end the
// command normally; only the configuration and the terminal fail it.
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/commands.h"
#include "core/terminal.h"
#include "resources/cluster.h"
#include "resources/deployment.h"
#include "resources/links.h"

namespace tarn::cli {
namespace {

// The chosen deployment.
struct Chosen {
  // The deployment as the user or configuration named it, kept apart from the resolved id.
  std::string label;  // as shown in progress lines
  std::string id;
};

// Dashboard address of one deployment inside the default organization, used by each subcommand's
// closing link.
std::string deployment_link(const config::TarnCLIConfig& config, const std::string& id) {
  return links::DashboardLinkBuilder(config.service.frontend_url)
      .organization_link_builder(config.default_organization.slug)
      .deployment_link_builder(id)
      .build()
      .to_string();
}

// Holds the configuration by reference and its own terminal. Each public method is one subcommand,
// and they share the choice helpers below, which print their own progress and error lines.
class ClusterCommand {
 public:
  explicit ClusterCommand(const config::TarnCLIConfig& config) : config_(config) {}

  // Resolves the deployment, prints the optional pod templates line, creates the cluster, then
  // shows its properties in a table with a dashboard link. A failed creation prints an error line
  // and returns whatever that printing returned.
  Result<> create(const commands::ClusterCreate& c) {
    auto deployment = choose_deployment(c.deployment, [&](const std::string& label) {
      return term_.write_line("Creating cluster '" + cyan(c.name) + "' in deployment '" +
                              cyan(label) + "'...");
    });
    if (!deployment) return fail(std::move(deployment.error()));
    // Nothing was chosen: the failure was already printed, so the command ends without error.
    if (!*deployment) return {};

    if (c.pod_templates_file) {
      if (auto r = term_.write_line("Using pod templates from file: " +
                                    term_.paint(*c.pod_templates_file, style::kYellow));
          !r) {
        return r;
      }
    }
    auto created = cluster::create_cluster(config_.service, (*deployment)->id, c.name, c.nodes,
                                           c.pod_templates_file);
    if (!created) return term_.error("Error creating cluster: " + created.error().message());

    const std::string nodes = std::to_string(created->nodes);
    // The rows hold string_views, so the node count needs a named string that outlives the table.
    std::vector<std::vector<std::string_view>> rows = {{"Cluster ID", created->id},
                                                       {"Name", created->name},
                                                       {"Deployment ID", created->deployment_id},
                                                       {"Nodes", nodes}};
    // The file's contents are not shown; this row only says templates were given.
    if (c.pod_templates_file) rows.push_back({"Pod Templates", "Configured"});
    if (created->created_at) rows.push_back({"Created at", *created->created_at});
    if (auto r = write_table("CLUSTER CREATED SUCCESSFULLY", rows, style::kBoldGreen); !r) return r;
    // The link uses the deployment id that the control plane returned for the cluster.
    return link("View in dashboard:", created->deployment_id);
  }

  // Lists the chosen deployment's clusters as an ID, NAME, NODES, CREATED AT table, or prints one
  // line when there are none. A dashboard link follows in both cases.
  Result<> list(const commands::ClusterList& c) {
    auto deployment = choose_deployment(c.deployment, [&](const std::string& label) {
      return term_.write_line("Listing clusters in deployment '" + cyan(label) + "'...");
    });
    if (!deployment) return fail(std::move(deployment.error()));
    if (!*deployment) return {};

    auto clusters = cluster::list_clusters(config_.service, (*deployment)->id);
    if (!clusters) return term_.error("Error listing clusters: " + clusters.error().message());
    if (clusters->empty()) {
      if (auto r = term_.write_line("No clusters found in this deployment."); !r) return r;
    } else {
      std::vector<std::vector<std::string>> rows;
      rows.reserve(clusters->size());
      // The id and name are moved into the row, leaving those strings moved-from. A missing
      // creation time shows as Unknown date.
      for (auto& cl : *clusters) {
        rows.push_back({std::move(cl.id), std::move(cl.name), std::to_string(cl.nodes),
                        cl.created_at.value_or("Unknown date")});
      }
      const auto table =
          table_displays::make_comfy_table({"ID", "NAME", "NODES", "CREATED AT"}, rows);
      if (auto r = term_.table("CLUSTERS", table); !r) return r;
    }
    return link("View in dashboard:", (*deployment)->id);
  }

  Result<> remove(const commands::ClusterDelete& c) {
    // The progress line reads, for example, Deleting cluster 'c1' from deployment 'prod'... It is
    // printed by choose_both once both names are known, before the cluster lookup.
    auto chosen = choose_both(c.deployment, c.cluster, "Deleting cluster '", "' from deployment '");
    if (!chosen) return fail(std::move(chosen.error()));
    if (!*chosen) return {};
    const auto& [deployment, cluster_id] = **chosen;

    if (auto deleted = cluster::delete_cluster(config_.service, deployment.id, cluster_id);
        !deleted) {
      return term_.error("Error deleting cluster: " + deleted.error().message());
    }
    // The leading newline sets the success line apart from the progress output.
    if (auto r = term_.write_line(term_.paint("\nCluster deleted successfully!", style::kBold));
        !r) {
      return r;
    }
    return link("View deployments in dashboard:", deployment.id);
  }

  Result<> show(const commands::ClusterShow& c) {
    // A failed details fetch prints an error line and ends the command normally.
    auto chosen =
        choose_both(c.deployment, c.cluster, "Showing details for cluster '", "' in deployment '");
    if (!chosen) return fail(std::move(chosen.error()));
    if (!*chosen) return {};
    const auto& [deployment, cluster_id] = **chosen;

    auto details = cluster::get_cluster_details(config_.service, deployment.id, cluster_id);
    if (!details) {
      return term_.error("Error retrieving cluster details: " + details.error().message());
    }
    const std::string nodes = std::to_string(details->nodes);
    std::vector<std::vector<std::string_view>> rows = {{"Cluster ID", details->id},
                                                       {"Name", details->name},
                                                       {"Deployment ID", details->deployment_id},
                                                       {"Nodes", nodes}};
    if (details->created_at) rows.push_back({"Created at", *details->created_at});
    if (auto r = write_table("CLUSTER DETAILS", rows); !r) return r;
    return link("View clusters in dashboard:", details->deployment_id);
  }

 private:
  // Outcomes of a choice: an error (the terminal failed), nothing (the failure
  // was reported and the command ends), or the choice.
  template <class T>
  using Choice = Result<std::optional<T>>;

  // Names and ids come from the command line, the configuration or the
  // control plane: on a terminal each is shown cleaned of control characters.
  std::string cyan(std::string_view text) const {
    // The text is cleaned before it is painted, so the colour codes added by paint are not
    // stripped.
    return term_.paint(term_.outside(text), style::kCyan);
  }
  Result<> link(std::string_view label, const std::string& deployment_id) const {
    return term_.link(label, deployment_link(config_, deployment_id));
  }

  Result<> write_table(std::string_view title,
                       const std::vector<std::vector<std::string_view>>& rows,
                       style::Style s = style::kBold) const {
    // Every property table has the same two columns. The title style defaults to bold, and create
    // passes bold green.
    return term_.table(title, table_displays::make_comfy_table({"PROPERTY", "VALUE"}, rows), s);
  }

  // The deployment from --deployment (resolved) or the configured default (as
  // stored). `progress` prints the subcommand's line naming the deployment:
  // before the lookup, or after the line naming the default.
  template <class Progress>
  Choice<Chosen> choose_deployment(const std::optional<std::string>& given, Progress progress) {
    // A given name is printed before it is resolved, so the progress line appears even when the
    // lookup fails.
    if (given) {
      if (auto r = progress(*given); !r) return std::unexpected(std::move(r.error()));
      auto id = deployment::resolve_deployment_identifier(config_.service, *given,
                                                          config_.default_organization.id);
      if (!id) return reported(term_.error("Error: " + id.error().message()));
      // The label keeps the name as typed; the id is what the lookup returned.
      return Chosen{*given, std::move(*id)};
    }
    if (config_.default_deployment) {
      const auto& d = *config_.default_deployment;
      if (auto r = term_.write_line("Using default deployment from config: " + cyan(d.name)); !r) {
        return std::unexpected(std::move(r.error()));
      }
      if (auto r = progress(d.name); !r) return std::unexpected(std::move(r.error()));
      // The default is used as stored: its id skips the lookup.
      return Chosen{d.name, d.id};
    }
    auto r = term_.error("Error: No deployment specified and no default deployment configured");
    // The hint is printed only if the error line was written. Either outcome becomes the choice's
    // result.
    if (r)
      r = term_.hint(
          "Hint: Provide a deployment with --deployment or set a default with 'tarn init'");
    return reported(std::move(r));
  }

  // The deployment, then the cluster from --cluster or the default cluster's
  // name, looked up in that deployment. The progress line reads
  // `before` CLUSTER `between` DEPLOYMENT "'...".
  Choice<std::pair<Chosen, std::string>> choose_both(const std::optional<std::string>& deployment,
                                                     const std::optional<std::string>& cluster,
                                                     std::string_view before,
                                                     std::string_view between) {
    // A no-op callback suppresses the deployment's own progress line, because the combined line
    // below names both.
    auto chosen = choose_deployment(deployment, [](const std::string&) { return Result<>(); });
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    // A reported failure passes on as nothing, with no further output.
    if (!*chosen) return std::nullopt;
    Chosen d = std::move(**chosen);

    std::string text;
    if (cluster) {
      text = *cluster;
    } else if (config_.default_cluster) {
      text = config_.default_cluster->name;
      if (auto r = term_.write_line("Using default cluster from config: " + cyan(text)); !r) {
        return std::unexpected(std::move(r.error()));
      }
    } else {
      auto r = term_.error("Error: No cluster specified and no default cluster configured");
      if (r)
        r = term_.hint("Hint: Provide a cluster with --cluster or set a default with 'tarn init'");
      return reported(std::move(r));
    }
    // Printed before the cluster lookup, so it appears even when the lookup fails.
    if (auto r = term_.write_line(std::string(before) + cyan(text) + std::string(between) +
                                  cyan(d.label) + "'...");
        !r) {
      return std::unexpected(std::move(r.error()));
    }
    auto id = cluster::resolve_cluster_identifier(config_.service, d.id, text);
    // A failed lookup prints one error line and yields nothing.
    if (!id) return reported(term_.error("Error: " + id.error().message()));
    return std::pair<Chosen, std::string>(std::move(d), std::move(*id));
  }

  // A failure has been printed: the command ends, successfully unless the
  // printing itself failed.
  struct Reported {
    // The result of printing the failure; only its error survives the conversion.
    Result<> written;
    template <class T>
    operator Choice<T>() && {
      if (!written) return std::unexpected(std::move(written.error()));
      return std::optional<T>();
    }
  };
  static Reported reported(Result<> written) { return Reported{std::move(written)}; }

  // A reference, so the configuration must outlive the command object, as it does in
  // handle_clusters.
  const config::TarnCLIConfig& config_;
  const Terminal term_;
};

}  // namespace

// Dispatches the subcommand variant to the matching method of one ClusterCommand.
Result<> handle_clusters(const commands::Clusters& command, const config::TarnCLIConfig& config) {
  ClusterCommand cmd(config);
  return std::visit(
      [&](const auto& c) -> Result<> {
        using T = std::decay_t<decltype(c)>;
        // Any alternative without a branch here would fall off the end of a lambda that must
        // return Result<>.
        if constexpr (std::is_same_v<T, commands::ClusterCreate>) return cmd.create(c);
        if constexpr (std::is_same_v<T, commands::ClusterList>) return cmd.list(c);
        if constexpr (std::is_same_v<T, commands::ClusterDelete>) return cmd.remove(c);
        if constexpr (std::is_same_v<T, commands::ClusterShow>) return cmd.show(c);
      },
      command);
}

}  // namespace tarn::cli
