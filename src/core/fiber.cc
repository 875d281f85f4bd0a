#include "core/fiber.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/context/detail/fcontext.hpp>

#include "core/cancel.h"
#include "core/thread_pool.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TARN_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define TARN_FIBER_TSAN 1
#endif

namespace tarn::fiber {
namespace {

// The switch itself is Boost.Context's lowest layer: a suspended flow of
// control is the stack pointer it was left at, which is also what a parked
// fiber's pages are trimmed below. (Its higher layer already jumps into a
// new stack as the object is made, a switch the sanitizers could not be
// told of, and keeps the stack pointer to itself.)
namespace bc = boost::context::detail;

// Room for the kit's deepest path with a wide margin: over the whole test
// suite (a TLS handshake that gRPC runs inline on the calling stack, the
// gRPC calls, the logger) a fiber's stack reached 76 KiB, and 188 KiB under
// AddressSanitizer, whose frames carry red zones. Only the pages a fiber
// touches cost memory. Copying, archiving and hashing run on other threads.
#if defined(TARN_FIBER_ASAN)
constexpr size_t kStackBytes = 1024 * 1024;
#else
constexpr size_t kStackBytes = 256 * 1024;
#endif

// Below each stack, never mapped readable: larger than any frame of ours
// (the largest buffers are 64 KiB, and kept off fiber stacks), so that even
// code built without probing a large frame's pages faults when it overflows
// rather than writing over whatever is mapped below. It costs address
// space only.
constexpr size_t kGuardBytes = 64 * 1024;

// Parked fibers that may keep the stack pages they touched, for the whole
// process (each worker keeps its share, at least kUntrimmedLeast): the
// oldest ones beyond give back their pages below the frames they wait in.
// A fiber resumed with its pages saves the page faults of touching them
// again, and with them the system call that gave them back: trimming every
// wait that lasted a moment (a call to a plane 200 ms away) cost as much
// system time as the submissions' own work. Only the fibers that make
// memory add up, thousands parked at once, are trimmed.
constexpr size_t kUntrimmedInProcess = 64;
constexpr size_t kUntrimmedLeast = 8;

// Stacks of ended fibers kept, with their pages, for the next ones: mapping
// and unmapping a stack per submission would take the process's memory-map
// lock in write mode every time, against every thread's page faults, and
// fresh pages fault in one at a time.
constexpr size_t kSpareStacks = 64;

size_t page_size() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

struct Stack {
  char* base = nullptr;  // the mapping, which begins with its guard
  size_t bytes = 0;      // the mapping's length

  char* bottom() const { return base + kGuardBytes; }
  char* top() const { return base + bytes; }
  size_t size() const { return bytes - kGuardBytes; }
};

Error system_error(const char* kind, int code) {
  return Error(std::system_category().message(code), kind);
}

Result<Stack> map_stack() {
  static_assert(kGuardBytes % 4096 == 0 && kStackBytes % 4096 == 0);
  const size_t bytes = kStackBytes + kGuardBytes;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (p == MAP_FAILED) return fail(system_error(kNoStack, errno));
  if (mprotect(p, kGuardBytes, PROT_NONE) != 0) {
    const int code = errno;
    munmap(p, bytes);
    return fail(system_error(kNoStack, code));
  }
  return Stack{static_cast<char*>(p), bytes};
}

// Gives the pages in [from, to) back to the system; they read as zero when
// touched again.
void release_pages(char* from, char* to) {
  const auto page = static_cast<uintptr_t>(page_size());
  const uintptr_t low = (reinterpret_cast<uintptr_t>(from) + page - 1) & ~(page - 1);
  const uintptr_t high = reinterpret_cast<uintptr_t>(to) & ~(page - 1);
  if (high > low) madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED);
}

std::atomic<void (*)()> g_on_workers_started{nullptr};

// The hold check (set_hold_limit): off while the limit is zero.
std::atomic<int64_t> g_hold_limit_us{0};
std::atomic<HoldReport> g_hold_report{nullptr};

// TARN_FIBER_HOLD_LIMIT_MS, read once as the first workers start.
void hold_limit_from_environment() {
  const char* text = std::getenv("TARN_FIBER_HOLD_LIMIT_MS");
  if (text == nullptr) return;
  char* end = nullptr;
  const long ms = std::strtol(text, &end, 10);
  if (end != text && *end == '\0' && ms > 0) {
    g_hold_limit_us.store(int64_t{ms} * 1000, std::memory_order_relaxed);
  }
}

// How long the calling thread has waited for a CPU while ready to run, from
// the kernel's scheduler statistics (zero where they cannot be read). The
// hold check takes it off a stretch: a worker that the kernel has set aside
// for other threads keeps no fiber from anything that those threads do not
// hold up too, and on a loaded machine that wait alone can pass the limit.
std::chrono::nanoseconds queued_time() {
  thread_local const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char text[96];
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return {};
  text[n] = '\0';
  unsigned long long running = 0, waiting = 0;
  if (std::sscanf(text, "%llu %llu", &running, &waiting) != 2) return {};
  return std::chrono::nanoseconds(waiting);
}

// The calling thread's CPU time: how much of a hold was work rather than a
// wait that blocked the thread.
std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// thread_cpu_time() when the worker resumed its running fiber.
thread_local std::chrono::nanoseconds t_slice_cpu{};

// The report goes out in one write, so that reports that several workers
// make at once do not mix their lines.
void write_hold(std::chrono::microseconds held) {
  const int64_t limit = g_hold_limit_us.load(std::memory_order_relaxed);
  const auto cpu = std::chrono::duration_cast<std::chrono::microseconds>(thread_cpu_time() - t_slice_cpu);
  char heading[192];
  const int length = std::snprintf(
      heading, sizeof heading,
      "tarn: a fiber held its worker thread for %.1f ms (limit %.1f ms; %.1f ms of it on a CPU); it "
      "then went on from here:\n",
      static_cast<double>(held.count()) / 1000, static_cast<double>(limit) / 1000,
      static_cast<double>(cpu.count()) / 1000);
  std::string report(heading, static_cast<size_t>(std::max(length, 0)));
  void* frames[24];
  const int depth = backtrace(frames, 24);
  if (char** lines = backtrace_symbols(frames, depth)) {
    for (int i = 0; i < depth; ++i) report.append(lines[i]).push_back('\n');
    std::free(lines);
  }
  for (size_t at = 0; at < report.size();) {
    const ssize_t n = ::write(STDERR_FILENO, report.data() + at, report.size() - at);
    if (n <= 0 && errno != EINTR) break;
    if (n > 0) at += static_cast<size_t>(n);
  }
}

struct Worker;
struct Scheduler;

}  // namespace

class Fiber {
 public:
  std::function<void()> body;
  Stack stack;
  Worker* worker = nullptr;
  bc::fcontext_t context = nullptr;  // where it resumes; null until it starts
  bc::fcontext_t home = nullptr;     // its worker's, while it runs
  bool finished = false;
  CancelToken* token = nullptr;  // its current token while it is switched out
  Fiber* next = nullptr;         // in its worker's ready queue
  // Parked with a deadline (park_until): what to do at it, and whether it is
  // among its worker's timers.
  Expiry* expiry = nullptr;
  Clock::time_point deadline;
  bool timed = false;
  bool short_work = false;  // set_short_work
  // Parked and still holding its stack pages: in its worker's list, oldest first.
  bool untrimmed = false;
  Fiber* older = nullptr;
  Fiber* newer = nullptr;
#if defined(TARN_FIBER_ASAN)
  void* fake_stack = nullptr;
#endif
#if defined(TARN_FIBER_TSAN)
  void* tsan = nullptr;
#endif
};

namespace {

thread_local Fiber* t_current = nullptr;
thread_local int t_no_park = 0;

struct Worker {
  Worker(Scheduler& s, size_t untrimmed_max) : scheduler(s), untrimmed_max(untrimmed_max) {}

  Scheduler& scheduler;
  const size_t untrimmed_max;

  // The ready queue, shared with every thread that wakes a fiber of this one.
  std::mutex mu;
  std::condition_variable cv;
  Fiber* head = nullptr;
  Fiber* tail = nullptr;
  bool idle = false;

  // The worker thread's own.
  Fiber* oldest = nullptr;  // parked fibers that still hold their pages
  Fiber* newest = nullptr;
  size_t untrimmed = 0;
  std::set<std::pair<Clock::time_point, Fiber*>> timers;  // parked with a deadline
  Clock::time_point slice_start;  // when the running fiber was resumed (hold check on)
  std::chrono::nanoseconds slice_queued{};  // queued_time() then
#if defined(TARN_FIBER_ASAN)
  void* fake_stack = nullptr;
  const void* stack_bottom = nullptr;
  size_t stack_size = 0;
#endif
#if defined(TARN_FIBER_TSAN)
  void* tsan = nullptr;
#endif

  void push(Fiber* f) {
    bool was_idle;
    {
      std::lock_guard lock(mu);
      f->next = nullptr;
      if (tail != nullptr) tail->next = f;
      else head = f;
      tail = f;
      was_idle = idle;
      idle = false;
    }
    if (was_idle) cv.notify_one();
  }

  void run();
  Fiber* next_ready();
  void fire_due_timers();
  void resume(Fiber* f);
  void retire(Fiber* f);
  void hold(Fiber* f);
  void unhold(Fiber* f);
  void trim_oldest();
};

struct Scheduler {
  std::mutex mu;  // starting workers, spare stacks
  Worker* workers[kMaxWorkers] = {};
  std::atomic<size_t> started{0};
  std::atomic<size_t> next{0};
  std::vector<Stack> spare;

  Result<Worker*> pick();
  Result<Stack> take_stack();
  void give_back(Stack stack);
};

// Never destroyed: workers run until the process ends. A forked child makes
// a fresh one.
Scheduler* g_scheduler = new Scheduler;

// Reports the stretch that the calling fiber is ending, when it was too long.
void check_hold(Fiber* f) {
  const int64_t limit = g_hold_limit_us.load(std::memory_order_relaxed);
  if (limit <= 0 || f->worker->slice_start == Clock::time_point()) return;
  const auto held = std::chrono::duration_cast<std::chrono::microseconds>(
      Clock::now() - f->worker->slice_start - (queued_time() - f->worker->slice_queued));
  if (held.count() <= limit) return;
  HoldReport report = g_hold_report.load(std::memory_order_acquire);
  (report != nullptr ? report : write_hold)(held);
}

// Leaves `f` for its worker: parked, or ended (`dying`), in which case it
// never comes back here.
void leave(Fiber* f, bool dying) {
  check_hold(f);
  Worker* w = f->worker;
#if defined(TARN_FIBER_ASAN)
  __sanitizer_start_switch_fiber(dying ? nullptr : &f->fake_stack, w->stack_bottom, w->stack_size);
#endif
#if defined(TARN_FIBER_TSAN)
  __tsan_switch_to_fiber(w->tsan, 0);
#endif
  f->home = bc::jump_fcontext(f->home, nullptr).fctx;
#if defined(TARN_FIBER_ASAN)
  __sanitizer_finish_switch_fiber(f->fake_stack, nullptr, nullptr);
#endif
  (void)dying;
  (void)w;
}

// The expiry of a fiber parked only until its deadline: nothing wakes it.
class Resume final : public Expiry {
 public:
  bool expire() override { return true; }
};

// How long a fiber that finds the lock it waited for still held parks
// before it tries again: at first, and at most.
constexpr auto kRelockFirst = std::chrono::microseconds(50);
constexpr auto kRelockAtMost = std::chrono::milliseconds(1);

// Takes `mu` for a fiber that can park: one just resumed from a park, whose
// waker may still hold `mu` (a notify under the lock), or one in `lock`. On
// a busy machine the scheduler may put the holder aside right there, for
// 100 ms and more: blocked on it, the worker would hold up every fiber made
// ready meanwhile. So the fiber tries the lock, and while it is held parks
// briefly and tries again; its worker runs the others, or idles.
void relock(Fiber* f, std::mutex& mu) {
  auto pause = std::chrono::duration_cast<Clock::duration>(kRelockFirst);
  while (!mu.try_lock()) {
    Resume resume;
    f->expiry = &resume;  // cleared by the worker before it resumes the fiber
    f->deadline = Clock::now() + pause;
    leave(f, /*dying=*/false);
    pause = std::min<Clock::duration>(pause * 2, kRelockAtMost);
  }
}

// A fiber's first frame; it never returns, as nothing lies above it.
void entry(bc::transfer_t from) {
  auto* f = static_cast<Fiber*>(from.data);
  f->home = from.fctx;
#if defined(TARN_FIBER_ASAN)
  Worker* w = f->worker;
  __sanitizer_finish_switch_fiber(nullptr, &w->stack_bottom, &w->stack_size);
#endif
  [f]() noexcept {
    f->body();
    f->body = nullptr;  // what it holds goes while the fiber may still wait
  }();
  f->finished = true;
  leave(f, /*dying=*/true);
  std::abort();  // a finished fiber is never resumed
}

void Worker::run() {
#if defined(TARN_FIBER_TSAN)
  tsan = __tsan_get_current_fiber();
#endif
  while (true) {
    Fiber* f = next_ready();
    if (f->timed) {
      timers.erase({f->deadline, f});
      f->timed = false;
    }
    f->expiry = nullptr;
    if (f->untrimmed) unhold(f);
    resume(f);
  }
}

// The next fiber to run, waiting for one to be woken or for a deadline.
Fiber* Worker::next_ready() {
  while (true) {
    fire_due_timers();
    std::unique_lock lock(mu);
    if (head != nullptr) {
      Fiber* f = head;
      head = f->next;
      if (head == nullptr) tail = nullptr;
      return f;
    }
    idle = true;
    if (timers.empty()) {
      cv.wait(lock);
    } else {
      cv.wait_until(lock, timers.begin()->first);
    }
    idle = false;
  }
}

// Outside the queue's lock: an expiry takes the lock of what its fiber waits
// on, which a thread may hold while it wakes a fiber of this worker.
void Worker::fire_due_timers() {
  if (timers.empty()) return;
  const auto now = Clock::now();
  while (!timers.empty() && timers.begin()->first <= now) {
    Fiber* f = timers.begin()->second;
    timers.erase(timers.begin());
    f->timed = false;
    if (f->expiry->expire()) push(f);
  }
}

// Lists a fiber that has just parked.
void Worker::hold(Fiber* f) {
  if (f->expiry != nullptr) {
    timers.emplace(f->deadline, f);
    f->timed = true;
  }
  f->untrimmed = true;
  f->older = newest;
  f->newer = nullptr;
  if (newest != nullptr) newest->newer = f;
  else oldest = f;
  newest = f;
  if (++untrimmed > untrimmed_max) trim_oldest();
}

void Worker::unhold(Fiber* f) {
  if (f->older != nullptr) f->older->newer = f->newer;
  else oldest = f->newer;
  if (f->newer != nullptr) f->newer->older = f->older;
  else newest = f->older;
  f->untrimmed = false;
  --untrimmed;
}

// Every page below the one the oldest listed fiber parked in: thousands of
// parked fibers cost their live frames (two pages at the kit's deepest
// wait), for a page fault per page touched again when one runs.
void Worker::trim_oldest() {
  Fiber* f = oldest;
  unhold(f);
  release_pages(f->stack.bottom(), static_cast<char*>(f->context));
}

void Worker::resume(Fiber* f) {
  void* data = nullptr;
  if (f->context == nullptr) {
    f->context = bc::make_fcontext(f->stack.top(), f->stack.size(), entry);
    data = f;
#if defined(TARN_FIBER_TSAN)
    f->tsan = __tsan_create_fiber(0);
#endif
  }
  t_current = f;
  CancelToken* own = exchange_current_cancel_token(f->token);
  if (g_hold_limit_us.load(std::memory_order_relaxed) > 0) {
    slice_start = Clock::now();
    slice_queued = queued_time();
    t_slice_cpu = thread_cpu_time();
  } else {
    slice_start = Clock::time_point();
  }
#if defined(TARN_FIBER_ASAN)
  __sanitizer_start_switch_fiber(&fake_stack, f->stack.bottom(), f->stack.size());
#endif
#if defined(TARN_FIBER_TSAN)
  __tsan_switch_to_fiber(f->tsan, 0);
#endif
  f->context = bc::jump_fcontext(f->context, data).fctx;
#if defined(TARN_FIBER_ASAN)
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
  f->token = exchange_current_cancel_token(own);
  t_current = nullptr;
  if (f->finished) {
    retire(f);
  } else {
    hold(f);
  }
}

void Worker::retire(Fiber* f) {
#if defined(TARN_FIBER_TSAN)
  __tsan_destroy_fiber(f->tsan);
#endif
  scheduler.give_back(f->stack);
  delete f;
}

Result<Worker*> Scheduler::pick() {
  size_t n = started.load(std::memory_order_acquire);
  if (n == 0) {
    std::lock_guard lock(mu);
    n = started.load(std::memory_order_relaxed);
    // Started all at once, the first time; the system may refuse some of
    // them, and the fibers go to those that did start.
    hold_limit_from_environment();
    const size_t wanted = std::min(usable_cpus(), kMaxWorkers);
    const size_t untrimmed_max = std::max(kUntrimmedLeast, kUntrimmedInProcess / wanted);
    std::string refusal;
    while (n < wanted) {
      auto* w = new Worker(*this, untrimmed_max);
      try {
        std::thread([w] { w->run(); }).detach();
      } catch (const std::system_error& e) {
        delete w;
        refusal = e.what();
        break;
      }
      workers[n++] = w;
    }
    if (n == 0) return fail(Error(refusal, kNoWorker));
    // Before any fiber can be placed on them.
    if (auto hook = g_on_workers_started.load(std::memory_order_acquire)) hook();
    started.store(n, std::memory_order_release);
  }
  return workers[next.fetch_add(1, std::memory_order_relaxed) % n];
}

Result<Stack> Scheduler::take_stack() {
  {
    std::lock_guard lock(mu);
    if (!spare.empty()) {
      Stack s = spare.back();  // the most recently used: its pages are the likeliest in place
      spare.pop_back();
      return s;
    }
  }
  return map_stack();
}

void Scheduler::give_back(Stack stack) {
#if defined(TARN_FIBER_ASAN)
  // An ended fiber leaves the red zones of its last frames poisoned.
  __asan_unpoison_memory_region(stack.bottom(), stack.size());
#endif
  {
    std::lock_guard lock(mu);
    if (spare.size() < kSpareStacks) {
      spare.push_back(stack);
      return;
    }
  }
  munmap(stack.base, stack.bytes);
}

}  // namespace

Result<> spawn(std::function<void()> body) {
  Scheduler& s = *g_scheduler;
  auto worker = s.pick();
  if (!worker) return fail(std::move(worker.error()));
  auto stack = s.take_stack();
  if (!stack) return fail(std::move(stack.error()));
  auto* f = new Fiber;
  f->body = std::move(body);
  f->stack = *stack;
  f->worker = *worker;
  (*worker)->push(f);
  return {};
}

Fiber* current() { return t_current; }

bool short_work() { return t_current != nullptr && t_current->short_work; }

void set_short_work(bool on) {
  if (t_current != nullptr) t_current->short_work = on;
}

bool can_park() {
  return t_current != nullptr && t_no_park == 0 && std::uncaught_exceptions() == 0 &&
         std::current_exception() == nullptr;
}

std::unique_lock<std::mutex> lock(std::mutex& mu) {
  if (!mu.try_lock()) {
    if (can_park()) {
      relock(t_current, mu);
    } else {
      mu.lock();
    }
  }
  return std::unique_lock(mu, std::adopt_lock);
}

void park(std::unique_lock<std::mutex>& lock) {
  Fiber* f = t_current;
  // Let go before the switch: a wake that comes meanwhile only queues the
  // fiber on its worker, which is busy running it until the switch is over.
  lock.mutex()->unlock();
  leave(f, /*dying=*/false);
  relock(f, *lock.mutex());
}

void park_until(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Expiry& expiry) {
  Fiber* f = t_current;
  // Read by the worker once the fiber is off its stack, and cleared by it
  // before it resumes the fiber.
  f->expiry = &expiry;
  f->deadline = deadline;
  park(lock);
}

void wake(Fiber* fiber) { fiber->worker->push(fiber); }

NoPark::NoPark(bool active) : active_(active) {
  if (active_) ++t_no_park;
}

NoPark::~NoPark() {
  if (active_) --t_no_park;
}

void set_hold_limit(std::chrono::microseconds limit, HoldReport report) {
  g_hold_report.store(report, std::memory_order_release);
  g_hold_limit_us.store(limit.count(), std::memory_order_relaxed);
}

void set_on_workers_started(void (*hook)()) { g_on_workers_started.store(hook, std::memory_order_release); }

void after_fork_in_child() { g_scheduler = new Scheduler; }

}  // namespace tarn::fiber
