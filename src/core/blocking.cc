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
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/cancel.h"
#include "core/condition.h"
#include "core/fiber.h"
#include "core/thread_pool.h"

namespace tarn {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A thread of the long lane counts as taken by the work it runs once that
// work has used this much CPU time, or kept it this long whatever it did:
// work queued behind it may then get a thread of its own. CPU time, so that
// short work held up by a busy machine does not count (starting threads then
// would only make the machine busier); a long time, so that work that waits
// on a slow disk does.
constexpr auto kTakenCpu = milliseconds(50);
constexpr auto kTakenWall = milliseconds(1000);
// A waiter whose long work has not started looks again after this, then
// after twice as long each time, up to kLookAtMost; the lane itself looks at
// most once per kLookEvery, however many wait.
constexpr auto kLookFirst = milliseconds(50);
constexpr auto kLookAtMost = milliseconds(800);
constexpr auto kLookEvery = milliseconds(10);
// How long a thread with nothing to do stays.
constexpr auto kKeepAlive = std::chrono::seconds(5);
// The long lane's threads at most, however much long work comes at once.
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
  bool started = false;  // under its lane's lock
  std::mutex mu;
  Condition ended;
  bool done = false;  // under `mu`
};

void run_job(Job& job) {
  {
    CancelScope scope(job.token);
    (*job.work)();
  }
  // Under its lock: the waiter may free the job as soon as it sees `done`.
  std::lock_guard done(job.mu);
  job.done = true;
  job.ended.notify_all();
}

// A lane's thread, as the others see it (under the lane's lock).
struct Worker {
  bool busy = false;
  Clock::time_point since;  // when it took the work it runs
  clockid_t clock{};        // its CPU-time clock
  Clock::duration cpu_then{};
  bool has_clock = false;
};

using Place = std::list<Worker>::iterator;

// Threads and the work queued for them. Threads start outside the lock:
// fibers take it to queue work, and a thread's start may block in the
// kernel for long on a loaded machine (its stack's mapping).
class Lane {
 public:
  // A lane for long work grows past `cpus` threads while its threads are
  // taken by long work; the other stays at `cpus`.
  Lane(size_t cpus, bool for_long, void (*before_start)())
      : cpus_(cpus), for_long_(for_long), before_start_(before_start) {}

  // Queues `job` for a thread. When the system refuses a thread and none of
  // the lane's runs, the work queued runs here before it returns.
  void submit(Job& job) {
    std::optional<Place> fresh;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(&job);
      if (idle_ > 0) work_.notify_one();
      if (queue_.size() > idle_ + starting_) fresh = reserve();
    }
    if (fresh) start(*fresh);
  }

  // Called by a job's waiter while its job has not started; whether it has.
  bool nudge(const Job& job) {
    const auto now = Clock::now().time_since_epoch().count();
    auto last = last_look_.load(std::memory_order_relaxed);
    const bool look = now - last >= std::chrono::duration_cast<Clock::duration>(kLookEvery).count() &&
                      last_look_.compare_exchange_strong(last, now, std::memory_order_relaxed);
    std::optional<Place> fresh;
    {
      std::lock_guard lock(mu_);
      if (job.started) return true;
      if (look && idle_ == 0) fresh = reserve();
    }
    if (fresh) start(*fresh);
    return false;
  }

 private:
  // With mu_ held, and work waiting that no idle or starting thread will
  // take: the place of a thread more, while those not taken by long work are
  // fewer than the CPUs.
  std::optional<Place> reserve() {
    if (for_long_ && workers_.size() >= kMaxThreads) return std::nullopt;
    size_t free = workers_.size();
    if (for_long_ && free >= cpus_) {
      const auto now = Clock::now();
      for (const Worker& w : workers_) {
        if (!w.busy) continue;
        if (now - w.since >= kTakenWall || (w.has_clock && cpu_time(w.clock) - w.cpu_then >= kTakenCpu)) {
          --free;
        }
      }
    }
    if (free >= cpus_) return std::nullopt;
    workers_.emplace_front();
    ++starting_;
    return workers_.begin();
  }

  // Without mu_ held: starts the thread reserved at `place`.
  void start(Place place) {
    if (before_start_ != nullptr) before_start_();
    try {
      std::thread([this, place] { run(place); }).detach();
      return;
    } catch (const std::system_error&) {
    }
    // The system refuses threads now: those running carry on, and with none
    // the work queued would wait for ever, so it runs here.
    std::deque<Job*> stranded;
    {
      std::lock_guard lock(mu_);
      workers_.erase(place);
      --starting_;
      if (workers_.empty()) {
        stranded.swap(queue_);
        for (Job* job : stranded) job->started = true;
      }
    }
    for (Job* job : stranded) run_job(*job);
  }

  void run(Place place) {
    Worker& me = *place;
    std::unique_lock lock(mu_);
    --starting_;
    me.has_clock = for_long_ && pthread_getcpuclockid(pthread_self(), &me.clock) == 0;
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
      run_job(*job);
      lock.lock();
      me.busy = false;
    }
    workers_.erase(place);
  }

  std::mutex mu_;
  std::condition_variable work_;  // idle threads, which never run on fibers
  std::deque<Job*> queue_;
  std::list<Worker> workers_;  // one per thread running or starting
  size_t idle_ = 0;
  size_t starting_ = 0;  // reserved in workers_, not yet running
  const size_t cpus_;
  const bool for_long_;
  void (*const before_start_)();
  std::atomic<Clock::rep> last_look_{0};
};

struct Pool {
  explicit Pool(size_t cpus = usable_cpus(), void (*before_start)() = nullptr)
      : short_lane(cpus, /*for_long=*/false, before_start), long_lane(cpus, /*for_long=*/true, before_start) {}

  Lane short_lane;
  Lane long_lane;
};

// Never destroyed: its threads may outlive static destructors. A forked
// child makes a fresh one.
std::atomic<Pool*> g_pool{new Pool};

}  // namespace

void run_blocking_work(const std::function<void()>& work) {
  if (!fiber::can_park()) return work();
  Job job(work, current_cancel_token());
  Pool& pool = *g_pool.load(std::memory_order_acquire);
  const bool is_short = fiber::short_work();
  Lane& lane = is_short ? pool.short_lane : pool.long_lane;
  lane.submit(job);
  std::unique_lock lock(job.mu);
  if (is_short) {
    // The short lane waits behind nothing but short work: nothing to look at.
    job.ended.wait(lock, [&] { return job.done; });
    return;
  }
  // Until it starts, a look now and then at whether it waits behind long work.
  bool started = false;
  Clock::duration look = kLookFirst;
  while (!job.done) {
    if (started) {
      job.ended.wait(lock);
    } else if (!job.ended.wait_for(lock, look, [&] { return job.done; })) {
      lock.unlock();
      started = lane.nudge(job);
      lock.lock();
      look = std::min<Clock::duration>(look * 2, kLookAtMost);
    }
  }
}

void blocking_after_fork_in_child() { g_pool.store(new Pool, std::memory_order_release); }

void reset_blocking_pool_for_testing(size_t cpus, void (*before_thread_start)()) {
  // The old pool's threads end when idle; it stays reachable meanwhile.
  static auto* retired = new std::vector<Pool*>;
  retired->push_back(g_pool.exchange(new Pool(cpus > 0 ? cpus : usable_cpus(), before_thread_start)));
}

}  // namespace tarn
