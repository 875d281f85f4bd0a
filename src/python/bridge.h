// The bridge from blocking work on worker threads to an asyncio future on the
// caller's event loop.
//
// `spawn` must be called on a thread that runs an event loop, holding the
// interpreter lock. It creates a future on that loop and queues the work on
// the process-wide bridge (created by the first spawn, never shut down),
// whose threads run it WITHOUT the interpreter lock. Work is queued per
// control plane: a bounded number of threads serves each, in order, so the
// threads never grow with the work in flight, and work for one control plane
// never waits for another's. Idle threads end after a while. The outcome is
// delivered on the loop's own thread through `call_soon_threadsafe`, in a
// copy of the caller's context; the worker takes the lock only to schedule
// that.
//
// Cancelling the future cancels the work's token. Outcomes are delivered
// until the interpreter finalizes, after the last atexit handler; then the
// work in flight is cancelled and given a little time, and no worker takes
// the interpreter lock again. A forked child starts a bridge of its own.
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

// Work for one submission: runs on a worker thread; it must look at the
// token and may throw (a defect, delivered as the panic exception).
using BridgeWork = std::function<BridgeOutcome(CancelToken&)>;

// Returns the new future, or null with the Python error set (no running
// loop, no thread could start for `plane`'s work); nothing runs then.
// `plane` names the control plane that the work talks to.
PyObject* bridge_spawn(const std::string& plane, BridgeWork work);

}  // namespace tarn::py
