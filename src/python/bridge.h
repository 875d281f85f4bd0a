// The bridge from the kit's blocking-style work to an asyncio future on the
// caller's event loop.
//
// `spawn` must be called on a thread that runs an event loop, holding the
// interpreter lock. It creates a future on that loop and queues the work on
// the process-wide bridge (created by the first spawn, never shut down).
// Each submission runs as a fiber of the network layer (core/fiber.h) on a
// few worker threads, one per CPU: a submission that waits on the network
// parks, and its worker runs others meanwhile, so the process's threads stay
// the same whatever the number of submissions or of control planes. Work is
// queued per control plane: at most a fixed number of one control plane's
// submissions are in progress at once, the rest wait their turn in order
// holding neither a thread nor a fiber, so a control plane that stalls holds
// up only its own queue. The outcome is delivered on the loop's own thread
// through `call_soon_threadsafe`, in a copy of the caller's context: one
// delivering thread takes the interpreter lock to schedule outcomes, a batch
// at a time, and the work itself never takes it.
//
// The delivering thread is the only thread of the kit that enters Python,
// and the rule for any other is its own: Python starts it (`_thread`), so
// that its thread state is made once, by the starting thread under the
// interpreter lock, and kept for the thread's life; it takes and gives the
// lock with that state. A thread that makes its state itself
// (`PyGILState_Ensure` on a thread that has none) does so without the lock,
// holding for a moment the runtime's lock on its list of thread states, and
// Python 3.8 to 3.11 take that lock in a forked child before making it
// afresh: a fork at that moment leaves the child waiting for ever.
//
// Cancelling the future cancels the work's token, which wakes its parked
// fiber at once. Outcomes are delivered until the interpreter finalizes,
// after the last atexit handler; then the work in flight is cancelled and
// given a little time, and no thread takes the interpreter lock again. A
// forked child starts a bridge of its own, with fresh workers.
#pragma once

#include <functional>
#include <string>

#include "core/cancel.h"
#include "python/py.h"

namespace tarn::py {

struct BridgeOutcome {
  enum class Kind { Ok, Failed, Panic };
  Kind kind = Kind::Ok;
  std::string text;  // Failed: the error report; Panic: the defect's message
};

// Work for one submission: runs on a fiber, without the interpreter lock;
// its waits park the fiber where they are the kit's own (core/condition.h).
// It must look at the token and may throw (a defect, delivered as the panic
// exception).
using BridgeWork = std::function<BridgeOutcome(CancelToken&)>;

// Returns the new future, or null with the Python error set (no running
// loop; no worker thread or fiber stack for `plane`'s work, and none of its
// submissions running to begin it later); nothing runs then. `plane` names
// the control plane that the work talks to.
PyObject* bridge_spawn(const std::string& plane, BridgeWork work);

}  // namespace tarn::py
