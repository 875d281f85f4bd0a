#include "core/fiber.h"

#include <gtest/gtest.h>
#include <alloca.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/cancel.h"
#include "core/condition.h"
#include "testing/thread_limit.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;

// Waits (at most 30 s) until `ready()` holds under `mu`.
template <class F>
bool eventually(std::mutex& mu, Condition& cv, F ready) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, 30s, ready);
}

// The fibers of a test, which use the test's frame however late a loaded
// machine runs them: the test must not return while one still runs, on any
// way out (a failed ASSERT's too). Declared after everything its fibers use,
// it lets them go at the end (`release`, which must end every wait of
// theirs) and then waits for them, with no limit: a fiber that never ends
// hangs the test rather than writing over a frame that is gone.
class Fibers {
 public:
  explicit Fibers(std::function<void()> release = [] {}) : release_(std::move(release)) {}
  Fibers(const Fibers&) = delete;
  Fibers& operator=(const Fibers&) = delete;
  ~Fibers() {
    release_();
    std::unique_lock lock(mu_);
    ended_.wait(lock, [&] { return running_ == 0; });
  }

  // fiber::spawn, counted until `body` returns.
  Result<> spawn(std::function<void()> body) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    auto started = fiber::spawn([this, body = std::move(body)] {
      body();
      // Notified under the lock: the destructor cannot see the count reach
      // zero and free mu_ and ended_ before this is done with them.
      std::lock_guard lock(mu_);
      --running_;
      ended_.notify_all();
    });
    if (!started) {
      std::lock_guard lock(mu_);
      --running_;
    }
    return started;
  }

 private:
  std::function<void()> release_;
  std::mutex mu_;
  Condition ended_;
  int running_ = 0;
};

TEST(Fiber, ThousandsWaitAtOnceOnAFewThreadsEachKeepingItsThreadAndToken) {
  // Far more fibers than workers wait at the same time: a wait that held its
  // thread would never let them all arrive. Odd ones are cancelled, even
  // ones notified; each must come back on its own thread with its own token.
  constexpr int kFibers = 2000;
  std::mutex mu;
  Condition cv;        // the fibers wait here
  Condition progress;  // the test waits here
  int arrived = 0, ended = 0, misplaced = 0;
  bool go = false;
  std::vector<int> outcome(kFibers, -1);
  std::vector<std::unique_ptr<CancelToken>> tokens;
  for (int i = 0; i < kFibers; ++i) tokens.push_back(std::make_unique<CancelToken>());
  std::mutex threads_mu;
  std::set<std::thread::id> threads;
  Fibers fibers([&] {
    for (auto& token : tokens) token->cancel();
  });

  for (int i = 0; i < kFibers; ++i) {
    ASSERT_TRUE(fibers.spawn([&, i] {
      CancelScope scope(tokens[i].get());
      const auto thread = std::this_thread::get_id();
      {
        std::lock_guard lock(threads_mu);
        threads.insert(thread);
      }
      std::unique_lock lock(mu);
      ++arrived;
      progress.notify_all();
      const bool done = wait_unless_cancelled(cv, lock, [&] { return go; });
      outcome[i] = done ? 1 : 0;
      if (std::this_thread::get_id() != thread || current_cancel_token() != tokens[i].get()) {
        ++misplaced;
      }
      ++ended;
      progress.notify_all();
    }));
  }
  ASSERT_TRUE(eventually(mu, progress, [&] { return arrived == kFibers; }));
  for (int i = 1; i < kFibers; i += 2) tokens[i]->cancel();
  ASSERT_TRUE(eventually(mu, progress, [&] { return ended == kFibers / 2; }));
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually(mu, progress, [&] { return ended == kFibers; }));
  std::lock_guard lock(mu);
  for (int i = 0; i < kFibers; ++i) EXPECT_EQ(outcome[i], i % 2 == 0 ? 1 : 0) << i;
  EXPECT_EQ(misplaced, 0);
  EXPECT_LE(threads.size(), fiber::kMaxWorkers);
  EXPECT_EQ(current_cancel_token(), nullptr);
}

// Goes `depth` frames of a page each below its caller; where the deepest
// frame was. alloca keeps the frames on the fiber's stack under
// AddressSanitizer too, which moves plain locals to a stack of its own.
uintptr_t deep(int depth) {
  auto* frame = static_cast<volatile char*>(alloca(4096));
  for (size_t i = 0; i < 4096; i += 512) frame[i] = static_cast<char>(depth);
  return depth == 0 ? reinterpret_cast<uintptr_t>(frame) : deep(depth - 1);
}

bool resident(uintptr_t at) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  unsigned char in_core = 0;
  return mincore(reinterpret_cast<void*>(at & ~(page - 1)), 1, &in_core) == 0 && (in_core & 1) != 0;
}

// Parks `n` fibers on `cv` until `go`; returns once they all wait.
void park_many(Fibers& fibers, int n, std::mutex& mu, Condition& cv, int& waiting, const bool& go) {
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(fibers.spawn([&] {
      std::unique_lock lock(mu);
      ++waiting;
      cv.notify_all();
      cv.wait(lock, [&] { return go; });
      --waiting;
      cv.notify_all();
    }));
  }
}

TEST(Fiber, ParkedFibersBeyondAFewGiveBackTheStackBelowTheirFramesAndKeepThem) {
  std::mutex mu;
  Condition cv;
  uintptr_t deepest = 0;
  int waiting = 0;
  bool go = false, intact = false, ended = false;
  Fibers fibers([&] {
    std::lock_guard lock(mu);
    go = true;
    cv.notify_all();
  });
  ASSERT_TRUE(fibers.spawn([&] {
    auto* frame = static_cast<char*>(alloca(8192));
    for (size_t i = 0; i < 8192; ++i) frame[i] = static_cast<char>(i * 7);
    const uintptr_t low = deep(40);
    std::unique_lock lock(mu);
    deepest = low;
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
    bool same = true;
    for (size_t i = 0; i < 8192; ++i) same = same && frame[i] == static_cast<char>(i * 7);
    intact = same;
    ended = true;
    cv.notify_all();
  }));
  ASSERT_TRUE(eventually(mu, cv, [&] { return waiting == 1; }));
  // Its pages stay while only a few others wait beside it...
  EXPECT_TRUE(resident(deepest));
  // ...and go once its worker holds more parked fibers than it keeps whole,
  // whatever the number of workers (at most 64 are kept in all).
  park_many(fibers, 80 * static_cast<int>(fiber::kMaxWorkers), mu, cv, waiting, go);
  ASSERT_TRUE(eventually(mu, cv, [&] { return waiting == 1 + 80 * static_cast<int>(fiber::kMaxWorkers); }));
  EXPECT_FALSE(resident(deepest));
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually(mu, cv, [&] { return ended && waiting == 1; }));
  EXPECT_TRUE(intact);
}

TEST(Fiber, ATimedWaitParksAndEndsAtItsDeadlineOrWhenNotified) {
  // Fibers with a deadline far off wait to be notified, and then as many
  // with a short one, started after them on the same workers (fibers go to
  // the workers in turn, so any kMaxWorkers in a row cover them all), must
  // time out meanwhile: a timed wait that held its thread would keep them
  // from running at all.
  constexpr int kEach = 5 * static_cast<int>(fiber::kMaxWorkers);
  std::mutex mu;
  Condition cv;
  Condition progress;
  int timed_out = 0, notified = 0, wrong = 0;
  bool go = false;
  Fibers fibers([&] {
    std::lock_guard lock(mu);
    go = true;
    cv.notify_all();
  });
  auto spawn = [&](bool far) {
    ASSERT_TRUE(fibers.spawn([&, far] {
      const auto thread = std::this_thread::get_id();
      const auto start = std::chrono::steady_clock::now();
      std::unique_lock lock(mu);
      const bool done = cv.wait_for(lock, far ? 60s : 20ms, [&] { return go; });
      if (std::this_thread::get_id() != thread) ++wrong;
      if (far) {
        notified += done;
      } else {
        timed_out += !done;
        if (std::chrono::steady_clock::now() - start < 20ms) ++wrong;
      }
      progress.notify_all();
    }));
  };
  for (int i = 0; i < kEach; ++i) spawn(true);
  for (int i = 0; i < kEach; ++i) spawn(false);
  ASSERT_TRUE(eventually(mu, progress, [&] { return timed_out == kEach; }));
  EXPECT_EQ(notified, 0);
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually(mu, progress, [&] { return notified == kEach; }));
  EXPECT_EQ(wrong, 0);
}

TEST(Fiber, AFiberWokenUnderALockStillHeldLeavesItsWorkerToTheOthers) {
  // A thread wakes a fiber while it holds the lock that the fiber waits
  // with, and then keeps it, as a thread that the scheduler puts aside there
  // does. Meanwhile a fiber on every worker is made ready, the woken one's
  // neighbour among them: each must run before the lock is let go, as the
  // woken fiber must not block its worker on the lock.
  constexpr int kOthers = static_cast<int>(fiber::kMaxWorkers);
  std::mutex held;
  Condition woken;
  bool waiting = false, go = false;  // under `held`
  std::mutex mu;
  Condition cv;
  bool others_go = false, first_done = false;  // under `mu`
  int others_ran = 0;
  Fibers fibers([&] {
    {
      std::lock_guard lock(held);
      go = true;
    }
    woken.notify_all();
    std::lock_guard lock(mu);
    others_go = true;
    cv.notify_all();
  });
  ASSERT_TRUE(fibers.spawn([&] {
    {
      std::unique_lock lock(held);
      waiting = true;
      woken.wait(lock, [&] { return go; });
    }
    std::lock_guard lock(mu);
    first_done = true;
    cv.notify_all();
  }));
  // Fibers go to the workers in turn: any kMaxWorkers in a row cover them all.
  for (int i = 0; i < kOthers; ++i) {
    ASSERT_TRUE(fibers.spawn([&] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return others_go; });
      ++others_ran;
      cv.notify_all();
    }));
  }
  std::unique_lock hold(held);
  for (int i = 0; i < 3000 && !waiting; ++i) {
    hold.unlock();
    std::this_thread::sleep_for(10ms);
    hold.lock();
  }
  ASSERT_TRUE(waiting);
  go = true;
  woken.notify_all();  // under the lock, which this thread keeps
  std::this_thread::sleep_for(50ms);  // the woken fiber runs, and finds the lock held
  bool all_ran;
  {
    std::unique_lock lock(mu);
    others_go = true;
    cv.notify_all();
    all_ran = cv.wait_for(lock, 10s, [&] { return others_ran == kOthers; });
  }
  hold.unlock();
  EXPECT_TRUE(all_ran) << "a worker stayed blocked on the lock its woken fiber waited for";
  EXPECT_TRUE(eventually(mu, cv, [&] { return first_done; }));
}

TEST(Fiber, AFiberThatFindsALockHeldByAThreadLeavesItsWorkerToTheOthers) {
  // A thread holds a lock that fibers on every worker take, and keeps it, as
  // a thread that the scheduler puts aside there does: the fibers placed
  // beside them must run meanwhile.
  constexpr int kEach = static_cast<int>(fiber::kMaxWorkers);
  std::mutex held;
  std::unique_lock hold(held);
  std::mutex mu;
  Condition cv;
  int took = 0, beside = 0;  // under `mu`
  Fibers fibers([&] {
    if (hold.owns_lock()) hold.unlock();
  });
  // Fibers go to the workers in turn: any kMaxWorkers in a row cover them all.
  for (int i = 0; i < kEach; ++i) {
    ASSERT_TRUE(fibers.spawn([&] {
      { auto lock = fiber::lock(held); }
      std::lock_guard lock(mu);
      ++took;
      cv.notify_all();
    }));
  }
  for (int i = 0; i < kEach; ++i) {
    ASSERT_TRUE(fibers.spawn([&] {
      std::lock_guard lock(mu);
      ++beside;
      cv.notify_all();
    }));
  }
  bool all_beside;
  {
    std::unique_lock lock(mu);
    all_beside = cv.wait_for(lock, 10s, [&] { return beside == kEach; });
  }
  hold.unlock();
  EXPECT_TRUE(all_beside) << "a worker stayed blocked on the lock its fiber took";
  EXPECT_TRUE(eventually(mu, cv, [&] { return took == kEach; }));
}

TEST(Fiber, AFiberThatHoldsItsWorkerPastTheLimitIsReportedAndAParkedOneIsNot) {
  // Margins wide enough for a busy machine, which may hold up a worker for a
  // while between two switches.
  static std::atomic<int> reports{0};
  fiber::set_hold_limit(200ms, [](std::chrono::microseconds held) {
    if (held >= 200ms) ++reports;
  });
  std::mutex mu;
  Condition cv;
  int ended = 0;
  Fibers fibers;  // each ends on its own
  ASSERT_TRUE(fibers.spawn([&] {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 600ms, [] { return false; });  // parked: holds nothing
    ++ended;
    cv.notify_all();
  }));
  ASSERT_TRUE(eventually(mu, cv, [&] { return ended == 1; }));
  EXPECT_EQ(reports.load(), 0);
  ASSERT_TRUE(fibers.spawn([&] {
    std::this_thread::sleep_for(600ms);  // holds its worker
    std::lock_guard lock(mu);
    ++ended;
    cv.notify_all();
  }));
  ASSERT_TRUE(eventually(mu, cv, [&] { return ended == 2; }));
  // Reported as it ends, just after it said so.
  for (int i = 0; i < 1000 && reports.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  fiber::set_hold_limit(0ms);
  EXPECT_EQ(reports.load(), 1);
}

TEST(Fiber, WaitsBlockTheThreadWhereParkingIsUnsafe) {
  struct Case {
    const char* name;
    std::function<bool()> probe;  // can_park() in that situation
    bool expected;
  };
  struct Unwinding {
    bool* seen;
    ~Unwinding() { *seen = fiber::can_park(); }
  };
  std::vector<Case> cases = {
      {"on a fiber", [] { return fiber::can_park(); }, true},
      {"in a catch handler",
       [] {
         try {
           throw std::runtime_error("x");
         } catch (const std::exception&) {
           return fiber::can_park();
         }
       },
       false},
      {"after the handler", [] {
         try {
           throw std::runtime_error("x");
         } catch (const std::exception&) {
         }
         return fiber::can_park();
       },
       true},
      {"while unwinding",
       [] {
         bool seen = true;
         try {
           Unwinding guard{&seen};
           throw std::runtime_error("x");
         } catch (const std::exception&) {
         }
         return seen;
       },
       false},
      {"in a NoPark scope",
       [] {
         fiber::NoPark pin;
         return fiber::can_park();
       },
       false},
      {"in an inactive NoPark scope",
       [] {
         fiber::NoPark pin(false);
         return fiber::can_park();
       },
       true},
  };
  EXPECT_FALSE(fiber::can_park()) << "on a plain thread";
  for (const Case& c : cases) {
    std::mutex mu;
    Condition cv;
    std::optional<bool> got;
    Fibers fibers;  // it ends on its own
    ASSERT_TRUE(fibers.spawn([&] {
      const bool can = c.probe();
      std::lock_guard lock(mu);
      got = can;
      cv.notify_all();
    }));
    ASSERT_TRUE(eventually(mu, cv, [&] { return got.has_value(); })) << c.name;
    EXPECT_EQ(*got, c.expected) << c.name;
  }

  // A wait in a catch handler blocks its thread and still ends when notified.
  std::mutex mu;
  Condition cv;
  bool go = false, waiting = false, ended = false;
  Fibers fibers([&] {
    std::lock_guard lock(mu);
    go = true;
    cv.notify_all();
  });
  ASSERT_TRUE(fibers.spawn([&] {
    try {
      throw std::runtime_error("x");
    } catch (const std::exception&) {
      std::unique_lock lock(mu);
      waiting = true;
      cv.notify_all();
      cv.wait(lock, [&] { return go; });
      ended = true;
      cv.notify_all();
    }
  }));
  ASSERT_TRUE(eventually(mu, cv, [&] { return waiting; }));
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  EXPECT_TRUE(eventually(mu, cv, [&] { return ended; }));
}

// The lowest address of the mapping that holds `at` (its stack, for a
// fiber's frame), from the process's map.
uintptr_t mapping_start(uintptr_t at) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    uintptr_t from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) == 2 && from <= at && at < to) return from;
  }
  return 0;
}

// A frame larger than a stack's guard, of which only the start (its lowest
// addresses) is filled, as a buffer is by a short read: unless every page of
// the frame is probed on the way down, that write skips the guard and lands
// in whatever is mapped below it.
[[gnu::noinline]] void large_frame(volatile char* sink) {
  volatile char frame[200 * 1024];
  for (size_t i = 0; i < 512; ++i) frame[i] = 1;
  *sink = frame[0];
}

// Goes down a kilobyte a frame until fewer than `left` bytes are left above
// `bottom`, then makes the large frame there.
[[gnu::noinline]] void overflow(uintptr_t bottom, size_t left, volatile char* sink) {
  volatile char pad[1024];
  pad[0] = 0;
  if (reinterpret_cast<uintptr_t>(&pad[0]) > bottom + left) {
    overflow(bottom, left, sink);
  } else {
    large_frame(sink);
  }
  *sink = static_cast<char>(*sink + pad[0]);
}

TEST(Fiber, AFrameThatOverflowsTheStackFaultsAndNeverReachesANeighbour) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps large locals off the stack";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fiber with 56 KiB of stack left makes a 200 KiB frame, while neighbours
  // whose stacks were mapped just before and after it wait with a pattern at
  // the top of theirs. It must fault, every time; should it come back, it
  // says whether a neighbour's stack changed.
  EXPECT_EXIT(
      {
        std::mutex mu;
        Condition cv;
        int waiting = 0;
        std::vector<volatile char*> patterns;
        auto neighbour = [&] {
          auto* pattern = static_cast<volatile char*>(alloca(32 * 1024));
          for (size_t i = 0; i < 32 * 1024; ++i) pattern[i] = static_cast<char>(i * 13);
          std::unique_lock lock(mu);
          patterns.push_back(pattern);
          ++waiting;
          cv.notify_all();
          cv.wait(lock, [] { return false; });
        };
        volatile char sink = 0;
        std::atomic<bool> back{false};
        for (int i = 0; i < 16; ++i) (void)fiber::spawn(neighbour);
        (void)fiber::spawn([&] {
          {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return waiting == 32; });
          }
          const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
          overflow(mapping_start(here), 56 * 1024, &sink);
          back = true;
        });
        for (int i = 0; i < 16; ++i) (void)fiber::spawn(neighbour);
        for (int i = 0; i < 500 && !back; ++i) std::this_thread::sleep_for(10ms);
        std::lock_guard lock(mu);
        for (volatile char* pattern : patterns) {
          for (size_t i = 0; i < 32 * 1024; ++i) {
            if (pattern[i] != static_cast<char>(i * 13)) _exit(2);
          }
        }
        _exit(back ? 1 : 3);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
}

// Runs `body` in a forked child, whose exit status is the result (0: pass).
template <class F>
void in_child(F body) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    fiber::after_fork_in_child();  // as the process's fork handler does
    alarm(60);
    _exit(body());
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

size_t virtual_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stoul(line.substr(7)) * 1024;
  }
  return 0;
}

TEST(Fiber, ASpawnThatGetsNoWorkerOrNoStackFailsAloneSayingWhy) {
  if (!testing::may_limit_threads()) GTEST_SKIP() << "needs root, to run as a user of its own";
  in_child([] {
    const rlimit none{0, 0};
    if (!testing::become_user_of_its_own() || setrlimit(RLIMIT_NPROC, &none) != 0) return 100;
    auto refused = fiber::spawn([] {});
    if (refused || !refused.error().is(fiber::kNoWorker)) return 1;
    if (refused.error().message() != std::strerror(EAGAIN)) return 2;
    return 0;
  });
#if !defined(__SANITIZE_ADDRESS__)  // it maps memory of its own per fiber, which the limit refuses
  in_child([] {
    std::mutex mu;
    Condition cv;
    bool go = false, ran = false;
    Fibers fibers([&] {
      std::lock_guard lock(mu);
      go = true;
      cv.notify_all();
    });
    // The first fiber starts the workers and holds the only stack.
    if (!fibers.spawn([&] {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return go; });
        })) {
      return 1;
    }
    const size_t room = virtual_bytes() + 64 * 1024;
    const rlimit limit{room, room};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 100;
    auto refused = fibers.spawn([&] { ran = true; });
    if (refused || !refused.error().is(fiber::kNoStack)) return 2;
    if (refused.error().message() != std::strerror(ENOMEM)) return 3;
    {
      std::lock_guard lock(mu);
      go = true;
    }
    cv.notify_all();
    std::this_thread::sleep_for(50ms);
    return ran ? 4 : 0;
  });
#endif
}

}  // namespace
}  // namespace tarn
