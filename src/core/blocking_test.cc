#include "core/blocking.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <string>
#include <system_error>
#include <mutex>
#include <ostream>
#include <thread>

#include "core/cancel.h"
#include "core/condition.h"
#include "core/fiber.h"
#include "core/single_flight.h"
#include "core/thread_pool.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;

TEST(RunBlocking, OnAPlainThreadTheWorkRunsHere) {
  const auto here = std::this_thread::get_id();
  EXPECT_EQ(run_blocking([] { return std::this_thread::get_id(); }), here);
}

TEST(RunBlocking, LongWorkHoldsUpNeitherItsFibersWorkerNorLaterWork) {
  // More long pieces of work than CPUs, each from a fiber, hold their pool
  // threads until released; meanwhile fibers on the same workers run, and
  // their work, not marked short, gets threads of its own. Each piece runs off its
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

// A fresh pool that takes the process to have `cpus` CPUs for the test's
// length, then the usual one again.
class FreshPool {
 public:
  explicit FreshPool(size_t cpus, void (*before_thread_start)() = nullptr) {
    reset_blocking_pool_for_testing(cpus, before_thread_start);
  }
  ~FreshPool() { reset_blocking_pool_for_testing(0); }
  FreshPool(const FreshPool&) = delete;
  FreshPool& operator=(const FreshPool&) = delete;
};

// What the test and its fibers share; held by the fibers too, so that none
// touches the test's frame however late it runs.
struct Shared {
  std::mutex mu;
  Condition cv;
  std::atomic<bool> released{false};  // changed under `mu`
  int started = 0, done = 0, step = 0;
  bool ran = false, right = false;
  std::chrono::steady_clock::duration waited{};

  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  template <class P>
  bool wait_for(P done_now, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, done_now);
  }
  void count(int& n) {
    std::lock_guard lock(mu);
    ++n;
    cv.notify_all();
  }
};

// Thread starts of the pool that the calling code made on a fiber, and so
// on that fiber's worker, where a start that blocks in the kernel would hold
// up every fiber of the worker.
std::atomic<int> g_starts_on_fibers{0};

void count_starts_on_fibers() {
  if (fiber::current() != nullptr) ++g_starts_on_fibers;
}

// Runs short work on a new fiber, within a ShortWork mark: whether it ran
// off the fiber's worker, under the fiber's cancellation token, on a thread
// of the short lane, is `right`; how long it waited to start, `waited`.
void spawn_short(const std::shared_ptr<Shared>& st) {
  ASSERT_TRUE(fiber::spawn([st] {
    CancelToken token;
    CancelScope scope(&token);
    ShortWork brief(true);
    const auto fiber_thread = std::this_thread::get_id();
    const auto queued = std::chrono::steady_clock::now();
    const bool ok = run_blocking([&] {
      {
        std::lock_guard lock(st->mu);
        st->waited = std::chrono::steady_clock::now() - queued;
      }
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      return std::this_thread::get_id() != fiber_thread && current_cancel_token() == &token &&
             std::string(name) == "tarn-short";
    });
    std::lock_guard lock(st->mu);
    st->ran = true;
    st->right = ok;
    st->cv.notify_all();
  }));
}

struct LongWorkCase {
  int longs;
  size_t cpus;
  bool computes;  // else it waits, as on a slow disk
};

void PrintTo(const LongWorkCase& c, std::ostream* os) {
  *os << c.longs << (c.computes ? " computing" : " waiting") << " on " << c.cpus << " CPUs";
}

class ShortLane : public ::testing::TestWithParam<LongWorkCase> {};

TEST_P(ShortLane, ShortWorkRunsWhileLongWorkKeepsItsThreads) {
  // The long pieces end only once the short piece has run, so a short piece
  // queued behind them would never run: the test fails at its limit, then
  // lets them go. Queued behind long work that the lane then grows past, it
  // would wait for the long lane's look at its threads, which gives a thread
  // more only to work that has waited behind a taken one for a while: over a
  // second, for work that waits as on a slow disk; so the short piece must
  // start within a second, on the short lane.
  const LongWorkCase c = GetParam();
  g_starts_on_fibers = 0;
  FreshPool pool(c.cpus, count_starts_on_fibers);
  auto st = std::make_shared<Shared>();
  for (int i = 0; i < c.longs; ++i) {
    ASSERT_TRUE(fiber::spawn([st, computes = c.computes] {
      run_blocking([&] {
        st->count(st->started);
        if (computes) {
          while (!st->released.load()) {
          }
        } else {
          std::unique_lock lock(st->mu);
          st->cv.wait(lock, [&] { return st->released.load(); });
        }
      });
      st->count(st->done);
    }));
  }
  const int running = std::min<int>(c.longs, static_cast<int>(c.cpus));
  const bool longs_run = st->wait_for([&] { return st->started >= running; });
  spawn_short(st);
  const bool served = longs_run && st->wait_for([&] { return st->ran; });
  const int done_first = st->done;
  st->release();
  ASSERT_TRUE(st->wait_for([&] { return st->done == c.longs && st->ran; }, 120s));
  EXPECT_TRUE(longs_run);
  EXPECT_TRUE(served) << "the short work waited behind the long work";
  EXPECT_LE(st->waited, 1s) << "the short work waited "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(st->waited).count()
                            << " ms to start";
  EXPECT_EQ(done_first, 0);
  EXPECT_TRUE(st->right) << "the short work ran on its fiber's worker, under another token or off the short lane";
  EXPECT_EQ(g_starts_on_fibers, 0) << "threads started on fibers' workers";
}

INSTANTIATE_TEST_SUITE_P(BehindLongWork, ShortLane,
                         ::testing::Values(LongWorkCase{9, 8, false}, LongWorkCase{70, 8, false},
                                           LongWorkCase{9, 1, false}, LongWorkCase{70, 1, false},
                                           LongWorkCase{9, 8, true}, LongWorkCase{2, 1, true}),
                         [](const auto& info) {
                           return std::to_string(info.param.longs) + "_on_" + std::to_string(info.param.cpus) +
                                  "_cpus_" + (info.param.computes ? "computing" : "waiting");
                         });

TEST(RunBlocking, ShortWorkMarksItsOwnFiberWithinItsScopeOnly) {
  // With one CPU, the short lane's only thread is kept by a short piece.
  // Meanwhile another fiber, inside a ShortWork scope, parks; a third's
  // work, and then the second's after its scope, go to the long lane and
  // run: had the mark reached them, they would wait behind the kept piece.
  FreshPool pool(1);
  auto st = std::make_shared<Shared>();
  st->right = true;  // all went off their fibers' workers
  ASSERT_TRUE(fiber::spawn([st] {
    ShortWork brief(true);
    const auto fiber_thread = std::this_thread::get_id();
    const auto ran_on = run_blocking([&] {
      st->count(st->started);
      std::unique_lock lock(st->mu);
      st->cv.wait(lock, [&] { return st->released.load(); });
      return std::this_thread::get_id();
    });
    std::lock_guard lock(st->mu);
    st->right = st->right && ran_on != fiber_thread;
    ++st->done;
    st->cv.notify_all();
  }));
  const bool kept = st->wait_for([&] { return st->started == 1; });
  auto off_thread = [] {
    const auto here = std::this_thread::get_id();
    return run_blocking([] { return std::this_thread::get_id(); }) != here;
  };
  auto next_step = [](Shared& st, bool off) {
    std::lock_guard lock(st.mu);
    st.right = st.right && off;
    ++st.step;
    st.cv.notify_all();
  };
  ASSERT_TRUE(fiber::spawn([st, off_thread, next_step] {
    {
      ShortWork brief(true);
      next_step(*st, true);  // 1: the third may run
      std::unique_lock lock(st->mu);
      st->cv.wait(lock, [&] { return st->step >= 2; });
    }
    next_step(*st, off_thread());  // 3
  }));
  ASSERT_TRUE(fiber::spawn([st, off_thread, next_step] {
    {
      std::unique_lock lock(st->mu);
      st->cv.wait(lock, [&] { return st->step >= 1; });
    }
    next_step(*st, off_thread());  // 2
  }));
  const bool others_ran = st->wait_for([&] { return st->step == 3; });
  st->release();
  ASSERT_TRUE(st->wait_for([&] { return st->step == 3 && st->done == 1; }, 120s));
  EXPECT_TRUE(kept);
  EXPECT_TRUE(others_ran) << "work outside the mark waited behind short work";
  EXPECT_TRUE(st->right);
}

// The thread-start hook of the next test: the first start waits until a
// second one begins, or a limit passes.
std::mutex g_start_mu;
std::condition_variable g_start_cv;
int g_starts = 0;
bool g_second_began = false;
bool g_second_in_time = false;  // began while the first was held

void hold_first_start() {
  count_starts_on_fibers();
  std::unique_lock lock(g_start_mu);
  if (++g_starts == 1) {
    g_start_cv.notify_all();
    g_second_in_time = g_start_cv.wait_for(lock, 20s, [] { return g_second_began; });
  } else if (g_starts == 2) {
    g_second_began = true;
    g_start_cv.notify_all();
  }
}

TEST(RunBlocking, AThreadStartThatBlocksHoldsUpNoFiberNorTheOtherLane) {
  // A thread's start may block in the kernel for long on a loaded machine.
  // While the long lane's first start is held, a fiber on the same worker as
  // the one whose work it is for runs, and its short work gets a thread.
  {
    std::lock_guard lock(g_start_mu);
    g_starts = 0;
    g_second_began = false;
    g_second_in_time = false;
  }
  g_starts_on_fibers = 0;
  FreshPool pool(2, hold_first_start);
  auto st = std::make_shared<Shared>();
  ASSERT_TRUE(fiber::spawn([st] {
    run_blocking([] {});
    st->count(st->done);
  }));
  // Consecutive fibers go to consecutive workers, round the workers: the
  // short one goes where the long one is.
  const size_t workers = std::min(usable_cpus(), fiber::kMaxWorkers);
  for (size_t i = 1; i < workers; ++i) ASSERT_TRUE(fiber::spawn([] {}));
  ASSERT_TRUE(fiber::spawn([st] {
    ShortWork brief(true);
    run_blocking([] {});
    st->count(st->done);
  }));
  ASSERT_TRUE(st->wait_for([&] { return st->done == 2; }, 120s));
  std::lock_guard lock(g_start_mu);
  EXPECT_TRUE(g_second_in_time) << "the second start waited for the first";
  EXPECT_EQ(g_starts_on_fibers, 0) << "threads started on fibers' workers";
}

// The thread-start hook of the next test: the first start is held until
// the test lets it go; then every start is refused, as by a thread limit.
bool g_let_go = false;

void hold_then_refuse() {
  std::unique_lock lock(g_start_mu);
  if (++g_starts == 1) {
    g_start_cv.notify_all();
    g_start_cv.wait(lock, [] { return g_let_go; });
  }
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

TEST(RunBlocking, WithNoThreadEachWaiterRunsItsOwnWork) {
  // While the lane's first start is held, two fibers queue work: the first
  // one's waits for a start that the second has begun and makes with the
  // work it queued. Once the system refuses the thread, each runs its own
  // work (the two in either order): had one thread run both in the order
  // queued, the first would wait for the second's, queued behind it, for
  // ever.
  {
    std::lock_guard lock(g_start_mu);
    g_starts = 0;
    g_let_go = false;
  }
  FreshPool pool(1, hold_then_refuse);
  auto st = std::make_shared<Shared>();
  // Reachable for good, as a flight is never freed.
  static SingleFlight flight;
  st->right = true;  // each piece ran on the fiber that queued it
  auto note = [](Shared& st, bool own) {
    std::lock_guard lock(st.mu);
    st.right = st.right && own;
  };
  ASSERT_TRUE(fiber::spawn([st, note] {
    fiber::Fiber* const me = fiber::current();
    run_blocking([&] {
      note(*st, fiber::current() == me);
      SingleFlight::Turn turn = flight.begin();
    });
    st->count(st->done);
  }));
  {
    std::unique_lock lock(g_start_mu);
    ASSERT_TRUE(g_start_cv.wait_for(lock, 20s, [] { return g_starts == 1; }));
  }
  ASSERT_TRUE(fiber::spawn([st, note] {
    fiber::Fiber* const me = fiber::current();
    SingleFlight::Turn turn = flight.begin();
    st->count(st->step);
    run_blocking([&] { note(*st, fiber::current() == me); });
    turn.done();
    st->count(st->done);
  }));
  ASSERT_TRUE(st->wait_for([&] { return st->step == 1; }));
  // Time for the second fiber to queue its work behind the first's.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(g_start_mu);
    g_let_go = true;
    g_start_cv.notify_all();
  }
  EXPECT_TRUE(st->wait_for([&] { return st->done == 2; })) << "the work waited for ever";
  EXPECT_TRUE(st->right);
}

}  // namespace
}  // namespace tarn
