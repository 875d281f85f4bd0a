// The configuration record and its file ~/.tarn/config.yaml.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarn::config {

inline constexpr const char* kProductionControlplaneUrl = "https://api.sorvane.cloud";
inline constexpr const char* kProductionFrontendUrl = "https://app.sorvane.cloud";
inline constexpr const char* kDevControlplaneUrl = "http://localhost:50051";
inline constexpr const char* kDevFrontendUrl = "http://localhost:3000";

struct TarnServiceConfig {
  std::string controlplane_url;
  std::string frontend_url;
  bool operator==(const TarnServiceConfig&) const = default;
};

struct OrganizationIdentifier {
  std::string name;
  std::optional<std::string> id;
  std::optional<std::string> slug;  // both absent: the personal account
  bool operator==(const OrganizationIdentifier&) const = default;
};

// Three distinct types with the same shape; each displays as "name (id)".
struct SpaceIdentifier {
  std::string name;
  std::string id;
  bool operator==(const SpaceIdentifier&) const = default;
};
struct DeploymentIdentifier {
  std::string name;
  std::string id;
  bool operator==(const DeploymentIdentifier&) const = default;
};
struct ClusterIdentifier {
  std::string name;
  std::string id;
  bool operator==(const ClusterIdentifier&) const = default;
};

std::string display(const SpaceIdentifier& s);
std::string display(const DeploymentIdentifier& d);
std::string display(const ClusterIdentifier& c);

struct TarnCLIConfig {
  TarnServiceConfig service;
  OrganizationIdentifier default_organization;
  std::optional<DeploymentIdentifier> default_deployment;
  std::optional<ClusterIdentifier> default_cluster;
  std::optional<SpaceIdentifier> default_space;
  bool operator==(const TarnCLIConfig&) const = default;

  // Loads the file laid over the built-in service URLs. Errors are
  // kMissingConfig (nothing readable at the path) or kConfigParsingError.
  static Result<TarnCLIConfig> load();
  // Writes the whole record to the file (plain I/O errors).
  Result<> save() const;
  // The eight-line display text.
  std::string display() const;
  // The same with every value passed through `shown` on its own, so that
  // whatever it does to a value leaves the display's own line breaks alone
  // (used to clean outside names for a terminal).
  std::string display(const std::function<std::string(std::string_view)>& shown) const;
};

// TarnConfigError variants, as Error::kind().
inline constexpr const char* kMissingConfig = "TarnConfigError::MissingConfig";
inline constexpr const char* kConfigParsingError = "TarnConfigError::ConfigParsingError";
inline constexpr const char* kIoError = "TarnConfigError::IoError";
inline constexpr const char* kInteractiveConfigError = "TarnConfigError::InteractiveConfigError";
inline constexpr const char* kContextChainError = "TarnConfigError::ContextChainError";

// The variants, with their display texts, sources and debug texts.
Error missing_config_error();
Error config_parsing_error(Error reader_error);  // loading failed past the file's existence
Error config_io_error(Error io_error);           // a failed save, in the interactive setup
Error interactive_config_error(std::string prompt_error_text);
Error config_context_chain_error(Error chain);   // failed control-plane calls of the setup

// The path that loading and saving use, computed anew on each call:
// $HOME/.tarn/config.yaml, else the account's home, else ".tarn/config.yaml".
std::string config_path();

}  // namespace tarn::config
