// A pool of worker threads for CPU-bound, data-parallel work (compressing
// archive entries, hashing files). The process-wide pool is created on first
// use, never at import; it has TARN_POOL_THREADS workers, else one per CPU the
// process may run on. It is never destroyed (workers may outlive static
// destructors), and a forked child that asks for it gets a fresh one: the
// parent's workers do not exist in the child.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarn {

class ThreadPool {
 public:
  // The process-wide pool.
  static ThreadPool& shared();

  // A private pool with `threads` workers (at least one); joined when destroyed.
  explicit ThreadPool(size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  size_t size() const { return workers_.size(); }

  // Queues `task` to run on a worker. Tasks must not throw.
  void submit(std::function<void()> task);

  // Runs fn(i) for every i in [0, n) on the workers and the calling thread,
  // and returns when all have run. `fn` must not throw.
  void parallel_for(size_t n, const std::function<void(size_t)>& fn);

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// The default worker count: TARN_POOL_THREADS when it is a positive integer,
// else the number of CPUs in the process's affinity mask.
size_t default_pool_threads();

}  // namespace tarn
