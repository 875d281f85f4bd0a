#include "api/completion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/cancel.h"
#include "core/condition.h"
#include "core/fiber.h"

namespace tarn::api {
namespace {

using namespace std::chrono_literals;

TEST(Awaited, ACancelStopsTheOperationWhileTheWaitersWorkerIsBusy) {
  // Thousands of calls cancelled at once wait on a few workers: a stop that
  // ran only once its waiter came round again would queue behind every
  // fiber there. Here another fiber keeps the waiter's worker until the test
  // has looked.
  std::mutex mu;
  Condition changed;
  std::thread::id waiter_thread;
  bool waiting = false;
  int stops = 0;
  bool ok = true;
  int spawned = 0, ended = 0;
  std::atomic<bool> held{false}, release{false};
  const auto until = [&](auto ready) {
    std::unique_lock lock(mu);
    changed.wait(lock, ready);
  };
  const auto end = [&] {
    std::lock_guard lock(mu);
    ++ended;
    changed.notify_all();
  };

  Awaited op;
  CancelToken token;
  ++spawned;
  ASSERT_TRUE(fiber::spawn([&] {
    CancelScope scope(&token);
    {
      std::lock_guard lock(mu);
      waiter_thread = std::this_thread::get_id();
      waiting = true;
      changed.notify_all();
    }
    const bool result = op.wait([&] {
      {
        std::lock_guard lock(mu);
        ++stops;
      }
      op.done(false);  // as a cancelled call's operation ends
    });
    {
      std::lock_guard lock(mu);
      ok = result;
    }
    end();
  }));
  until([&] { return waiting; });
  // Fibers go round the workers: one of a few lands on the waiter's, where
  // it runs only once the waiter has parked (nothing parks it before its
  // wait), and keeps the worker without parking.
  while (!held) {
    ++spawned;
    ASSERT_TRUE(fiber::spawn([&] {
      bool mine = false;
      {
        std::lock_guard lock(mu);
        mine = std::this_thread::get_id() == waiter_thread && !held;
      }
      if (mine) {
        held = true;
        while (!release) {
        }
      }
      end();
    }));
    std::this_thread::sleep_for(1ms);
  }

  token.cancel();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(stops, 1) << "the operation is stopped only once its waiter runs again";
  }
  release = true;
  // The fibers use this test's locals: all of them end before it returns.
  until([&] { return ended == spawned; });
  EXPECT_EQ(stops, 1);
  EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace tarn::api
