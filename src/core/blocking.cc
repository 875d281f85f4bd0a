#include "core/blocking.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/cancel.h"
#include "core/fiber.h"
#include "core/signal.h"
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

// One piece of work, on its waiting fiber's stack. The hand-off between the
// fiber and the thread that runs the work takes no lock: a thread that the
// scheduler puts aside at any step holds nothing the fiber then needs.
struct Job {
  // kYours: handed back to the waiter, which runs it itself (hand_back).
  enum State : int { kPending, kParked, kDone, kYours };

  Job(const std::function<void()>& work, CancelToken* token)
      : work(&work), token(token), waiter(fiber::current()) {}

  const std::function<void()>* work;
  CancelToken* token;
  fiber::Fiber* const waiter;
  Job* next = nullptr;  // in its lane's inbox, then nothing
  std::atomic<bool> started{false};
  // kParked while the waiter is parked, or about to, until the work's end,
  // its hand-back or the waiter's look (Expiry) takes it back to kPending.
  std::atomic<int> state{kPending};
};

// Ends the waiter's wait with `state`. The waiter may free the job as soon
// as it sees it.
void settle(Job& job, Job::State state) {
  fiber::Fiber* const waiter = job.waiter;
  if (job.state.exchange(state, std::memory_order_acq_rel) == Job::kParked) fiber::wake(waiter);
}

void run_job(Job& job) {
  {
    CancelScope scope(job.token);
    (*job.work)();
  }
  settle(job, Job::kDone);
}

// When the system refuses the lane a thread and none of its runs, each
// waiter runs its own work, on its own fiber. Run by one thread one after
// another, a piece that waits for something another's caller holds (a
// start that other callers wait for, with that caller's work queued behind
// it) would never end.
void hand_back(Job& job) { settle(job, Job::kYours); }

// At the deadline of a waiter's look: it resumes unless the work has ended
// or been handed back, whose thread then wakes it.
class LookAgain final : public fiber::Expiry {
 public:
  explicit LookAgain(Job& job) : job_(job) {}
  bool expire() override {
    int parked = Job::kParked;
    return job_.state.compare_exchange_strong(parked, Job::kPending, std::memory_order_acq_rel);
  }

 private:
  Job& job_;
};

// Parks the calling fiber until `job` is done or handed back, or, given a
// deadline, until then at most; the job's state then (kPending: the
// deadline passed).
int park_for(Job& job, const Clock::time_point* deadline) {
  int pending = Job::kPending;
  if (!job.state.compare_exchange_strong(pending, Job::kParked, std::memory_order_acq_rel)) return pending;
  std::mutex own;  // park's; no other thread takes it
  std::unique_lock lock(own);
  if (deadline == nullptr) {
    fiber::park(lock);
  } else {
    LookAgain look(job);
    fiber::park_until(lock, *deadline, look);
  }
  return job.state.load(std::memory_order_acquire);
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

// Threads and the work queued for them. Fibers take no lock here, and start
// no thread: they push their work on the lane's inbox, wake an idle thread or
// ask the lane's starter, a thread of its own, for another. The lock is the
// lane's threads' and its starter's, any of which the scheduler may put aside
// while it holds it, and a thread's start may block in the kernel for long on
// a loaded machine (its stack's mapping); a worker must wait for neither.
class Lane {
 public:
  // A lane for long work grows past `cpus` threads while its threads are
  // taken by long work; the other stays at `cpus`.
  Lane(size_t cpus, bool for_long, void (*before_start)())
      : cpus_(cpus), for_long_(for_long), before_start_(before_start) {}

  // From a thread that is not a fiber's worker: starts the lane's starter,
  // unless it runs. Without it (the system refused it), fibers start the
  // lane's threads themselves, on their workers.
  void start_starter() {
    bool none = false;
    if (!starter_runs_.compare_exchange_strong(none, true)) return;
    try {
      std::thread([this] { starter(); }).detach();
    } catch (const std::system_error&) {
      starter_runs_.store(false);
    }
  }

  // The lane's starter and its threads end once idle (for tests).
  void retire() {
    retired_.store(true);
    ask();
  }

  // Queues `job` for a thread, without a lock.
  void submit(Job& job) {
    job.next = inbox_.load(std::memory_order_relaxed);
    while (!inbox_.compare_exchange_weak(job.next, &job)) {
    }
    // Against a thread's ++idle_ before it looks at the inbox: one of the two
    // sees the other.
    if (idle_.load() > 0) {
      wake_.post();
    } else {
      ask();
    }
  }

  // Called by a job's waiter while its job has not started; whether it has.
  bool nudge(const Job& job) {
    if (job.started.load(std::memory_order_acquire)) return true;
    const auto now = Clock::now().time_since_epoch().count();
    auto last = last_look_.load(std::memory_order_relaxed);
    if (now - last >= std::chrono::duration_cast<Clock::duration>(kLookEvery).count() &&
        last_look_.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
      ask();
    }
    return false;
  }

 private:
  // Has the starter look whether the lane wants a thread more.
  void ask() {
    if (!starter_runs_.load()) {
      grow();
      return;
    }
    if (!asked_.exchange(true)) asks_.post();
  }

  void starter() {
    pthread_setname_np(pthread_self(), for_long_ ? "tarn-long-start" : "tarn-short-strt");
    while (!retired_.load()) {
      asks_.wait();
      asked_.store(false);
      grow();
    }
  }

  // Starts threads while work waits that no idle or starting thread will
  // take and the lane may have another, until the system refuses one: the
  // lane's waiters ask again as they look (nudge).
  void grow() {
    while (true) {
      std::optional<Place> fresh;
      {
        std::lock_guard lock(mu_);
        take_inbox();
        // A thread that went idle after this work's submit looked for it in
        // the inbox, where it may be no longer.
        for (size_t n = std::min(queue_.size(), idle_.load()); n > 0; --n) wake_.post();
        if (queue_.size() > idle_.load() + starting_) fresh = reserve();
      }
      if (!fresh || !start(*fresh)) return;
    }
  }

  // With mu_ held: moves the inbox's work to the queue, oldest first.
  void take_inbox() {
    Job* oldest = nullptr;
    for (Job* job = inbox_.exchange(nullptr); job != nullptr;) {
      Job* older = job->next;
      job->next = oldest;
      oldest = job;
      job = older;
    }
    for (; oldest != nullptr; oldest = oldest->next) queue_.push_back(oldest);
  }

  // With mu_ held, and work waiting that no idle or starting thread will
  // take: the place of a thread more, while those not taken by long work are
  // fewer than the CPUs.
  std::optional<Place> reserve() {
    if (retired_.load()) return std::nullopt;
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

  // Without mu_ held: starts the thread reserved at `place`; whether the
  // system let it.
  bool start(Place place) {
    try {
      if (before_start_ != nullptr) before_start_();
      std::thread([this, place] { run(place); }).detach();
      return true;
    } catch (const std::system_error&) {
    }
    // The system refuses threads now: those running carry on, and with none
    // the work queued would wait for ever, so it goes back to its waiters.
    std::deque<Job*> stranded;
    {
      std::lock_guard lock(mu_);
      workers_.erase(place);
      --starting_;
      if (workers_.empty()) {
        take_inbox();
        stranded.swap(queue_);
        for (Job* job : stranded) job->started.store(true, std::memory_order_release);
      }
    }
    for (Job* job : stranded) hand_back(*job);
    return false;
  }

  void run(Place place) {
    pthread_setname_np(pthread_self(), for_long_ ? "tarn-long" : "tarn-short");
    Worker& me = *place;
    std::unique_lock lock(mu_);
    --starting_;
    me.has_clock = for_long_ && pthread_getcpuclockid(pthread_self(), &me.clock) == 0;
    while (true) {
      take_inbox();
      if (queue_.empty()) {
        if (retired_.load()) break;
        ++idle_;
        lock.unlock();
        const bool woken = inbox_.load() != nullptr || wake_.wait_for(kKeepAlive);
        lock.lock();
        --idle_;
        if (woken) continue;
        take_inbox();
        if (queue_.empty()) break;
      }
      Job* job = queue_.front();
      queue_.pop_front();
      job->started.store(true, std::memory_order_release);
      const bool more = queue_.size() > idle_.load() + starting_;
      me.busy = true;
      me.since = Clock::now();
      if (me.has_clock) me.cpu_then = cpu_time(me.clock);
      lock.unlock();
      if (more) ask();
      run_job(*job);
      lock.lock();
      me.busy = false;
    }
    workers_.erase(place);
  }

  // The fibers' side, without a lock.
  std::atomic<Job*> inbox_{nullptr};  // newest first
  std::atomic<size_t> idle_{0};       // threads that look at the inbox before they wait; changed under mu_
  Signal wake_;                       // idle threads wait on it
  std::atomic<bool> asked_{false};
  Signal asks_;  // the starter waits on it
  std::atomic<bool> starter_runs_{false};
  std::atomic<bool> retired_{false};
  std::atomic<Clock::rep> last_look_{0};

  std::mutex mu_;
  std::deque<Job*> queue_;
  std::list<Worker> workers_;  // one per thread running or starting
  size_t starting_ = 0;        // reserved in workers_, not yet running
  const size_t cpus_;
  const bool for_long_;
  void (*const before_start_)();
};

struct Pool {
  explicit Pool(size_t cpus = usable_cpus(), void (*before_start)() = nullptr)
      : short_lane(cpus, /*for_long=*/false, before_start), long_lane(cpus, /*for_long=*/true, before_start) {}

  void start_starters() {
    short_lane.start_starter();
    long_lane.start_starter();
  }

  Lane short_lane;
  Lane long_lane;
};

// Never destroyed: its threads may outlive static destructors. A forked
// child makes a fresh one.
std::atomic<Pool*> g_pool{new Pool};

// The starters start with the fibers' workers, on the thread that starts
// them, in each process.
[[maybe_unused]] const bool g_starters_hooked = [] {
  fiber::set_on_workers_started([] { g_pool.load(std::memory_order_acquire)->start_starters(); });
  return true;
}();

}  // namespace

void run_blocking_work(const std::function<void()>& work) {
  if (!fiber::can_park()) return work();
  Job job(work, current_cancel_token());
  Pool& pool = *g_pool.load(std::memory_order_acquire);
  const bool is_short = fiber::short_work();
  Lane& lane = is_short ? pool.short_lane : pool.long_lane;
  lane.submit(job);
  int state = Job::kPending;
  if (is_short) {
    // The short lane waits behind nothing but short work: nothing to look at.
    state = park_for(job, nullptr);
  } else {
    // Until it starts, a look now and then at whether it waits behind long work.
    Clock::duration look = kLookFirst;
    while (state == Job::kPending) {
      const Clock::time_point deadline = Clock::now() + look;
      state = park_for(job, &deadline);
      if (state == Job::kPending && lane.nudge(job)) state = park_for(job, nullptr);
      look = std::min<Clock::duration>(look * 2, kLookAtMost);
    }
  }
  if (state == Job::kYours) work();
}

void blocking_after_fork_in_child() { g_pool.store(new Pool, std::memory_order_release); }

void reset_blocking_pool_for_testing(size_t cpus, void (*before_thread_start)()) {
  auto* fresh = new Pool(cpus > 0 ? cpus : usable_cpus(), before_thread_start);
  fresh->start_starters();
  // The old pool's threads end once idle; it stays reachable meanwhile.
  static auto* retired = new std::vector<Pool*>;
  Pool* old = g_pool.exchange(fresh);
  old->short_lane.retire();
  old->long_lane.retire();
  retired->push_back(old);
}

}  // namespace tarn
