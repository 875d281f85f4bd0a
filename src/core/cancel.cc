/*
 * Each thread's current token lives in a thread-local that scopes set and restore. `cancel` takes
 * registered callbacks off the token's list one at a time and runs each without the lock, marking
 * it as running so that its destructor on another thread waits. `wait_unless_cancelled` does a
 * plain wait, a timed poll loop or a callback-woken wait, depending on the token.
 */
#include "core/cancel.h"

#include <utility>

namespace tarn {
namespace {
thread_local CancelToken* current = nullptr;
}  // namespace

CancelToken* current_cancel_token() { return current; }

CancelToken* exchange_current_cancel_token(CancelToken* token) { return std::exchange(current, token); }

CancelScope::CancelScope(CancelToken* token) : previous_(current) { current = token; }
CancelScope::~CancelScope() { current = previous_; }

void CancelToken::cancel() {
  std::unique_lock lock(mu_);
  // The exchange under `mu_` lets only the first call run callbacks, and a constructor that then
  // finds the token cancelled wakes itself.
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  while (CancelCallback* cb = first_) {
    first_ = cb->next_;
    if (first_ != nullptr) first_->prev_ = nullptr;
    cb->listed_ = false;
    // Set before unlocking, so `cb`'s destructor waits on `ran_` while `wake_` runs.
    running_ = cb;
    lock.unlock();
    cb->wake_();
    lock.lock();
    running_ = nullptr;
    ran_.notify_all();
  }
}

CancelCallback::CancelCallback(CancelToken* token, std::function<void()> wake)
    : token_(token), wake_(std::move(wake)) {
  if (token_ == nullptr) return;
  {
    std::lock_guard lock(token_->mu_);
    if (!token_->cancelled()) {
      next_ = token_->first_;
      if (next_ != nullptr) next_->prev_ = this;
      token_->first_ = this;
      listed_ = true;
      return;
    }
  }
  wake_();
}

CancelCallback::~CancelCallback() {
  if (token_ == nullptr) return;
  std::unique_lock lock(token_->mu_);
  if (listed_) {
    if (prev_ != nullptr) prev_->next_ = next_;
    else token_->first_ = next_;
    if (next_ != nullptr) next_->prev_ = prev_;
    return;
  }
  // Being run by `cancel` on another thread: what it touches must stay.
  token_->ran_.wait(lock, [&] { return token_->running_ != this; });
}

bool wait_unless_cancelled(Condition& cv, std::unique_lock<std::mutex>& lock,
                           const std::function<bool()>& done) {
  CancelToken* token = current_cancel_token();
  if (token == nullptr) {
    cv.wait(lock, done);
    return true;
  }
  if (token->polled()) {
    while (!done()) {
      if (token->cancelled()) return false;
      cv.wait_for(lock, kCancelPollInterval, done);
      if (done()) break;
      lock.unlock();
      const bool stop = token->poll();
      lock.lock();
      // Returning `done()` still reports true for a wait that finished as the poll said stop.
      if (stop) return done();
    }
    return true;
  }
  bool woken = false;
  std::mutex* mu = lock.mutex();
  // Released first: a token already cancelled runs the wake-up at once in the constructor, and
  // that takes `*mu`.
  lock.unlock();
  {
    CancelCallback wake(token, [&] {
      std::lock_guard guard(*mu);
      woken = true;
      cv.notify_all();
    });
    lock.lock();
    cv.wait(lock, [&] { return woken || done(); });
    lock.unlock();
  }
  lock.lock();
  return done();
}

}  // namespace tarn
