#include "core/fork.h"

#include <pthread.h>

#include <mutex>
#include <new>

namespace tarn {
namespace {

constexpr int kLevels = static_cast<int>(ForkLevel::bridge) + 1;

// Set up at compile time: no guard of a lazy initialization that a fork could
// catch half taken. Held from the first prepare step until the fork is over,
// which serializes forks and keeps the steps from changing during one.
constinit std::mutex g_mu;
constinit ForkSteps g_steps[kLevels]{};
constinit bool g_registered = false;

void prepare() {
  g_mu.lock();
  for (int i = kLevels - 1; i >= 0; --i) {
    if (g_steps[i].prepare != nullptr) g_steps[i].prepare();
  }
}

void parent() {
  for (const ForkSteps& steps : g_steps) {
    if (steps.parent != nullptr) steps.parent();
  }
  g_mu.unlock();
}

void child() {
  // The lock is this thread's, but the child's copy is made afresh rather
  // than unlocked: only its state, not its owner, carries over.
  new (&g_mu) std::mutex;
  for (const ForkSteps& steps : g_steps) {
    if (steps.child != nullptr) steps.child();
  }
}

}  // namespace

void on_fork(ForkLevel level, ForkSteps steps) {
  std::lock_guard lock(g_mu);
  g_steps[static_cast<int>(level)] = steps;
  if (!g_registered) {
    g_registered = true;
    pthread_atfork(prepare, parent, child);
  }
}

}  // namespace tarn
