// Completion threads: a few threads, each draining a completion queue of its
// own, on which every call and connectivity watch of the process ends. Code
// that makes a call waits for its operation on a condition, outside gRPC (a
// fiber parks there, a thread blocks): it wakes when the operation ends or
// when its operation is cancelled, never on a timer (unless its token must be
// polled, see core/cancel.h). Internal to the api folder.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <grpcpp/completion_queue.h>

#include "core/condition.h"
#include "core/error.h"

namespace tarn::api {

// What an operation's tag points at: `done` runs on a completion thread when
// the operation ends, and must be quick.
class Completion {
 public:
  virtual void done(bool ok) = 0;

 protected:
  ~Completion() = default;
};

// One operation that the calling thread starts and then waits for to its end.
class Awaited final : public Completion {
 public:
  void done(bool ok) override;

  // Waits until the operation ends; its `ok`. When the thread's operation is
  // cancelled before the operation has ended, `stop` runs (with a gate
  // pass), which must end the operation soon, and the wait goes on; a cancel
  // after the end, though the waiter has not yet seen it, runs nothing. `stop`
  // runs on the cancelling thread, while this waits, unless the token is
  // polled (then here); either way it has returned when this does. A stop
  // can still come after the end: the gate pass it takes first keeps it
  // while a fork is under way, and the operation may end meanwhile, as it
  // may while the scheduler puts the cancelling thread aside. So `stop` must
  // leave an ended operation as it ended, and the waiter reports the
  // operation's own result, not whether `stop` ran.
  bool wait(const std::function<void()>& stop);

 private:
  std::mutex mu_;
  Condition cv_;
  bool finished_ = false;
  bool ok_ = false;
};

// An operation that cannot be stopped (a connectivity watch), so its waiter
// may give up on it: the operation keeps its own reference until it ends.
class Watched final : public Completion {
 public:
  // A new one, already holding the operation's reference.
  static std::shared_ptr<Watched> make();

  void done(bool ok) override;

  // Waits until the operation ends (its `ok`), or until the thread's
  // operation is cancelled (nothing).
  std::optional<bool> wait();

 private:
  std::mutex mu_;
  Condition cv_;
  bool finished_ = false;
  bool ok_ = false;
  std::shared_ptr<Watched> self_;  // the operation's reference
};

// The completion queue for a new operation, spread over the threads, which
// start on first use. Fails when not one thread can start.
Result<grpc::CompletionQueue*> completion_queue();

}  // namespace tarn::api
