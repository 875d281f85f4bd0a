// Long work off a fiber's worker. A fiber never leaves its worker thread
// (core/fiber.h), so work that keeps a thread for long, copying files,
// writing an archive, hashing, would hold up every other fiber of that
// worker, their network steps included. run_blocking hands such work to a
// pool of threads made for it and parks the fiber until it is done.
//
// The pool starts its threads as work comes, up to one per CPU the process
// may use, and more only while work waits behind threads that have been busy
// with one piece of work for a while (a large include's copy must not hold up
// a small job's): a burst of short work gets no more threads than CPUs.
// Threads that stay idle for a few seconds end. When the system refuses a
// thread and none runs, the work runs on the calling thread.
#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/fiber.h"

namespace tarn {

// Runs `work` to its end: on a fiber that may park, on a thread of the
// process's blocking pool while the fiber parks; elsewhere, or for short
// work (ShortWork below), here. The
// calling code's cancellation token (core/cancel.h) is the work's. `work`
// must not throw.
void run_blocking_work(const std::function<void()>& work);

// The same for work with a result, which is returned.
template <class F>
std::invoke_result_t<F&> run_blocking(F&& work) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    run_blocking_work([&] { work(); });
  } else {
    std::optional<R> out;
    run_blocking_work([&] { out.emplace(work()); });
    return std::move(*out);
  }
}

// Within its scope, when `is_short`, the calling fiber's run_blocking runs
// its work in place: for work known to be brief (a job without includes has
// a few small files to write, archive and hash), which the trip to a pool
// thread and back would cost more than it takes, in CPU time and threads.
class ShortWork {
 public:
  explicit ShortWork(bool is_short) : saved_(fiber::short_work()) {
    if (is_short) fiber::set_short_work(true);
  }
  ~ShortWork() { fiber::set_short_work(saved_); }
  ShortWork(const ShortWork&) = delete;
  ShortWork& operator=(const ShortWork&) = delete;

 private:
  bool saved_;
};

// In a forked child: forgets the parent's pool, whose threads are not there.
void blocking_after_fork_in_child();

}  // namespace tarn
