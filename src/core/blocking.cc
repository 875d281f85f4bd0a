#include "core/blocking.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/cancel.h"
#include "core/condition.h"
#include "core/fiber.h"

namespace tarn {
namespace {

using Clock = std::chrono::steady_clock;

// A thread busy with one piece of work for this long counts as taken by it:
// work queued meanwhile may get a thread of its own. Long enough that short
// work held up by a busy machine (a thread that gets a quarter of a CPU)
// does not count, which would start threads that make it busier still.
constexpr auto kTakenAfter = std::chrono::milliseconds(100);
// How often a waiter whose work has not started looks again.
constexpr auto kLookAgain = std::chrono::milliseconds(50);
// How long a thread with nothing to do stays.
constexpr auto kKeepAlive = std::chrono::seconds(5);
// Threads at most, however much long work comes at once.
constexpr size_t kMaxThreads = 64;

size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<size_t>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// One piece of work, on its waiting fiber's stack.
struct Job {
  Job(const std::function<void()>& work, CancelToken* token) : work(&work), token(token) {}

  const std::function<void()>* work;
  CancelToken* token;
  bool started = false;  // under the pool's lock
  std::mutex mu;
  Condition ended;
  bool done = false;  // under `mu`
};

class Pool {
 public:
  // Queues `job`; false, with nothing queued, when no thread runs or can
  // start to take it.
  bool submit(Job& job) {
    std::lock_guard lock(mu_);
    queue_.push_back(&job);
    if (idle_ > 0) work_.notify_one();
    if (queue_.size() > idle_) grow();
    if (!threads_.empty()) return true;
    queue_.pop_back();
    return false;
  }

  // Called by a job's waiter while its job has not started: when no thread
  // is idle, one more may start (grow). Whether the job has started.
  bool nudge(const Job& job) {
    std::lock_guard lock(mu_);
    if (job.started) return true;
    if (idle_ == 0) grow();
    return false;
  }

 private:
  // With mu_ held, and work waiting that no idle thread will take: a thread
  // more, while those not taken by long work are fewer than the CPUs.
  void grow() {
    if (threads_.size() >= kMaxThreads) return;
    size_t free = threads_.size();
    if (free >= cpus_) {
      const auto taken_before = Clock::now() - kTakenAfter;
      for (const Clock::time_point since : threads_) {
        if (since != Clock::time_point() && since <= taken_before) --free;
      }
    }
    if (free < cpus_) start();
  }

  // With mu_ held.
  void start() {
    threads_.emplace_front();
    try {
      std::thread([this, me = threads_.begin()] { run(me); }).detach();
    } catch (const std::system_error&) {
      threads_.pop_front();  // the system refuses threads now: those running carry on
    }
  }

  // `busy`: when this thread took the work it runs, or the epoch while it has none.
  void run(std::list<Clock::time_point>::iterator busy) {
    std::unique_lock lock(mu_);
    while (true) {
      if (queue_.empty()) {
        ++idle_;
        const bool woken = work_.wait_for(lock, kKeepAlive, [&] { return !queue_.empty(); });
        --idle_;
        if (!woken) break;
      }
      Job* job = queue_.front();
      queue_.pop_front();
      job->started = true;
      *busy = Clock::now();
      lock.unlock();
      {
        CancelScope scope(job->token);
        (*job->work)();
      }
      {
        // Under its lock: the waiter may free the job as soon as it sees `done`.
        std::lock_guard done(job->mu);
        job->done = true;
        job->ended.notify_all();
      }
      lock.lock();
      *busy = Clock::time_point();
    }
    threads_.erase(busy);
  }

  std::mutex mu_;
  std::condition_variable work_;  // idle threads, which never run on fibers
  std::deque<Job*> queue_;
  std::list<Clock::time_point> threads_;  // one per running thread
  size_t idle_ = 0;
  const size_t cpus_ = usable_cpus();
};

// Never destroyed: its threads may outlive static destructors. A forked
// child makes a fresh one.
Pool* g_pool = new Pool;

}  // namespace

void run_blocking_work(const std::function<void()>& work) {
  if (!fiber::can_park()) return work();
  Job job(work, current_cancel_token());
  Pool& pool = *g_pool;
  if (!pool.submit(job)) return work();
  std::unique_lock lock(job.mu);
  // Until it starts, a look now and then at whether it waits behind long work.
  bool started = false;
  while (!job.done) {
    if (started) {
      job.ended.wait(lock);
    } else if (!job.ended.wait_for(lock, kLookAgain, [&] { return job.done; })) {
      lock.unlock();
      started = pool.nudge(job);
      lock.lock();
    }
  }
}

void blocking_after_fork_in_child() { g_pool = new Pool; }

}  // namespace tarn
