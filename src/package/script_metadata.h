// Package metadata: what a job needs besides its files (name, Python version,
// pip dependencies, environment variables), where its files are, and which
// script starts it. derive() reads it from a script's inline metadata block
//
//   # /// script
//   # requires-python = ">=3.11"
//   # dependencies = ["numpy==1.26.4"]
//   # [tools.tarn]
//   # job_name = "demo"
//   # env_vars = { MODE = "fast" }
//   # ///
//
// and from the nearest pyproject.toml, filling defaults for the rest.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tarn {

// Pip's pin for the platform library that every job needs.
inline constexpr std::string_view kDefaultQuernVersion = "0.4.18";
inline constexpr std::string_view kDefaultPythonVersion = "3.11";

struct TarnPackageMetadata {
  std::string name;
  std::string python_version;  // as written: "3.11" or a requirement such as ">=3.11"
  std::optional<std::vector<std::string>> dependencies;
  std::optional<std::map<std::string, std::string>> env_vars;
  std::string working_dir;  // the folder whose files become the package
  std::string entrypoint;   // the script path as the caller gave it

  // The record as given: no defaults, no checks. (`new` is a C++ keyword.)
  static TarnPackageMetadata new_(std::string_view name, std::string_view python_version,
                                  std::optional<std::vector<std::string>> dependencies,
                                  std::optional<std::map<std::string, std::string>> env_vars,
                                  std::string_view working_dir, std::string_view entrypoint);

  // Reads the metadata of the script at `entrypoint`. With no `working_dir`,
  // the canonical current folder is the one packaged. Errors, by kind:
  //   ScriptMetadataError::IoError                  "IO error: ..."
  //   ScriptMetadataError::PathError                "Invalid filepath to script: ..."
  //   ScriptMetadataError::MissingTarnJobMetadata   the block lacks [tools.tarn]
  // Log records go to target tarn_sdk::internal::script_metadata.
  static Result<TarnPackageMetadata> derive(
      const std::filesystem::path& entrypoint,
      const std::optional<std::filesystem::path>& working_dir = std::nullopt);

  // "TarnPackageMetadata { name: \"job\", ..., entrypoint: \"job.py\" }"
  std::string debug() const;

  bool operator==(const TarnPackageMetadata&) const = default;
};

// ScriptMetadataError::MissingTarnJobField, declared for completeness: no
// derivation raises it.
Error missing_tarn_job_field(std::string_view field);

}  // namespace tarn
