#include "python/bridge.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <vector>

#include "core/fork.h"
#include "core/thread_pool.h"
#include "core/utf8.h"
#include "python/net.h"

namespace tarn::py {
namespace {

// At most this many submissions to one control plane are in progress at
// once; the rest wait their turn in order, holding neither a thread nor a
// fiber. A control plane that stalls thus holds up only its own queue, and
// its parked submissions cost their calls' state and their fibers' live
// stack pages, not threads.
constexpr size_t kLaneFibers = 32;

// How long the bridge waits at the interpreter's exit for cancelled work to
// leave the kit before the interpreter goes on finalizing.
constexpr auto kExitGrace = std::chrono::seconds(3);

// Outcomes delivered under one hold of the interpreter lock: enough to take
// it once for a burst, few enough not to keep the loop's thread from it long.
constexpr size_t kDeliveryBatch = 256;

struct Bridge;

struct Task {
  BridgeWork work;
  std::shared_ptr<CancelToken> token;
  std::string plane;
  Bridge* bridge = nullptr;
  BridgeOutcome out;  // set when the work has ended (or will never begin)
  // Owned references, released under the interpreter lock after delivery
  // (and leaked when the interpreter is gone by then).
  PyObject* loop = nullptr;
  PyObject* future = nullptr;
  PyObject* context = nullptr;
};

// The submissions to one control plane.
struct Lane {
  std::deque<std::shared_ptr<Task>> queue;  // not yet begun, in order
  size_t running = 0;                       // on fibers
};

// The network layer's fiber spawn (src/net/kit_entry.cc).
using SpawnFn = int (*)(void (*fn)(void*), void* arg, char** error);

struct Bridge {
  SpawnFn spawn = nullptr;
  std::mutex mu;
  std::condition_variable drained;
  std::map<std::string, Lane> lanes;    // by control plane, while it has work
  std::unordered_set<Task*> in_flight;  // queued or running, not yet delivered
  std::deque<std::shared_ptr<Task>> ended;  // for the delivering thread
  std::condition_variable ending;
};

// Heap objects that are never destroyed: fibers and the delivering thread
// may still use them while the process exits. A forked child gets fresh ones
// (its parent's threads do not exist there, and their locks may be held).
Bridge* g_bridge = nullptr;

// Held shared by the delivering thread while it takes the interpreter lock;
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

// The threads that stop the work of cancelled futures. A program that
// cancels thousands at once (a gather cancelled, a timeout) has their calls
// stopped by several threads rather than one after another on its loop's
// thread, which a loaded machine gives a small share of one CPU.
size_t cancel_threads() { return std::min<size_t>(usable_cpus(), 8); }
constinit ProcessPool g_cancel_threads{cancel_threads};

// The future's done callback, on the loop's thread: a cancelled future
// cancels the work. `self` is a capsule holding the token.
PyObject* on_done(PyObject* self, PyObject* future) {
  Ref cancelled(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  if (cancelled.get() == Py_True) {
    auto* token = static_cast<std::shared_ptr<CancelToken>*>(PyCapsule_GetPointer(self, nullptr));
    if (token == nullptr) return nullptr;
    g_cancel_threads.get().submit([token = *token] { token->cancel(); });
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

// The delivering thread: hands each ended submission's outcome to its loop,
// taking the interpreter lock once per batch, so that neither the fibers'
// workers nor the loop wait on the lock for each. It takes the lock with the
// thread state it was started with, kept for its whole life: see
// start_delivering.
[[noreturn]] void deliver_ended(Bridge& bridge, PyThreadState* state) {
  while (true) {
    std::vector<std::shared_ptr<Task>> batch;
    {
      std::unique_lock lock(bridge.mu);
      bridge.ending.wait(lock, [&] { return !bridge.ended.empty(); });
      while (!bridge.ended.empty() && batch.size() < kDeliveryBatch) {
        batch.push_back(std::move(bridge.ended.front()));
        bridge.ended.pop_front();
      }
    }
    {
      std::shared_lock alive(*g_alive_mu);
      if (g_alive) {
        PyEval_RestoreThread(state);
        for (const auto& task : batch) {
          schedule(*task, task->out);
          Py_CLEAR(task->future);
          Py_CLEAR(task->loop);
          Py_CLEAR(task->context);
        }
        state = PyEval_SaveThread();
      }
    }
    for (const auto& task : batch) task->work = nullptr;  // those that never began still hold it
    std::lock_guard lock(bridge.mu);
    for (const auto& task : batch) bridge.in_flight.erase(task.get());
    if (bridge.in_flight.empty()) bridge.drained.notify_all();
  }
}

// With the bridge's lock: queues `task` for delivery.
void post(Bridge& bridge, std::shared_ptr<Task> task) {
  bridge.ended.push_back(std::move(task));
  bridge.ending.notify_one();
}

std::string start_failure(int status, const std::string& why) {
  return (status == 2 ? "Failed to allocate a stack for the submission: "
                      : "Failed to start a thread for the submission: ") + why;
}

void run_on_fiber(void* arg);

// Starts `task` on a fiber; false, with the reason in `error`, when none
// could start.
bool launch(Bridge& bridge, const std::shared_ptr<Task>& task, std::string& error) {
  auto* arg = new std::shared_ptr<Task>(task);
  char* why = nullptr;
  const int status = bridge.spawn(run_on_fiber, arg, &why);
  if (status == 0) return true;
  delete arg;
  error = start_failure(status, why != nullptr ? why : "unknown error");
  std::free(why);
  return false;
}

// Begins the next submissions of `plane` while it has room for them. One
// that finds no fiber waits for a running one of its plane to end; with none
// running, it fails alone.
void pump(Bridge& bridge, const std::string& plane) {
  while (true) {
    std::shared_ptr<Task> next;
    {
      std::lock_guard lock(bridge.mu);
      auto it = bridge.lanes.find(plane);
      if (it == bridge.lanes.end()) return;
      Lane& lane = it->second;
      if (lane.queue.empty()) {
        if (lane.running == 0) bridge.lanes.erase(it);
        return;
      }
      if (lane.running >= kLaneFibers) return;
      next = std::move(lane.queue.front());
      lane.queue.pop_front();
      if (next->token->cancelled()) {
        next->out = {BridgeOutcome::Kind::Failed, "cancelled"};  // dropped: the future is cancelled
        post(bridge, std::move(next));
        continue;
      }
      ++lane.running;
    }
    std::string error;
    if (launch(bridge, next, error)) continue;
    std::lock_guard lock(bridge.mu);
    Lane& lane = bridge.lanes[plane];
    --lane.running;
    if (lane.running > 0) {
      lane.queue.push_front(std::move(next));
      return;
    }
    next->out = {BridgeOutcome::Kind::Failed, std::move(error)};
    post(bridge, std::move(next));
  }
}

// A submission's fiber. The work's waits park the fiber; nothing here
// touches the interpreter.
void run_on_fiber(void* arg) {
  std::shared_ptr<Task> task = std::move(*static_cast<std::shared_ptr<Task>*>(arg));
  delete static_cast<std::shared_ptr<Task>*>(arg);
  Bridge& bridge = *task->bridge;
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
  const std::string plane = task->plane;
  {
    std::lock_guard lock(bridge.mu);
    --bridge.lanes[plane].running;
    task->out = std::move(out);
    post(bridge, std::move(task));
  }
  pump(bridge, plane);
}

// The delivering thread's function, called by Python on the thread it
// starts for it, with the interpreter lock; `self` is a capsule holding the
// bridge. It never returns.
PyObject* deliver(PyObject* self, PyObject*) noexcept {
  auto* bridge = static_cast<Bridge*>(PyCapsule_GetPointer(self, nullptr));
  if (bridge == nullptr) return nullptr;
  deliver_ended(*bridge, PyEval_SaveThread());
}

PyMethodDef g_deliver_def = {"_bridge_deliver", deliver, METH_NOARGS, nullptr};

// Starts the delivering thread as Python starts its own (see bridge.h):
// `_thread` makes the new thread's state here, with the interpreter lock
// that the caller holds, so no fork can come while it is made, and the new
// thread only takes it up. False, with the reason in `error`, when the
// thread cannot start.
bool start_delivering(Bridge* bridge, std::string& error) {
  Ref thread(PyImport_ImportModule("_thread"));
  Ref self(thread ? PyCapsule_New(bridge, nullptr, nullptr) : nullptr);
  Ref fn(self ? PyCFunction_NewEx(&g_deliver_def, self.get(), nullptr) : nullptr);
  Ref args(fn ? PyTuple_New(0) : nullptr);
  Ref started(args ? PyObject_CallMethod(thread.get(), "start_new_thread", "OO", fn.get(), args.get())
                   : nullptr);
  if (started) return true;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  Ref owned_type(type), owned_value(value), owned_traceback(traceback);
  Ref text(value != nullptr ? PyObject_Str(value) : nullptr);
  std::string why;
  if (!text || !to_utf8(text.get(), why)) why = "unknown error";
  PyErr_Clear();
  error = start_failure(1, why);
  return false;
}

// The process's bridge, made on first use (under the interpreter lock) with
// its delivering thread; null with `error` set when it cannot be made.
Bridge* bridge(std::string& error) {
  if (g_bridge != nullptr) return g_bridge;
  auto spawn = reinterpret_cast<SpawnFn>(net_entry("tarn_kit_spawn", error));
  if (spawn == nullptr) return nullptr;
  auto* made = new Bridge;
  made->spawn = spawn;
  if (!start_delivering(made, error)) {
    delete made;
    return nullptr;
  }
  g_bridge = made;
  return made;
}

// Queues the task on its control plane's lane and begins it when the lane
// has room. False (with the reason in `error`) when it could not begin and
// no other submission of its plane runs to begin it later; nothing runs
// then, and the next submission tries again.
bool start(const std::shared_ptr<Task>& task, std::string& error) {
  Bridge* made = bridge(error);
  if (made == nullptr) return false;
  Bridge& b = *made;
  task->bridge = &b;
  bool now;
  {
    std::lock_guard lock(b.mu);
    Lane& lane = b.lanes[task->plane];
    b.in_flight.insert(task.get());
    now = lane.queue.empty() && lane.running < kLaneFibers;
    if (now) {
      ++lane.running;
    } else {
      lane.queue.push_back(task);
    }
  }
  if (!now || launch(b, task, error)) return true;
  std::lock_guard lock(b.mu);
  Lane& lane = b.lanes[task->plane];
  --lane.running;
  if (lane.running > 0) {
    lane.queue.push_front(task);
    return true;
  }
  b.in_flight.erase(task.get());
  if (lane.queue.empty()) b.lanes.erase(task->plane);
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
// From then on the bridge never takes the interpreter lock again; the work
// still in flight is cancelled and given a moment to leave the kit, so that
// the process's own teardown does not pull the ground from under it.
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
    using OnFork = void (*)(int, void (*)(), void (*)(), void (*)());
    auto on_fork = reinterpret_cast<OnFork>(net_entry("tarn_net_on_fork", error));
    if (on_fork == nullptr) {
      PyErr_SetString(PyExc_RuntimeError, error.c_str());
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
  task->plane = plane;
  std::string error;
  if (!start(task, error)) {
    Py_CLEAR(task->loop);
    Py_CLEAR(task->future);
    Py_CLEAR(task->context);
    PyErr_SetString(PyExc_RuntimeError, error.c_str());
    return nullptr;
  }
  return future.release();
}

}  // namespace tarn::py
