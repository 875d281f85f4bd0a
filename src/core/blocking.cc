#include "core/blocking.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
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
#include "core/thread_pool.h"

namespace tarn {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A thread counts as taken by the work it runs once that work has used this
// much CPU time, or kept it this long whatever it did: work queued behind it
// may then get a thread of its own. CPU time, so that short work held up by
// a busy machine does not count (starting threads then would only make the
// machine busier); a long time, so that work that waits on a slow disk does.
constexpr auto kTakenCpu = milliseconds(50);
constexpr auto kTakenWall = milliseconds(1000);
// A waiter whose work has not started looks again after this, then after
// twice as long each time, up to kLookAtMost; the pool itself looks at most
// once per kLookEvery, however many wait.
constexpr auto kLookFirst = milliseconds(50);
constexpr auto kLookAtMost = milliseconds(800);
constexpr auto kLookEvery = milliseconds(10);
// How long a thread with nothing to do stays.
constexpr auto kKeepAlive = std::chrono::seconds(5);
// Threads at most, however much long work comes at once.
constexpr size_t kMaxThreads = 64;

Clock::duration cpu_time(clockid_t clock) {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return {};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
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

// A pool thread, as the others see it (under the pool's lock).
struct Worker {
  bool busy = false;
  Clock::time_point since;  // when it took the work it runs
  clockid_t clock{};        // its CPU-time clock
  Clock::duration cpu_then{};
  bool has_clock = false;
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
    if (!workers_.empty()) return true;
    queue_.pop_back();
    return false;
  }

  // Called by a job's waiter while its job has not started; whether it has.
  bool nudge(const Job& job) {
    const auto now = Clock::now().time_since_epoch().count();
    auto last = last_look_.load(std::memory_order_relaxed);
    const bool look = now - last >= std::chrono::duration_cast<Clock::duration>(kLookEvery).count() &&
                      last_look_.compare_exchange_strong(last, now, std::memory_order_relaxed);
    std::lock_guard lock(mu_);
    if (job.started) return true;
    if (look && idle_ == 0) grow();
    return false;
  }

 private:
  // With mu_ held, and work waiting that no idle thread will take: a thread
  // more, while those not taken by long work are fewer than the CPUs.
  void grow() {
    if (workers_.size() >= kMaxThreads) return;
    size_t free = workers_.size();
    if (free >= cpus_) {
      const auto now = Clock::now();
      for (const Worker& w : workers_) {
        if (!w.busy) continue;
        if (now - w.since >= kTakenWall || (w.has_clock && cpu_time(w.clock) - w.cpu_then >= kTakenCpu)) {
          --free;
        }
      }
    }
    if (free < cpus_) start();
  }

  // With mu_ held.
  void start() {
    workers_.emplace_front();
    try {
      std::thread([this, me = workers_.begin()] { run(*me, me); }).detach();
    } catch (const std::system_error&) {
      workers_.pop_front();  // the system refuses threads now: those running carry on
    }
  }

  void run(Worker& me, std::list<Worker>::iterator place) {
    std::unique_lock lock(mu_);
    me.has_clock = pthread_getcpuclockid(pthread_self(), &me.clock) == 0;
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
      me.busy = true;
      me.since = Clock::now();
      if (me.has_clock) me.cpu_then = cpu_time(me.clock);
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
      me.busy = false;
    }
    workers_.erase(place);
  }

  std::mutex mu_;
  std::condition_variable work_;  // idle threads, which never run on fibers
  std::deque<Job*> queue_;
  std::list<Worker> workers_;  // one per running thread
  size_t idle_ = 0;
  const size_t cpus_ = usable_cpus();
  std::atomic<Clock::rep> last_look_{0};
};

// Never destroyed: its threads may outlive static destructors. A forked
// child makes a fresh one.
Pool* g_pool = new Pool;

}  // namespace

void run_blocking_work(const std::function<void()>& work) {
  if (!fiber::can_park() || fiber::short_work()) return work();
  Job job(work, current_cancel_token());
  Pool& pool = *g_pool;
  if (!pool.submit(job)) return work();
  std::unique_lock lock(job.mu);
  // Until it starts, a look now and then at whether it waits behind long work.
  bool started = false;
  Clock::duration look = kLookFirst;
  while (!job.done) {
    if (started) {
      job.ended.wait(lock);
    } else if (!job.ended.wait_for(lock, look, [&] { return job.done; })) {
      lock.unlock();
      started = pool.nudge(job);
      lock.lock();
      look = std::min<Clock::duration>(look * 2, kLookAtMost);
    }
  }
}

void blocking_after_fork_in_child() { g_pool = new Pool; }

}  // namespace tarn
