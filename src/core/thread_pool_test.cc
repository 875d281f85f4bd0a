#include "core/thread_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "core/condition.h"
#include "core/fiber.h"
#include "testing/thread_limit.h"

namespace tarn {

// The pool's lock, which its threads hold for a moment as they take a task.
struct ThreadPoolLockForTesting {
  static std::mutex& of(ThreadPool& pool) { return pool.mu_; }
};

namespace {

using namespace std::chrono_literals;

TEST(ThreadPool, ParallelForRunsEveryIndexOnce) {
  for (size_t threads : {1u, 3u, 8u}) {
    ThreadPool pool(threads);
    std::vector<std::atomic<int>> hits(1000);
    pool.parallel_for(hits.size(), [&](size_t i) { hits[i].fetch_add(1); });
    for (size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << i;
    pool.parallel_for(0, [](size_t) { FAIL(); });
  }
}

TEST(ThreadPool, SubmittedTasksRunBeforeTheDestructorReturns) {
  std::atomic<int> ran{0};
  {
    ThreadPool pool(2);
    for (int i = 0; i < 100; ++i) pool.submit([&] { ran.fetch_add(1); });
  }
  EXPECT_EQ(ran.load(), 100);
}

TEST(ThreadPool, FibersQueueWorkWhileAThreadOfThePoolHoldsItsLock) {
  // A thread of the pool holds its lock, and the scheduler puts it aside
  // there, as it may on a busy machine. Fibers on every worker queue work
  // meanwhile: one that waited for the lock would block its worker, and
  // every fiber placed on it, until that thread ran again.
  ThreadPool pool(2);
  const int n = 2 * static_cast<int>(fiber::kMaxWorkers);  // every worker, in turn
  std::mutex mu;
  Condition cv;
  int queued = 0, ran = 0;  // under `mu`
  bool all_queued = false;
  {
    std::lock_guard held(ThreadPoolLockForTesting::of(pool));
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(fiber::spawn([&] {
        pool.submit([&] {
          std::lock_guard lock(mu);
          ++ran;
          cv.notify_all();
        });
        std::lock_guard lock(mu);
        ++queued;
        cv.notify_all();
      }));
    }
    std::unique_lock lock(mu);
    all_queued = cv.wait_for(lock, 10s, [&] { return queued == n; });
  }
  std::unique_lock lock(mu);
  EXPECT_TRUE(all_queued) << "a fiber waited on its worker for the pool's lock";
  EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return queued == n && ran == n; }));
}

TEST(ThreadPool, SharedPoolIsRebuiltInAForkedChild) {
  ThreadPool& parent = ThreadPool::shared();
  std::atomic<size_t> sum{0};
  parent.parallel_for(10, [&](size_t i) { sum += i; });
  ASSERT_EQ(sum.load(), 45u);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ThreadPool& pool = ThreadPool::shared();
    std::atomic<size_t> s{0};
    pool.parallel_for(100, [&](size_t i) { s += i; });
    _exit(&pool != &parent && s.load() == 4950 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(&ThreadPool::shared(), &parent);
}

TEST(ProcessPool, CallersAskingAtOnceShareOnePool) {
  static std::atomic<int> made{0};
  static constinit ProcessPool pool{[]() -> size_t {
    made.fetch_add(1);
    return 2;
  }};
  std::atomic<bool> go{false};
  std::vector<ThreadPool*> got(16, nullptr);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < got.size(); ++i) {
    callers.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      got[i] = &pool.get();
    });
  }
  go = true;
  for (auto& t : callers) t.join();
  EXPECT_EQ(made.load(), 1);  // no pool was made and thrown away
  for (ThreadPool* p : got) EXPECT_EQ(p, got[0]);
  EXPECT_EQ(got[0]->size(), 2u);
}

TEST(ProcessPool, CallersOnFibersWaitForItsWorkersWithoutHoldingTheirOwn) {
  // The workers' start is held until a fiber on every fiber worker has run
  // beside the callers waiting for it: a caller that kept its worker, to
  // start the workers or to wait for them, would keep such a fiber from
  // running. The test then lets the start go, whatever happened.
  struct Shared {
    std::mutex mu;
    Condition cv;
    std::condition_variable released;  // blocks the maker's thread, fiber or not
    bool making = false, release = false;
    std::thread::id maker, first_fiber;
    int beside = 0, got = 0;
    std::vector<ThreadPool*> pools;
  };
  static Shared* st = new Shared;  // the pool's maker reaches it with no capture
  static constinit ProcessPool pool{[]() -> size_t {
    std::unique_lock lock(st->mu);
    st->making = true;
    st->maker = std::this_thread::get_id();
    st->cv.notify_all();
    // As a start slowed by the kernel would.
    st->released.wait(lock, [] { return st->release; });
    return 1;
  }};
  auto wait = [](auto done, std::chrono::seconds limit) {
    std::unique_lock lock(st->mu);
    return st->cv.wait_for(lock, limit, done);
  };
  ASSERT_TRUE(fiber::spawn([] {
    {
      std::lock_guard lock(st->mu);
      st->first_fiber = std::this_thread::get_id();
    }
    ThreadPool* p = &pool.get();
    std::lock_guard lock(st->mu);
    st->pools.push_back(p);
    ++st->got;
    st->cv.notify_all();
  }));
  const bool making = wait([] { return st->making; }, std::chrono::seconds(20));
  // Round robin: twice the workers places callers and then fibers beside
  // them on every worker.
  const int n = 2 * static_cast<int>(std::min(usable_cpus(), fiber::kMaxWorkers));
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(fiber::spawn([] {
      ThreadPool* p = &pool.get();
      std::lock_guard lock(st->mu);
      st->pools.push_back(p);
      ++st->got;
      st->cv.notify_all();
    }));
  }
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(fiber::spawn([] {
      std::lock_guard lock(st->mu);
      ++st->beside;
      st->cv.notify_all();
    }));
  }
  const bool beside_ran = wait([&] { return st->beside == n; }, std::chrono::seconds(20));
  {
    std::lock_guard lock(st->mu);
    st->release = true;
    st->released.notify_all();
  }
  ASSERT_TRUE(wait([&] { return st->got == n + 1; }, std::chrono::seconds(120)));
  std::lock_guard lock(st->mu);
  EXPECT_TRUE(making);
  EXPECT_TRUE(beside_ran) << "a caller kept its fiber worker";
  EXPECT_NE(st->maker, st->first_fiber) << "the workers started on a fiber worker";
  for (ThreadPool* p : st->pools) EXPECT_EQ(p, st->pools[0]);
}

// Runs `body` in a forked child that acts as a user of its own, so that
// RLIMIT_NPROC, which counts that user's threads, can refuse the pool's
// threads; the child's exit status is the result (0: pass).
template <class F>
void as_limited_user(F body) {
  if (!testing::may_limit_threads()) GTEST_SKIP() << "needs root, to run as a user of its own";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!testing::become_user_of_its_own()) _exit(100);
    _exit(body());
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

bool limit_threads(rlim_t n) {
  const rlimit limit{n, n};
  return setrlimit(RLIMIT_NPROC, &limit) == 0;
}

// Whether the pool runs every index of a parallel_for and every submitted task.
bool does_the_work(ThreadPool& pool) {
  std::atomic<size_t> sum{0};
  pool.parallel_for(100, [&](size_t i) { sum += i; });
  std::mutex mu;
  std::condition_variable cv;
  int ran = 0;
  for (int i = 0; i < 20; ++i) {
    pool.submit([&] {
      std::lock_guard lock(mu);
      ++ran;
      cv.notify_all();
    });
  }
  std::unique_lock lock(mu);
  const bool all = cv.wait_for(lock, std::chrono::seconds(30), [&] { return ran == 20; });
  return sum.load() == 4950 && all;
}

TEST(ThreadPool, WorksWithTheThreadsTheSystemGrants) {
  as_limited_user([] {
    // This process and five more threads, fewer when a sanitizer runs some
    // of its own: the others are refused.
    if (!limit_threads(6)) return 101;
    {
      ThreadPool pool(8);
      if (pool.size() == 0 || pool.size() > 5) return 1;
      if (!does_the_work(pool)) return 2;
    }
    // None at all: the work runs on the threads that hand it out.
    if (!limit_threads(0)) return 102;
    ThreadPool none(4);
    if (none.size() != 0) return 3;
    if (!does_the_work(none)) return 4;
    ThreadPool& shared = ThreadPool::shared();
    if (shared.size() != 0) return 5;
    if (!does_the_work(shared)) return 6;
    return 0;
  });
}

TEST(ThreadPool, DefaultThreadsFromTheEnvironment) {
  unsetenv("TARN_POOL_THREADS");
  const size_t cpus = default_pool_threads();
  ASSERT_GE(cpus, 1u);
  setenv("TARN_POOL_THREADS", "3", 1);
  EXPECT_EQ(default_pool_threads(), 3u);
  for (const char* bad : {"0", "-2", "x", "4x", ""}) {
    setenv("TARN_POOL_THREADS", bad, 1);
    EXPECT_EQ(default_pool_threads(), cpus) << bad;
  }
  unsetenv("TARN_POOL_THREADS");
}

// Polls `done` until it holds or `limit` passes; whether it held.
template <class F>
bool eventually(F done, std::chrono::seconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace
}  // namespace tarn
