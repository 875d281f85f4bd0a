#include "package/packages.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "auth/auth_client.h"
#include "core/blocking.h"
#include "core/io_error.h"
#include "core/log.h"
#include "core/paths.h"
#include "package/archive.h"

namespace tarn::packages {
namespace {

constexpr const char* kTarget = "tarn_sdk::internal::packages";

// A context-chain variant shows the wrapped chain's outermost message and
// exposes the chain as its source.
Error context_chain(const char* kind, Error inner) {
  return Error::wrap(kind, "ContextChainError", "", std::move(inner));
}

Error invalid_dependency(const std::string& entry) {
  return Error(
             "Dependency was specified in an invalid format. Expected dependencies with exact "
             "versions (e.g. 'numpy==1.23.0') but received: " +
                 entry,
             kInvalidDependencyFormat)
      .with_debug("InvalidDependencyFormat(\"" + entry + "\")");
}

Error zip_creation(Error zip) {
  return Error::wrap(kZipCreationError, "ZipCreationError",
                     "Failed to create zip file: ", std::move(zip));
}

// A private folder for one package creation, removed with everything in it
// when it goes out of scope. Made and removed off a fiber's worker (mkdtemp
// and the removal are calls that can keep it waiting on the disk).
class TempDir {
 public:
  // For a caller that may block on the disk.
  static Result<TempDir> create() {
    const std::string name = (std::filesystem::path(temp_dir()) / "tarn-package-XXXXXX").string();
    std::string tmpl = name;
    if (::mkdtemp(tmpl.data()) == nullptr) return fail(temp_folder_error(errno, name));
    return TempDir(tmpl);
  }
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir() {
    if (path_.empty()) return;
    run_blocking([this] {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);  // a failed removal is not reported
    });
  }
  std::filesystem::path path() const { return path_; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  // Text rather than a path, whose parts cost several times more: a prepared
  // package holds it while its submission waits on the plane.
  std::string path_;
};

// Chunks read a piece at a time.
constexpr size_t kPieceChunks = 16;

// The archive's name in the package's temporary folder.
constexpr const char* kArchiveName = "package.zip";

// One read per chunk, straight from the file: a short read gives a short
// chunk. The reads are made a piece (kPieceChunks chunks) at a time on the
// blocking pool, never on a fiber's worker, where a read that waits on a busy
// disk would hold up every submission of that worker; a piece makes the
// trips there cost little beside the bytes.
class FileChunker {
 public:
  // `size`, when known, is what the file holds: reading stops there, so the
  // piece that reaches it closes the file, with no read (and no trip) more
  // to find its end. Without it, the file is read until a read finds none.
  FileChunker(int fd, std::optional<uint64_t> size) : fd_(fd), left_(size) {}
  ~FileChunker() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileChunker(const FileChunker&) = delete;
  FileChunker& operator=(const FileChunker&) = delete;

  // Reads the next piece, here: for a caller that may block on the disk.
  // A file read to its end (or failed) is closed: a submission that waits on
  // the plane with its chunks read holds no descriptor.
  void read_piece() {
    for (size_t i = 0; i < kPieceChunks && !done_reading(); ++i) {
      const size_t want = left_ && *left_ < kChunkSize ? static_cast<size_t>(*left_) : kChunkSize;
      std::string chunk(want, '\0');
      ssize_t n;
      do {
        n = ::read(fd_, chunk.data(), chunk.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        error_ = io_error(errno);
      } else if (n == 0) {
        ended_ = true;
      } else {
        chunk.resize(static_cast<size_t>(n));
        // A short chunk, as a small job's whole archive is, keeps only its
        // bytes while it waits, not the read's buffer.
        if (chunk.size() < kChunkSize) chunk.shrink_to_fit();
        ready_.push_back(std::move(chunk));
        if (left_) {
          *left_ -= static_cast<uint64_t>(n);
          ended_ = *left_ == 0;
        }
      }
    }
    if (done_reading() && fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  // A chunk, the end (nullopt), or the read's I/O error.
  Result<std::optional<std::string>> next() {
    if (taken_ == ready_.size()) {
      ready_.clear();
      taken_ = 0;
      if (!done_reading()) run_blocking([this] { read_piece(); });
    }
    if (taken_ < ready_.size()) return std::optional<std::string>(std::move(ready_[taken_++]));
    if (error_) return fail(*error_);
    return std::optional<std::string>();
  }

 private:
  // Whether the file has nothing more to give: its end or a failed read.
  bool done_reading() const { return ended_ || error_.has_value(); }

  int fd_;
  std::optional<uint64_t> left_;  // bytes not yet read, when the size is known
  // The piece read; those before taken_ have been handed out. Not a deque,
  // whose first block alone is larger than a small job's whole archive.
  std::vector<std::string> ready_;
  size_t taken_ = 0;
  bool ended_ = false;
  std::optional<Error> error_;
};

}  // namespace

Result<std::map<std::string, std::string>> check_dependencies(
    const std::optional<std::vector<std::string>>& dependencies) {
  std::map<std::string, std::string> pins;
  if (!dependencies) return pins;
  for (const std::string& entry : *dependencies) {
    if (entry.find("==") == std::string::npos) {
      log::error(kTarget, "Invalid dependency format: '{}'", entry);
      log::warn(kTarget, "Dependencies must use exact versions with '==' (e.g., 'numpy==1.23.0')");
      return fail(invalid_dependency(entry));
    }
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
      const size_t at = entry.find("==", start);
      parts.push_back(
          entry.substr(start, at == std::string::npos ? std::string::npos : at - start));
      if (at == std::string::npos) break;
      start = at + 2;
    }
    if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) {
      log::error(kTarget, "Invalid dependency format: '{}'", entry);
      log::warn(kTarget, "Must be in format 'package==version'");
      return fail(invalid_dependency(entry));
    }
    pins[parts[0]] = parts[1];
  }
  return pins;
}

namespace {

// Streams the chunks of the archive that `open` opens (once the client is
// there) to the package `package_id`. Not inlined: its frame would sit under
// every call that create_package waits in.
[[gnu::noinline]] Result<> upload_chunks(const config::TarnCLIConfig& config, std::string_view package_id,
                                         const std::function<Result<FileChunker*>()>& open) {
  const std::string id(package_id);
  auto client = auth_client::get_package_service_client(config.service);
  if (!client) {
    return fail(
        context_chain(kUploadContextChain,
                      std::move(client.error()).context("Failed to get package service client")));
  }
  auto opened = open();
  if (!opened) return fail(Error::wrap(kUploadIoError, "IoError", "IO error: ", std::move(opened.error())));
  FileChunker& chunker = **opened;
  std::optional<Error> read_error;
  const api::UploadStream stream =
      [&]() -> Result<std::optional<api::tarnpackage::UploadPackageDataRequest>> {
    auto chunk = chunker.next();
    if (!chunk) {
      read_error = chunk.error();
      return fail(std::move(chunk.error()));
    }
    if (!*chunk) return std::optional<api::tarnpackage::UploadPackageDataRequest>();
    api::tarnpackage::UploadPackageDataRequest request;
    request.set_package_id(id);
    request.set_chunk(std::move(**chunk));
    return std::optional(std::move(request));
  };
  auto reply = client->upload_package_data(stream);
  if (read_error) {
    return fail(context_chain(
        kUploadContextChain,
        std::move(*read_error).context("Failed to read chunk when uploading package data")));
  }
  if (!reply) {
    return fail(
        context_chain(kUploadContextChain,
                      api::status_error(reply.error()).context("Failed to upload package data")));
  }
  log::info(kTarget, "Created package with id: {}", reply->message.package_id());
  return {};
}

// The archive opened for reading, or the open's I/O error; for a caller that
// may block on the disk.
Result<int> open_archive(const std::filesystem::path& archive) {
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(io_error(errno));
  return fd;
}

// The chunker of `archive` (of `size` bytes, when known), opened off a
// fiber's worker, in `chunker`.
Result<FileChunker*> open_chunker(std::optional<FileChunker>& chunker,
                                  const std::filesystem::path& archive,
                                  std::optional<uint64_t> size) {
  auto fd = run_blocking([&] { return open_archive(archive); });
  if (!fd) return fail(std::move(fd.error()));
  return &chunker.emplace(*fd, size);
}

}  // namespace

Result<> upload_package_data_put(const config::TarnCLIConfig& config, std::string_view package_id,
                                 const std::filesystem::path& archive) {
  std::optional<FileChunker> chunker;
  return upload_chunks(config, package_id,
                       [&] { return open_chunker(chunker, archive, std::nullopt); });
}

namespace {

// The package's record on the control plane. A frame of its own: the
// submission waits in its call, and what the frames around a waiting call
// hold is what a parked one costs.
[[gnu::noinline]] Result<api::tarnpackage::Package> create_on_plane(
    const config::TarnCLIConfig& config, const TarnPackageMetadata& metadata,
    const std::map<std::string, std::string>& pins) {
  auto client = auth_client::get_package_service_client(config.service);
  if (!client) {
    return fail(
        context_chain(kCreatePackageContextChain,
                      std::move(client.error()).context("Failed to get package service client")));
  }
  api::tarnpackage::CreatePackageRequest request;
  request.set_name(metadata.name);
  request.set_python_version(metadata.python_version);
  for (const auto& [name, version] : pins) (*request.mutable_pip_dependencies())[name] = version;
  if (metadata.env_vars) {
    for (const auto& [key, value] : *metadata.env_vars) {
      (*request.mutable_environment_variables())[key] = value;
    }
  }
  request.set_entrypoint(metadata.entrypoint);
  if (config.default_organization.id) request.set_organization_id(*config.default_organization.id);

  auto reply = client->create_package(request);
  if (!reply) {
    return fail(
        context_chain(kCreatePackageContextChain,
                      api::status_error(reply.error()).context("Failed to create package")));
  }
  if (!reply->message.has_package()) {
    return fail(context_chain(kCreatePackageContextChain, Error("Failed to get package metadata")));
  }
  return std::move(*reply->message.mutable_package());
}

}  // namespace

// The pins, and the archive written in a private folder of its own, with its
// size; a small one read already, or its open's failure, which the upload
// reports in its place.
struct PreparedPackage::State {
  State(std::map<std::string, std::string> pins, TempDir dir) : pins(std::move(pins)), dir(std::move(dir)) {}

  std::map<std::string, std::string> pins;
  TempDir dir;
  uint64_t bytes = 0;
  std::optional<FileChunker> chunker;
  std::optional<Error> open_error;
};

PreparedPackage::PreparedPackage(std::unique_ptr<State> state) : state_(std::move(state)) {}
PreparedPackage::PreparedPackage(PreparedPackage&&) noexcept = default;
PreparedPackage& PreparedPackage::operator=(PreparedPackage&&) noexcept = default;
PreparedPackage::~PreparedPackage() = default;

Result<PreparedPackage> prepare_package(const TarnPackageMetadata& metadata) {
  auto pins = check_dependencies(metadata.dependencies);
  if (!pins) return fail(std::move(pins.error()));
  auto dir = TempDir::create();
  if (!dir) return fail(zip_creation(temp_dir_error(dir.error().message())));
  auto state = std::make_unique<PreparedPackage::State>(std::move(*pins), std::move(*dir));
  const std::filesystem::path archive = state->dir.path() / kArchiveName;
  auto written = create_zip_from_directory(metadata.working_dir, archive);
  if (!written) return fail(zip_creation(std::move(written.error())));
  log::info(kTarget, "Zip created at: {}", archive.string());
  state->bytes = written->bytes;
  // An archive of one piece (a job without includes has a few runner files)
  // is read whole here, with the rest of the file work, and closed: its size
  // ends the reads, even when it fills the piece. A larger one is opened for
  // its upload: a submission waiting on the plane holds neither its bytes
  // nor an open file.
  if (written->bytes <= kPieceChunks * kChunkSize) {
    if (auto fd = open_archive(archive); !fd) {
      state->open_error = std::move(fd.error());
    } else {
      state->chunker.emplace(*fd, written->bytes).read_piece();
    }
  }
  return PreparedPackage(std::move(state));
}

namespace {

// The package created on the control plane, its archive uploaded. The
// record is made in the caller's slot (one return of one variable).
[[gnu::noinline]] Result<api::tarnpackage::Package> create_and_upload(
    const config::TarnCLIConfig& config, const TarnPackageMetadata& metadata,
    PreparedPackage::State& prepared) {
  Result<api::tarnpackage::Package> package = create_on_plane(config, metadata, prepared.pins);
  if (package) {
    auto uploaded = upload_chunks(config, package->id(), [&]() -> Result<FileChunker*> {
      if (prepared.open_error) return fail(*prepared.open_error);
      if (!prepared.chunker) {
        return open_chunker(prepared.chunker, prepared.dir.path() / kArchiveName, prepared.bytes);
      }
      return &*prepared.chunker;
    });
    if (!uploaded) {
      package = fail(Error("Failed to upload package data", kUploadPackageDataError)
                         .with_source(std::move(uploaded.error())));
    }
  }
  return package;
}

}  // namespace

Result<api::tarnpackage::Package> create_prepared_package(const config::TarnCLIConfig& config,
                                                          const TarnPackageMetadata& metadata,
                                                          PreparedPackage& prepared) {
  return create_and_upload(config, metadata, prepared.state());
}

Result<api::tarnpackage::Package> create_package(const config::TarnCLIConfig& config,
                                                 const TarnPackageMetadata& metadata) {
  // Long work for a large folder, off a fiber's worker, which the calls
  // after it wait on.
  auto prepared = run_blocking([&] { return prepare_package(metadata); });
  if (!prepared) return fail(std::move(prepared.error()));
  return create_prepared_package(config, metadata, *prepared);
}

}  // namespace tarn::packages
