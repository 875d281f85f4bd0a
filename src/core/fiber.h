// Fibers: blocking-style code that gives its thread back while it waits.
//
// The kit's code is written as plain blocking calls (shared with the command
// line), and most of a submission's life is spent waiting on the network. A
// thread per waiting submission made the process's threads grow with the
// work in flight, so submissions run as fibers instead: each on a stack of
// its own, on a fixed set of worker threads (one per CPU, at most
// kMaxWorkers). A fiber that waits on a Condition (core/condition.h) parks:
// its worker runs other fibers until the event makes it ready again.
//
// A fiber stays on the worker it started on. Compilers keep the address of a
// thread-local (errno's included) across calls, so code must never find
// itself resumed on another thread. The calling code's cancellation token
// (core/cancel.h) goes with each fiber across its switches.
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
// A fiber that stays parked gives its stack pages below the frames it waits
// in back to the system, so thousands of parked fibers cost only their live
// frames.
//
// Workers and stacks belong to the process that made them: a forked child
// calls after_fork_in_child and starts afresh (the parent's fibers and
// stacks are left as they are, leaked).
#pragma once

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

// Starts `body` on a new fiber. The workers start on first use; when the
// system refuses some, the fiber goes to those that did start. Fails, with
// nothing started, when no stack can be mapped (kNoStack) or not one worker
// runs (kNoWorker). `body` must not throw.
Result<> spawn(std::function<void()> body);

// The fiber that the caller runs on; null on a plain thread.
Fiber* current();

// Whether a wait of the calling code may park its fiber now.
bool can_park();

// Parks the calling fiber (can_park() must hold), which holds `lock`, and
// lets go of the lock meanwhile. Only the fiber's own worker resumes it, so
// a wake before the fiber is off its stack is safe. Returns, holding `lock`
// again, after `wake` has been called for it (which may be before it parked).
void park(std::unique_lock<std::mutex>& lock);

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

// In a forked child: forgets the parent's workers and stacks.
void after_fork_in_child();

}  // namespace tarn::fiber
