/*
 * Tests run_setup through scripted SetupSteps. Each Script step records the configuration it was
 * offered and what the configuration file held when it began, then answers from its fields or
 * fails as asked. SetUp points HOME at a scratch directory, so the setup's saves and file_now's
 * loads use a file of the test's own. Info records under the setup's target show which saves and
 * clearings happened. Together the tests fix the step order for production and development, the
 * snapshot written after each step, which existing values stay offered after a changed choice, and
 * what a failure, a failed save or Ctrl-C leaves in the file.
 */
#include "setup/setup.h"

#include <stdlib.h>

#include <filesystem>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/cancel.h"
#include "core/log_capture_for_test.h"
#include "setup/prompts.h"
#include "testing/scratch_dir.h"

namespace tarn::setup {
using namespace config;
namespace {

using ::testing::ElementsAre;

// The same target string the setup logs under; records() filters on it.
constexpr std::string_view kTarget = "tarn_sdk::internal::config";
const TarnServiceConfig kProd{"https://cp", "https://app"};
const TarnServiceConfig kDev{"http://localhost:50051", "http://localhost:3000"};
const OrganizationIdentifier kAcme{"Acme", "org-1", "acme"};
const DeploymentIdentifier kProdDeploy{"prod", "deploy-1"};
const SpaceIdentifier kResearch{"research", "space-1"};
const ClusterIdentifier kGpu{"gpu", "cluster-1"};

template <class T>
std::string name_of(const std::optional<T>& v) {
  // Shows the id as well as the name, so a change of id alone is visible, e.g. kProdDeploy gives
  // "prod#deploy-1"; an empty optional gives "-".
  return v ? v->name + "#" + v->id : "-";
}

// One line per configuration: url org deployment space cluster.
std::string describe(const TarnCLIConfig* c) {
  if (c == nullptr) return "none";
  return fmt::format("{} {}#{} {} {} {}", c->service.controlplane_url, c->default_organization.name,
                     c->default_organization.id.value_or("-"), name_of(c->default_deployment),
                     name_of(c->default_space), name_of(c->default_cluster));
}

std::string file_now() {
  auto loaded = TarnCLIConfig::load();
  // A failed load reads as "no file", which the tests expect before the first save.
  return loaded ? describe(&*loaded) : "no file";
}

// What each step answers; every step notes what it was offered and what the
// file held when it began.
struct Script {
  TarnServiceConfig service = kProd;
  OrganizationIdentifier organization = kAcme;
  std::optional<DeploymentIdentifier> deployment = kProdDeploy;
  std::optional<SpaceIdentifier> space = kResearch;
  std::optional<ClusterIdentifier> cluster = kGpu;
  // Compared with the step names used in steps(): "service", "organization", "deployment", "space"
  // or "cluster".
  std::string fail_at;  // a step that fails with an interactive error
  std::string ctrl_c_at;  // a step during which `token` is cancelled, as Ctrl-C does
  CancelToken* token = nullptr;
  std::vector<std::string> seen;

  SetupSteps steps() {
    SetupSteps s;
    // A fail_at match returns the error before the step answers. A ctrl_c_at match only cancels
    // the token, and the step still returns its answer, so the setup itself has to notice the
    // cancellation.
    auto step = [this](const std::string& name) -> std::optional<Error> {
      if (name == fail_at) return interactive_config_error("IO error: not a terminal");
      if (name == ctrl_c_at) token->cancel();
      return std::nullopt;
    };
    // Each lambda captures this, so seen and the answer fields are read when the step runs, not
    // when steps() is called; the Script must outlive the SetupSteps it returns.
    s.service = [=, this]() -> Result<TarnServiceConfig> {
      seen.push_back("service | " + file_now());
      if (auto e = step("service")) return fail(*e);
      return service;
    };
    s.organization = [=, this](const TarnServiceConfig&,
                               const TarnCLIConfig* offered) -> Result<OrganizationIdentifier> {
      // The offered pointer is described in full, so the expectations show exactly which existing
      // values the setup still offered at this step.
      seen.push_back("organization " + describe(offered) + " | " + file_now());
      if (auto e = step("organization")) return fail(*e);
      return organization;
    };
    s.deployment = [=, this](const TarnServiceConfig&, const OrganizationIdentifier&,
                             const TarnCLIConfig* offered)
        -> Result<std::optional<DeploymentIdentifier>> {
      seen.push_back("deployment " + describe(offered) + " | " + file_now());
      if (auto e = step("deployment")) return fail(*e);
      return deployment;
    };
    s.space = [=, this](const TarnServiceConfig&, const OrganizationIdentifier&,
                        const TarnCLIConfig* offered) -> Result<std::optional<SpaceIdentifier>> {
      seen.push_back("space " + describe(offered) + " | " + file_now());
      if (auto e = step("space")) return fail(*e);
      return space;
    };
    s.cluster = [=, this](const TarnServiceConfig&, const TarnCLIConfig* offered,
                          const DeploymentIdentifier* d) -> Result<std::optional<ClusterIdentifier>> {
      // The deployment handed to the cluster step is named after "for", or "-" when none was
      // given.
      seen.push_back("cluster " + describe(offered) + " for " + (d ? d->name : "-") + " | " +
                     file_now());
      if (auto e = step("cluster")) return fail(*e);
      return cluster;
    };
    return s;
  }
};

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Log capture must already be installed for records() to see anything. HOME is then pointed at
    // the scratch directory, and the captured records are reset so each test sees only its own.
    ASSERT_TRUE(log::LogCapture::get().installed());
    if (const char* old = getenv("HOME")) saved_home_ = old;
    setenv("HOME", home_.path().c_str(), 1);
    log::LogCapture::get().reset();
  }
  void TearDown() override {
    // HOME is restored only when SetUp found it set.
    if (saved_home_) setenv("HOME", saved_home_->c_str(), 1);
  }

  // The setup's own records (the saves' records left out).
  static std::vector<std::string> records() {
    std::vector<std::string> out;
    // Records starting with "Configuration file" come from the saves themselves and are dropped,
    // leaving the setup's own records in order.
    for (auto& m : log::LogCapture::get().messages(log::Level::Info, kTarget)) {
      if (!m.starts_with("Configuration file")) out.push_back(m);
    }
    return out;
  }

  // A fresh directory per test serves as HOME, so no test sees another's configuration file.
  testing::ScratchDir home_;
  std::optional<std::string> saved_home_;
};

// The braced order puts the cluster before the space, while describe prints the space first. These
// are also the default Script answers, so a full run from nothing should produce exactly this
// config.
const TarnCLIConfig kExisting{kProd, kAcme, kProdDeploy, kGpu, kResearch};

// From nothing, the first file appears after the organization step. The deployment and space steps
// both see the organization-only file, and the cluster step sees deployment and space together, so
// in production order those two are written in one save before the cluster step.
TEST_F(SetupTest, FromNothingTheFirstFileHoldsTheOrganizationOnly) {
  Script script;
  auto result = run_setup(false, nullptr, script.steps());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, kExisting);
  EXPECT_THAT(script.seen,
              ElementsAre("service | no file", "organization none | no file",
                          "deployment none | https://cp Acme#org-1 - - -",
                          "space none | https://cp Acme#org-1 - - -",
                          "cluster none for prod | https://cp Acme#org-1 prod#deploy-1 research#space-1 -"));
  EXPECT_THAT(records(), ElementsAre("Saved config after organization selection",
                                     "Saved config after deployment selection",
                                     "Saved final config after cluster selection"));
  EXPECT_EQ(file_now(), describe(&kExisting));
}

// An existing config for another control plane is offered to nobody. Its old choices survive in
// the file under the new URL until the organization step's save replaces them with the new
// organization alone.
TEST_F(SetupTest, ANewControlPlaneOffersNothingButTheFirstSnapshotKeepsTheOldChoices) {
  Script script;
  script.organization = {"Other", "org-2", "other"};
  TarnCLIConfig dev_config = kExisting;
  dev_config.service = kDev;
  ASSERT_TRUE(run_setup(false, &dev_config, script.steps()).has_value());
  EXPECT_EQ(script.seen[1],
            "organization none | https://cp Acme#org-1 prod#deploy-1 research#space-1 gpu#cluster-1");
  EXPECT_EQ(script.seen[2], "deployment none | https://cp Other#org-2 - - -");
  EXPECT_THAT(records(),
              ElementsAre("Saved config after service URL selection",
                          "Controlplane URL changed, clearing organization, deployment, and "
                          "cluster selections",
                          "Saved config after organization selection",
                          "Saved config after deployment selection",
                          "Saved final config after cluster selection"));
}

// When every answer equals the existing value, the full existing config stays offered, and is held
// by the file, through to the cluster step.
TEST_F(SetupTest, KeptChoicesStayOfferedAndAChangedOneClearsTheLaterOnes) {
  Script script;  // answers equal to the existing values
  ASSERT_TRUE(run_setup(false, &kExisting, script.steps()).has_value());
  const std::string all = describe(&kExisting);
  EXPECT_EQ(script.seen[1], "organization " + all + " | " + all);
  EXPECT_EQ(script.seen[4], "cluster " + all + " for prod | " + all);

  // Another organization: the second snapshot still carries the old choices.
  for (const bool dev : {false, true}) {
    log::LogCapture::get().reset();
    Script other;
    other.service = dev ? kDev : kProd;
    // Same name with another id counts as a changed organization. The third step (deployment in
    // production, space in development) sees the cleared offer while the file still holds the old
    // choices beside the new organization.
    other.organization = {"Acme", "org-9", "acme"};  // same name, other id
    TarnCLIConfig existing = kExisting;
    existing.service = other.service;
    ASSERT_TRUE(run_setup(dev, &existing, other.steps()).has_value());
    EXPECT_THAT(other.seen[2], ::testing::EndsWith("Acme#org-9 prod#deploy-1 research#space-1 gpu#cluster-1"));
    EXPECT_THAT(other.seen[2], ::testing::StartsWith(dev ? "space " : "deployment "));
    EXPECT_THAT(other.seen[2], ::testing::HasSubstr(" Acme#org-9 - - - |"));
    EXPECT_EQ(records()[2], dev ? "Organization changed, clearing deployment and cluster selections"
                                : "Organization changed, clearing deployment, cluster, and space "
                                  "selections");
  }
}

TEST_F(SetupTest, ADeploymentChangeIsTheIdOrThePresence) {
  struct Case {
    std::optional<DeploymentIdentifier> offered;
    std::optional<DeploymentIdentifier> chosen;
    bool changed;
  };
  // Changed means a different id or a different presence. A rename with the same id, e.g.
  // "prod#deploy-1" to "renamed#deploy-1", is no change, and absent to absent keeps the existing
  // cluster offered.
  const Case cases[] = {
      {kProdDeploy, DeploymentIdentifier{"prod", "deploy-2"}, true},
      {kProdDeploy, DeploymentIdentifier{"renamed", "deploy-1"}, false},
      {kProdDeploy, std::nullopt, true},  // declined, then the listing failed
      {std::nullopt, kProdDeploy, true},
      {std::nullopt, std::nullopt, false},  // the existing cluster is still offered
  };
  for (const auto& c : cases) {
    log::LogCapture::get().reset();
    Script script;
    script.deployment = c.chosen;
    script.cluster = std::nullopt;
    TarnCLIConfig existing = kExisting;
    existing.default_deployment = c.offered;
    auto result = run_setup(false, &existing, script.steps());
    ASSERT_TRUE(result.has_value());
    const auto r = records();
    const bool recorded = std::ranges::find(r, "Deployment changed, clearing cluster selection") != r.end();
    EXPECT_EQ(recorded, c.changed) << name_of(c.offered) << " -> " << name_of(c.chosen);
    const std::string& cluster_step = script.seen.back();
    // When the deployment is unchanged, the cluster step must still be offered gpu#cluster-1; when
    // it changed, that offer must be gone.
    EXPECT_EQ(cluster_step.find("gpu#cluster-1 for") != std::string::npos, !c.changed) << cluster_step;
    EXPECT_EQ(result->default_deployment, c.chosen);
  }
}

// In development the space comes third and is saved at once, so the deployment step already finds
// research#space-1 in the file while the deployment is still "-".
TEST_F(SetupTest, DevelopmentAsksForTheSpaceFirstAndSavesItAtOnce) {
  Script script;
  script.service = kDev;
  ASSERT_TRUE(run_setup(true, nullptr, script.steps()).has_value());
  EXPECT_THAT(script.seen[2], ::testing::StartsWith("space none"));
  EXPECT_EQ(script.seen[3], "deployment none | http://localhost:50051 Acme#org-1 - research#space-1 -");
  EXPECT_THAT(records(), ElementsAre("Saved config after organization selection",
                                     "Saved config after deployment selection",
                                     "Saved final config after cluster selection"));
}

// A failure at the cluster step leaves the file holding everything but the cluster, and the error
// keeps its interactive kind.
TEST_F(SetupTest, AFailureEndsTheSetupWithTheLastSnapshotInTheFile) {
  Script script;
  script.fail_at = "cluster";
  auto result = run_setup(false, nullptr, script.steps());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is(kInteractiveConfigError));
  EXPECT_EQ(file_now(), "https://cp Acme#org-1 prod#deploy-1 research#space-1 -");

  // A save that fails stops the setup before the next step.
  std::filesystem::remove(home_.path() / ".tarn" / "config.yaml");
  // A directory at the config file's path makes the save after the organization step fail with an
  // IO error. Two recorded steps show that the setup stopped before the deployment step.
  std::filesystem::create_directories(home_.path() / ".tarn" / "config.yaml" / "x");
  Script blocked;
  result = run_setup(false, nullptr, blocked.steps());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is(kIoError));
  EXPECT_EQ(blocked.seen.size(), 2u);
}

// The space step cancels the token while it runs and still returns a space. The setup must then
// end with kInterrupted, leaving the file at the organization-only snapshot.
TEST_F(SetupTest, CtrlCBetweenWaitsEndsTheSetupBeforeTheNextSave) {
  // The step's own waits did not see it (it came as a reply was handled):
  // the setup must not write the snapshot after it nor ask anything more.
  CancelToken token;
  CancelScope scope(&token);
  Script script;
  script.ctrl_c_at = "space";
  script.token = &token;
  auto result = run_setup(false, nullptr, script.steps());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is(prompts::kInterrupted));
  EXPECT_EQ(script.seen.back().substr(0, 6), "space ");
  EXPECT_EQ(file_now(), "https://cp Acme#org-1 - - -");
}

}  // namespace
}  // namespace tarn::setup
