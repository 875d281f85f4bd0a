// Long work off a fiber's worker. A fiber never leaves its worker thread
// (core/fiber.h), so work that keeps a thread for long, copying files,
// writing an archive, hashing, would hold up every other fiber of that
// worker, their network steps included. run_blocking hands such work to a
// pool of threads made for it and parks the fiber until it is done.
//
// The pool has two lanes, each with threads of its own, so that short work
// (a small job's few files, marked by ShortWork below) never waits behind
// long work, whatever that does and however much of it there is. The short
// lane starts its threads as work comes, up to one per CPU the process may
// use. The long lane does too, and starts more only while work waits behind
// threads that have been busy with one piece of work for a while (a large
// include's copy must not hold up another's), up to a cap: a burst of work
// gets no more threads than CPUs. Threads that stay idle for a few seconds
// end.
//
// A fiber waits here for no lock and starts no thread: either may block its
// worker for long on a loaded machine (a thread that holds the lock put
// aside by the scheduler, a thread's stack being mapped). It queues its work
// and parks without a lock, and each lane's threads are started by a thread
// of the lane's own, the starter, which the fibers' workers start with them
// (fiber::set_on_workers_started). When the system refuses a thread and none
// of the lane's runs, each piece of work queued runs on the fiber that waits
// for it, as though it had not been handed over; where the
// starter could not be started, fibers start the lane's threads themselves.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/fiber.h"

namespace tarn {

// Runs `work` to its end: on a fiber that may park, on a thread of the
// process's blocking pool while the fiber parks; elsewhere, here. The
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

// Within its scope, when `is_short`, the calling fiber's run_blocking hands
// its work to the short lane: for work known to be brief (a job without
// includes has a few small files to write, archive and hash). Even brief
// file work can block in the kernel for long on a loaded machine, so it
// still leaves the fiber's worker; hand such work over in one piece rather
// than step by step, as each trip costs a switch of threads.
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

// For tests, with no work under way: makes the process's pool afresh, as
// though the process could use `cpus` CPUs (0: those it may use), and calls
// `before_thread_start`, when given, before each of its lanes' threads is
// created, on the thread that creates it; a std::system_error it throws
// stands for the system's refusal of that thread. Lane threads are named
// "tarn-short" and "tarn-long".
void reset_blocking_pool_for_testing(size_t cpus, void (*before_thread_start)() = nullptr);

}  // namespace tarn
