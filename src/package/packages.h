// Package creation: check the dependency pins, archive the working folder in a
// private temporary folder, create the package on the control plane and
// stream the archive to it in chunks of at most 65,536 bytes.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/clients.h"
#include "config/config.h"
#include "core/error.h"
#include "package/script_metadata.h"

namespace tarn::packages {

// CreatePackageError variants, as Error::kind().
inline constexpr const char* kInvalidDependencyFormat = "CreatePackageError::InvalidDependencyFormat";
inline constexpr const char* kUploadPackageDataError = "CreatePackageError::UploadPackageDataError";
inline constexpr const char* kZipCreationError = "CreatePackageError::ZipCreationError";
inline constexpr const char* kCreatePackageContextChain = "CreatePackageError::ContextChainError";

// UploadError variants raised here.
inline constexpr const char* kUploadIoError = "UploadError::IoError";
inline constexpr const char* kUploadContextChain = "UploadError::ContextChainError";

inline constexpr size_t kChunkSize = 65536;

// The package created on the control plane, or a CreatePackageError. The
// temporary folder is gone when this returns, whatever the outcome.
Result<api::tarnpackage::Package> create_package(const config::TarnCLIConfig& config,
                                                 const TarnPackageMetadata& metadata);

// The file work of a package's creation, done before its network steps: the
// pins checked, the archive written in a private temporary folder, and read
// when it fits in one piece (a larger one is opened for its upload, so that
// no file stays open while the plane is waited on). All of it can block
// on the disk: call it where that holds up no one (a caller on a fiber hands
// it to the blocking pool, with the rest of its file work). Dropping it
// removes what is left: on the blocking pool for a caller on a fiber, in the
// lane that the caller's ShortWork mark picks.
class PreparedPackage {
 public:
  struct State;
  explicit PreparedPackage(std::unique_ptr<State> state);
  PreparedPackage(PreparedPackage&&) noexcept;
  PreparedPackage& operator=(PreparedPackage&&) noexcept;
  ~PreparedPackage();

  State& state() const { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

Result<PreparedPackage> prepare_package(const TarnPackageMetadata& metadata);

// create_package's network steps, over what prepare_package made; an archive
// larger than one piece is opened and read on the blocking pool meanwhile.
// `prepared` is the caller's to drop once this returns.
Result<api::tarnpackage::Package> create_prepared_package(const config::TarnCLIConfig& config,
                                                          const TarnPackageMetadata& metadata,
                                                          PreparedPackage& prepared);

// Streams the archive at `archive` to the package `package_id`; an UploadError.
Result<> upload_package_data_put(const config::TarnCLIConfig& config, std::string_view package_id,
                                 const std::filesystem::path& archive);

// The pin check alone: name to version, or InvalidDependencyFormat.
Result<std::map<std::string, std::string>> check_dependencies(
    const std::optional<std::vector<std::string>>& dependencies);

}  // namespace tarn::packages
