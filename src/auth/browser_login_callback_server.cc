#include "auth/browser_login_callback_server.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <httplib.h>

#include "auth/error.h"
#include "config/config.h"
#include "core/blocking.h"
#include "core/cancel.h"
#include "core/condition.h"
#include "core/io_error.h"
#include "core/utf8.h"

namespace tarn::auth {
namespace {

constexpr std::chrono::seconds kDefaultTimeout{30};

// The pages allowed to call the server; fixed, whatever dashboard the login
// itself points at.
bool origin_allowed(std::string_view origin) {
  return origin == config::kProductionFrontendUrl || origin == "http://localhost:3000";
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return utf8::lossy(bytes);
}

std::chrono::seconds login_timeout() {
  const char* text = std::getenv("TARN_LOGIN_TIMEOUT_SECS");
  if (text == nullptr) return kDefaultTimeout;
  std::string_view s(text);
  uint32_t secs = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), secs);
  if (ec != std::errc() || end != s.data() + s.size() || secs == 0) return kDefaultTimeout;
  return std::chrono::seconds(secs);
}

// One-slot channel between the request handlers and the waiting login. The
// login may wait on a fiber, for up to the login's time-out: it parks there,
// holding no thread.
class Channel {
 public:
  // Waits while the slot is full; false once the receiver has gone.
  bool send(std::optional<TokenData> value) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !slot_ || closed_; });
    if (closed_) return false;
    slot_ = std::move(value);
    cv_.notify_all();
    return true;
  }

  // Empty on time-out, or once woken.
  std::optional<std::optional<TokenData>> receive_until(std::chrono::steady_clock::time_point t) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, t, [&] { return slot_.has_value() || woken_; });
    auto value = std::move(slot_);
    slot_.reset();
    cv_.notify_all();  // a sender waiting for room may now hand over its value
    return value;
  }

  // Ends the receiver's wait (the login was cancelled).
  void wake() {
    std::lock_guard lock(mu_);
    woken_ = true;
    cv_.notify_all();
  }

  // Releases every handler still waiting to send.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  Condition cv_;
  std::optional<std::optional<TokenData>> slot_;
  bool closed_ = false;
  bool woken_ = false;
};

void forbid(httplib::Response& res, std::string_view reason) {
  res.status = 403;
  res.set_content("CORS request forbidden: " + std::string(reason), "text/plain; charset=utf-8");
}

// Everything is answered here, before httplib's router: it would send HEAD
// to a GET handler, answer OPTIONS itself and keep the first of repeated
// query keys, none of which this server wants.
void answer(Channel& channel, const httplib::Request& req, httplib::Response& res) {
  if (req.has_header("Origin")) {
    std::string origin = req.get_header_value("Origin");
    if (!origin_allowed(origin)) return forbid(res, "origin not allowed");
    res.set_header("Access-Control-Allow-Origin", origin);
    res.set_header("Vary", "origin, access-control-request-method, access-control-request-headers");
    if (req.method == "OPTIONS" && req.has_header("Access-Control-Request-Method")) {
      if (req.get_header_value("Access-Control-Request-Method") != "GET") {
        return forbid(res, "method not allowed");
      }
      // No request headers are allowed: the preflight is answered without
      // Access-Control-Allow-Headers and the browser holds back such a request.
      res.set_header("Access-Control-Allow-Methods", "GET");
      res.status = 200;
      return;
    }
  }
  if (req.path != "/") {
    res.status = 404;
    return;
  }
  if (req.method != "GET") {
    res.status = 405;
    res.set_header("Allow", "GET");
    res.set_content("HTTP method not allowed", "text/plain; charset=utf-8");
    return;
  }
  std::string_view target = req.target;
  auto q = target.find('?');
  std::string_view query = q == target.npos ? std::string_view() : target.substr(q + 1);
  if (auto token = token_from_query(query)) {
    res.status = channel.send(std::move(token)) ? 200 : 500;
  } else {
    channel.send(std::nullopt);
    res.status = 400;
  }
}

Error server_io_error(Error io) {
  return Error::wrap(kCallbackServerIo, "CallbackServer", "error in callback server: ",
                     std::move(io));
}

}  // namespace

std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> params;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == query.npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = form_decode(pair.substr(0, eq));
    std::string value = eq == pair.npos ? std::string() : form_decode(pair.substr(eq + 1));
    params.insert_or_assign(std::move(key), std::move(value));
  }
  return params;
}

std::optional<uint64_t> parse_exp(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<TokenData> token_from_query(std::string_view query) {
  auto params = parse_query(query);
  auto token = params.find("token");
  auto exp = params.find("exp");
  if (token == params.end() || exp == params.end()) return std::nullopt;
  auto seconds = parse_exp(exp->second);
  if (!seconds) return std::nullopt;
  return TokenData{std::move(token->second), *seconds};
}

namespace {

// The threads that serve the connections, all started before the server
// listens: a thread the system refuses is then create()'s error, not an
// exception on the listening thread (where httplib starts its own pool).
class ServingThreads {
 public:
  static Result<std::unique_ptr<ServingThreads>> start(size_t count) {
    auto serving = std::make_unique<ServingThreads>();
    serving->threads_.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      try {
        serving->threads_.emplace_back([raw = serving.get()] { raw->run(); });
      } catch (const std::system_error& e) {
        return fail(io_error(e.code().value()));  // those started are joined on the way out
      }
    }
    return serving;
  }

  ~ServingThreads() { shutdown(); }

  void enqueue(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

  // Lets the threads finish what is queued and joins them; a second call
  // finds nothing to do.
  void shutdown() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      fn();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The task queue httplib asks for when it starts listening, and deletes when
// it stops: a view of the threads the server's state owns.
class ServingQueue : public httplib::TaskQueue {
 public:
  explicit ServingQueue(ServingThreads* threads) : threads_(threads) {}
  void enqueue(std::function<void()> fn) override { threads_->enqueue(std::move(fn)); }
  void shutdown() override { threads_->shutdown(); }

 private:
  ServingThreads* threads_;
};

// A login gets one request; the others cover a browser's speculative
// connections, each held for at most the read time-out.
constexpr size_t kServingThreads = 4;

}  // namespace

struct BrowserLoginCallbackServer::State {
  std::shared_ptr<Channel> channel = std::make_shared<Channel>();
  std::unique_ptr<ServingThreads> serving;
  httplib::Server server;
  std::thread thread;
  std::atomic<bool> listen_returned{false};
  // What the listening thread's bind gave: the port, or minus the errno.
  std::mutex bind_mu;
  std::condition_variable bind_cv;
  std::optional<int> bound;
  uint16_t port = 0;
  std::chrono::seconds timeout = kDefaultTimeout;

  void shutdown() {
    channel->close();
    if (thread.joinable()) {
      // stop() is a no-op until the listen loop has started.
      while (!server.is_running() && !listen_returned.load()) std::this_thread::yield();
      server.stop();
      thread.join();
    }
    if (serving) serving->shutdown();
  }

  ~State() { shutdown(); }
};

Result<BrowserLoginCallbackServer> BrowserLoginCallbackServer::create() {
  auto state = std::make_unique<State>();
  state->timeout = login_timeout();
  auto serving = ServingThreads::start(kServingThreads);
  if (!serving) return fail(server_io_error(std::move(serving).error()));
  state->serving = std::move(*serving);
  state->server.new_task_queue = [raw = state->serving.get()] { return new ServingQueue(raw); };
  // One request per connection, and short idle waits, so that stopping the
  // server never lingers on a browser's idle connection.
  state->server.set_keep_alive_max_count(1);
  state->server.set_keep_alive_timeout(1);
  state->server.set_read_timeout(2, 0);
  std::shared_ptr<Channel> channel = state->channel;
  state->server.set_pre_routing_handler(
      [channel](const httplib::Request& req, httplib::Response& res) {
        answer(*channel, req, res);
        return httplib::Server::HandlerResponse::Handled;
      });

  // The port is bound on the listening thread once it runs: a bound socket
  // left without its thread would stay open, as only a running listen loop
  // closes it.
  State* raw = state.get();
  try {
    state->thread = std::thread([raw] {
      errno = 0;
      const int port = raw->server.bind_to_any_port("127.0.0.1");
      const int err = errno != 0 ? errno : EADDRNOTAVAIL;
      {
        std::lock_guard lock(raw->bind_mu);
        raw->bound = port > 0 ? port : -err;
      }
      raw->bind_cv.notify_all();
      if (port > 0) raw->server.listen_after_bind();
      raw->listen_returned.store(true);
    });
  } catch (const std::system_error& e) {
    return fail(server_io_error(io_error(e.code().value())));
  }
  std::unique_lock lock(raw->bind_mu);
  raw->bind_cv.wait(lock, [raw] { return raw->bound.has_value(); });
  const int bound = *raw->bound;
  lock.unlock();
  if (bound <= 0) return fail(server_io_error(io_error(-bound)));
  state->port = static_cast<uint16_t>(bound);
  return BrowserLoginCallbackServer(std::move(state));
}

BrowserLoginCallbackServer::BrowserLoginCallbackServer(std::unique_ptr<State> state)
    : state_(std::move(state)) {}
BrowserLoginCallbackServer::BrowserLoginCallbackServer(BrowserLoginCallbackServer&&) noexcept =
    default;
BrowserLoginCallbackServer& BrowserLoginCallbackServer::operator=(
    BrowserLoginCallbackServer&&) noexcept = default;
BrowserLoginCallbackServer::~BrowserLoginCallbackServer() = default;

uint16_t BrowserLoginCallbackServer::port() const { return state_->port; }
std::chrono::seconds BrowserLoginCallbackServer::timeout() const { return state_->timeout; }

Result<TokenData> BrowserLoginCallbackServer::receive() && {
  std::unique_ptr<State> state = std::move(state_);
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + state->timeout;
  // A cancel wakes the wait; a token that must be polled (Ctrl-C on the
  // command line) is looked at between slices.
  CancelToken* token = current_cancel_token();
  const bool polled = token != nullptr && token->polled();
  CancelCallback wake(polled ? nullptr : token, [&state] { state->channel->wake(); });
  std::optional<std::optional<TokenData>> value;
  bool cancelled = false;
  while (!value && Clock::now() < deadline) {
    value = state->channel->receive_until(polled ? std::min(deadline, Clock::now() + kCancelPollInterval)
                                                 : deadline);
    if (!value && cancel_requested()) {
      cancelled = true;
      break;
    }
  }
  // Joins the server's threads, which may finish a browser's request first.
  run_blocking([&state] { state->shutdown(); });
  if (cancelled) return fail(server_io_error(io_error(ECANCELED)));
  if (!value) {
    Error elapsed = Error("deadline has elapsed", "Elapsed").with_debug("Elapsed(())");
    return fail(Error("timeout waiting for token: deadline has elapsed", kCallbackServerTimeout)
                    .with_source(std::move(elapsed))
                    .with_debug("CallbackServerTimeout(Elapsed(()))"));
  }
  if (!*value) {
    return fail(Error("no token provided in request", kNoTokenProvided).with_debug("NoTokenProvided"));
  }
  return std::move(**value);
}

}  // namespace tarn::auth
