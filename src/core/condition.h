// A condition variable over std::mutex that both kinds of waiter share: a
// fiber (core/fiber.h) parks, so that its worker runs other fibers while it
// waits, until it is notified or its deadline passes; a plain thread, or a
// fiber that may not park now, blocks its thread as on a
// std::condition_variable. The semantics are those of
// std::condition_variable: `lock` is held on entry and on return, a wait
// ends when notified, at its deadline or spuriously, and notify may be
// called with or without the lock held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/fiber.h"

namespace tarn {

class Condition {
 public:
  using Clock = std::chrono::steady_clock;

  Condition() = default;
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  void wait(std::unique_lock<std::mutex>& lock);

  template <class Predicate>
  void wait(std::unique_lock<std::mutex>& lock, Predicate done) {
    while (!done()) wait(lock);
  }

  std::cv_status wait_until(std::unique_lock<std::mutex>& lock, Clock::time_point deadline);

  // Whether `done()` holds.
  template <class Predicate>
  bool wait_until(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Predicate done) {
    while (!done()) {
      if (wait_until(lock, deadline) == std::cv_status::timeout) return done();
    }
    return true;
  }

  template <class Rep, class Period, class Predicate>
  bool wait_for(std::unique_lock<std::mutex>& lock, const std::chrono::duration<Rep, Period>& limit,
                Predicate done) {
    return wait_until(lock, Clock::now() + std::chrono::ceil<Clock::duration>(limit), done);
  }

  void notify_one();
  void notify_all();

 private:
  // A parked fiber's entry, on its own stack while it waits; listed while
  // `listed` holds (under mu_).
  struct Parked {
    fiber::Fiber* fiber;
    Parked* prev = nullptr;
    Parked* next = nullptr;
    bool listed = false;
    bool timed_out = false;
  };
  class Expiry;

  void add(Parked& p);     // under mu_
  void remove(Parked& p);  // under mu_

  std::condition_variable threads_;
  std::mutex mu_;  // the parked fibers' list
  Parked* first_ = nullptr;
  Parked* last_ = nullptr;
};

}  // namespace tarn
