// The pure parts of the resource areas: identifier rules, conversions of API
// records into display records, type parsing and the errors' texts.
#include <gtest/gtest.h>

#include "api/status.h"
#include "resources/cluster.h"
#include "resources/deployment.h"
#include "resources/resource_error.h"
#include "resources/space.h"

namespace tarn {
namespace {

// Builds a protobuf Timestamp; nanos default to zero, so whole-second times need one argument.
google::protobuf::Timestamp ts(int64_t seconds, int32_t nanos = 0) {
  google::protobuf::Timestamp t;
  t.set_seconds(seconds);
  t.set_nanos(nanos);
  return t;
}

// Only the exact lower-case prefix at the first byte counts; a leading space, a capital letter, an
// underscore or the prefix in the middle all fail.
TEST(DeploymentIdentifier, OnlyTheExactPrefixMakesAnIdentifier) {
  const std::pair<const char*, bool> cases[] = {
      {"deploy-", true},         {"deploy-1", true},    {"deploy-my name", true},
      {"Deploy-1", false},       {"deploy", false},     {"deploy_1", false},
      {" deploy-1", false},      {"", false},           {"my-deploy-1", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(deployment::is_deployment_identifier(text), expected) << text;
  }
}

// The rule is 36 bytes with exactly four hyphens anywhere, not the UUID layout, and the length is
// counted in bytes rather than characters.
TEST(ClusterIdentifier, ThirtySixBytesWithExactlyFourHyphens) {
  const std::string uuid = "00000000-0000-0000-0000-000000000001";
  const std::pair<std::string, bool> cases[] = {
      {uuid, true},
      {"abcdefghijklmnopqrstuvwxyzabcdef----", true},  // hyphens anywhere
      {"----abcdefghijklmnopqrstuvwxyzabcdef", true},
      {"00000000-0000-0000-0000a000000000001", false},  // three hyphens
      {"00000000-0000-0000-0000-0000-0000001", false},  // five hyphens
      {uuid + "0", false},
      {uuid.substr(1), false},
      // 36 characters, but "é" takes two bytes.
      {"é0000000-0000-0000-0000-000000000001", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(cluster::is_cluster_identifier(text), expected) << text;
  }
}

// Accepted spellings differ only in letter case, plus the Kelvin sign; refused ones include padded
// text, other type names and a non-ASCII 'é'.
TEST(DeploymentType, KubernetesInAnyLetterCaseIsTheOnlyType) {
  for (const char* accepted : {"kubernetes", "Kubernetes", "KUBERNETES", "kUbErNeTeS",
                               "\u212Aubernetes" /* Kelvin sign lower-cases to k */}) {
    auto parsed = deployment::parse_deployment_type(accepted);
    ASSERT_TRUE(parsed.has_value()) << accepted;
    EXPECT_EQ(*parsed, common::v1::DEPLOYMENT_TYPE_KUBERNETES);
  }
  for (const char* refused : {"", " kubernetes", "kubernetes ", "k8s", "kube", "local", "Local",
                              "Unspecified", "kubernetés"}) {
    auto parsed = deployment::parse_deployment_type(refused);
    ASSERT_FALSE(parsed.has_value()) << refused;
    EXPECT_TRUE(parsed.error().is(deployment::kInvalidDeploymentType));
    // The message repeats the refused text exactly as passed, spaces included.
    EXPECT_EQ(parsed.error().message(), std::string("Invalid deployment type: '") + refused +
                                            "'. Allowed types: kubernetes");
  }
}

// Type numbers 3, 7 and -1 and status 3 fall outside the known values and read "Unknown".
TEST(DeploymentInfo, NumbersOutsideTheKnownValuesReadUnknown) {
  const std::pair<int32_t, const char*> types[] = {
      {0, "Unspecified"}, {1, "Kubernetes"}, {2, "Local"}, {3, "Unknown"}, {7, "Unknown"},
      {-1, "Unknown"}};
  for (const auto& [n, text] : types) EXPECT_EQ(deployment::deployment_type_text(n), text) << n;
  const std::pair<int32_t, const char*> statuses[] = {
      {0, "Unspecified"}, {1, "Online"}, {2, "Offline"}, {3, "Unknown"}, {-1, "Unknown"}};
  for (const auto& [n, text] : statuses) EXPECT_EQ(deployment::status_text(n), text) << n;

  common::v1::Deployment d;
  d.set_deployment_id("deploy-1");
  d.set_deployment_name("prod");
  // The cast stores a number the enum does not name, showing that deployment_info passes it on to
  // deployment_type_text.
  d.set_deployment_type(static_cast<common::v1::DeploymentType>(7));
  d.set_status(2);
  // With no created_at set, the record holds nullopt rather than an epoch date.
  EXPECT_EQ(deployment::deployment_info(d),
            (deployment::DeploymentInfo{"deploy-1", "prod", "Unknown", std::nullopt, "Offline"}));
  *d.mutable_created_at() = ts(1'700'000'000);
  EXPECT_EQ(deployment::deployment_info(d).created_at, "Nov 14, 2023 22:13:20 UTC");
}

TEST(ClusterRecord, MissingSpecAndTimeGiveZeroNodesAndNoTime) {
  common::v1::Cluster c;
  c.set_cluster_id("c-1");
  c.set_cluster_name("gpu");
  c.set_deployment_id("deploy-1");
  // No spec gives zero nodes, and no created_at gives no time.
  EXPECT_EQ(cluster::cluster_from(c), (cluster::Cluster{"c-1", "gpu", "deploy-1", 0, std::nullopt}));
  c.mutable_spec()->set_num_nodes(4);
  *c.mutable_created_at() = ts(0);
  EXPECT_EQ(cluster::cluster_from(c),
            (cluster::Cluster{"c-1", "gpu", "deploy-1", 4, "Jan 01, 1970 00:00:00 UTC"}));
}

TEST(SpaceRecords, ListAndShowUseRfc3339CreationUsesTheHumanForm) {
  common::v1::Space s;
  s.set_space_id("space-1");
  s.set_name("research");
  s.set_organization_id("org-1");
  s.set_clerk_user_id("user_1");
  s.set_creator_name("Ada");
  *s.mutable_created_at() = ts(1'700'000'000, 500'000'000);
  EXPECT_EQ(space::space_info(s),
            (space::SpaceInfo{"space-1", "research", "2023-11-14T22:13:20.500Z", std::nullopt}));
  EXPECT_EQ(space::space_details(s),
            (space::SpaceDetails{"space-1", "research", "org-1", "2023-11-14T22:13:20.500Z",
                                 std::nullopt, "user_1"}));
  // Passing true switches the creation time to the human form, which drops the fraction.
  EXPECT_EQ(space::space_details(s, true).created_at, "Nov 14, 2023 22:13:20 UTC");
}

TEST(ResourceErrors, DisplayKindDebugAndSource) {
  const api::Status status{api::Code::NotFound, "no \"such\" space", {}, {}};
  const Error listed =
      resources::status_variant("SpaceError", "ListError", "Failed to list spaces: ", status);
  EXPECT_EQ(listed.message(), "Failed to list spaces: " + status.display());
  EXPECT_TRUE(listed.message().starts_with(
      "Failed to list spaces: status: NotFound, message: \"no \\\"such\\\" space\", details: []"));
  EXPECT_TRUE(listed.is(space::kListError));
  EXPECT_EQ(listed.debug(), "ListError(" + status.debug() + ")");
  // Without status_is_source the error has no cause.
  EXPECT_EQ(listed.source(), nullptr);

  const Error created = resources::status_variant("ClusterError", "CreateError",
                                                  "Failed to create cluster: ", status, true);
  ASSERT_NE(created.source(), nullptr);
  // With status_is_source, the cause shows the bare status display without the leading words.
  EXPECT_EQ(created.source()->message(), status.display());

  const Error client = resources::chain_variant("DeploymentError", "ClientError",
                                                "Failed to create deployment client: ",
                                                Error::msg("outer").context("Login failed"));
  EXPECT_EQ(client.message(), "Failed to create deployment client: Login failed");
  EXPECT_TRUE(client.is(deployment::kClientError));
  ASSERT_NE(client.source(), nullptr);
  EXPECT_EQ(client.source()->message(), "Login failed");

  const Error missing = resources::text_variant("ClusterError", "NotFound", "Cluster not found: ",
                                                "No cluster found with name 'a\"b'");
  EXPECT_EQ(missing.message(), "Cluster not found: No cluster found with name 'a\"b'");
  // The debug text quotes the carried text and escapes the double quote inside it.
  EXPECT_EQ(missing.debug(), "NotFound(\"No cluster found with name 'a\\\"b'\")");

  EXPECT_EQ(cluster::invalid_instance_family("m5").message(), "Invalid instance family: 'm5'");
}

}  // namespace
}  // namespace tarn
