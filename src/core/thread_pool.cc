#include "core/thread_pool.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

namespace tarn {
namespace {

struct SharedPool {
  pid_t pid;
  ThreadPool* pool;
};

std::atomic<SharedPool*> g_shared{nullptr};

}  // namespace

size_t default_pool_threads() {
  if (const char* env = std::getenv("TARN_POOL_THREADS"); env != nullptr) {
    size_t n = 0;
    const char* end = env + std::strlen(env);
    auto [ptr, ec] = std::from_chars(env, end, n);
    if (ec == std::errc() && ptr == end && n > 0) return n;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<size_t>(count);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

ThreadPool& ThreadPool::shared() {
  const pid_t pid = getpid();
  SharedPool* current = g_shared.load(std::memory_order_acquire);
  while (current == nullptr || current->pid != pid) {
    // No lock here: a lock held by another thread at fork time would stay
    // held in the child. Racing creators agree through the exchange; the
    // loser joins its own pool. A pool left over from the parent is leaked,
    // as its threads and lock state belong to another process.
    auto* candidate = new SharedPool{pid, nullptr};
    candidate->pool = new ThreadPool(default_pool_threads());
    if (g_shared.compare_exchange_strong(current, candidate, std::memory_order_acq_rel)) {
      return *candidate->pool;
    }
    delete candidate->pool;
    delete candidate;
  }
  return *current->pool;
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
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void ThreadPool::submit(std::function<void()> task) {
  if (workers_.empty()) {
    task();
    return;
  }
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void ThreadPool::run() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left to run
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

void ThreadPool::parallel_for(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  struct State {
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
    std::mutex mu;
    std::condition_variable cv;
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

struct TaskThreads::State {
  explicit State(std::chrono::milliseconds limit) : idle_limit(limit) {}

  const std::chrono::milliseconds idle_limit;
  std::mutex mu;
  std::condition_variable handed;
  std::deque<std::function<void()>> handed_over;  // one per idle thread woken for it
  size_t threads = 0;
  size_t idle = 0;  // waiting, and not yet handed a task
};

void TaskThreads::work(const std::shared_ptr<State>& state, std::function<void()> task) {
  State& s = *state;
  for (;;) {
    task();
    task = nullptr;  // what the task holds goes before the thread idles
    std::unique_lock lock(s.mu);
    ++s.idle;
    if (!s.handed.wait_for(lock, s.idle_limit, [&] { return !s.handed_over.empty(); })) {
      --s.idle;
      --s.threads;
      return;
    }
    task = std::move(s.handed_over.front());  // `run` took this thread off `idle`
    s.handed_over.pop_front();
  }
}

TaskThreads::TaskThreads(std::chrono::milliseconds idle_limit)
    : state_(std::make_shared<State>(idle_limit)) {}

bool TaskThreads::run(std::function<void()> task, std::string& error) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.idle > 0) {
    --s.idle;
    s.handed_over.push_back(std::move(task));
    s.handed.notify_one();
    return true;
  }
  try {
    std::thread(work, state_, std::move(task)).detach();
  } catch (const std::system_error& e) {
    error = e.what();
    return false;
  }
  ++s.threads;
  return true;
}

size_t TaskThreads::threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

}  // namespace tarn
