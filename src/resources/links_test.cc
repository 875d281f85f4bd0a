/*
 * Checks the exact address text that each builder chain produces, from organization pages to job
 * pages, including cases where nothing is trimmed or escaped.
 */
#include "resources/links.h"

#include <gtest/gtest.h>

namespace tarn::links {
namespace {

TEST(Links, Texts) {
  const DashboardLinkBuilder dash("https://app.example");
  const std::optional<std::string> acme = "acme";
  const std::optional<std::string> none;
  // A bare organization link of kind Home is the base, "/" and the slug.
  EXPECT_EQ(dash.organization_link_builder(acme).build().to_string(), "https://app.example/acme");
  EXPECT_EQ(dash.organization_link_builder(none).kind(OrganizationLinkKind::Spaces).build().to_string(),
            "https://app.example/personal/spaces");
  EXPECT_EQ(dash.organization_link_builder(acme).kind(OrganizationLinkKind::Deployments).build().to_string(),
            "https://app.example/acme/~/deployments");
  EXPECT_EQ(dash.organization_link_builder(acme).kind(OrganizationLinkKind::Packages).build().to_string(),
            "https://app.example/acme/~/packages");
  // Space links keep their trailing slash when jobs is off.
  EXPECT_EQ(dash.organization_link_builder(acme).space_link_builder("sp").build().to_string(),
            "https://app.example/acme/sp/");
  EXPECT_EQ(dash.organization_link_builder(acme).space_link_builder("sp").jobs(true).build().to_string(),
            "https://app.example/acme/sp/jobs");
  // The kind carried inside has no effect on a space link.
  EXPECT_EQ(dash.organization_link_builder(acme)
                .kind(OrganizationLinkKind::Packages)
                .deployment_link_builder("deploy-1")
                .build()
                .to_string(),
            "https://app.example/acme/~/deployments/deploy-1/");
  // An empty space id leaves a doubled slash, and the personal fallback fills in the missing slug.
  EXPECT_EQ(dash.organization_link_builder(none)
                .space_link_builder("")
                .job_link_builder()
                .job_id("job-9")
                .build()
                .to_string(),
            "https://app.example/personal//jobs/job-9");
  // A base URL ending in "/" is not trimmed, so the join yields "//".
  EXPECT_EQ(DashboardLinkBuilder("http://x/").organization_link_builder(acme).build().to_string(),
            "http://x//acme");
}

}  // namespace
}  // namespace tarn::links
