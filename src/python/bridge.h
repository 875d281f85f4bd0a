// The bridge from blocking work on worker threads to an asyncio future on the
// caller's event loop.
//
// `spawn` must be called on a thread that runs an event loop, holding the
// interpreter lock. It creates a future on that loop and hands the work to a
// process-wide pool of worker threads (created by the first spawn, never shut
// down), which runs it WITHOUT the interpreter lock. The outcome is delivered
// on the loop's own thread through `call_soon_threadsafe`, in a copy of the
// caller's context; the worker takes the lock only to schedule that.
//
// Cancelling the future cancels the work's token. When the interpreter
// starts to finalize, an exit hook cancels the work in flight and waits a
// little for it; from then on no worker takes the interpreter lock again.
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
// loop, the pool could not start); nothing runs then.
PyObject* bridge_spawn(BridgeWork work);

}  // namespace tarn::py
