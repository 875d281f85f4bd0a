// A pool of worker threads for CPU-bound, data-parallel work (compressing
// archive entries, hashing files). The process-wide pool is created on first
// use, never at import; it has TARN_POOL_THREADS workers, else one per CPU the
// process may run on. It is never destroyed (workers may outlive static
// destructors), and a forked child that asks for it gets a fresh one: the
// parent's workers do not exist in the child.
//
// A worker the system refuses to start (too many threads) is done without:
// the pool keeps the workers that did start, and with none at all the work
// runs on the threads that hand it out, so a pool never aborts the process
// and never leaves work undone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/signal.h"
#include "core/single_flight.h"

namespace tarn {

class ThreadPool {
 public:
  // The process-wide pool for CPU-bound work.
  static ThreadPool& shared();

  // A private pool with up to `threads` workers (at least one is asked
  // for; fewer when the system refuses some); joined when destroyed.
  explicit ThreadPool(size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Workers that started; may be 0.
  size_t size() const { return workers_.size(); }

  // Queues `task` to run on a worker; with no workers it runs here, before
  // submit returns. Takes no lock: a caller on a fiber never waits on its
  // worker for one of the pool's threads. Tasks must not throw.
  void submit(std::function<void()> task);

  // Runs fn(i) for every i in [0, n) on the workers and the calling thread,
  // and returns when all have run (a caller on a fiber parks while the
  // workers finish). `fn` must not throw.
  void parallel_for(size_t n, const std::function<void(size_t)>& fn);

 private:
  struct Task {
    std::function<void()> run;
    Task* next = nullptr;
  };
  friend struct ThreadPoolLockForTesting;

  void run();
  // A worker's next task, once `posted_` has counted one for it; null when
  // none is left, which happens only once the pool stops.
  Task* take();

  // Tasks come in on the inbox without a lock and the workers move them to
  // the queue under theirs, which the scheduler may put aside any worker
  // holding: the callers never wait for it.
  std::atomic<Task*> inbox_{nullptr};  // newest first
  std::mutex mu_;
  Task* queue_ = nullptr;  // oldest first, under mu_
  Signal posted_;          // once per task, and once per worker when stopping
  std::vector<std::thread> workers_;
};

// A pool for the whole process, made on first use with `threads()` workers
// and never destroyed (workers may outlive static destructors); a forked
// child that asks for it gets a fresh one, as its parent's workers do not
// exist there. Define one at namespace scope: it is set up at compile time,
// with no guard that a fork could catch half taken. A caller on a fiber
// never waits on its worker: the first has the workers started on a thread
// of the blocking pool (core/blocking.h), the others park until they are
// (core/single_flight.h).
class ProcessPool {
 public:
  constexpr explicit ProcessPool(size_t (*threads)()) : threads_(threads) {}
  ProcessPool(const ProcessPool&) = delete;
  ProcessPool& operator=(const ProcessPool&) = delete;

  ThreadPool& get();

 private:
  struct Made;  // the pool, and the process it belongs to

  size_t (*const threads_)();
  SingleFlight starting_;
  std::atomic<Made*> made_{nullptr};
};

// The default worker count: TARN_POOL_THREADS when it is a positive integer,
// else usable_cpus().
size_t default_pool_threads();

// The CPUs in the process's affinity mask (at least one; the machine's when
// the mask cannot be read).
size_t usable_cpus();

}  // namespace tarn
