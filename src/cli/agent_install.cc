/*
 * Prints the steps for installing the agent into a cluster, filled in with a token fetched for the
 * deployment, the deployment id and a dashboard link to the organization's deployments. Every
 * value that comes from outside passes through term.outside before it is printed. The lines are
 * built as style and text pairs, then painted and written one at a time, stopping at the first
 * failed write.
 */
#include "cli/agent_install.h"

#include <string_view>
#include <utility>
#include <vector>

#include "auth/agent_auth.h"
#include "resources/links.h"

namespace tarn::cli {

Result<> print_agent_installation(const Terminal& term, const config::TarnCLIConfig& config,
                                  const std::string& deployment_id) {
  // The token, the identifier and the link come from the control plane (the
  // slug by way of the setup): on a terminal they are shown cleaned.
  std::string token;
  if (auto fetched = agent_auth::get_agent_token(config.service, deployment_id)) {
    token = term.outside(*fetched);
  } else {
    // A failed fetch is reported but does not end the command. Only a failure to write this line
    // does; otherwise the steps go on with the placeholder.
    if (auto r = term.error("Error fetching agent token: " + fetched.error().message()); !r) {
      return r;
    }
    token = kTokenPlaceholder;
  }
  const std::string status_link =
      term.outside(links::DashboardLinkBuilder(config.service.frontend_url)
                       .organization_link_builder(config.default_organization.slug)
                       .kind(links::OrganizationLinkKind::Deployments)
                       .build()
                       .to_string());
  const std::string id = term.outside(deployment_id);
  // The default style, for lines printed with no emphasis.
  const style::Style plain{};
  // The token appears in three secret literals, so all three get the same value.
  const std::vector<std::pair<style::Style, std::string>> lines = {
      {plain, ""},
      {style::kBoldCyan, "KUBERNETES AGENT INSTALLATION"},
      {plain, ""},
      {style::kBold, "Prerequisites:"},
      {plain,
       " \u2022 Have kubectl installed and have its context configured to point to the Kubernetes "
       "cluster you want to deploy the agent to"},
      {plain, " \u2022 Have Helm installed"},
      {plain, ""},
      {style::kBold, "Installation Steps:"},
      {style::kYellow, "1. Create a namespace for the Sorvane agent (recommended):"},
      {plain, "   kubectl create namespace sorvane"},
      {plain, ""},
      {style::kYellow, "2. Create secrets needed by the agent:"},
      {plain, "   kubectl create secret generic sorvane-agent-secrets \\"},
      {plain, "     --from-literal=OPEN_TELEMETRY_COLLECTOR_AUTH_TOKEN=" + token + " \\"},
      {plain, "     --from-literal=SORVANE_API_TOKEN=" + token + " \\"},
      {plain, "     --from-literal=SORVANE_METERING_TOKEN=" + token + " \\"},
      {plain, "     --output=yaml \\"},
      {plain, "     -n sorvane"},
      {plain, ""},
      {style::kYellow, "3. Install the Sorvane agent:"},
      {plain, std::string("   helm upgrade -i sorvane ") + kAgentChartReference +
                  " --set deploymentId=" + id + " -n sorvane"},
      {plain, ""},
      {style::kYellow, "4. Verify agent installation status:"},
      {plain, "   Check the agent connection status at: " + status_link},
      {plain,
       "   After installation, the agent should show 'Connected' status in the dashboard."},
      {plain, ""},
  };
  // The first failed write stops the remaining lines and becomes the command's error.
  for (const auto& [s, text] : lines) {
    if (auto r = term.write_line(term.paint(text, s)); !r) return r;
  }
  return {};
}

}  // namespace tarn::cli
