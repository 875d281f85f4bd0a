/*
 * Renders each link record as a dashboard address by joining the base URL, the organization slug
 * and page segments with "/". Space, deployment and job addresses rebuild the prefix from the
 * embedded organization's fields and never read its kind.
 */
#include "resources/links.h"

namespace tarn::links {

std::string OrganizationLink::to_string() const {
  std::string text = base_url + "/" + organization_slug;
  switch (kind) {
    case OrganizationLinkKind::Home: break;
    case OrganizationLinkKind::Spaces: text += "/spaces"; break;
    case OrganizationLinkKind::Deployments: text += "/~/deployments"; break;
    case OrganizationLinkKind::Packages: text += "/~/packages"; break;
  }
  return text;
}

std::string SpaceLink::to_string() const {
  return organization.base_url + "/" + organization.organization_slug + "/" + space_id + "/" +
         (jobs ? "jobs" : "");
}

// Always ends with "/" after the identifier; the jobs flag then appends "jobs", giving
// ".../~/deployments/deploy-1/jobs".
std::string DeploymentLink::to_string() const {
  return organization.base_url + "/" + organization.organization_slug + "/~/deployments/" +
         deployment_id + "/" + (jobs ? "jobs" : "");
}

// The job path is always "/jobs/" plus the id; the space's jobs flag is not consulted.
std::string JobLink::to_string() const {
  return space.organization.base_url + "/" + space.organization.organization_slug + "/" +
         space.space_id + "/jobs/" + job_id;
}

}  // namespace tarn::links
