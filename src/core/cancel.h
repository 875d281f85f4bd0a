// Cooperative cancellation of a blocking operation. Whoever owns the token
// stops the operation by cancelling it, from any thread; the operation's
// waits (gRPC calls, HTTP transfers, the login wait) register a wake-up on
// the token for as long as they wait, so a cancelled wait ends at once
// without ever looking at the token on a timer.
//
// `main` runs commands on the interpreter's thread holding the interpreter
// lock, so nothing else can cancel it: its token carries a poll function (the
// interpreter's signal check) that waits call, on the owning thread only, a
// few times a second. Only such a token makes a wait wake on a timer.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "core/condition.h"

namespace tarn {

// How often a wait calls the poll function of a token that has one.
inline constexpr std::chrono::milliseconds kCancelPollInterval{100};

class CancelCallback;

class CancelToken {
 public:
  CancelToken() = default;
  // `poll` returns true when the operation must stop now. It runs only on the
  // thread that made the token.
  explicit CancelToken(std::function<bool()> poll)
      : poll_(std::move(poll)), owner_(std::this_thread::get_id()) {}
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Idempotent; safe from any thread. The first call runs the registered
  // wake-ups on the calling thread before it returns.
  void cancel();

  // Whether the token is cancelled, without polling: for worker threads.
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Whether waits must call `poll` on a timer (the token has a poll function).
  bool polled() const { return static_cast<bool>(poll_); }

  // Runs the poll function first when called on the owning thread; a true
  // answer cancels the token.
  bool poll() {
    if (cancelled()) return true;
    if (poll_ && std::this_thread::get_id() == owner_ && poll_()) cancel();
    return cancelled();
  }

 private:
  friend class CancelCallback;

  std::atomic<bool> cancelled_{false};
  std::function<bool()> poll_;
  std::thread::id owner_;

  std::mutex mu_;
  // A registration that goes while its wake-up runs waits here; on a fiber
  // it parks, as the wake-up may wait at the fork gate.
  Condition ran_;
  CancelCallback* first_ = nullptr;    // registered, not yet run
  CancelCallback* running_ = nullptr;  // being run by `cancel`
};

// Runs `wake` once when the token is cancelled, on the cancelling thread (at
// once, here, when it is cancelled already), for as long as this object
// lives. `wake` must be quick and must not block for long: it stops a wait
// (cancels a call, notifies a condition variable). The destructor waits for a
// `wake` that another thread is running, so what `wake` touches may go after
// it, and what `wake` wrote is seen after it.
class CancelCallback {
 public:
  CancelCallback(CancelToken* token, std::function<void()> wake);
  ~CancelCallback();
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;

 private:
  friend class CancelToken;

  CancelToken* token_;
  std::function<void()> wake_;
  CancelCallback* prev_ = nullptr;
  CancelCallback* next_ = nullptr;
  bool listed_ = false;
};

// The token of the operation that the calling thread runs, or null (never
// cancelled). Set for a scope by CancelScope; worker threads that an
// operation starts get the token passed and open a scope of their own.
CancelToken* current_cancel_token();

// Makes `token` the calling thread's current one and returns the one before:
// the fiber scheduler carries each fiber's token with it across its switches.
CancelToken* exchange_current_cancel_token(CancelToken* token);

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

// Waits on `cv` (with `lock` held on entry and exit) until `done()` holds or
// the calling code's operation is cancelled; whether `done()` holds. With no
// token, or a token without a poll function, the wait sleeps until it is
// notified (a fiber parks): the cancellation notifies it. `cv` must be
// notified with the lock's mutex held, or after `done()` has become true
// under it. A polled token's wait wakes on a timer, and so never parks.
bool wait_unless_cancelled(Condition& cv, std::unique_lock<std::mutex>& lock,
                           const std::function<bool()>& done);

}  // namespace tarn
