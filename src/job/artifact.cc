#include "job/artifact.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "api/fork_gate.h"
#include "api/roots.h"
#include "api/status.h"
#include "core/blocking.h"
#include "core/cancel.h"
#include "core/condition.h"
#include "core/fiber.h"
#include "core/io_error.h"
#include "core/log.h"
#include "core/thread_pool.h"
#include "core/utf8.h"
#include "job/transfers.h"

namespace tarn::artifact {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tarn_sdk::internal::artifact";
constexpr size_t kPiece = 4096;
constexpr size_t kHashBuffer = 65536;
// How much of a store's reply body is taken in: enough for an error document.
constexpr uint64_t kReplyLimit = 64 * 1024;

std::string lossy(const fs::path& path) { return utf8::lossy(path.native()); }

std::string hex(const Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (const uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Fetched once, as the library loads: a digest set up from EVP_sha256()
// fetches the implementation anew each time, under a lock of OpenSSL's that
// a forked child would find held for good if a hashing thread had it then.
EVP_MD* const g_sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);

DigestContext sha256_context() {
  DigestContext ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), g_sha256 != nullptr ? g_sha256 : EVP_sha256(), nullptr);
  return ctx;
}

Digest finish(EVP_MD_CTX* ctx) {
  Digest digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest.data(), &len);
  return digest;
}

}  // namespace

std::string base64(const uint8_t* data, size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string redact_url(std::string_view url) {
  const size_t cut = url.find_first_of("?#");
  std::string out(url.substr(0, cut));
  // The authority runs from after "scheme://" (or from the start, for a URL
  // without a scheme) to the path; its user information ends at its last '@'.
  const size_t scheme = out.find("://");
  const size_t from = scheme != std::string::npos && scheme < out.find('/') ? scheme + 3 : 0;
  const size_t to = std::min(out.find('/', from), out.size());
  if (const size_t at = std::string_view(out).substr(from, to - from).rfind('@');
      at != std::string_view::npos) {
    out.replace(from, at, "<redacted>");
  }
  if (cut != std::string_view::npos) out += "?<redacted>";
  return out;
}

std::string shown_url(std::string_view url) { return utf8::escape_controls(redact_url(url)); }

std::string store_error_message(std::string_view body) {
  constexpr std::string_view kOpen = "<Message>";
  const size_t open = body.find(kOpen);
  if (open == std::string_view::npos) return std::string(body);
  const size_t from = open + kOpen.size();
  const size_t close = body.find("</Message>", from);
  return std::string(body.substr(from, close == std::string_view::npos ? std::string_view::npos : close - from));
}

Result<std::pair<std::string, Digest>> hash_file(const fs::path& path) {
  // Looked at before each buffer: a cancelled hash of a large file ends
  // within one, for an atomic load off the token's own thread.
  CancelToken* const cancel = current_cancel_token();
  const auto cancelled = [cancel] { return cancel != nullptr && cancel->poll(); };
  const auto stopped = [&] {
    return fail(io_error(ECANCELED).context("Failed to read file for hashing: " + lossy(path)));
  };
  if (cancelled()) return stopped();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fail(io_error(errno).context("Failed to open file for hashing: " + lossy(path)));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const DigestContext ctx = sha256_context();
  // Off the stack: a buffer this size has no place on a fiber's.
  const auto buffer = std::make_unique_for_overwrite<char[]>(kHashBuffer);
  for (;;) {
    if (cancelled()) return stopped();
    const ssize_t n = ::read(fd, buffer.get(), kHashBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error(errno).context("Failed to read file for hashing: " + lossy(path)));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<size_t>(n));
  }
  const Digest digest = finish(ctx.get());
  return std::pair{hex(digest), digest};
}

std::expected<api::artifact::GetArtifactUploadUrlsResponse, api::Status>
GrpcArtifactService::get_artifact_upload_urls(const std::vector<std::string>& hashes) const {
  api::artifact::GetArtifactUploadUrlsRequest request;
  for (const std::string& h : hashes) request.add_sha256_hashes(h);
  auto reply = client_.get_artifact_upload_urls(request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->message);
}

void start_http_client() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One curl handle, kept for the worker's uploads so its connection is reused.
// Making one takes curl's global lock, a spin lock that a child forked
// meanwhile would find held for good: a fork waits for it.
class HttpSession {
 public:
  HttpSession() {
    start_http_client();
    api::GatePass pass;
    curl_ = curl_easy_init();
  }
  ~HttpSession() {
    api::GatePass pass;
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
  }
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;
  CURL* handle() const { return curl_; }

 private:
  CURL* curl_;
};

namespace {

bool is_https(std::string_view url) {
  return url.size() >= 6 && strncasecmp(url.data(), "https:", 6) == 0;
}

// One PUT: the file streamed as the body and hashed on the way, and what the
// store answered.
struct Transfer {
  int fd = -1;
  std::string path;   // lossy, for messages
  uint64_t size = 0;  // announced in Content-Length
  uint64_t sent = 0;  // handed to curl so far
  Digest expected{};  // announced in x-amz-checksum-sha256
  DigestContext sha = sha256_context();
  std::optional<Error> body_error;  // why the body stopped short
  CancelToken* cancel = nullptr;
  bool cancelled = false;  // by the token, not by a callback's own abort
  CURL* curl = nullptr;
  long status = 0;  // the final reply's status, once its head is in
  uint64_t reply_bytes = 0;
  bool reply_capped = false;
  std::string reply;  // the first kReplyLimit bytes of an error reply

  bool ok_status() const { return status >= 200 && status <= 299; }

  // Called once the last byte is hashed: a file rewritten since it was hashed
  // must not reach the store whole under the old hash.
  std::optional<Error> content_mismatch() {
    if (finish(sha.get()) == expected) return std::nullopt;
    return Error(
        fmt::format("File {} changed after it was hashed: its content no longer matches hash {}",
                    path, hex(expected)));
  }
};

size_t read_piece(char* buffer, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const uint64_t left = t->size - t->sent;
  if (left == 0) return 0;  // a file grown since: only the announced bytes go
  const size_t want = static_cast<size_t>(std::min<uint64_t>({size * nitems, kPiece, left}));
  ssize_t n;
  do {
    n = ::read(t->fd, buffer, want);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    t->body_error = io_error(errno);
    return CURL_READFUNC_ABORT;
  }
  if (n == 0) {
    // Ending the body early would leave the store waiting for the rest.
    t->body_error = Error(fmt::format(
        "File {} changed while it was uploaded: it ended after {} of the {} bytes announced",
        t->path, t->sent, t->size));
    return CURL_READFUNC_ABORT;
  }
  EVP_DigestUpdate(t->sha.get(), buffer, static_cast<size_t>(n));
  t->sent += static_cast<uint64_t>(n);
  if (t->sent == t->size) {
    if (auto mismatch = t->content_mismatch()) {
      t->body_error = std::move(mismatch);
      return CURL_READFUNC_ABORT;
    }
  }
  return static_cast<size_t>(n);
}

size_t take_header(char* data, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * nitems);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) t->status = status;  // an interim 1xx is followed by the final reply
  }
  return size * nitems;
}

// A 2xx body is not read and an error body only for its message: past the
// limit the transfer stops, so a huge reply costs neither memory nor time.
size_t take_body(char* data, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nitems;
  const size_t room = static_cast<size_t>(kReplyLimit - t->reply_bytes);
  if (!t->ok_status()) t->reply.append(data, std::min(n, room));
  if (n > room) {
    t->reply_capped = true;
    return 0;
  }
  t->reply_bytes += n;
  return n;
}

int check_cancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  t->cancelled = t->cancel != nullptr && t->cancel->cancelled();
  return t->cancelled ? 1 : 0;
}

// Upload threads beyond each call's own: one pool for the whole process, so
// that many submissions at once neither multiply the threads nor start and
// end threads of their own for every call.
size_t upload_threads() { return kMaxExtraUploadThreads; }
constinit ProcessPool g_upload_threads{upload_threads};

// The helpers a call has handed to the pool: one that starts after the call
// has ended does nothing, and the call waits for those that did start.
struct Helpers {
  std::mutex mu;  // as the call's own: the call takes it with fiber::lock
  Condition idle;
  bool open = true;
  size_t running = 0;
};

}  // namespace

ArtifactUploader::ArtifactUploader(std::shared_ptr<const ArtifactService> service, size_t max_in_flight)
    : service_(std::move(service)), max_in_flight_(std::max<size_t>(1, max_in_flight)) {}

Result<api::artifact::UploadUrl> ArtifactUploader::get_presigned_url(const std::string& hash) const {
  auto reply = service_->get_artifact_upload_urls({hash});
  if (!reply) {
    return fail(api::status_error(reply.error()).context("Grpc error getting presigned upload url for hash: " + hash));
  }
  if (reply->upload_urls().empty()) {
    return fail("Server returned empty presigned url response for hash: " + hash);
  }
  return reply->upload_urls(0);
}

Result<> ArtifactUploader::upload_to_artifact_store(HttpSession& session, const fs::path& path,
                                                    const std::string& url, const Digest& digest) const {
  log::info(kTarget, "Uploading artifact to S3: {} to {}", api::quote(lossy(path)),
            api::quote(utf8::lossy(redact_url(url))));
  const std::string shown = shown_url(url);
  auto http_failure = [&shown](Error cause) {
    return fail(std::move(cause).context("Error in HTTP upload to artifact store: " + shown));
  };

  Transfer transfer;
  // The open and the size off a fiber's worker: either can wait on a busy
  // disk. Two calls are brief work whatever the file: the short lane, never
  // behind another's long work. The body is read on the transfer thread.
  struct stat st {};
  int open_errno = 0, stat_errno = 0;
  ShortWork brief(true);
  run_blocking([&] {
    transfer.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (transfer.fd < 0) {
      open_errno = errno;
    } else if (::fstat(transfer.fd, &st) != 0) {
      stat_errno = errno;
    }
  });
  if (transfer.fd < 0) {
    return fail(io_error(open_errno).context("Error opening file when uploading to artifact store: " + lossy(path)));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{transfer.fd};
  if (stat_errno != 0) return fail(io_error(stat_errno));
  transfer.path = lossy(path);
  transfer.size = static_cast<uint64_t>(st.st_size);
  transfer.expected = digest;
  transfer.cancel = current_cancel_token();
  // With nothing to read the body is complete before it starts.
  if (transfer.size == 0) {
    if (auto mismatch = transfer.content_mismatch()) return http_failure(std::move(*mismatch));
  }
  // curl takes a C string: a NUL would send the URL cut short of its query.
  if (url.find('\0') != std::string::npos)
    return http_failure(Error(curl_easy_strerror(CURLE_URL_MALFORMAT)));

  const std::string checksum = base64(digest.data(), digest.size());
  curl_slist* headers = nullptr;
  for (const std::string& h :
       {"Content-Length: " + std::to_string(st.st_size), "x-amz-checksum-sha256: " + checksum,
        std::string("x-amz-sdk-checksum-algorithm: SHA256"), std::string("Expect:")}) {
    headers = curl_slist_append(headers, h.c_str());
  }
  struct HeaderFree {
    curl_slist* h;
    ~HeaderFree() { curl_slist_free_all(h); }
  } header_free{headers};

  CURL* curl = session.handle();
  transfer.curl = curl;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_piece);
  curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, take_header);
  // A proxy's answer to CONNECT is not the store's reply.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, take_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, check_cancel);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // The roots the control-plane channel trusts (SSL_CERT_FILE and
  // SSL_CERT_DIR honoured), kept per process; curl's own bundle when none
  // can be read.
  if (is_https(url)) {
    if (auto roots = api::load_root_certificates()) {
      curl_blob blob{roots->data(), roots->size(), CURL_BLOB_COPY};
      curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    }
  }

  const CURLcode code = perform_transfer(curl);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  // A transfer handed to the transfer thread is aborted for the token there.
  if (code == CURLE_ABORTED_BY_CALLBACK && transfer.cancel != nullptr && transfer.cancel->cancelled()) {
    transfer.cancelled = true;
  }
  // A store may answer 2xx as soon as it has the request's head and then
  // close: that answer counts only when the whole body went out before it.
  curl_off_t uploaded = 0;
  curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  const auto cut_short = [&](std::optional<Error> why) {
    Error answered(fmt::format(
        "Artifact store answered with status ({}) before taking the whole body: {} of {} bytes sent",
        transfer.status, uploaded, transfer.size));
    return http_failure(why ? std::move(*why).context(answered.message()) : std::move(answered));
  };
  const bool whole = static_cast<uint64_t>(uploaded) == transfer.size;
  // Stopping a reply past the limit is ours, not a failure to read it.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.reply_capped)) {
    if (transfer.body_error) return http_failure(std::move(*transfer.body_error));
    std::string why = transfer.cancelled  ? "the transfer was cancelled"
                      : errbuf[0] != '\0' ? std::string(errbuf)
                                          : curl_easy_strerror(code);
    // curl's own texts may quote the URL it was given, and name what the
    // store sent.
    if (const size_t at = why.find(url); at != std::string::npos)
      why.replace(at, url.size(), shown);
    why = utf8::escape_controls(why);
    if (transfer.cancelled || transfer.status == 0) return http_failure(Error(why));
    // The reply's head arrived and its body broke off: the status stands.
    if (transfer.ok_status()) {
      if (!whole) return cut_short(Error(why));
      return {};
    }
    return fail(Error(why).context(
        fmt::format("Artifact store upload failed with status ({})", transfer.status)));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.status);
  if (transfer.ok_status()) {
    if (!whole) return cut_short(std::nullopt);
    return {};
  }
  return fail(fmt::format("Artifact store upload failed with status ({}), error: {}", transfer.status,
                          utf8::escape_controls(store_error_message(transfer.reply))));
}

Result<HashedArtifactInfo> ArtifactUploader::upload_one(HttpSession& session, const ArtifactInfo& artifact,
                                                        const std::string& hash, const Digest& digest) const {
  auto entry = get_presigned_url(hash);
  if (!entry) return fail(std::move(entry.error()).context("Failed to get presigned url for hash: " + hash));
  if (!entry->has_s3_presigned_upload_url()) {
    log::info(kTarget, "File {} already uploaded, hash: {}", lossy(artifact.local_path), hash);
  } else {
    const std::string& url = entry->s3_presigned_upload_url();
    auto sent = upload_to_artifact_store(session, artifact.local_path, url, digest);
    if (!sent) {
      return fail(std::move(sent.error())
                      .context(fmt::format("Failed to upload file {} to artifact store url {}",
                                           lossy(artifact.local_path), shown_url(url))));
    }
  }
  return HashedArtifactInfo{artifact.local_path, artifact.relative_path, hash};
}

Result<std::map<std::string, std::string>> ArtifactUploader::parallel_upload_artifacts(
    const std::vector<ArtifactInfo>& artifacts,
    const std::vector<Result<std::pair<std::string, Digest>>>* hashes) const {
  const size_t n = artifacts.size();
  if (n == 0) return std::map<std::string, std::string>{};
  CancelToken* cancel = current_cancel_token();
  auto cancelled = [cancel] { return cancel != nullptr && cancel->cancelled(); };

  struct Hashed {
    std::string hash;
    Digest digest{};
  };
  std::vector<Hashed> hashed(n);
  // Per artifact: the upload's outcome; empty when its upload never ran.
  std::vector<std::optional<Result<HashedArtifactInfo>>> results(n);

  // Taken by the pool's threads and by the caller, which may be a fiber and
  // takes it with fiber::lock: the threads can be put aside holding it.
  std::mutex mu;
  Condition ready;
  std::deque<size_t> queue;  // hashed, waiting for an upload worker
  bool hashing_done = false;
  std::optional<Error> first_failure;
  std::atomic<bool> failed{false};

  // Upload workers, each with its own reused connection: the calling thread
  // once hashing is done, and up to max_in_flight_ - 1 helpers, as many as
  // the process's upload threads have free.
  auto work = [&, cancel] {
    CancelScope scope(cancel);
    HttpSession session;
    for (;;) {
      size_t i;
      {
        auto lock = fiber::lock(mu);
        ready.wait(lock, [&] { return !queue.empty() || hashing_done; });
        if (queue.empty()) return;
        i = queue.front();
        queue.pop_front();
      }
      if (cancelled()) continue;  // never begun
      results[i] = upload_one(session, artifacts[i], hashed[i].hash, hashed[i].digest);
    }
  };
  auto helpers = std::make_shared<Helpers>();
  // On a fiber, the pool's first start runs off its worker (ProcessPool).
  ThreadPool& pool = g_upload_threads.get();
  // A pool whose threads the system refused would run a helper at once, here.
  const size_t extra = pool.size() == 0 ? 0 : std::min(max_in_flight_, n) - 1;
  for (size_t w = 0; w < extra; ++w) {
    pool.submit([helpers, &work] {
      {
        std::lock_guard lock(helpers->mu);
        if (!helpers->open) return;
        ++helpers->running;
      }
      work();
      std::lock_guard lock(helpers->mu);
      if (--helpers->running == 0) helpers->idle.notify_all();
    });
  }

  auto hash_one = [&](size_t i) {
    // The data-parallel pool's threads carry no token: the hash stops for
    // this one between its pieces.
    CancelScope scope(cancel);
    if (failed.load(std::memory_order_acquire) || cancelled()) return;
    auto h = hashes != nullptr ? (*hashes)[i] : hash_file(artifacts[i].local_path);
    // A hash the cancel stopped is a cancelled task, not a failure to start.
    if (!h && cancelled()) return;
    auto lock = fiber::lock(mu);
    if (!h) {
      if (!first_failure) first_failure = std::move(h.error());
      failed.store(true, std::memory_order_release);
      return;
    }
    hashed[i] = Hashed{std::move(h->first), h->second};
    queue.push_back(i);
    ready.notify_one();
  };
  if (hashes != nullptr) {
    for (size_t i = 0; i < n; ++i) hash_one(i);
  } else {
    // Long work for large files: a caller on a fiber parks while a thread of
    // the blocking pool hands it out, with the data-parallel pool.
    run_blocking([&] { ThreadPool::shared().parallel_for(n, hash_one); });
  }
  {
    auto lock = fiber::lock(mu);
    hashing_done = true;
  }
  ready.notify_all();
  // Uploads already handed out run to their end; their results are dropped
  // when hashing failed.
  work();
  {
    auto lock = fiber::lock(helpers->mu);
    helpers->open = false;
    helpers->idle.wait(lock, [&] { return helpers->running == 0; });
  }

  if (first_failure) return fail(std::move(*first_failure).context("Failed to spawn artifact upload tasks"));
  for (size_t i = 0; i < n; ++i) {
    if (!results[i]) {
      return fail(Error("task " + std::to_string(i) + " was cancelled")
                      .context("Failed to wait for artifact upload tasks to complete"));
    }
  }
  std::map<std::string, std::string> map;
  for (auto& result : results) {
    if (!*result) {
      return fail(std::move(result->error())
                      .context("Failed to upload artifact")
                      .context("Failed to collect artifact upload results"));
    }
    map[lossy((*result)->relative_path)] = (*result)->hash;
  }
  return map;
}

}  // namespace tarn::artifact
