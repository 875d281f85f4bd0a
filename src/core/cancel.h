// Cooperative cancellation of a blocking operation. The operation's waits
// (gRPC calls, HTTP transfers, the login wait) look at a token a few times a
// second; whoever owns the token stops them by cancelling it, from any thread.
//
// `main` runs commands on the interpreter's thread holding the interpreter
// lock, so nothing else can cancel it: its token carries a poll function (the
// interpreter's signal check) that waits run on the owning thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace tarn {

// How often a wait looks at its token.
inline constexpr std::chrono::milliseconds kCancelPollInterval{100};

class CancelToken {
 public:
  CancelToken() = default;
  // `poll` returns true when the operation must stop now. It runs only on the
  // thread that made the token.
  explicit CancelToken(std::function<bool()> poll)
      : poll_(std::move(poll)), owner_(std::this_thread::get_id()) {}
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Idempotent; safe from any thread.
  void cancel() { cancelled_.store(true, std::memory_order_release); }

  // Whether the token is cancelled, without polling: for worker threads.
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Runs the poll function first when called on the owning thread; a true
  // answer cancels the token. Waits call this between their slices.
  bool poll() {
    if (cancelled()) return true;
    if (poll_ && std::this_thread::get_id() == owner_ && poll_()) cancel();
    return cancelled();
  }

 private:
  std::atomic<bool> cancelled_{false};
  std::function<bool()> poll_;
  std::thread::id owner_;
};

// The token of the operation that the calling thread runs, or null (never
// cancelled). Set for a scope by CancelScope; worker threads that an
// operation starts get the token passed and open a scope of their own.
CancelToken* current_cancel_token();

// True when the calling thread's operation must stop (polls its token).
inline bool cancel_requested() {
  CancelToken* token = current_cancel_token();
  return token != nullptr && token->poll();
}

class CancelScope {
 public:
  explicit CancelScope(CancelToken* token);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  CancelToken* previous_;
};

}  // namespace tarn
