#include "core/thread_pool.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "core/blocking.h"
#include "core/condition.h"
#include "core/single_flight.h"

namespace tarn {
struct ProcessPool::Made {
  Made(pid_t pid, ThreadPool* pool) : pid(pid), pool(pool) {}

  const pid_t pid;
  ThreadPool* const pool;
};

namespace {
constinit ProcessPool g_shared{default_pool_threads};
}  // namespace

size_t default_pool_threads() {
  if (const char* env = std::getenv("TARN_POOL_THREADS"); env != nullptr) {
    size_t n = 0;
    const char* end = env + std::strlen(env);
    auto [ptr, ec] = std::from_chars(env, end, n);
    if (ec == std::errc() && ptr == end && n > 0) return n;
  }
  return usable_cpus();
}

size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<size_t>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

ThreadPool& ThreadPool::shared() { return g_shared.get(); }

ThreadPool& ProcessPool::get() {
  const pid_t pid = getpid();
  // No lock here that outlives its process: a lock held by another thread
  // at fork time would stay held in the child, which is why the flight's
  // starts, and the pool, are per process. One caller starts the workers and
  // the others wait for its pool: pools made in a race and thrown away had
  // briefly cost a thread per worker for each racing caller (hundreds, when
  // every submission asks at once). A pool left over from the parent is
  // leaked, as its threads and lock state belong to another process.
  while (true) {
    Made* current = made_.load(std::memory_order_acquire);
    if (current != nullptr && current->pid == pid) return *current->pool;
    // A failed start (the exception goes to its caller) is tried again by
    // whoever asks next, its waiters included.
    SingleFlight::Turn turn = starting_.begin();
    if (!turn.mine()) continue;
    current = made_.load(std::memory_order_acquire);
    if (current != nullptr && current->pid == pid) return *current->pool;
    // A thread's start can block in the kernel for long: not on a fiber's
    // worker, which other fibers share (run_blocking runs it here anywhere
    // else, or where the blocking pool has no thread either).
    std::exception_ptr error;
    ThreadPool* pool = run_blocking([&]() -> ThreadPool* {
      try {
        return new ThreadPool(threads_());
      } catch (...) {
        error = std::current_exception();
        return nullptr;
      }
    });
    if (error) std::rethrow_exception(error);
    made_.store(new Made(pid, pool), std::memory_order_release);
    turn.done();
    return *pool;
  }
}

ThreadPool::ThreadPool(size_t threads) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    try {
      workers_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      break;  // the system refuses threads now: make do with those that started
    }
  }
}

ThreadPool::~ThreadPool() {
  // Each worker ends once it finds nothing left, after every task queued.
  for (size_t i = 0; i < workers_.size(); ++i) posted_.post();
  for (std::thread& t : workers_) t.join();
}

void ThreadPool::submit(std::function<void()> task) {
  if (workers_.empty()) {
    task();
    return;
  }
  auto* t = new Task{std::move(task)};
  t->next = inbox_.load(std::memory_order_relaxed);
  while (!inbox_.compare_exchange_weak(t->next, t, std::memory_order_release,
                                       std::memory_order_relaxed)) {
  }
  posted_.post();
}

ThreadPool::Task* ThreadPool::take() {
  std::lock_guard lock(mu_);
  if (queue_ == nullptr) {
    // Reversed, the inbox's newest-first list runs oldest first.
    for (Task* t = inbox_.exchange(nullptr, std::memory_order_acquire); t != nullptr;) {
      Task* next = t->next;
      t->next = queue_;
      queue_ = t;
      t = next;
    }
  }
  Task* t = queue_;
  if (t != nullptr) queue_ = t->next;
  return t;
}

void ThreadPool::run() {
  while (true) {
    posted_.wait();
    // A post counts a task pushed before it, or the pool's stop: as many
    // waits as posts, so a worker finds nothing only when it is told to end.
    std::unique_ptr<Task> task(take());
    if (task == nullptr) return;
    task->run();
  }
}

void ThreadPool::parallel_for(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  struct State {
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
    std::mutex mu;
    Condition cv;  // a caller on a fiber parks while the workers finish
  };
  auto state = std::make_shared<State>();
  // Each helper claims indices until none are left, so a helper that starts
  // late finds nothing to do and never touches `fn` after we return.
  auto drain = [state, n, &fn] {
    size_t finished = 0;
    for (size_t i; (i = state->next.fetch_add(1)) < n;) {
      fn(i);
      ++finished;
    }
    if (finished > 0 && state->done.fetch_add(finished) + finished == n) {
      std::lock_guard lock(state->mu);
      state->cv.notify_all();
    }
  };
  const size_t helpers = std::min(size(), n - 1);
  for (size_t h = 0; h < helpers; ++h) submit(drain);
  drain();
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->done.load() == n; });
}

}  // namespace tarn
