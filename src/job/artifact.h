// Artifacts of a job described in Python: each file is hashed (SHA-256, on
// the shared data-parallel pool), the control plane is asked for a presigned
// upload URL per hash, and the file is PUT to the object store there. A hash
// that gets no URL is already stored.
//
// Uploads run on up to kMaxUploadsInFlight workers per call, each reusing its
// HTTP connection: the calling thread, once hashing is done, and helpers from
// a pool of kMaxExtraUploadThreads threads shared by the whole process; a
// call that finds them all busy, or whose threads the system refuses, uploads
// with those it gets, at least its own. A caller on a fiber waits for its
// hashing and its helpers parked, and its own transfers run on the process's
// transfer thread (job/transfers.h), so that neither a stalled store nor a
// stalled control plane holds its worker thread. The transfer speaks http or https only,
// follows no redirect and trusts the system's root certificates. The body is
// hashed again as it streams: a file that changed since it was hashed fails
// its upload before its last piece is sent. A 2xx answer counts only when
// the whole body went out before it. Of the store's reply only the first
// 64 KiB of an error body are read, and its text enters an error message
// with control characters escaped. Presigned URLs are credentials: their
// user information and query strings never appear in log records or error
// texts.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/clients.h"
#include "core/error.h"

namespace tarn::artifact {

inline constexpr size_t kMaxUploadsInFlight = 16;
// Upload threads besides the callers', in the whole process.
inline constexpr size_t kMaxExtraUploadThreads = 32;

struct ArtifactInfo {
  std::filesystem::path local_path;     // the file to read
  std::filesystem::path relative_path;  // its name in the environment
};

struct HashedArtifactInfo {
  std::filesystem::path local_path;
  std::filesystem::path relative_path;
  std::string hash;  // 64 lower-case hexadecimal digits
};

using Digest = std::array<uint8_t, 32>;

// Where upload URLs come from; the control plane's artifact service in use,
// a stand-in in tests.
class ArtifactService {
 public:
  virtual ~ArtifactService() = default;
  virtual std::expected<api::artifact::GetArtifactUploadUrlsResponse, api::Status>
  get_artifact_upload_urls(const std::vector<std::string>& hashes) const = 0;
};

class GrpcArtifactService : public ArtifactService {
 public:
  explicit GrpcArtifactService(api::ArtifactServiceClient client) : client_(std::move(client)) {}
  std::expected<api::artifact::GetArtifactUploadUrlsResponse, api::Status> get_artifact_upload_urls(
      const std::vector<std::string>& hashes) const override;

 private:
  api::ArtifactServiceClient client_;
};

class HttpSession;  // one reusable connection for one worker at a time

class ArtifactUploader {
 public:
  explicit ArtifactUploader(std::shared_ptr<const ArtifactService> service,
                            size_t max_in_flight = kMaxUploadsInFlight);

  // Hashes and uploads every artifact; returns relative path (lossy text) to
  // hash, a later artifact replacing an earlier one of the same path. The
  // calling thread's cancellation token stops hashing and keeps uploads that
  // have not begun from beginning; a transfer in flight is aborted.
  // With `hashes` (hash_file's answers for the artifacts, in order), the
  // artifacts were hashed already and are only uploaded.
  Result<std::map<std::string, std::string>> parallel_upload_artifacts(
      const std::vector<ArtifactInfo>& artifacts,
      const std::vector<Result<std::pair<std::string, Digest>>>* hashes = nullptr) const;

  // The first entry of the control plane's answer for `hash`.
  Result<api::artifact::UploadUrl> get_presigned_url(const std::string& hash) const;

  // PUTs the file with Content-Length, x-amz-checksum-sha256 and
  // x-amz-sdk-checksum-algorithm, streaming it in pieces of up to 4,096 bytes;
  // fails when the bytes read are not the `digest` announced.
  Result<> upload_to_artifact_store(HttpSession& session, const std::filesystem::path& path,
                                    const std::string& url, const Digest& digest) const;

 private:
  Result<HashedArtifactInfo> upload_one(HttpSession& session, const ArtifactInfo& artifact,
                                        const std::string& hash, const Digest& digest) const;

  std::shared_ptr<const ArtifactService> service_;
  size_t max_in_flight_;
};

// The SHA-256 of a file, read in small pieces; errors as hashing reports them.
// The calling thread's operation, cancelled (core/cancel.h), ends it between
// pieces with an I/O error ECANCELED.
Result<std::pair<std::string, Digest>> hash_file(const std::filesystem::path& path);

// A URL with its user information replaced by "<redacted>" and its query
// string (and fragment) by "?<redacted>".
std::string redact_url(std::string_view url);

// The redacted URL as an error text shows it: valid UTF-8, control
// characters escaped ("\n", "\u{7f}").
std::string shown_url(std::string_view url);

// The store's error text: between the first "<Message>" and the next
// "</Message>" (or the end), else the whole body.
std::string store_error_message(std::string_view body);

std::string base64(const uint8_t* data, size_t size);

// Sets up the HTTP client's process-wide state, once; call it before threads
// upload (uploads call it too).
void start_http_client();

}  // namespace tarn::artifact
