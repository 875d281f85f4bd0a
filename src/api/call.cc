// gRPC lives in this file only: the channel, its connection and the calls.
#include "api/call.h"
#include "api/url.h"

#include <dirent.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>
#include <grpc/fork.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "core/cancel.h"
#include "core/log.h"

// libgpr exports these, though no public header declares them: the fork
// handler below needs the child-side reset slot (see "fork").
namespace grpc_core {
class Fork {
 public:
  static void (*GetResetChildPollingEngineFunc())();
  static void SetResetChildPollingEngineFunc(void (*reset)());
};
}  // namespace grpc_core

namespace tarn::api {

namespace {

constexpr const char* kLogTarget = "tarn_sdk::internal::auth_client";

// Set while this thread has gRPC prepare for a fork; gRPC reports a refusal
// to prepare only in its log.
thread_local bool t_preparing_fork = false;
thread_local bool t_fork_refused = false;

// gRPC core and libprotobuf write to stderr on their own; their records go
// through our logger instead, at debug level at most.
void grpc_log(gpr_log_func_args* args) {
  if (t_preparing_fork && std::string_view(args->file).ends_with("fork_posix.cc")) {
    t_fork_refused = true;
  }
  const log::Level level =
      args->severity == GPR_LOG_SEVERITY_ERROR ? log::Level::Debug : log::Level::Trace;
  if (log::enabled(level, "grpc")) {
    log::write(level, "grpc", fmt::format("{}:{}: {}", args->file, args->line, args->message));
  }
}

void protobuf_log(google::protobuf::LogLevel level, const char* file, int line,
                  const std::string& message) {
  const log::Level ours =
      level >= google::protobuf::LOGLEVEL_WARNING ? log::Level::Debug : log::Level::Trace;
  if (log::enabled(ours, "protobuf")) {
    log::write(ours, "protobuf", fmt::format("{}:{}: {}", file, line, message));
  }
}

void set_up_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    gpr_set_log_function(grpc_log);
    google::protobuf::SetLogHandler(protobuf_log);
  });
}

// ---- fork ----
//
// gRPC's process state does not survive fork() as it is: its threads do not
// exist in the child, and its poller (one epoll set) and sockets would be
// shared by both processes, so a child that makes a call takes the parent's
// events and feeds it its own. gRPC's fork handlers mend this: before the
// fork they stop its threads, and in the child they close its copies of every
// socket, make a fresh poller and start the threads again. They need fork
// support switched on before gRPC starts (start_grpc_for_fork), and they do
// nothing (saying so only in the log) when another thread is inside a gRPC
// call at that moment. So every gRPC call of this file holds a pass of a
// gate, given back between the slices of its waits, and the fork handler
// closes the gate and waits for the passes before gRPC prepares: a fork waits
// at most one wait slice for a call in flight.
//
// gRPC 1.51 also keeps a single child-side reset, and its event engine puts
// its own there when the first channel starts it, so gRPC alone would reset
// that engine's (unused) poller and leave the child on the parent's poller and
// sockets. The handler puts the poller's reset back before each fork.

struct ForkGate {
  std::mutex mu;
  std::condition_variable changed;
  size_t passes = 0;                // threads inside gRPC
  std::atomic<bool> closed{false};  // a fork waits for them to leave
};

// Never destroyed; a forked child makes a fresh one, since the parent's
// threads may have held or waited on this one's lock.
ForkGate* g_gate = new ForkGate;

// Passes held by this thread: a nested pass (a channel released inside a
// call) neither waits at the gate nor yields there.
thread_local int t_passes = 0;

void enter_gate() {
  ForkGate& gate = *g_gate;
  std::unique_lock lock(gate.mu);
  gate.changed.wait(lock, [&] { return !gate.closed.load(std::memory_order_relaxed); });
  ++gate.passes;
}

void leave_gate() {
  ForkGate& gate = *g_gate;
  std::lock_guard lock(gate.mu);
  if (--gate.passes == 0 && gate.closed.load(std::memory_order_relaxed)) gate.changed.notify_all();
}

// Held for as long as a thread may be inside gRPC.
class GatePass {
 public:
  GatePass() {
    if (t_passes++ == 0) enter_gate();
  }
  ~GatePass() {
    if (--t_passes == 0) leave_gate();
  }
  GatePass(const GatePass&) = delete;
  GatePass& operator=(const GatePass&) = delete;

  // Between two slices of a wait: lets a waiting fork go first.
  static void yield() {
    if (t_passes == 1 && g_gate->closed.load(std::memory_order_acquire)) {
      leave_gate();
      enter_gate();
    }
  }
};

// The iomgr poller's child-side reset, as gRPC registered it when it started
// with fork support; null when gRPC was started before us, without it.
void (*g_poller_reset)() = nullptr;

// Whether gRPC prepared for the fork under way: otherwise the child must not
// use gRPC at all (it would be the parent's).
bool g_fork_prepared = false;

// Set in a child forked while gRPC could not prepare.
bool g_grpc_unusable = false;

// How long a fork waits for gRPC's own threads to leave a call, a few
// microseconds in practice, before the child goes without gRPC.
constexpr int kPrepareAttempts = 1000;
constexpr auto kPrepareRetry = std::chrono::milliseconds(1);

void before_fork() {
  ForkGate& gate = *g_gate;
  {
    std::unique_lock lock(gate.mu);
    gate.closed.store(true, std::memory_order_release);
    gate.changed.wait(lock, [&] { return gate.passes == 0; });
  }
  g_fork_prepared = false;
  if (g_poller_reset == nullptr) return;
  grpc_core::Fork::SetResetChildPollingEngineFunc(g_poller_reset);
  // gRPC tells of a refusal at info level only: such records pass for the
  // moment, then gRPC writes what it wrote before (errors, or nothing).
  const bool quiet = !gpr_should_log(GPR_LOG_SEVERITY_INFO);
  const auto before = gpr_should_log(GPR_LOG_SEVERITY_ERROR)
                          ? GPR_LOG_SEVERITY_ERROR
                          : static_cast<gpr_log_severity>(GPR_LOG_SEVERITY_ERROR + 1);
  if (quiet) gpr_set_log_verbosity(GPR_LOG_SEVERITY_INFO);
  t_preparing_fork = true;
  for (int attempt = 0; attempt < kPrepareAttempts && !g_fork_prepared; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kPrepareRetry);
    t_fork_refused = false;
    grpc_prefork();
    g_fork_prepared = !t_fork_refused;
  }
  t_preparing_fork = false;
  if (quiet) gpr_set_log_verbosity(before);
}

void after_fork_in_parent() {
  if (g_fork_prepared) grpc_postfork_parent();
  ForkGate& gate = *g_gate;
  {
    std::lock_guard lock(gate.mu);
    gate.closed.store(false, std::memory_order_release);
  }
  gate.changed.notify_all();
}

void after_fork_in_child();  // below, with the state it starts afresh

}  // namespace

struct ChannelState {
  std::string url;
  std::shared_ptr<grpc::Channel> channel;

  ~ChannelState() {
    GatePass pass;
    channel.reset();
  }
};

const std::string& Channel::url() const { return state_->url; }

bool Channel::wait_while_ready(std::chrono::milliseconds limit) const {
  GatePass pass;
  const auto deadline = std::chrono::system_clock::now() + limit;
  grpc_connectivity_state state = state_->channel->GetState(/*try_to_connect=*/false);
  while (state == GRPC_CHANNEL_READY) {
    const auto now = std::chrono::system_clock::now();
    if (now >= deadline) return false;
    if (state_->channel->WaitForStateChange(state, std::min(deadline, now + kCancelPollInterval))) {
      state = state_->channel->GetState(/*try_to_connect=*/false);
    }
    GatePass::yield();
  }
  return true;
}

namespace {

// Files already read, by device and inode: the certificate folder links the
// same file under several names, and may hold the bundle itself.
using Seen = std::set<std::pair<dev_t, ino_t>>;

// Every certificate of a PEM file, re-encoded; unreadable entries are skipped.
// With `first_only`, stops at the first certificate read (a presence check).
int append_certificates(const std::string& path, std::string& pem, Seen& seen, bool first_only) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  if (!seen.emplace(st.st_dev, st.st_ino).second) return 0;
  BIO* in = BIO_new_file(path.c_str(), "r");
  if (in == nullptr) return 0;
  BIO* out = BIO_new(BIO_s_mem());
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
    if (PEM_write_bio_X509(out, cert) == 1) ++count;
    X509_free(cert);
    if (first_only && count > 0) break;
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(out, &data);
  if (len > 0) pem.append(data, static_cast<size_t>(len));
  BIO_free(out);
  BIO_free(in);
  return count;
}

int append_directory(const std::string& dir, std::string& pem, Seen& seen, bool first_only) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  int count = 0;
  while (const dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    count += append_certificates(dir + "/" + name, pem, seen, first_only);
    if (first_only && count > 0) break;
  }
  closedir(d);
  return count;
}

enum class Readiness { Ready, Failed, Cancelled };

// Connects the channel if it is not connected and waits until it is, or until
// the attempt fails (gRPC itself would retry for ever). Waits in slices so
// that a stop request ends the wait.
Readiness wait_until_ready(grpc::Channel& channel) {
  grpc_connectivity_state state = channel.GetState(/*try_to_connect=*/true);
  while (true) {
    switch (state) {
      case GRPC_CHANNEL_READY: return Readiness::Ready;
      case GRPC_CHANNEL_TRANSIENT_FAILURE:
      case GRPC_CHANNEL_SHUTDOWN: return Readiness::Failed;
      default: break;
    }
    if (cancel_requested()) return Readiness::Cancelled;
    if (channel.WaitForStateChange(state, std::chrono::system_clock::now() + kCancelPollInterval)) {
      state = channel.GetState(/*try_to_connect=*/true);
    }
    GatePass::yield();
  }
}

Metadata to_metadata(const std::multimap<grpc::string_ref, grpc::string_ref>& in) {
  Metadata out;
  for (const auto& [key, value] : in) {
    out.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return out;
}

Status from_grpc(const grpc::Status& status, const grpc::ClientContext& context) {
  Metadata metadata = to_metadata(context.GetServerInitialMetadata());
  for (auto& entry : to_metadata(context.GetServerTrailingMetadata())) metadata.push_back(std::move(entry));
  return Status{code_from_int(status.error_code()), status.error_message(), status.error_details(),
                std::move(metadata)};
}

Status cancelled_status() { return Status{Code::Cancelled, "Call cancelled", {}, {}}; }

// The waits of one call, one completion-queue operation at a time. Each wait
// runs in slices; between them a stop request cancels the call (once), after
// which every pending operation completes at once and the caller finishes the
// call as usual.
class CallWaits {
 public:
  CallWaits(grpc::CompletionQueue& cq, grpc::ClientContext& context) : cq_(cq), context_(context) {}

  // Waits for the pending operation; its success.
  bool next() {
    void* tag = nullptr;
    bool ok = false;
    while (true) {
      const auto deadline = std::chrono::system_clock::now() + kCancelPollInterval;
      switch (cq_.AsyncNext(&tag, &ok, deadline)) {
        case grpc::CompletionQueue::GOT_EVENT: return ok;
        case grpc::CompletionQueue::SHUTDOWN: return false;
        case grpc::CompletionQueue::TIMEOUT: break;
      }
      if (!cancelled_ && cancel_requested()) {
        cancelled_ = true;
        context_.TryCancel();
      }
      GatePass::yield();
    }
  }

  bool cancelled() const { return cancelled_; }

 private:
  grpc::CompletionQueue& cq_;
  grpc::ClientContext& context_;
  bool cancelled_ = false;
};

void drain(grpc::CompletionQueue& cq) {
  cq.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq.Next(&tag, &ok)) {
  }
}

grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// The reply's single message, or the status that replaces it.
CallResult<std::string> take_reply(grpc::ByteBuffer& buffer, bool got_message,
                                   const grpc::ClientContext& context) {
  if (!got_message || !buffer.Valid()) {
    return std::unexpected(Status{Code::Internal, "Missing response message.", {}, {}});
  }
  const size_t length = buffer.Length();
  if (length > kMaxReplyBytes) {
    return std::unexpected(Status{
        Code::OutOfRange,
        fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes",
                    length, kMaxReplyBytes),
        {},
        {}});
  }
  std::vector<grpc::Slice> slices;
  Reply<std::string> reply;
  if (!buffer.Dump(&slices).ok()) {
    return std::unexpected(Status{Code::Internal, "Failed to read the reply message", {}, {}});
  }
  reply.message.reserve(length);
  for (const grpc::Slice& s : slices) reply.message.append(reinterpret_cast<const char*>(s.begin()), s.size());
  reply.metadata = to_metadata(context.GetServerInitialMetadata());
  return reply;
}

// Readiness and the interceptor, before anything is sent. A connected channel
// costs nothing here; one whose connection has gone is connected again first.
std::optional<Status> prepare(const Channel& channel, const AuthInterceptor& interceptor,
                              grpc::ClientContext& context) {
  if (cancel_requested()) return cancelled_status();
  switch (wait_until_ready(*channel.state().channel)) {
    case Readiness::Ready: break;
    case Readiness::Failed: return Status{Code::Unknown, "Service was not ready: transport error", {}, {}};
    case Readiness::Cancelled: return cancelled_status();
  }
  Metadata metadata;
  if (auto ok = interceptor.call(metadata); !ok) return std::move(ok.error());
  for (const auto& [key, value] : metadata) context.AddMetadata(key, value);
  return std::nullopt;
}

}  // namespace

namespace {

// Reading and checking every system certificate takes tens of milliseconds,
// once per channel; a command opens several. The result is kept per process
// for the certificate settings it was read under.
struct RootsCache {
  std::mutex mu;
  std::string key;
  std::optional<Result<std::string>> full;
  std::optional<bool> any;

  // Forgets what was read under other settings. Called with `mu` held.
  void rekey(std::string new_key) {
    if (new_key == key) return;
    key = std::move(new_key);
    full.reset();
    any.reset();
  }
};

// Never destroyed: used until exit. A forked child starts a fresh one.
RootsCache* g_roots = new RootsCache;

RootsCache& roots_cache() { return *g_roots; }

int read_roots(std::string& pem, bool first_only) {
  int count = 0;
  Seen seen;
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  if (file != nullptr || dir != nullptr) {
    if (file != nullptr) count += append_certificates(file, pem, seen, first_only);
    if (dir != nullptr && !(first_only && count > 0)) {
      // Like OpenSSL, a colon-separated list of folders.
      std::string_view rest = dir;
      while (true) {
        const size_t colon = rest.find(':');
        const std::string one(rest.substr(0, colon));
        if (!one.empty()) count += append_directory(one, pem, seen, first_only);
        if (colon == std::string_view::npos || (first_only && count > 0)) break;
        rest.remove_prefix(colon + 1);
      }
    }
  } else {
    count += append_certificates(X509_get_default_cert_file(), pem, seen, first_only);
    if (count == 0) count += append_directory(X509_get_default_cert_dir(), pem, seen, first_only);
  }
  return count;
}

std::string roots_key() {
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  return std::string(file ? "f:" : "-") + (file ? file : "") + '\0' + (dir ? "d:" : "-") +
         (dir ? dir : "");
}

// The channels that the process keeps open, by URL and trust settings. Never
// destroyed: clients may be in use on other threads while the process exits.
// A forked child starts with none: the parent's connections are not its own.
struct ChannelRegistry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<ChannelState>> open;
};

ChannelRegistry* g_registry = new ChannelRegistry;

ChannelRegistry& channel_registry() { return *g_registry; }

// The parent's channels, certificates and gate are left as they are (leaked):
// releasing a channel could act on the parent's connection, and their locks
// may have been held by threads that the child does not have.
void after_fork_in_child() {
  if (g_fork_prepared) {
    grpc_postfork_child();
  } else {
    g_grpc_unusable = true;
  }
  g_gate = new ForkGate;
  g_registry = new ChannelRegistry;
  g_roots = new RootsCache;
}

// The kept channel for `key` while it is connected; one that is not is
// forgotten (its clients keep it until they are dropped).
std::shared_ptr<ChannelState> open_channel(const std::string& key) {
  ChannelRegistry& registry = channel_registry();
  std::lock_guard lock(registry.mu);
  const auto found = registry.open.find(key);
  if (found == registry.open.end()) return nullptr;
  if (found->second->channel->GetState(/*try_to_connect=*/false) == GRPC_CHANNEL_READY) {
    return found->second;
  }
  registry.open.erase(found);
  return nullptr;
}

void keep_channel(const std::string& key, std::shared_ptr<ChannelState> state) {
  ChannelRegistry& registry = channel_registry();
  std::lock_guard lock(registry.mu);
  registry.open[key] = std::move(state);
}

}  // namespace

void start_grpc_for_fork() {
  static bool started = false;
  if (started) return;
  started = true;
  set_up_once();
  // gRPC reads the switch once, at its first use of any kind; the process's
  // environment is then put back as it was.
  constexpr const char* kSwitch = "GRPC_ENABLE_FORK_SUPPORT";
  const char* before = std::getenv(kSwitch);
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  setenv(kSwitch, "1", 1);
  const bool first = !grpc_is_initialized();
  grpc_init();  // never shut down: channels are kept until exit
  if (saved) {
    setenv(kSwitch, saved->c_str(), 1);
  } else {
    unsetenv(kSwitch);
  }
  if (first) g_poller_reset = grpc_core::Fork::GetResetChildPollingEngineFunc();
  pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

Result<std::string> load_root_certificates() {
  RootsCache& cache = roots_cache();
  std::lock_guard lock(cache.mu);
  cache.rekey(roots_key());
  if (!cache.full) {
    std::string pem;
    if (read_roots(pem, false) == 0) {
      cache.full = fail("no native root CA certificates found");
    } else {
      cache.full = std::move(pem);
    }
  }
  return *cache.full;
}

bool has_root_certificate() {
  RootsCache& cache = roots_cache();
  {
    std::lock_guard lock(cache.mu);
    cache.rekey(roots_key());
    if (cache.full) return cache.full->has_value();
    if (cache.any) return *cache.any;
  }
  std::string pem;
  const bool any = read_roots(pem, true) > 0;
  std::lock_guard lock(cache.mu);
  cache.any = any;
  return any;
}

std::expected<void, Status> AuthInterceptor::call(Metadata& metadata) const {
  std::string value = "Bearer " + token_;
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7e) {
      return std::unexpected(Status{Code::InvalidArgument, "Failed to parse authorization header", {}, {}});
    }
  }
  std::erase_if(metadata, [](const auto& entry) { return entry.first == "authorization"; });
  metadata.emplace_back("authorization", std::move(value));
  return {};
}

namespace detail {

std::string encode(const google::protobuf::Message& message) {
  set_up_once();
  std::string out;
  {
    google::protobuf::io::StringOutputStream raw(&out);
    google::protobuf::io::CodedOutputStream coded(&raw);
    coded.SetSerializationDeterministic(true);
    message.SerializeToCodedStream(&coded);
  }
  return out;
}

CallResult<std::string> unary_call(const Channel& channel, const AuthInterceptor& interceptor,
                                   const char* path, const std::string& request) {
  GatePass pass;
  grpc::ClientContext context;
  if (auto refused = prepare(channel, interceptor, context)) return std::unexpected(std::move(*refused));
  grpc::GenericStub stub(channel.state().channel);
  grpc::CompletionQueue cq;
  CallWaits waits(cq, context);
  auto call = stub.PrepareUnaryCall(&context, path, to_buffer(request), &cq);
  call->StartCall();
  grpc::ByteBuffer response;
  grpc::Status status;
  call->Finish(&response, &status, &response);
  waits.next();
  drain(cq);
  if (waits.cancelled()) return std::unexpected(cancelled_status());
  if (!status.ok()) return std::unexpected(from_grpc(status, context));
  return take_reply(response, true, context);
}

CallResult<std::string> client_streaming_call(const Channel& channel,
                                              const AuthInterceptor& interceptor,
                                              const char* path, const EncodedStream& next) {
  GatePass pass;
  grpc::ClientContext context;
  if (auto refused = prepare(channel, interceptor, context)) return std::unexpected(std::move(*refused));
  grpc::GenericStub stub(channel.state().channel);
  grpc::CompletionQueue cq;
  CallWaits waits(cq, context);
  auto call = stub.PrepareCall(&context, path, &cq);
  call->StartCall(&cq);
  bool open = waits.next();
  std::optional<Error> stream_error;
  while (open && !waits.cancelled()) {
    auto item = next();
    if (!item) {
      stream_error = std::move(item.error());
      context.TryCancel();
      break;
    }
    if (!*item) {
      call->WritesDone(&cq);
      waits.next();
      break;
    }
    call->Write(to_buffer(**item), &cq);
    open = waits.next();  // false: the server has ended the call, or it was cancelled
  }
  grpc::ByteBuffer response;
  bool got_message = false;
  if (!stream_error && !waits.cancelled()) {
    call->Read(&response, &cq);
    got_message = waits.next();
  }
  grpc::Status status;
  call->Finish(&status, &cq);
  waits.next();
  drain(cq);
  if (stream_error) {
    return std::unexpected(Status{Code::Cancelled, "Request stream failed: " + stream_error->message(), {}, {}});
  }
  if (waits.cancelled()) return std::unexpected(cancelled_status());
  if (!status.ok()) return std::unexpected(from_grpc(status, context));
  return take_reply(response, got_message, context);
}

}  // namespace detail
}  // namespace tarn::api

namespace tarn::auth_client {

Result<api::Channel> get_channel(std::string_view url) {
  api::set_up_once();
  api::GatePass pass;
  if (api::g_grpc_unusable) {
    return fail(Error("gRPC could not be prepared when this process was forked")
                    .context(fmt::format("Failed to connect to endpoint {}", url)));
  }
  auto target = api::parse_url(url);
  if (!target) return std::unexpected(std::move(target.error()));

  // The TLS settings are built for every URL, used only for https.
  if (target->scheme == "unix") return fail("cannot apply TLS config for unix domain socket");
  // Plain http needs only to know that a root certificate exists.
  Result<std::string> roots = target->scheme == "https" ? api::load_root_certificates()
                              : api::has_root_certificate()
                                  ? Result<std::string>(std::string())
                                  : Result<std::string>(fail("no native root CA certificates found"));
  if (!roots) return std::unexpected(std::move(roots.error()));
  if (target->host.empty()) return fail("the URL has no host");

  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (target->scheme == "https") {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = std::move(*roots);
    credentials = grpc::SslCredentials(options);
  } else if (target->scheme == "http") {
    credentials = grpc::InsecureChannelCredentials();
  } else {
    return fail(Error("invalid URL, scheme is not http")
                    .context(fmt::format("Failed to connect to endpoint {}", url)));
  }
  if (target->port.empty()) target->port = target->scheme == "https" ? "443" : "80";

  // The process keeps one connection per URL and trust settings: later
  // clients share it while it is up. One that has gone (or never came up) is
  // replaced by a fresh channel, so every constructor finds a live connection
  // or reports the failure of a new attempt, never an old one.
  const std::string key =
      std::string(url) + '\0' + (target->scheme == "https" ? api::roots_key() : std::string());
  if (auto open = api::open_channel(key)) return api::Channel(std::move(open));

  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetInt(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, -1);
  // A fresh channel makes a fresh connection attempt: it must not pick up a
  // subchannel of an earlier channel that is waiting out a failure.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel(api::grpc_target(target->host, target->port), credentials, args);
  switch (api::wait_until_ready(*channel)) {
    case api::Readiness::Ready: break;
    case api::Readiness::Failed:
      return fail(Error("transport error: the connection could not be established")
                      .context(fmt::format("Failed to connect to endpoint {}", url)));
    case api::Readiness::Cancelled:
      return fail(Error("cancelled").context(fmt::format("Failed to connect to endpoint {}", url)));
  }
  auto state = std::make_shared<api::ChannelState>(api::ChannelState{std::string(url), std::move(channel)});
  api::keep_channel(key, state);
  return api::Channel(std::move(state));
}

}  // namespace tarn::auth_client
