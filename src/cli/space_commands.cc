// `tarn spaces create|list|show`. Every failure is returned as the command's
// error; nothing of the command's own output has been printed by then.
#include <string_view>
#include <variant>
#include <vector>

#include "cli/commands.h"
#include "core/log.h"
#include "core/terminal.h"
#include "resources/links.h"
#include "resources/space.h"

namespace tarn::cli {
namespace {

// Log target shared by the list and show records.
constexpr const char* kTarget = "tarn_cli::cli";

// Link to the default organization's spaces page, built from the frontend URL and the
// organization's slug; list and show both end with it.
std::string spaces_page(const config::TarnCLIConfig& config) {
  return links::DashboardLinkBuilder(config.service.frontend_url)
      .organization_link_builder(config.default_organization.slug)
      .kind(links::OrganizationLinkKind::Spaces)
      .build()
      .to_string();
}

Result<> create(const commands::SpaceCreate& c, const config::TarnCLIConfig& config) {
  auto space = space::create_space(config.service, config.default_organization, c.name);
  // Only the message of the service error is kept in the returned error.
  if (!space) return fail(Error(space.error().message()));
  const Terminal term;
  // A failed title write stops the command before the dashboard link is printed.
  if (auto r = term.title("SPACE CREATED SUCCESSFULLY", style::kBoldGreen); !r) return r;
  const auto link = links::DashboardLinkBuilder(config.service.frontend_url)
                        .organization_link_builder(config.default_organization.slug)
                        .space_link_builder(space->id)
                        .build();
  return term.link("View in dashboard:", link.to_string());
}

Result<> list(const config::TarnCLIConfig& config) {
  log::info(kTarget, "Listing spaces");
  auto spaces = space::list_spaces(config.service, config.default_organization);
  if (!spaces) return fail(std::move(spaces.error()));
  const Terminal term;
  // The dashboard link below is printed whether or not any space was found.
  if (spaces->empty()) {
    if (auto r = term.write_line("No spaces found."); !r) return r;
  } else {
    std::vector<std::vector<std::string>> rows;
    rows.reserve(spaces->size());
    // The list is not read again, so each space's id and name are moved into the row; a missing
    // timestamp shows as N/A.
    for (auto& s : *spaces) {
      rows.push_back({std::move(s.id), std::move(s.name), s.created_at.value_or("N/A"),
                      s.updated_at.value_or("N/A")});
    }
    const auto table = table_displays::make_comfy_table(
        {"ID", "NAME", "CREATED AT", "UPDATED AT"}, rows);
    if (auto r = term.table("SPACES", table); !r) return r;
  }
  return term.link("View all spaces in dashboard:", spaces_page(config));
}

Result<> show(const commands::SpaceShow& c, const config::TarnCLIConfig& config) {
  // The id wins when it is given; the name is used only when no id is present.
  const bool by_name = !c.id.has_value();
  const std::string& identifier = by_name ? *c.name : *c.id;
  if (by_name) {
    log::info(kTarget, "Showing space with name: {}", identifier);
  } else {
    log::info(kTarget, "Showing space with ID: {}", identifier);
  }
  auto space = space::get_space_by_id_or_name(config.service, config.default_organization,
                                              identifier, by_name);
  if (!space) return fail(Error("Failed to get space details: " + space.error().message()));

  // The rows are views into *space, which lives until the function returns, so nothing is copied.
  // The timestamp rows appear only when set, so the table has four to six rows.
  std::vector<std::vector<std::string_view>> rows = {
      {"ID", space->id}, {"Name", space->name}, {"Organization ID", space->organization_id}};
  if (space->created_at) rows.push_back({"Created at", *space->created_at});
  if (space->updated_at) rows.push_back({"Updated at", *space->updated_at});
  rows.push_back({"Created by", space->created_by});
  const Terminal term;
  const auto table = table_displays::make_comfy_table({"PROPERTY", "VALUE"}, rows);
  if (auto r = term.table("SPACE DETAILS", table); !r) return r;
  // Points to the spaces page rather than to this space, unlike the link that create prints.
  return term.link("View in dashboard:", spaces_page(config));
}

}  // namespace

// Any command that is neither create nor list is handled as show.
Result<> handle_spaces(const commands::Spaces& command, const config::TarnCLIConfig& config) {
  if (const auto* c = std::get_if<commands::SpaceCreate>(&command)) return create(*c, config);
  if (std::holds_alternative<commands::SpaceList>(command)) return list(config);
  return show(std::get<commands::SpaceShow>(command), config);
}

}  // namespace tarn::cli
