#include "python/bridge.h"

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "core/fork.h"
#include "core/utf8.h"
#include "python/net.h"

namespace tarn::py {
namespace {

// A submission holds its thread for its whole run, mostly waiting on the
// network, so the threads are counted per control plane: at most this many
// submissions to one control plane run at once, the rest wait their turn in
// order. A control plane that stalls thus holds up only its own queue, and
// the process's threads never grow with the number of submissions.
constexpr size_t kLaneThreads = 32;

// Threads left idle this long end.
constexpr auto kIdleLimit = std::chrono::seconds(10);

// How long the bridge waits at the interpreter's exit for cancelled work to
// leave the kit before the interpreter goes on finalizing.
constexpr auto kExitGrace = std::chrono::seconds(3);

struct Task {
  BridgeWork work;
  std::shared_ptr<CancelToken> token;
  // Owned references, released under the interpreter lock after delivery
  // (and leaked when the interpreter is gone by then).
  PyObject* loop = nullptr;
  PyObject* future = nullptr;
  PyObject* context = nullptr;
};

// The submissions to one control plane.
struct Lane {
  std::deque<std::shared_ptr<Task>> queue;  // not yet begun, in order
  size_t threads = 0;                       // alive, busy or idle
  size_t idle = 0;                          // waiting for a submission
  std::condition_variable work;
};

struct Bridge {
  std::mutex mu;
  std::condition_variable drained;
  std::map<std::string, Lane> lanes;    // by control plane
  std::unordered_set<Task*> in_flight;  // queued or running, not yet delivered
};

// Heap objects that are never destroyed: worker threads may still use them
// while the process exits. A forked child gets fresh ones (its parent's
// threads do not exist there, and their locks may be held).
Bridge* g_bridge = nullptr;

// Held shared by a worker while it takes the interpreter lock to deliver;
// taken exclusively to mark the interpreter as finalizing.
std::shared_mutex* g_alive_mu = new std::shared_mutex;
bool g_alive = true;  // guarded by g_alive_mu

PyObject* g_panic_type = nullptr;
PyObject* g_complete_fn = nullptr;
bool g_hooks_installed = false;
bool g_fork_steps_set = false;

void after_fork_in_child() {
  g_bridge = nullptr;
  g_alive_mu = new std::shared_mutex;
}

// ---- delivery, on the loop's thread ----

// Scheduled on the loop: sets the outcome unless the future was cancelled
// (or otherwise finished) in the meantime.
PyObject* complete(PyObject*, PyObject* args) {
  PyObject *future, *exc;
  if (!PyArg_UnpackTuple(args, "complete", 2, 2, &future, &exc)) return nullptr;
  Ref done(PyObject_CallMethod(future, "done", nullptr));
  if (!done) return nullptr;
  if (done.get() == Py_True) Py_RETURN_NONE;
  Ref r(exc == Py_None ? PyObject_CallMethod(future, "set_result", "O", Py_None)
                       : PyObject_CallMethod(future, "set_exception", "O", exc));
  if (!r) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef g_complete_def = {"_complete", complete, METH_VARARGS, nullptr};

// The future's done callback, on the loop's thread: a cancelled future
// cancels the work. `self` is a capsule holding the token.
PyObject* on_done(PyObject* self, PyObject* future) {
  Ref cancelled(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  if (cancelled.get() == Py_True) {
    auto* token = static_cast<std::shared_ptr<CancelToken>*>(PyCapsule_GetPointer(self, nullptr));
    if (token == nullptr) return nullptr;
    (*token)->cancel();
  }
  Py_RETURN_NONE;
}

PyMethodDef g_on_done_def = {"_on_done", on_done, METH_O, nullptr};

void release_token(PyObject* capsule) {
  delete static_cast<std::shared_ptr<CancelToken>*>(PyCapsule_GetPointer(capsule, nullptr));
}

PyObject* outcome_exception(const BridgeOutcome& out) {
  switch (out.kind) {
    case BridgeOutcome::Kind::Ok: Py_RETURN_NONE;
    case BridgeOutcome::Kind::Failed: {
      const std::string text = utf8::lossy(out.text);
      return PyObject_CallFunction(PyExc_RuntimeError, "s#", text.data(),
                                   static_cast<Py_ssize_t>(text.size()));
    }
    case BridgeOutcome::Kind::Panic:
    default: {
      const std::string text = "tarn submission panicked: " + utf8::lossy(out.text);
      return PyObject_CallFunction(g_panic_type, "s#", text.data(),
                                   static_cast<Py_ssize_t>(text.size()));
    }
  }
}

// With the interpreter lock: schedule the completion on the future's loop.
void schedule(Task& task, const BridgeOutcome& out) {
  Ref cancelled(PyObject_CallMethod(task.future, "cancelled", nullptr));
  if (!cancelled) return PyErr_Print();
  if (cancelled.get() == Py_True) return;
  Ref exc(outcome_exception(out));
  Ref call(exc ? PyObject_GetAttrString(task.loop, "call_soon_threadsafe") : nullptr);
  Ref args(call ? PyTuple_Pack(3, g_complete_fn, task.future, exc.get()) : nullptr);
  Ref kwargs(args ? PyDict_New() : nullptr);
  if (!kwargs || PyDict_SetItemString(kwargs.get(), "context", task.context) < 0) {
    return PyErr_Print();
  }
  // A closed loop refuses: the error is printed and the future stays pending.
  Ref scheduled(PyObject_Call(call.get(), args.get(), kwargs.get()));
  if (!scheduled) PyErr_Print();
}

void deliver(Bridge& bridge, const std::shared_ptr<Task>& task, const BridgeOutcome& out) {
  {
    std::shared_lock alive(*g_alive_mu);
    if (g_alive) {
      const PyGILState_STATE state = PyGILState_Ensure();
      schedule(*task, out);
      Py_CLEAR(task->future);
      Py_CLEAR(task->loop);
      Py_CLEAR(task->context);
      PyGILState_Release(state);
    }
  }
  std::lock_guard lock(bridge.mu);
  bridge.in_flight.erase(task.get());
  if (bridge.in_flight.empty()) bridge.drained.notify_all();
}

// On a lane's thread.
void run_task(Bridge& bridge, const std::shared_ptr<Task>& task) {
  BridgeOutcome out;
  if (task->token->cancelled()) {
    out = {BridgeOutcome::Kind::Failed, "cancelled"};  // dropped: the future is cancelled
  } else {
    try {
      out = task->work(*task->token);
    } catch (const std::exception& e) {
      out = {BridgeOutcome::Kind::Panic, e.what()};
    } catch (...) {
      out = {BridgeOutcome::Kind::Panic, "unknown C++ exception"};
    }
  }
  task->work = nullptr;  // the submission's state (client reference, job) goes now
  deliver(bridge, task, out);
}

// A lane's thread: runs the lane's submissions in order, and ends once it
// has been idle for a while.
void serve(Bridge& bridge, Lane& lane) {
  std::unique_lock lock(bridge.mu);
  for (;;) {
    if (lane.queue.empty()) {
      ++lane.idle;
      const bool got = lane.work.wait_for(lock, kIdleLimit, [&] { return !lane.queue.empty(); });
      --lane.idle;
      if (!got) {
        --lane.threads;
        return;
      }
    }
    std::shared_ptr<Task> task = std::move(lane.queue.front());
    lane.queue.pop_front();
    lock.unlock();
    run_task(bridge, task);
    task.reset();
    lock.lock();
  }
}

// Queues the task on its control plane's lane, with a new thread when the
// lane has room for one and no idle thread to take it. False (with the
// system's error in `error`) when the lane has no thread at all and none can
// start; nothing runs then, and the next submission tries again. A lane that
// has threads but cannot add one keeps the task queued for them.
bool start(const std::shared_ptr<Task>& task, const std::string& plane, std::string& error) {
  if (g_bridge == nullptr) g_bridge = new Bridge;  // under the interpreter lock
  Bridge& bridge = *g_bridge;
  std::lock_guard lock(bridge.mu);
  Lane& lane = bridge.lanes[plane];
  lane.queue.push_back(task);
  bridge.in_flight.insert(task.get());
  if (lane.idle > 0) lane.work.notify_one();
  if (lane.queue.size() <= lane.idle || lane.threads >= kLaneThreads) return true;
  try {
    std::thread([&bridge, &lane] { serve(bridge, lane); }).detach();
    ++lane.threads;
    return true;
  } catch (const std::system_error& e) {
    error = e.what();
  }
  if (lane.threads > 0) return true;
  lane.queue.pop_back();
  bridge.in_flight.erase(task.get());
  return false;
}

// ---- the interpreter's exit ----
//
// Results are delivered for as long as an event loop may still run them, and
// atexit handlers may: they run last-registered first, so one registered
// before the first submission runs after anything the bridge registers, and
// may still await a submission. The atexit machinery lets go of what it holds
// only after its last handler has run, just before the interpreter
// finalizes: the bridge registers a handler that does nothing and holds a
// capsule, and the capsule's release marks the interpreter as finalizing.
// From then on no worker takes the interpreter lock again; the work still in
// flight is cancelled and given a moment to leave the kit, so that the
// process's own teardown does not pull the ground from under it.
void on_finalizing(PyObject*) {
  Bridge* bridge = g_bridge;  // read under the interpreter lock, like every change
  Py_BEGIN_ALLOW_THREADS
  {
    std::unique_lock alive(*g_alive_mu);
    g_alive = false;
  }
  if (bridge != nullptr) {
    std::unique_lock lock(bridge->mu);
    for (Task* task : bridge->in_flight) task->token->cancel();
    bridge->drained.wait_for(lock, kExitGrace, [&] { return bridge->in_flight.empty(); });
  }
  Py_END_ALLOW_THREADS
}

// The registered handler: its work is done when atexit lets go of it.
PyObject* at_exit(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyMethodDef g_at_exit_def = {"_bridge_at_exit", at_exit, METH_NOARGS, nullptr};

// Once per process, with the interpreter lock.
bool install_hooks() {
  if (g_hooks_installed) return true;
  if (!g_fork_steps_set) {
    // Through the network layer's owner of the process's fork steps: the
    // module's own copy of the core code must not register a second one.
    std::string error;
    void* layer = net_handle(error);
    using OnFork = void (*)(int, void (*)(), void (*)(), void (*)());
    auto on_fork = layer != nullptr ? reinterpret_cast<OnFork>(dlsym(layer, "tarn_net_on_fork")) : nullptr;
    if (on_fork == nullptr) {
      PyErr_Format(PyExc_RuntimeError, "Failed to load tarn's network layer: %s",
                   layer == nullptr ? error.c_str() : "no entry point tarn_net_on_fork");
      return false;
    }
    on_fork(static_cast<int>(ForkLevel::bridge), nullptr, nullptr, after_fork_in_child);
    g_fork_steps_set = true;
  }
  if (g_panic_type == nullptr) {
    g_panic_type = PyErr_NewExceptionWithDoc(
        "tarn.PanicException", "A submission ended abnormally (a defect in tarn).",
        PyExc_Exception, nullptr);
    if (g_panic_type == nullptr) return false;
  }
  if (g_complete_fn == nullptr) {
    g_complete_fn = PyCFunction_NewEx(&g_complete_def, nullptr, nullptr);
    if (g_complete_fn == nullptr) return false;
  }
  Ref atexit(PyImport_ImportModule("atexit"));
  Ref watch(atexit ? PyCapsule_New(&g_alive, "tarn.bridge.exit", nullptr) : nullptr);
  Ref hook(watch ? PyCFunction_NewEx(&g_at_exit_def, watch.get(), nullptr) : nullptr);
  if (!hook) return false;
  Ref r(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  // Only a registered capsule watches: one dropped here marks nothing.
  if (!r || PyCapsule_SetDestructor(watch.get(), on_finalizing) < 0) return false;
  g_hooks_installed = true;
  return true;
}

}  // namespace

PyObject* bridge_spawn(const std::string& plane, BridgeWork work) {
  if (!install_hooks()) return nullptr;
  Ref asyncio(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  Ref loop(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
  if (!loop) return nullptr;
  Ref contextvars(PyImport_ImportModule("contextvars"));
  Ref context(contextvars ? PyObject_CallMethod(contextvars.get(), "copy_context", nullptr)
                          : nullptr);
  if (!context) return nullptr;
  Ref future(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return nullptr;

  auto task = std::make_shared<Task>();
  task->work = std::move(work);
  task->token = std::make_shared<CancelToken>();
  auto* token_ref = new std::shared_ptr<CancelToken>(task->token);
  Ref capsule(PyCapsule_New(token_ref, nullptr, release_token));
  if (!capsule) {
    delete token_ref;
    return nullptr;
  }
  Ref callback(PyCFunction_NewEx(&g_on_done_def, capsule.get(), nullptr));
  if (!callback) return nullptr;
  Ref added(PyObject_CallMethod(future.get(), "add_done_callback", "O", callback.get()));
  if (!added) return nullptr;

  Py_INCREF(loop.get());
  Py_INCREF(future.get());
  Py_INCREF(context.get());
  task->loop = loop.get();
  task->future = future.get();
  task->context = context.get();
  std::string error;
  if (!start(task, plane, error)) {
    Py_CLEAR(task->loop);
    Py_CLEAR(task->future);
    Py_CLEAR(task->context);
    PyErr_Format(PyExc_RuntimeError, "Failed to start a thread for the submission: %s",
                 error.c_str());
    return nullptr;
  }
  return future.release();
}

}  // namespace tarn::py
