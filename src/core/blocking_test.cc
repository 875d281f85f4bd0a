#include "core/blocking.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "core/cancel.h"
#include "core/condition.h"
#include "core/fiber.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;

TEST(RunBlocking, OnAPlainThreadTheWorkRunsHere) {
  const auto here = std::this_thread::get_id();
  EXPECT_EQ(run_blocking([] { return std::this_thread::get_id(); }), here);
}

TEST(RunBlocking, LongWorkHoldsUpNeitherItsFibersWorkerNorShortWork) {
  // More long pieces of work than CPUs, each from a fiber, hold their pool
  // threads until released; meanwhile fibers on the same workers run, and
  // their short work gets threads of its own. Each piece runs off its
  // fiber's thread, under its fiber's cancellation token.
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const int longs = CPU_COUNT(&set) + 1;
  constexpr int kShorts = 64;
  std::mutex mu;
  Condition cv;
  bool release = false;
  int long_started = 0, long_done = 0, short_done = 0, misplaced = 0;
  auto spawn = [&](bool is_long) {
    ASSERT_TRUE(fiber::spawn([&, is_long] {
      CancelToken token;
      CancelScope scope(&token);
      const auto fiber_thread = std::this_thread::get_id();
      const int got = run_blocking([&] {
        const bool right = std::this_thread::get_id() != fiber_thread && current_cancel_token() == &token;
        std::unique_lock lock(mu);
        if (is_long) {
          ++long_started;
          cv.notify_all();
          cv.wait(lock, [&] { return release; });
        }
        return right ? 1 : 0;
      });
      std::lock_guard lock(mu);
      misplaced += 1 - got;
      ++(is_long ? long_done : short_done);
      cv.notify_all();
    }));
  };
  for (int i = 0; i < longs; ++i) spawn(true);
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return long_started == longs; }));
  lock.unlock();
  for (int i = 0; i < kShorts; ++i) spawn(false);
  lock.lock();
  EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return short_done == kShorts; }));
  EXPECT_EQ(long_done, 0);
  release = true;
  cv.notify_all();
  ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return long_done == longs; }));
  EXPECT_EQ(misplaced, 0);
}

TEST(RunBlocking, ShortWorkRunsInPlaceForItsOwnFiberOnly) {
  // The first fiber marks its work short and parks inside the mark; the
  // second's work, meanwhile, still goes to the pool, and so does the
  // first's after the mark's scope.
  std::mutex mu;
  Condition cv;
  int step = 0;
  bool marked_here = false, other_off = false, after_off = false;
  auto wait_step = [&](int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return step >= n; });
  };
  auto next_step = [&] {
    std::lock_guard lock(mu);
    ++step;
    cv.notify_all();
  };
  auto off_thread = [] {
    const auto here = std::this_thread::get_id();
    return run_blocking([] { return std::this_thread::get_id(); }) != here;
  };
  ASSERT_TRUE(fiber::spawn([&] {
    {
      ShortWork brief(true);
      marked_here = !off_thread();
      next_step();  // 1: the other may run
      wait_step(2);
    }
    after_off = off_thread();
    next_step();  // 3
  }));
  ASSERT_TRUE(fiber::spawn([&] {
    wait_step(1);
    other_off = off_thread();
    next_step();  // 2
  }));
  wait_step(3);
  EXPECT_TRUE(marked_here);
  EXPECT_TRUE(other_off);
  EXPECT_TRUE(after_off);
}

}  // namespace
}  // namespace tarn
