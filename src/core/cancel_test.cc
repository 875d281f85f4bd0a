#include "core/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "core/fiber.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;

TEST(CancelToken, WakesWhatIsRegisteredOnceAndWhatComesLaterAtOnce) {
  CancelToken token;
  int early = 0, dropped = 0, late = 0;
  CancelCallback a(&token, [&] { ++early; });
  { CancelCallback b(&token, [&] { ++dropped; }); }
  token.cancel();
  token.cancel();
  EXPECT_EQ(early, 1);
  EXPECT_EQ(dropped, 0);
  CancelCallback c(&token, [&] { ++late; });
  EXPECT_EQ(late, 1);
  CancelCallback none(nullptr, [&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(CancelToken, ARegistrationOutlivesAWakeUpRunningOnAnotherThread) {
  // The wake-up touches what the registering thread frees once the
  // registration is gone: the registration must wait for it.
  for (int round = 0; round < 200; ++round) {
    CancelToken token;
    std::atomic<bool> started{false};
    auto* touched = new std::atomic<int>(0);
    auto cb = std::make_unique<CancelCallback>(&token, [&] {
      started = true;
      std::this_thread::sleep_for(round % 20 == 0 ? 1ms : 0ms);
      touched->fetch_add(1);
    });
    std::thread canceller([&] { token.cancel(); });
    while (round % 2 == 0 && !started) std::this_thread::yield();
    cb.reset();
    EXPECT_EQ(touched->load(), started ? 1 : 0);
    delete touched;
    canceller.join();
  }
}

TEST(CancelToken, ARegistrationOnAFiberParksWhileItsWakeUpRunsElsewhere) {
  // A wake-up may stop a call on the cancelling thread, which the system
  // can put aside there: a fiber whose registration goes meanwhile must let
  // the other fibers of its worker run. Here the wake-up ends only once a
  // fiber on that worker has run (or, at the latest, 30 s on).
  CancelToken token;
  std::mutex mu;
  std::condition_variable wake_cv;
  Condition fibers_cv;
  bool registered = false, started = false, neighbour_ran = false, waiter_done = false;
  int spawned = 0, ended = 0;
  std::thread::id waiter_thread;
  const auto end = [&] {
    std::lock_guard lock(mu);
    ++ended;
    fibers_cv.notify_all();
  };
  {
    std::lock_guard lock(mu);
    ++spawned;
  }
  ASSERT_TRUE(fiber::spawn([&] {
    {
      CancelCallback cb(&token, [&] {
        std::unique_lock lock(mu);
        started = true;
        fibers_cv.notify_all();
        wake_cv.wait_for(lock, 30s, [&] { return neighbour_ran; });
      });
      std::unique_lock lock(mu);
      waiter_thread = std::this_thread::get_id();
      registered = true;
      fibers_cv.notify_all();
      fibers_cv.wait(lock, [&] { return started; });
      // One fiber on each worker, this one's behind it: it runs only if the
      // registration's end below parks.
      for (size_t i = 0; i < fiber::kMaxWorkers; ++i) {
        ++spawned;
        EXPECT_TRUE(fiber::spawn([&] {
          {
            std::lock_guard lock(mu);
            if (std::this_thread::get_id() == waiter_thread && !waiter_done) {
              neighbour_ran = true;
              wake_cv.notify_all();
            }
          }
          end();
        }));
      }
    }
    {
      std::lock_guard lock(mu);
      waiter_done = true;
    }
    end();
  }));
  {
    std::unique_lock lock(mu);
    fibers_cv.wait(lock, [&] { return registered; });
  }
  token.cancel();
  std::unique_lock lock(mu);
  fibers_cv.wait(lock, [&] { return ended == spawned; });
  EXPECT_TRUE(neighbour_ran) << "the registration's end blocked its worker";
}

struct WaitCase {
  const char* name;
  bool polled;
};

class WaitUnlessCancelled : public testing::TestWithParam<WaitCase> {};

TEST_P(WaitUnlessCancelled, EndsWhenDoneOrWhenCancelled) {
  std::atomic<int> polls = 0;
  CancelToken token = GetParam().polled ? CancelToken([&] { return ++polls >= 3; }) : CancelToken();
  std::thread canceller;
  if (!GetParam().polled) {
    canceller = std::thread([&] {
      std::this_thread::sleep_for(50ms);
      token.cancel();
    });
  }
  std::mutex mu;
  Condition cv;
  bool done = false;
  {
    CancelScope scope(&token);
    std::unique_lock lock(mu);
    EXPECT_FALSE(wait_unless_cancelled(cv, lock, [&] { return done; }));
    EXPECT_TRUE(lock.owns_lock());
  }
  if (canceller.joinable()) canceller.join();
  EXPECT_TRUE(token.cancelled());
  if (GetParam().polled) EXPECT_EQ(polls.load(), 3);

  // Already done: no wait at all, cancelled or not.
  CancelScope scope(&token);
  std::unique_lock lock(mu);
  done = true;
  EXPECT_TRUE(wait_unless_cancelled(cv, lock, [&] { return done; }));
}

INSTANTIATE_TEST_SUITE_P(Tokens, WaitUnlessCancelled,
                         testing::Values(WaitCase{"WokenByCancel", false}, WaitCase{"Polled", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WaitUnlessCancelled, ANotifiedWaitEndsDone) {
  CancelToken token;
  std::mutex mu;
  Condition cv;
  bool done = false;
  std::thread finisher([&] {
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  CancelScope scope(&token);
  std::unique_lock lock(mu);
  EXPECT_TRUE(wait_unless_cancelled(cv, lock, [&] { return done; }));
  lock.unlock();
  finisher.join();
  EXPECT_FALSE(token.cancelled());
}

}  // namespace
}  // namespace tarn
