// gRPC's channels and calls live in this file; the threads that complete
// their operations in completion.cc, the fork gate in fork_gate.cc.
//
// A call starts its operations with a gate pass held and waits for each
// outside gRPC, on its own event (completion.h); cancelling the thread's
// operation cancels the call, which ends its pending operations at once.
#include "api/call.h"
#include "api/url.h"

#include <chrono>
#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "api/completion.h"
#include "api/fork_gate.h"
#include "api/grpc_log.h"
#include "core/cancel.h"
#include "core/fork.h"
#include "core/log.h"
#include "core/single_flight.h"

namespace tarn::api {

struct ChannelState {
  std::string url;
  std::shared_ptr<grpc::Channel> channel;
  bool fresh = true;  // not yet connected once (under the registry's lock)

  ~ChannelState() {
    GatePass pass;
    channel.reset();
  }
};

const std::string& Channel::url() const { return state_->url; }

namespace {

// A connectivity watch ends at the latest after this long, and is renewed:
// it cannot be stopped, so a waiter that gives up leaves it behind for at
// most this long.
constexpr auto kWatchLimit = std::chrono::minutes(10);

grpc_connectivity_state state_of(grpc::Channel& channel, bool try_to_connect) {
  GatePass pass;
  return channel.GetState(try_to_connect);
}

// Waits until the channel leaves `state` or `deadline` passes: whether it
// left (nothing when the thread's operation was cancelled first).
Result<std::optional<bool>> watch(grpc::Channel& channel, grpc_connectivity_state state,
                                  std::chrono::system_clock::time_point deadline) {
  auto cq = completion_queue();
  if (!cq) return std::unexpected(std::move(cq.error()));
  auto watched = Watched::make();
  {
    GatePass pass;
    channel.NotifyOnStateChange(state, deadline, *cq, watched.get());
  }
  return watched->wait();
}

enum class Readiness { Ready, Failed, Cancelled };

// Connects the channel if it is not connected and waits until it is, or until
// the attempt fails (gRPC itself would retry for ever), or the thread's
// operation is cancelled.
Result<Readiness> wait_until_ready(grpc::Channel& channel) {
  while (true) {
    const grpc_connectivity_state state = state_of(channel, /*try_to_connect=*/true);
    switch (state) {
      case GRPC_CHANNEL_READY: return Readiness::Ready;
      case GRPC_CHANNEL_TRANSIENT_FAILURE:
      case GRPC_CHANNEL_SHUTDOWN: return Readiness::Failed;
      default: break;
    }
    if (cancel_requested()) return Readiness::Cancelled;
    auto changed = watch(channel, state, std::chrono::system_clock::now() + kWatchLimit);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (!*changed) return Readiness::Cancelled;
  }
}

}  // namespace

bool Channel::wait_while_ready(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::system_clock::now() + limit;
  grpc::Channel& channel = *state_->channel;
  while (true) {
    const grpc_connectivity_state state = state_of(channel, /*try_to_connect=*/false);
    if (state != GRPC_CHANNEL_READY) return true;
    auto changed = watch(channel, state, deadline);
    if (!changed || !*changed || !**changed) {
      return state_of(channel, /*try_to_connect=*/false) != GRPC_CHANNEL_READY;
    }
  }
}

namespace {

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

// What an ended call failed with, if it failed, from its own final status:
// the stop of a cancel can come after the call has ended (completion.h), and
// then changes nothing in it, so a call that ended well is reported so. One
// that the stop did end is reported cancelled.
std::optional<Status> failure(const grpc::Status& status, const grpc::ClientContext& context,
                              bool stopped) {
  if (status.ok()) return std::nullopt;
  if (stopped && status.error_code() == grpc::StatusCode::CANCELLED) return cancelled_status();
  return from_grpc(status, context);
}

Status not_ready(const Error& why) {
  return Status{Code::Unknown, "Service was not ready: " + why.message(), {}, {}};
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
  auto ready = wait_until_ready(*channel.state().channel);
  if (!ready) return not_ready(ready.error());
  switch (*ready) {
    case Readiness::Ready: break;
    case Readiness::Failed: return Status{Code::Unknown, "Service was not ready: transport error", {}, {}};
    case Readiness::Cancelled: return cancelled_status();
  }
  Metadata metadata;
  if (auto ok = interceptor.call(metadata); !ok) return std::move(ok.error());
  for (const auto& [key, value] : metadata) context.AddMetadata(key, value);
  return std::nullopt;
}

// A call's gRPC objects, made and released with a gate pass held.
template <class T>
class InGrpc {
 public:
  InGrpc() {
    GatePass pass;
    value_ = std::make_unique<T>();
  }
  ~InGrpc() {
    GatePass pass;
    value_.reset();
  }
  InGrpc(const InGrpc&) = delete;
  InGrpc& operator=(const InGrpc&) = delete;
  T* operator->() const { return value_.get(); }

 private:
  std::unique_ptr<T> value_;
};

struct UnaryState {
  grpc::ClientContext context;
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> call;
  grpc::ByteBuffer response;
  grpc::Status status;
};

struct StreamState {
  grpc::ClientContext context;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call;
  grpc::ByteBuffer response;
  grpc::Status status;
};

// The keeping and sharing of channels: see get_channel.
struct ChannelRegistry {
  struct Kept {
    std::shared_ptr<ChannelState> channel;  // under the registry's lock
    SingleFlight making;                    // a channel for this key
  };
  std::mutex mu;
  // Entries are never removed, so that a waiter's stays.
  std::map<std::string, Kept> open;
};

// Never destroyed: clients may be in use on other threads while the process
// exits. A forked child starts with none: the parent's connections are not
// its own (and are left as they are, leaked: releasing one could act on the
// parent's connection).
ChannelRegistry* g_registry = new ChannelRegistry;
const bool g_registry_fork_steps = [] {
  on_fork(ForkLevel::channels, {.child = [] { g_registry = new ChannelRegistry; }});
  return true;
}();

// The kept channel for `key` while it is connected, or still making its
// first connection (whoever asks meanwhile waits for that attempt with the
// others); one that is neither is forgotten (its clients keep it until they
// are dropped). Otherwise `make` makes a fresh one, which is kept. One
// caller makes it, and those that come meanwhile wait for that one (a fiber
// parks) rather than make their own, each of which would make a connection
// of its own (over TLS, a handshake). The registry's lock, which every
// client's making takes, is never held while a channel is made (the first
// one of a process starts gRPC's own machinery), nor is anything held while
// a caller waits.
std::shared_ptr<ChannelState> kept_channel(const std::string& key,
                                           const std::function<std::shared_ptr<ChannelState>()>& make) {
  ChannelRegistry& registry = *g_registry;
  // The usable kept channel for `key`, if any; a replaced one goes to
  // `replaced`, to be released after the lock.
  const auto usable = [&](ChannelRegistry::Kept*& kept, std::shared_ptr<ChannelState>& replaced) {
    GatePass pass;  // first: never wait at the gate holding the registry's lock
    std::lock_guard lock(registry.mu);
    kept = &registry.open[key];
    std::shared_ptr<ChannelState>& slot = kept->channel;
    if (slot == nullptr) return std::shared_ptr<ChannelState>();
    const grpc_connectivity_state now = slot->channel->GetState(/*try_to_connect=*/false);
    if (now == GRPC_CHANNEL_READY) slot->fresh = false;
    if (now == GRPC_CHANNEL_READY ||
        (slot->fresh && (now == GRPC_CHANNEL_IDLE || now == GRPC_CHANNEL_CONNECTING))) {
      return slot;
    }
    replaced = std::move(slot);
    return std::shared_ptr<ChannelState>();
  };
  while (true) {
    ChannelRegistry::Kept* kept = nullptr;
    std::shared_ptr<ChannelState> replaced;
    if (auto channel = usable(kept, replaced)) return channel;
    replaced.reset();
    SingleFlight::Turn turn = kept->making.begin();
    if (!turn.mine()) continue;
    // The channel made before this turn may be there since the look.
    if (auto channel = usable(kept, replaced)) return channel;
    replaced.reset();
    std::shared_ptr<ChannelState> made = make();
    {
      GatePass pass;
      std::lock_guard lock(registry.mu);
      kept->channel = made;
    }
    turn.done();
    return made;
  }
}

// Called once `state` has connected: from now on it is shared only while
// connected.
void connected(ChannelState& state) {
  ChannelRegistry& registry = *g_registry;
  std::lock_guard lock(registry.mu);
  state.fresh = false;
}

}  // namespace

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
  route_grpc_logs();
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
  InGrpc<UnaryState> s;
  if (auto refused = prepare(channel, interceptor, s->context)) return std::unexpected(std::move(*refused));
  auto cq = completion_queue();
  if (!cq) return std::unexpected(not_ready(cq.error()));
  Awaited finished;
  {
    GatePass pass;
    grpc::GenericStub stub(channel.state().channel);
    s->call = stub.PrepareUnaryCall(&s->context, path, to_buffer(request), *cq);
    s->call->StartCall();
    s->call->Finish(&s->response, &s->status, &finished);
  }
  bool stopped = false;
  finished.wait([&] {
    stopped = true;
    s->context.TryCancel();
  });
  GatePass pass;
  if (auto failed = failure(s->status, s->context, stopped)) return std::unexpected(std::move(*failed));
  return take_reply(s->response, true, s->context);
}

CallResult<std::string> client_streaming_call(const Channel& channel,
                                              const AuthInterceptor& interceptor,
                                              const char* path, const EncodedStream& next) {
  InGrpc<StreamState> s;
  if (auto refused = prepare(channel, interceptor, s->context)) return std::unexpected(std::move(*refused));
  auto cq = completion_queue();
  if (!cq) return std::unexpected(not_ready(cq.error()));
  bool stopped = false;
  const auto stop = [&] {
    stopped = true;
    s->context.TryCancel();
  };
  // Starts one operation and waits for it; its `ok`.
  const auto step = [&](const auto& start) {
    Awaited op;
    {
      GatePass pass;
      start(&op);
    }
    return op.wait(stop);
  };

  bool open = step([&](void* tag) {
    grpc::GenericStub stub(channel.state().channel);
    s->call = stub.PrepareCall(&s->context, path, *cq);
    s->call->StartCall(tag);
  });
  std::optional<Error> stream_error;
  while (open && !stopped) {
    auto item = next();
    if (!item) {
      stream_error = std::move(item.error());
      GatePass pass;
      s->context.TryCancel();
      break;
    }
    if (!*item) {
      step([&](void* tag) { s->call->WritesDone(tag); });
      break;
    }
    // false: the server has ended the call, or it was cancelled
    open = step([&](void* tag) { s->call->Write(to_buffer(**item), tag); });
  }
  // Read even after a stop: a call that the stop has ended fails the read at
  // once, and one that had ended before it still has its reply.
  bool got_message = false;
  if (!stream_error) got_message = step([&](void* tag) { s->call->Read(&s->response, tag); });
  step([&](void* tag) { s->call->Finish(&s->status, tag); });
  if (stream_error) {
    return std::unexpected(Status{Code::Cancelled, "Request stream failed: " + stream_error->message(), {}, {}});
  }
  GatePass pass;
  if (auto failed = failure(s->status, s->context, stopped)) return std::unexpected(std::move(*failed));
  return take_reply(s->response, got_message, s->context);
}

}  // namespace detail
}  // namespace tarn::api

namespace tarn::auth_client {
namespace {

struct Planned {
  std::string key;     // in the registry
  std::string target;  // for gRPC
  std::shared_ptr<grpc::ChannelCredentials> credentials;
};

// What a channel to `url` needs, or why there can be none.
Result<Planned> plan_channel(std::string_view url) {
  api::route_grpc_logs();
  if (api::grpc_unusable()) {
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
  if (target->scheme != "https" && target->scheme != "http") {
    return fail(Error("invalid URL, scheme is not http")
                    .context(fmt::format("Failed to connect to endpoint {}", url)));
  }
  if (target->port.empty()) target->port = target->scheme == "https" ? "443" : "80";

  Planned planned;
  planned.key = std::string(url) + '\0' + (target->scheme == "https" ? api::roots_key() : std::string());
  planned.target = api::grpc_target(target->host, target->port);
  api::GatePass pass;
  if (target->scheme == "https") {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = std::move(*roots);
    planned.credentials = grpc::SslCredentials(options);
  } else {
    planned.credentials = grpc::InsecureChannelCredentials();
  }
  return planned;
}

std::shared_ptr<api::ChannelState> make_channel(std::string_view url, const Planned& planned) {
  // Each channel makes a connection of its own (over TLS, a handshake): the
  // record tells one debugging connections how many were made, and when.
  log::debug("tarn_sdk::internal::auth_client", "Creating a channel to {}", url);
  api::GatePass pass;
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetInt(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, -1);
  // A fresh channel makes a fresh connection attempt: it must not pick up a
  // subchannel of an earlier channel that is waiting out a failure.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // No timers of the connection's own: a forked child inherits the parent's
  // connections (gRPC closes their sockets there, but keeps their numbers),
  // and a timer that fires there would send on a number that is by then the
  // child's own connection. The bandwidth probe only sizes the window for
  // replies, which are small.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, INT_MAX);
  auto state = std::make_shared<api::ChannelState>();
  state->url = std::string(url);
  state->channel = grpc::CreateCustomChannel(planned.target, planned.credentials, args);
  return state;
}

}  // namespace

Result<api::Channel> get_channel(std::string_view url) {
  auto planned = plan_channel(url);
  if (!planned) return std::unexpected(std::move(planned.error()));

  // The process keeps one connection per URL and trust settings: later
  // clients share it while it is up. One that has gone (or never came up) is
  // replaced by a fresh channel, so every constructor finds a live connection
  // or reports the failure of a new attempt, never an old one.
  std::shared_ptr<api::ChannelState> state =
      api::kept_channel(planned->key, [&] { return make_channel(url, *planned); });
  auto ready = api::wait_until_ready(*state->channel);
  const std::string context = fmt::format("Failed to connect to endpoint {}", url);
  if (!ready) return fail(std::move(ready.error()).context(context));
  switch (*ready) {
    case api::Readiness::Ready: break;
    case api::Readiness::Failed:
      return fail(Error("transport error: the connection could not be established").context(context));
    case api::Readiness::Cancelled: return fail(Error("cancelled").context(context));
  }
  api::connected(*state);
  return api::Channel(std::move(state));
}

void connect_ahead(std::string_view url) {
  auto planned = plan_channel(url);
  if (!planned) return;
  auto state = api::kept_channel(planned->key, [&] { return make_channel(url, *planned); });
  api::state_of(*state->channel, /*try_to_connect=*/true);
}

}  // namespace tarn::auth_client
