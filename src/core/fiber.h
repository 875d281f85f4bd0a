// Fibers: blocking-style code that gives its thread back while it waits.
//
// The kit's code is written as plain blocking calls (shared with the command
// line), and most of a submission's life is spent waiting on the network. A
// thread per waiting submission made the process's threads grow with the
// work in flight, so submissions run as fibers instead: each on a stack of
// its own, on a fixed set of worker threads (one per CPU, at most
// kMaxWorkers). A fiber that waits on a Condition (core/condition.h) parks:
// its worker runs other fibers until the event, or the wait's deadline, makes
// it ready again. The switch between stacks is Boost.Context's.
//
// A fiber stays on the worker it started on. Compilers keep the address of a
// thread-local (errno's included) across calls, so code must never find
// itself resumed on another thread. The calling code's cancellation token
// (core/cancel.h) goes with each fiber across its switches.
//
// So whatever holds a worker thread holds every fiber placed on it: waits
// park, and long work (copying files, writing an archive, hashing) goes to a
// pool of threads made for it while the fiber parks (core/blocking.h). The
// rule is checked, not only stated: with a hold limit set (set_hold_limit, or
// TARN_FIBER_HOLD_LIMIT_MS in the environment when the workers start), a
// fiber that keeps its worker longer than that between two parks is reported.
//
// Parking is refused, and a wait blocks the worker thread instead (correct,
// only not scalable), where another fiber of the same worker could see
// per-thread state half made: while an exception is being handled or thrown
// (the C++ runtime keeps those per thread), and inside a NoPark scope (held,
// for one, across gRPC entries that count per-thread passes). Code on a
// fiber must never hold a lock across a wait that parks if another fiber
// could block its thread on that lock: the worker would never come back to
// release it.
//
// Each stack has a guard below it larger than any frame the code makes, and
// the code is built to probe every page of a large frame, so an overflow
// always faults rather than writing over a neighbour's stack. Large buffers
// stay off fiber stacks all the same.
//
// Stacks keep the pages they touched, so that a fiber that runs again, or a
// new one on a reused stack, does not fault them in anew; only when more
// than a few of a worker's parked fibers hold theirs are the oldest ones'
// pages below their frames given back, so thousands of parked fibers cost
// only their live frames.
//
// Workers and stacks belong to the process that made them: a forked child
// calls after_fork_in_child and starts afresh (the parent's fibers and
// stacks are left as they are, leaked).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>

#include "core/error.h"

namespace tarn::fiber {

inline constexpr size_t kMaxWorkers = 16;

// Error kinds of `spawn`, whose message is the system's reason.
inline constexpr const char* kNoStack = "fiber::NoStack";
inline constexpr const char* kNoWorker = "fiber::NoWorker";

class Fiber;

using Clock = std::chrono::steady_clock;

// Starts `body` on a new fiber. The workers start on first use; when the
// system refuses some, the fiber goes to those that did start. Fails, with
// nothing started, when no stack can be mapped (kNoStack) or not one worker
// runs (kNoWorker). `body` must not throw.
Result<> spawn(std::function<void()> body);

// The fiber that the caller runs on; null on a plain thread.
Fiber* current();

// Whether a wait of the calling code may park its fiber now.
bool can_park();

// A mark that the calling fiber keeps for the blocking pool (core/blocking.h):
// whether the long work it hands off is known to be short. False on a plain
// thread, where setting it does nothing.
bool short_work();
void set_short_work(bool on);

// Parks the calling fiber (can_park() must hold), which holds `lock`, and
// lets go of the lock meanwhile. Only the fiber's own worker resumes it, so
// a wake before the fiber is off its stack is safe. Returns, holding `lock`
// again, after `wake` has been called for it (which may be before it parked).
// A lock that its waker still holds is waited for parked, not on the worker.
void park(std::unique_lock<std::mutex>& lock);

// Takes `mu`, which threads that are not workers hold at times: the
// scheduler may put such a thread aside while it holds it, for 100 ms and
// more on a busy machine, and a worker blocked on it would hold up every
// fiber placed on it. So a fiber that finds it held parks briefly and tries
// again; off a fiber, or where parking is refused, it simply locks. As with
// any wait that parks, the caller holds no other lock meanwhile.
std::unique_lock<std::mutex> lock(std::mutex& mu);

// What a parked fiber's deadline does: called on its worker once the
// deadline has passed, while the fiber is still parked. Returns true when it
// took the fiber off whatever list it waits on, so that no `wake` will come
// (the worker then resumes it itself); false when a `wake` has come or is
// coming.
class Expiry {
 public:
  virtual bool expire() = 0;

 protected:
  ~Expiry() = default;
};

// As `park`, and also resumed after `deadline` when `expiry` says so.
void park_until(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Expiry& expiry);

// Makes a parked fiber ready to run on its worker again; from any thread.
// Called at most once per park.
void wake(Fiber* fiber);

// Within its scope, waits on this thread block the thread rather than park.
class NoPark {
 public:
  explicit NoPark(bool active = true);
  ~NoPark();
  NoPark(const NoPark&) = delete;
  NoPark& operator=(const NoPark&) = delete;

 private:
  bool active_;
};

// Reports every stretch longer than `limit` during which a fiber kept its
// worker thread (from being resumed to parking or ending, less the time the
// kernel kept the thread waiting for a CPU) through `report`, called on that
// fiber with how long it was; a zero limit stops the checks.
// Without a report function, the stretch is written on standard error with
// the calling frames. For tests and for finding what holds up submissions.
using HoldReport = void (*)(std::chrono::microseconds held);
void set_hold_limit(std::chrono::microseconds limit, HoldReport report = nullptr);

// Sets what runs on the thread that starts the workers, once they run, in
// every process that starts them (a forked child too): where the code that
// fibers rely on starts threads of its own, since a thread's start may block
// in the kernel and must never happen on a worker (core/blocking.cc).
void set_on_workers_started(void (*hook)());

// In a forked child: forgets the parent's workers and stacks.
void after_fork_in_child();

}  // namespace tarn::fiber
