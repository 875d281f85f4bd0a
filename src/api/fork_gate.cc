// gRPC's process state does not survive fork() as it is: its threads do not
// exist in the child, and its poller (one epoll set) and sockets would be
// shared by both processes, so a child that makes a call takes the parent's
// events and feeds it its own. gRPC's fork handlers mend this: before the
// fork they stop its threads, and in the child they close its copies of every
// socket, make a fresh poller and start the threads again. They need fork
// support switched on before gRPC starts, and they do nothing (saying so only
// in the log) when another thread is inside gRPC at that moment. So every
// entry into gRPC holds a pass of the gate, and the fork closes the gate,
// wakes the threads that wait inside gRPC, and waits for the passes to come
// back before gRPC prepares.
//
// gRPC 1.51 keeps a single child-side reset, and its event engine puts its
// own there when the first channel starts it, so gRPC alone would reset that
// engine's (unused) poller and leave the child on the parent's poller and
// sockets. The prepare step puts the poller's reset back before each fork.
//
// And gRPC's own preparation forbids new execution contexts first and only
// then stops its executor and timer threads, waiting for each to finish what
// it runs: a thread that is finishing a call at that moment makes a new
// execution context (the call's security context does) and waits for the
// fork to end, which waits for it. The executors cannot simply stay off
// either: gRPC then runs their work on whichever thread scheduled it, and a
// busy upload's backup poller holds the calling thread for up to ten seconds
// at a time. So the threads are stopped first, while execution contexts are
// still allowed: gRPC is asked to prepare with one context held on purpose,
// so that it refuses, and the threads are stopped right there, inside the
// execution context of that refused call, which the work left on their
// queues needs. Then it is asked again, and prepares with nothing left
// running.
//
// The threads start again in the parent before the gate opens, while every
// pass is still back and execution contexts are still held off: nothing else
// is inside gRPC then. Started any later, they race with the completion
// threads, which go back to polling as soon as the gate opens and run the
// transports' combiners there. gRPC's executor publishes its thread count
// before it allocates the queues that count refers to, and a combiner that a
// poller hands to the executor in that moment lands in the queues its last
// stop freed: the work is lost, so the connection's calls never complete,
// and the writes go to freed memory (malloc's lists, a mutex that logs "Lock
// blocking"). A forked child starts them at its first entry into gRPC, before
// any thread of its own can be inside it.
//
// All of this touches gRPC's internals (grpc_internals.h): with a gRPC other
// than the one it was written for, fork support stays off, and a forked
// child is refused gRPC with a clear error.
#include "api/fork_gate.h"
#include "api/channel.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <grpc/grpc.h>

#include "api/completion.h"
#include "api/decode.h"
#include "api/grpc_internals.h"
#include "api/grpc_log.h"
#include "core/condition.h"
#include "core/fork.h"
#include "core/single_flight.h"

namespace tarn::api {
namespace {

struct Gate {
  std::mutex mu;
  // A fiber that comes to the closed gate parks here, so that the other
  // fibers of its worker run on while the fork is under way; threads block.
  Condition changed;
  size_t passes = 0;  // threads inside gRPC
  bool closed = false;
  SingleFlight starting;  // a child's gRPC threads
  std::map<int, std::function<void()>> wakers;
  int next_waker = 0;
  // Whether gRPC's executor and timer threads run: a fork stops them and
  // starts them again in the parent; a child's first entry into gRPC starts
  // them, so a child that never uses gRPC starts nothing.
  bool grpc_threads = true;
};

// Never destroyed; a forked child makes a fresh one, since the parent's
// threads may have held or waited on this one's lock.
Gate* g_gate = new Gate;

// Passes held by this thread: a nested entry neither waits nor counts again.
thread_local int t_passes = 0;

void start_grpc_threads();

void enter(Gate& gate) {
  while (true) {
    std::unique_lock lock(gate.mu);
    gate.changed.wait(lock, [&] { return !gate.closed; });
    if (gate.grpc_threads) {
      ++gate.passes;
      return;
    }
    // Only in a forked child, at its first entries into gRPC: the first
    // starts the threads, which no other thread may be inside gRPC for. The
    // others wait for the start, holding no pass (a fiber parks); the start
    // runs outside the lock, which fibers take and a thread's start can keep
    // for long on a busy machine, and with its pass, which a fork waits for.
    lock.unlock();
    SingleFlight::Turn turn = gate.starting.begin();
    if (!turn.mine()) continue;
    lock.lock();
    gate.changed.wait(lock, [&] { return !gate.closed; });
    ++gate.passes;
    if (gate.grpc_threads) return;
    lock.unlock();
    start_grpc_threads();
    lock.lock();
    gate.grpc_threads = true;
    lock.unlock();
    turn.done();
    return;
  }
}

void leave(Gate& gate) {
  std::lock_guard lock(gate.mu);
  if (--gate.passes == 0 && gate.closed) gate.changed.notify_all();
}

// Set once at start: gRPC's internals when fork support is on, else null.
const GrpcInternals* g_grpc = nullptr;
// The iomgr poller's child-side reset, as gRPC registered it when it started
// with fork support.
GrpcInternals::Reset g_poller_reset = nullptr;

// What the fork under way has done, for the steps after it (forks are
// serialized, and only the forking thread touches these).
bool g_fork_prepared = false;    // gRPC's preparation, for the child's use of gRPC
bool g_threads_stopped = false;  // gRPC's threads, for the parent to start again
bool g_grpc_unusable = false;    // in a child forked without it

// How long a fork waits for gRPC's preparation, which only a thread of
// gRPC's event engine that is running a callback at that moment refuses,
// before the child goes without gRPC.
constexpr int kPrepareAttempts = 1000;
constexpr auto kPrepareRetry = std::chrono::milliseconds(1);

// Runs inside gRPC's refused preparation: each thread finishes what it runs,
// free to make the execution contexts it needs, and the work left on the
// executors' queues runs here, inside the refused call's context.
void stop_grpc_threads() {
  g_grpc->set_timer_threads(false);
  g_grpc->set_executors(false);
  g_gate->grpc_threads = false;
  g_threads_stopped = true;
}

// With the gate closed and every pass back.
void prepare_grpc() {
  g_fork_prepared = false;
  g_threads_stopped = false;
  if (g_grpc == nullptr) return;
  g_grpc->set_child_reset(g_poller_reset);
  if (g_gate->grpc_threads) {
    g_grpc->hold_exec_ctx();
    prepare_grpc_for_fork(stop_grpc_threads);
    g_grpc->release_exec_ctx();
    // Without the refusal's record (another log function took gRPC's log),
    // the threads were not stopped safely: the child goes without gRPC.
    if (g_gate->grpc_threads) return;
  }
  for (int attempt = 0; attempt < kPrepareAttempts && !g_fork_prepared; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kPrepareRetry);
    g_fork_prepared = !prepare_grpc_for_fork(nullptr);
  }
}

// The executors first: a timer thread may hand work to them as soon as it
// runs.
void start_grpc_threads() {
  if (g_grpc == nullptr) return;
  g_grpc->set_executors(true);
  g_grpc->set_timer_threads(true);
}

void before_fork() {
  Gate& gate = *g_gate;
  {
    std::unique_lock lock(gate.mu);
    gate.closed = true;
    // Wakers run under the lock: none is added or removed meanwhile, and a
    // woken thread blocks in `leave` until the wait below lets go of it.
    for (auto& [handle, wake] : gate.wakers) wake();
    gate.changed.wait(lock, [&] { return gate.passes == 0; });
  }
  prepare_grpc();
}

void after_fork_in_parent() {
  Gate& gate = *g_gate;
  if (g_threads_stopped) {
    start_grpc_threads();
    gate.grpc_threads = true;
  }
  if (g_fork_prepared) g_grpc->allow_exec_ctx();
  {
    std::lock_guard lock(gate.mu);
    gate.closed = false;
  }
  gate.changed.notify_all();
}

// The parent's gate is left as it is (leaked): its lock may have been held by
// threads that the child does not have, and its wakers wake those threads.
void after_fork_in_child() {
  if (g_fork_prepared) {
    g_grpc->allow_exec_ctx();
    g_poller_reset();
  } else {
    g_grpc_unusable = true;
  }
  g_gate = new Gate;
  // Started by the child's first use of gRPC; never in a child that must not
  // use it, whose gRPC state is still the parent's.
  g_gate->grpc_threads = g_grpc_unusable;
}

}  // namespace

GatePass::GatePass() {
  // Counted only once in: a fiber that parks at the closed gate leaves its
  // thread to other fibers, which must not find a pass they do not hold.
  if (t_passes == 0) enter(*g_gate);
  ++t_passes;
}

GatePass::~GatePass() {
  if (--t_passes == 0) leave(*g_gate);
}

void GatePass::yield() {
  if (t_passes != 1) return;
  Gate& gate = *g_gate;
  leave(gate);
  enter(gate);
}

bool GatePass::held() { return t_passes > 0; }

int add_waker(std::function<void()> wake) {
  Gate& gate = *g_gate;
  std::lock_guard lock(gate.mu);
  const int handle = gate.next_waker++;
  gate.wakers.emplace(handle, std::move(wake));
  return handle;
}

void remove_waker(int handle) {
  Gate& gate = *g_gate;
  std::lock_guard lock(gate.mu);
  gate.wakers.erase(handle);
}

bool grpc_unusable() { return g_grpc_unusable; }

void start_grpc_for_fork() {
  static bool started = false;
  if (started) return;
  started = true;
  route_grpc_logs();
  const GrpcInternals* internals = find_grpc_internals(grpc_version_string());
  // gRPC reads the switch once, at its first use of any kind; the process's
  // environment is then put back as it was.
  constexpr const char* kSwitch = "GRPC_ENABLE_FORK_SUPPORT";
  const char* before = std::getenv(kSwitch);
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  if (internals != nullptr) setenv(kSwitch, "1", 1);
  const bool first = !grpc_is_initialized();
  grpc_init();  // never shut down: channels are kept until exit
  if (saved) {
    setenv(kSwitch, saved->c_str(), 1);
  } else {
    unsetenv(kSwitch);
  }
  // Fork support is ours only when gRPC started here, with it.
  if (first && internals != nullptr) {
    g_poller_reset = internals->child_reset();
    if (g_poller_reset != nullptr) g_grpc = internals;
  }
  link_message_types();
  on_fork(ForkLevel::grpc, {before_fork, after_fork_in_parent, after_fork_in_child});
  // The completion threads start now, before the process's other threads
  // come: under a low thread limit calls can then still be made. If they
  // cannot start, the first call tries again and reports why.
  (void)completion_queue();
}

}  // namespace tarn::api
