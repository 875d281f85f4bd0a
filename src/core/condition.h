// A condition variable over std::mutex that both kinds of waiter share: a
// fiber (core/fiber.h) parks, so that its worker runs other fibers while it
// waits; a plain thread, or a fiber that may not park now, blocks its thread
// as on a std::condition_variable. The semantics are those of
// std::condition_variable: `lock` is held on entry and on return, a wait
// ends when notified (or spuriously), and notify may be called with or
// without the lock held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/fiber.h"

namespace tarn {

class Condition {
 public:
  Condition() = default;
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  void wait(std::unique_lock<std::mutex>& lock);

  template <class Predicate>
  void wait(std::unique_lock<std::mutex>& lock, Predicate done) {
    while (!done()) wait(lock);
  }

  // A timed wait never parks: a fiber blocks its worker thread here, so
  // timed waits belong on plain threads. Whether `done()` holds.
  template <class Rep, class Period, class Predicate>
  bool wait_for(std::unique_lock<std::mutex>& lock, const std::chrono::duration<Rep, Period>& limit,
                Predicate done) {
    return threads_.wait_for(lock, limit, done);
  }

  void notify_one();
  void notify_all();

 private:
  // A parked fiber's entry, on its own stack while it waits.
  struct Parked {
    fiber::Fiber* fiber;
    Parked* next;
  };

  std::condition_variable threads_;
  std::mutex mu_;  // the parked fibers' list
  Parked* first_ = nullptr;
  Parked* last_ = nullptr;
};

}  // namespace tarn
