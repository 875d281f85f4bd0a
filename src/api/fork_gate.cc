// gRPC's process state does not survive fork() as it is: its threads do not
// exist in the child, and its poller (one epoll set) and sockets would be
// shared by both processes, so a child that makes a call takes the parent's
// events and feeds it its own. gRPC's fork handlers mend this: before the
// fork they stop its threads, and in the child they close its copies of every
// socket, make a fresh poller and start the threads again. They need fork
// support switched on before gRPC starts, and they do nothing (saying so only
// in the log) when another thread is inside gRPC at that moment. So every
// entry into gRPC holds a pass of the gate, and the fork handler closes the
// gate, wakes the threads that wait inside gRPC, and waits for the passes to
// come back before gRPC prepares.
//
// gRPC 1.51 also keeps a single child-side reset, and its event engine puts
// its own there when the first channel starts it, so gRPC alone would reset
// that engine's (unused) poller and leave the child on the parent's poller
// and sockets. The handler puts the poller's reset back before each fork.
//
// And gRPC 1.51's preparation can deadlock: it forbids new execution
// contexts, then joins its executor threads, while one of them may be
// finishing a call whose security context makes a new execution context and
// so waits for the fork to end. The executors therefore never run: gRPC then
// runs their closures on the thread that schedules them (as it does during a
// fork), and after a fork its threads are started again without them.
#include "api/fork_gate.h"
#include "api/channel.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <grpc/fork.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>

#include "api/decode.h"

#include "api/completion.h"
#include "api/grpc_log.h"

// libgpr and libgrpc export these, though no public header declares them:
// the fork handlers need the child-side reset slot and the parts of gRPC's
// own after-fork handlers.
namespace grpc_core {
class Fork {
 public:
  static void (*GetResetChildPollingEngineFunc())();
  static void SetResetChildPollingEngineFunc(void (*reset)());
  static void AllowExecCtx();
};
class Executor {
 public:
  static void SetThreadingAll(bool enable);
};
}  // namespace grpc_core
void grpc_timer_manager_set_threading(bool enabled);

namespace tarn::api {
namespace {

struct Gate {
  std::mutex mu;
  std::condition_variable changed;
  size_t passes = 0;  // threads inside gRPC
  bool closed = false;
  std::map<int, std::function<void()>> wakers;
  int next_waker = 0;
};

// Never destroyed; a forked child makes a fresh one, since the parent's
// threads may have held or waited on this one's lock.
Gate* g_gate = new Gate;

// Passes held by this thread: a nested entry neither waits nor counts again.
thread_local int t_passes = 0;

void enter(Gate& gate) {
  std::unique_lock lock(gate.mu);
  gate.changed.wait(lock, [&] { return !gate.closed; });
  ++gate.passes;
}

void leave(Gate& gate) {
  std::lock_guard lock(gate.mu);
  if (--gate.passes == 0 && gate.closed) gate.changed.notify_all();
}

// The iomgr poller's child-side reset, as gRPC registered it when it started
// with fork support; null when gRPC was started before us, without it.
void (*g_poller_reset)() = nullptr;

// Whether gRPC prepared for the fork under way: otherwise the child must not
// use gRPC at all (it would be the parent's).
bool g_fork_prepared = false;
bool g_grpc_unusable = false;

// How long a fork waits for gRPC's own threads to leave their work, a few
// microseconds in practice, before the child goes without gRPC.
constexpr int kPrepareAttempts = 1000;
constexpr auto kPrepareRetry = std::chrono::milliseconds(1);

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
  g_fork_prepared = false;
  if (g_poller_reset == nullptr) return;
  grpc_core::Fork::SetResetChildPollingEngineFunc(g_poller_reset);
  // gRPC tells of a refusal at info level only: such records pass for the
  // moment, then gRPC writes what it wrote before (errors, or nothing).
  const bool quiet = !gpr_should_log(GPR_LOG_SEVERITY_INFO);
  const auto before = gpr_should_log(GPR_LOG_SEVERITY_ERROR)
                          ? GPR_LOG_SEVERITY_ERROR
                          : static_cast<gpr_log_severity>(GPR_LOG_SEVERITY_ERROR + 1);
  if (quiet) gpr_set_log_verbosity(GPR_LOG_SEVERITY_INFO);
  for (int attempt = 0; attempt < kPrepareAttempts && !g_fork_prepared; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kPrepareRetry);
    watch_fork_refusal(true);
    grpc_prefork();
    g_fork_prepared = !watch_fork_refusal(false);
  }
  if (quiet) gpr_set_log_verbosity(before);
}

// gRPC's own after-fork handlers, but for the executors, which stay off.
void restart_grpc(bool child) {
  grpc_core::Fork::AllowExecCtx();
  if (child && g_poller_reset != nullptr) g_poller_reset();
  grpc_timer_manager_set_threading(true);
}

void after_fork_in_parent() {
  if (g_fork_prepared) restart_grpc(/*child=*/false);
  Gate& gate = *g_gate;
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
    restart_grpc(/*child=*/true);
  } else {
    g_grpc_unusable = true;
  }
  g_gate = new Gate;
}

}  // namespace

GatePass::GatePass() {
  if (t_passes++ == 0) enter(*g_gate);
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
  // gRPC reads the switch once, at its first use of any kind; the process's
  // environment is then put back as it was.
  constexpr const char* kSwitch = "GRPC_ENABLE_FORK_SUPPORT";
  const char* before = std::getenv(kSwitch);
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  setenv(kSwitch, "1", 1);
  const bool first = !grpc_is_initialized();
  grpc_init();  // never shut down: channels are kept until exit
  if (saved) {
    setenv(kSwitch, saved->c_str(), 1);
  } else {
    unsetenv(kSwitch);
  }
  if (first) {
    g_poller_reset = grpc_core::Fork::GetResetChildPollingEngineFunc();
    // Nothing is queued on them yet, so they stop without leftovers.
    grpc_core::Executor::SetThreadingAll(false);
  }
  link_message_types();
  pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
  // The completion threads start now, before the process's other threads
  // come: under a low thread limit calls can then still be made. If they
  // cannot start, the first call tries again and reports why.
  (void)completion_queue();
}

}  // namespace tarn::api
