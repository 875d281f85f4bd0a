#include "api/completion.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include <grpcpp/alarm.h>

#include "api/fork_gate.h"
#include "core/cancel.h"
#include "core/fork.h"

namespace tarn::api {

void Awaited::done(bool ok) {
  std::lock_guard lock(mu_);
  ok_ = ok;
  finished_ = true;
  cv_.notify_all();  // under the lock: the waiter may free this once it sees `finished_`
}

namespace {

// A fiber that parked holding a pass would keep every fork waiting at the
// gate until it woke, and lend its pass to the other fibers of its thread:
// such a wait blocks the thread instead, as a thread's wait would.
bool parking_unsafe() {
  const bool held = GatePass::held();
  assert(!held && "a wait for an operation holds a gate pass");
  return held;
}

}  // namespace

bool Awaited::wait(const std::function<void()>& stop) {
  fiber::NoPark pin(parking_unsafe());
  CancelToken* token = current_cancel_token();
  if (token == nullptr || !token->polled()) {
    // The cancelling thread stops the operation itself. Were it only to wake
    // this waiter, the stop would wait until the waiter's fiber came round on
    // its worker, behind every other fiber there: cancelling thousands of
    // calls at once queued their stops on the few workers for seconds. The
    // registration outlives a stop under way, so what `stop` touches stays.
    // An operation that has ended keeps its result: a cancel that comes
    // after, while the waiter has yet to run again, stops nothing.
    {
      CancelCallback cancelled(token, [&] {
        {
          std::lock_guard lock(mu_);
          if (finished_) return;
        }
        GatePass pass;
        stop();
      });
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return finished_; });
    }
    std::lock_guard lock(mu_);
    return ok_;
  }
  std::unique_lock lock(mu_);
  if (!wait_unless_cancelled(cv_, lock, [&] { return finished_; })) {
    lock.unlock();
    {
      GatePass pass;
      stop();
    }
    lock.lock();
    cv_.wait(lock, [&] { return finished_; });
  }
  return ok_;
}

std::shared_ptr<Watched> Watched::make() {
  auto watched = std::make_shared<Watched>();
  watched->self_ = watched;
  return watched;
}

void Watched::done(bool ok) {
  std::shared_ptr<Watched> keep;
  std::lock_guard lock(mu_);
  keep = std::move(self_);  // released after the lock, when this returns
  ok_ = ok;
  finished_ = true;
  cv_.notify_all();
}

std::optional<bool> Watched::wait() {
  fiber::NoPark pin(parking_unsafe());
  std::unique_lock lock(mu_);
  if (!wait_unless_cancelled(cv_, lock, [&] { return finished_; })) return std::nullopt;
  return ok_;
}

namespace {

// Enough for the process's calls: completions are brief, and gRPC does its
// network work on whichever thread polls.
constexpr size_t kThreads = 2;

struct Drainer {
  grpc::CompletionQueue cq;
  // Wakes the thread out of `Next` when a fork begins. Made once and never
  // freed; set only by a fork's waker, and again only once the thread has
  // taken the previous one (`armed`), as an alarm may be set anew only after
  // its tag has been delivered. The thread itself only compares tags.
  grpc::Alarm fork_alarm;
  std::atomic<bool> armed{false};
  char fork_tag = 0;
};

struct Engine {
  std::vector<Drainer*> drainers;
  std::atomic<size_t> next{0};
};

// The thread holds a pass while it waits in `Next`; a fork wakes it through
// the alarm, and it gives the pass back until the fork is over. The waker is
// registered before the pass is taken: a fork that closes the gate between
// the two would otherwise wait for a pass whose thread it never wakes. (A
// fork that comes before the pass wakes the thread once for nothing.)
void drain(Drainer* d) {
  add_waker([d] {
    if (!d->armed.exchange(true)) {
      // A deadline already past fires at once, on the forking thread, without
      // going through gRPC's timer threads.
      d->fork_alarm.Set(&d->cq, std::chrono::system_clock::time_point(), &d->fork_tag);
    }
  });
  GatePass pass;
  void* tag = nullptr;
  bool ok = false;
  while (d->cq.Next(&tag, &ok)) {
    if (tag == &d->fork_tag) {
      d->armed.store(false);
      GatePass::yield();
      continue;
    }
    static_cast<Completion*>(tag)->done(ok);
  }
}

struct Slot {
  std::mutex mu;
  Engine* engine = nullptr;
};

// Never destroyed: the threads run until the process ends. A forked child
// starts afresh, as the parent's threads and queues are not its own.
Slot* g_slot = new Slot;
const bool g_slot_fork_steps = [] {
  on_fork(ForkLevel::completion_threads, {.child = [] { g_slot = new Slot; }});
  return true;
}();

Result<Engine*> engine() {
  // The pass first: a thread must never wait at the gate holding the lock
  // that a thread inside gRPC may be waiting for.
  GatePass pass;
  Slot& slot = *g_slot;
  std::lock_guard lock(slot.mu);
  if (slot.engine != nullptr) return slot.engine;
  auto* made = new Engine;
  std::string refusal;
  for (size_t i = 0; i < kThreads; ++i) {
    auto* d = new Drainer;
    try {
      std::thread(drain, d).detach();
    } catch (const std::system_error& e) {
      refusal = e.what();
      delete d;
      break;
    }
    made->drainers.push_back(d);
  }
  if (made->drainers.empty()) {
    delete made;
    return fail("Failed to start a thread for gRPC's completions: " + refusal);
  }
  slot.engine = made;
  return made;
}

}  // namespace

Result<grpc::CompletionQueue*> completion_queue() {
  auto e = engine();
  if (!e) return std::unexpected(std::move(e.error()));
  Engine& en = **e;
  return &en.drainers[en.next.fetch_add(1, std::memory_order_relaxed) % en.drainers.size()]->cq;
}

}  // namespace tarn::api
