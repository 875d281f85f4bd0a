#include "core/single_flight.h"

#include <sys/types.h>
#include <unistd.h>

#include <mutex>

#include "core/condition.h"

namespace tarn {
namespace {

// A caller waiting for the running start, on its own stack while it waits;
// listed under the state's lock until that start ends.
struct Waiter {
  Waiter* next = nullptr;
  bool ended = false;
  bool given_up = false;
};

}  // namespace

struct SingleFlight::State {
  explicit State(pid_t pid) : pid(pid) {}

  const pid_t pid;  // the process whose starts these are
  std::mutex mu;
  Condition ended;
  bool running = false;       // under mu
  Waiter* waiters = nullptr;  // of the running start, under mu
};

SingleFlight::State& SingleFlight::state() {
  const pid_t pid = getpid();
  State* s = state_.load(std::memory_order_acquire);
  while (s == nullptr || s->pid != pid) {
    auto* fresh = new State(pid);
    if (state_.compare_exchange_strong(s, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;  // another caller of this process made one first: `s` is it
  }
  return *s;
}

SingleFlight::Turn SingleFlight::begin() {
  State& s = state();
  std::unique_lock lock(s.mu);
  if (!s.running) {
    s.running = true;
    return Turn(&s, /*mine=*/true, /*given_up=*/false);
  }
  // Told by the start that runs now, so that a start begun after it ends
  // (before this caller runs again) is not waited for as well.
  Waiter me;
  me.next = s.waiters;
  s.waiters = &me;
  s.ended.wait(lock, [&] { return me.ended; });
  return Turn(nullptr, /*mine=*/false, me.given_up);
}

void SingleFlight::Turn::end(bool given_up) {
  State* s = state_;
  if (s == nullptr) return;
  state_ = nullptr;
  if (s->pid != getpid()) return;  // the parent's, in a forked child
  {
    std::lock_guard lock(s->mu);
    for (Waiter* w = s->waiters; w != nullptr; w = w->next) {
      w->ended = true;
      w->given_up = given_up;
    }
    s->waiters = nullptr;
    s->running = false;
  }
  s->ended.notify_all();
}

}  // namespace tarn
