#include "core/single_flight.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/condition.h"
#include "core/fiber.h"
#include "core/thread_pool.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;

// Kept for the life of the process and reachable, as a flight is never freed
// (and fibers or threads of a failed test may still use it).
template <class T>
T& kept() {
  static auto* all = new std::vector<std::unique_ptr<T>>;
  static std::mutex mu;
  std::lock_guard lock(mu);
  return *all->emplace_back(std::make_unique<T>());
}

// Callers that each want a value which one start makes: the header's
// pattern. The start waits until `release`, so that the others come while
// it runs; `beside` counts fibers that ran meanwhile.
struct World {
  std::mutex mu;
  Condition changed;
  SingleFlight flight;
  std::optional<int> made;  // under mu
  int starts = 0, looked = 0, returned = 0, beside = 0;
  bool release = false;
  std::vector<int> got;

  int obtain() {
    bool counted = false;
    while (true) {
      {
        std::lock_guard lock(mu);
        if (made) return *made;
        if (!counted) ++looked;
        counted = true;
        changed.notify_all();
      }
      SingleFlight::Turn turn = flight.begin();
      if (!turn.mine()) continue;
      std::unique_lock lock(mu);
      if (made) return *made;
      const int value = ++starts;
      changed.wait(lock, [&] { return release; });
      made = value;
      lock.unlock();
      turn.done();
      return value;
    }
  }

  void arrive(int value) {
    std::lock_guard lock(mu);
    got.push_back(value);
    ++returned;
    changed.notify_all();
  }

  template <class F>
  bool eventually(F done, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, limit, done);
  }

  void let_go() {
    std::lock_guard lock(mu);
    release = true;
    changed.notify_all();
  }
};

TEST(SingleFlight, CallersAtOnceShareOneStart) {
  // On plain threads: every caller has looked and found nothing before the
  // start may end, so all of them had cause to start one.
  World* w = &kept<World>();
  constexpr int kCallers = 16;
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) callers.emplace_back([w] { w->arrive(w->obtain()); });
  const bool all_looked = w->eventually([&] { return w->looked == kCallers; });
  w->let_go();
  for (auto& t : callers) t.join();
  EXPECT_TRUE(all_looked);
  EXPECT_EQ(w->starts, 1);
  EXPECT_EQ(w->got, std::vector<int>(kCallers, 1));
}

TEST(SingleFlight, WaitersOnFibersParkAndLeaveTheirWorkersToOthers) {
  // Twice the workers place the starter and waiters on every worker, and
  // then a fiber beside them on each: a waiter (or the starter, which waits
  // for its release parked) that kept its worker would keep those fibers
  // from running until the release, which comes only after they ran or
  // after a while, whatever happened.
  World* w = &kept<World>();
  const int n = 2 * static_cast<int>(std::min(usable_cpus(), fiber::kMaxWorkers));
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(fiber::spawn([w] { w->arrive(w->obtain()); }));
  }
  const bool all_looked = w->eventually([&] { return w->looked == n; });
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(fiber::spawn([w] {
      std::lock_guard lock(w->mu);
      ++w->beside;
      w->changed.notify_all();
    }));
  }
  const bool beside_ran = w->eventually([&] { return w->beside == n; }, 20s);
  w->let_go();
  ASSERT_TRUE(w->eventually([&] { return w->returned == n; }, 120s));
  std::lock_guard lock(w->mu);
  EXPECT_TRUE(all_looked);
  EXPECT_TRUE(beside_ran) << "a caller kept its fiber worker while the start ran";
  EXPECT_EQ(w->starts, 1);
  EXPECT_EQ(w->got, std::vector<int>(n, 1));
}

TEST(SingleFlight, AWaiterLearnsHowTheStartEndedAndAGivenUpStartIsTriedAgain) {
  struct Case {
    const char* name;
    std::function<void(SingleFlight::Turn&)> end;
    bool given_up;
  };
  const Case cases[] = {
      {"done", [](SingleFlight::Turn& t) { t.done(); }, false},
      {"dropped", [](SingleFlight::Turn& t) { SingleFlight::Turn gone = std::move(t); }, true},
      {"thrown through",
       [](SingleFlight::Turn& t) {
         try {
           SingleFlight::Turn gone = std::move(t);
           throw std::runtime_error("refused");
         } catch (const std::runtime_error&) {
         }
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The waiter must be inside begin() before the start ends; nothing shows
    // that from outside, so a start that ended before it came is tried again
    // with a longer head start.
    bool waited = false;
    for (int attempt = 1; attempt <= 6 && !waited; ++attempt) {
      SingleFlight& flight = kept<SingleFlight>();
      std::optional<SingleFlight::Turn> turn(flight.begin());
      ASSERT_TRUE(turn->mine());
      std::mutex mu;
      std::condition_variable cv;
      bool coming = false;
      bool mine = true, given_up = false, then_mine = false;
      std::thread waiter([&] {
        {
          std::lock_guard lock(mu);
          coming = true;
        }
        cv.notify_all();
        SingleFlight::Turn t = flight.begin();
        mine = t.mine();
        given_up = t.given_up();
        // After a given-up start, the next caller starts.
        if (!mine) then_mine = flight.begin().mine();
      });
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return coming; });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10 << attempt));
      c.end(*turn);
      turn.reset();
      waiter.join();
      if (mine) continue;  // came after the end
      waited = true;
      EXPECT_EQ(given_up, c.given_up);
      EXPECT_TRUE(then_mine);
    }
    EXPECT_TRUE(waited) << "the waiter never came while the start ran";
  }
}

TEST(SingleFlight, AForkedChildNeverWaitsForItsParentsStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fork from a process with no other thread
  EXPECT_EXIT(
      {
        SingleFlight flight;
        SingleFlight::Turn parents = flight.begin();
        const pid_t child = fork();
        if (child < 0) _exit(2);
        if (child == 0) {
          alarm(20);  // a child that waited for the parent's start fails, not hangs
          SingleFlight::Turn first = flight.begin();
          if (!first.mine()) _exit(3);
          parents.done();  // the parent's, in the child: touches nothing here
          first.done();
          if (!flight.begin().mine()) _exit(4);
          _exit(0);
        }
        int status = 0;
        if (waitpid(child, &status, 0) != child) _exit(5);
        if (!WIFEXITED(status)) _exit(6);
        _exit(WEXITSTATUS(status));
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarn
