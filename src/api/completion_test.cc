#include "api/completion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "core/cancel.h"
#include "core/condition.h"
#include "core/fiber.h"

namespace tarn::api {
namespace {

using namespace std::chrono_literals;

// A fiber that waits for `op` under `token`, whose worker another fiber then
// keeps, without parking, until release(): meanwhile whatever wakes the
// waiter, it cannot run again. `stop` is the wait's stop.
class WaiterOnAHeldWorker {
 public:
  WaiterOnAHeldWorker(Awaited& op, CancelToken& token, std::function<void()> stop) {
    ++spawned_;
    auto waiter = [this, &op, &token, stop = std::move(stop)] {
      CancelScope scope(&token);
      {
        std::lock_guard lock(mu_);
        waiter_thread_ = std::this_thread::get_id();
        waiting_ = true;
        changed_.notify_all();
      }
      const bool result = op.wait([&] {
        {
          std::lock_guard lock(mu_);
          ++stops_;
        }
        stop();
      });
      {
        std::lock_guard lock(mu_);
        result_ = result;
      }
      end();
    };
    if (!fiber::spawn(std::move(waiter))) {
      ADD_FAILURE() << "no fiber";
      --spawned_;
      return;
    }
    until([&] { return waiting_; });
    // Fibers go round the workers: one of a few lands on the waiter's, where
    // it runs only once the waiter has parked (nothing parks it before its
    // wait), and keeps the worker without parking.
    while (!held_) {
      ++spawned_;
      if (!fiber::spawn([this] {
            bool mine = false;
            {
              std::lock_guard lock(mu_);
              mine = std::this_thread::get_id() == waiter_thread_ && !held_;
            }
            if (mine) {
              held_ = true;
              while (!release_) {
              }
            }
            end();
          })) {
        ADD_FAILURE() << "no fiber";
        --spawned_;
        release_ = true;
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  // The fibers use this object: all of them end before it goes.
  ~WaiterOnAHeldWorker() { release(); }

  int stops() {
    std::lock_guard lock(mu_);
    return stops_;
  }

  // Lets the worker go, and waits for every fiber to end; the wait's result.
  bool release() {
    release_ = true;
    until([&] { return ended_ == spawned_; });
    std::lock_guard lock(mu_);
    return result_;
  }

 private:
  template <class Ready>
  void until(Ready ready) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, ready);
  }

  void end() {
    std::lock_guard lock(mu_);
    ++ended_;
    changed_.notify_all();
  }

  std::mutex mu_;
  Condition changed_;
  std::thread::id waiter_thread_;
  bool waiting_ = false;
  int stops_ = 0;
  bool result_ = false;
  int spawned_ = 0, ended_ = 0;
  std::atomic<bool> held_{false}, release_{false};
};

TEST(Awaited, ACancelStopsTheOperationWhileTheWaitersWorkerIsBusy) {
  // Thousands of calls cancelled at once wait on a few workers: a stop that
  // ran only once its waiter came round again would queue behind every
  // fiber there.
  Awaited op;
  CancelToken token;
  // The stop ends the operation, as a cancelled call's operation ends.
  WaiterOnAHeldWorker waiter(op, token, [&] { op.done(false); });
  token.cancel();
  EXPECT_EQ(waiter.stops(), 1) << "the operation is stopped only once its waiter runs again";
  EXPECT_FALSE(waiter.release());
  EXPECT_EQ(waiter.stops(), 1);
}

TEST(Awaited, ACancelAfterTheOperationEndedLeavesItsResult) {
  // The operation ends, and its waiter is ready but has not run again when
  // the cancel comes: the operation is not stopped, and its waiter sees its
  // own result (a call that succeeded is not reported as cancelled).
  Awaited op;
  CancelToken token;
  WaiterOnAHeldWorker waiter(op, token, [] {});
  op.done(true);
  token.cancel();
  EXPECT_EQ(waiter.stops(), 0) << "an operation that had ended was stopped";
  EXPECT_TRUE(waiter.release());
  EXPECT_EQ(waiter.stops(), 0);
}

}  // namespace
}  // namespace tarn::api
