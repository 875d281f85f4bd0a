// The parsed command line: what the parser yields and the dispatcher runs.
// Texts hold exactly what was typed; paths are neither checked nor resolved.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tarn::cli {

enum class RemoteExecutor { Docker, Ec2, Ray };

namespace commands {

struct Run {
  std::string entrypoint_file;
  std::optional<std::string> deployment;
  std::optional<std::string> cluster;
  std::optional<RemoteExecutor> remote_executor;
  std::vector<std::string> entrypoint_args;
};

struct AuthLogin {};
struct AuthLogout {};
using Auth = std::variant<AuthLogin, AuthLogout>;

struct Init {};
struct InitDev {};

struct Examples {
  std::string folder;
};

struct SpaceCreate {
  std::string name;
};
struct SpaceList {};
struct SpaceShow {
  std::optional<std::string> id;
  std::optional<std::string> name;  // exactly one of id and name is present
};
using Spaces = std::variant<SpaceCreate, SpaceList, SpaceShow>;

struct DeploymentCreate {
  std::string name;
  std::string type;  // always "kubernetes" after a parse
};
struct DeploymentList {};
struct DeploymentDelete {
  std::optional<std::string> id;
  std::optional<std::string> name;  // exactly one of id and name is present
};
struct DeploymentShow {
  std::optional<std::string> name;
};
using Deployments = std::variant<DeploymentCreate, DeploymentList, DeploymentDelete, DeploymentShow>;

struct ClusterCreate {
  std::optional<std::string> deployment;
  std::string name;
  int32_t nodes = 0;
  std::optional<std::string> pod_templates_file;
};
struct ClusterList {
  std::optional<std::string> deployment;
};
struct ClusterDelete {
  std::optional<std::string> deployment;
  std::optional<std::string> cluster;
};
struct ClusterShow {
  std::optional<std::string> deployment;
  std::optional<std::string> cluster;
};
using Clusters = std::variant<ClusterCreate, ClusterList, ClusterDelete, ClusterShow>;

}  // namespace commands

using Commands = std::variant<commands::Run, commands::Auth, commands::Init, commands::InitDev,
                              commands::Examples, commands::Spaces, commands::Deployments,
                              commands::Clusters>;

struct Cli {
  Commands command;
};

}  // namespace tarn::cli
