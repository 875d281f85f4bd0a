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

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarn {

class ThreadPool {
 public:
  // The process-wide pool.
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
  // submit returns. Tasks must not throw.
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

// Threads for blocking work that must never wait behind other work (a task
// that waits on the network for as long as a peer keeps it waiting): each
// task starts at once, on an idle thread or on a new one, with no cap, and a
// thread left idle for `idle_limit` ends. The threads are detached and share
// their state with the object, so it may be dropped while tasks still run.
class TaskThreads {
 public:
  explicit TaskThreads(std::chrono::milliseconds idle_limit);
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;

  // Starts `task`, which must not throw. False, with the system's message in
  // `error`, when the task needs a new thread and the system refuses one.
  bool run(std::function<void()> task, std::string& error);

  // Threads alive, busy or idle.
  size_t threads() const;

 private:
  struct State;
  static void work(const std::shared_ptr<State>& state, std::function<void()> task);
  std::shared_ptr<State> state_;
};

}  // namespace tarn
