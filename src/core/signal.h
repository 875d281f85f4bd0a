// A count that threads wait on, and that anyone raises without a lock: the
// hand-off from code that may run on a fiber's worker to threads that wait
// for work. A condition variable's notify wants its waiters' lock taken to
// be sure of its wake, and the scheduler may put a thread aside holding that
// lock, for 100 ms and more on a busy machine: a worker must not wait there.
// A post is one atomic add, and a system call only when a thread waits.
#pragma once

#include <semaphore.h>
#include <time.h>

#include <cerrno>
#include <chrono>

namespace tarn {

class Signal {
 public:
  Signal() { sem_init(&sem_, 0, 0); }
  ~Signal() { sem_destroy(&sem_); }
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void post() { sem_post(&sem_); }
  void wait() {
    while (sem_wait(&sem_) != 0 && errno == EINTR) {
    }
  }
  // Whether it was posted within `limit`.
  bool wait_for(std::chrono::steady_clock::duration limit) {
    timespec at{};
    clock_gettime(CLOCK_MONOTONIC, &at);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count() + at.tv_nsec;
    at.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
    at.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    while (true) {
      if (sem_clockwait(&sem_, CLOCK_MONOTONIC, &at) == 0) return true;
      if (errno != EINTR) return false;
    }
  }

 private:
  sem_t sem_;
};

}  // namespace tarn
