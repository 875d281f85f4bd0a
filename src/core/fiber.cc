#include "core/fiber.h"

#include <sched.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "core/cancel.h"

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

// Room for the kit's deepest path with a wide margin: over the whole test
// suite (a TLS handshake that gRPC runs inline on the calling stack, archive
// writing, hashing) a fiber's stack reached 76 KiB, and 188 KiB under
// AddressSanitizer, whose frames carry red zones. Only the pages a fiber
// touches cost memory, and a parked fiber gives back those below its frames.
#if defined(TARN_FIBER_ASAN)
constexpr size_t kStackBytes = 1024 * 1024;
#else
constexpr size_t kStackBytes = 256 * 1024;
#endif

// A parked fiber gives back its stack pages below the frames it waits in
// once it has waited this long, or when more than kUntrimmedMax of its
// worker's parked fibers still hold theirs. Doing it at every park cost a
// tenth of the submissions' rate (a system call, then page faults as the
// next calls go deep again), for waits that mostly end within milliseconds;
// the fibers that make memory add up are the ones that stay parked.
constexpr auto kTrimAfter = std::chrono::milliseconds(100);
constexpr size_t kUntrimmedMax = 32;

// Stacks of ended fibers kept for the next ones: mapping and unmapping a
// stack per submission would take the process's memory-map lock in write
// mode every time, against every thread's page faults.
constexpr size_t kSpareStacks = 64;

// The top of a spare stack, which the next fiber touches at once; the rest
// of it goes back to the system.
constexpr size_t kSpareKeep = 16 * 1024;

size_t page_size() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

struct Stack {
  char* base = nullptr;  // the mapping, which begins with its guard page
  size_t bytes = 0;      // the mapping's length

  char* bottom() const { return base + page_size(); }
  size_t size() const { return bytes - page_size(); }
};

Error system_error(const char* kind, int code) {
  return Error(std::system_category().message(code), kind);
}

Result<Stack> map_stack() {
  const size_t bytes = kStackBytes + page_size();
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (p == MAP_FAILED) return fail(system_error(kNoStack, errno));
  // An overflow faults on the guard page instead of writing over a neighbour.
  if (mprotect(p, page_size(), PROT_NONE) != 0) {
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

// A switched-out flow of control: where it resumes.
//
// On x86-64 the switch is our own: glibc's swapcontext makes two system calls
// per switch for the signal mask, which nothing here changes, and
// AddressSanitizer intercepts it, warning in every process and clearing the
// whole target stack's shadow at each switch; the fiber annotations below are
// what tell the sanitizers about the switch instead. Elsewhere, ucontext.
#if defined(__x86_64__)

// Saves the callee-saved registers and the floating-point control words on
// the current stack, stores the stack pointer in *from, and continues from
// the stack pointer `to`, saved the same way.
extern "C" void tarn_fiber_switch(void** from, void* to);
// The first instruction of a fiber: calls the function in r13, which never
// returns. The unwinder's information ends a fiber's stack here.
extern "C" void tarn_fiber_start();

asm(R"(
  .text
  .p2align 4
  .globl tarn_fiber_switch
  .hidden tarn_fiber_switch
  .type tarn_fiber_switch, @function
tarn_fiber_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size tarn_fiber_switch, .-tarn_fiber_switch

  .p2align 4
  .globl tarn_fiber_start
  .hidden tarn_fiber_start
  .type tarn_fiber_start, @function
tarn_fiber_start:
  .cfi_startproc
  .cfi_undefined rip
  callq *%r13
  ud2
  .cfi_endproc
  .size tarn_fiber_start, .-tarn_fiber_start
)");

struct Context {
  void* sp = nullptr;
};

// A context that begins on `stack` by calling `fn`.
void prepare(Context& c, char* bottom, size_t size, void (*fn)()) {
  // What tarn_fiber_switch pops, from the lowest address: the control
  // words, r15, r14, r13, r12, rbx, rbp, and the address it returns to. The
  // start's call then finds the stack 16-byte aligned, as a call must.
  auto top = reinterpret_cast<uintptr_t>(bottom + size) & ~uintptr_t{15};
  auto* frame = reinterpret_cast<uint64_t*>(top - 16 - 8 * 8);
  frame[0] = 0x1f80 | (uint64_t{0x037f} << 32);  // MXCSR and x87 control word at reset
  frame[1] = frame[2] = 0;                        // r15, r14
  frame[3] = reinterpret_cast<uint64_t>(fn);      // r13
  frame[4] = frame[5] = frame[6] = 0;             // r12, rbx, rbp
  frame[7] = reinterpret_cast<uint64_t>(&tarn_fiber_start);
  c.sp = frame;
}

void switch_context(Context& from, Context& to) { tarn_fiber_switch(&from.sp, to.sp); }

char* stack_pointer(const Context& c) { return static_cast<char*>(c.sp); }

#else

struct Context {
  ucontext_t uc{};  // no stack of its own set for a thread's: sanitizers leave its shadow be
};

void prepare(Context& c, char* bottom, size_t size, void (*fn)()) {
  getcontext(&c.uc);
  c.uc.uc_stack.ss_sp = bottom;
  c.uc.uc_stack.ss_size = size;
  c.uc.uc_link = nullptr;
  makecontext(&c.uc, fn, 0);
}

void switch_context(Context& from, Context& to) { swapcontext(&from.uc, &to.uc); }

char* stack_pointer(const Context& c) {
#if defined(__aarch64__)
  return reinterpret_cast<char*>(c.uc.uc_mcontext.sp);
#else
  return nullptr;  // not known: the pages stay
#endif
}

#endif

size_t cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<size_t>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

struct Worker;
struct Scheduler;

}  // namespace

class Fiber {
 public:
  std::function<void()> body;
  Stack stack;
  Worker* worker = nullptr;
  Context context;
  bool started = false;
  bool finished = false;
  CancelToken* token = nullptr;  // its current token while it is switched out
  Fiber* next = nullptr;         // in its worker's ready queue
  // Parked and still holding its stack pages: in its worker's list, oldest first.
  bool untrimmed = false;
  Fiber* older = nullptr;
  Fiber* newer = nullptr;
  std::chrono::steady_clock::time_point parked_at;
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
  explicit Worker(Scheduler& s) : scheduler(s) {}

  Scheduler& scheduler;

  // The ready queue, shared with every thread that wakes a fiber of this one.
  std::mutex mu;
  std::condition_variable cv;
  Fiber* head = nullptr;
  Fiber* tail = nullptr;
  bool idle = false;

  // The worker thread's own.
  Context home;
  Fiber* oldest = nullptr;        // parked fibers that still hold their pages
  Fiber* newest = nullptr;
  size_t untrimmed = 0;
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
  void resume(Fiber* f);
  void retire(Fiber* f);
  void hold(Fiber* f);
  void unhold(Fiber* f);
  void trim_oldest();
  void trim_due(std::chrono::steady_clock::time_point now);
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

// Leaves `f` for its worker's own context: parked, or ended (`dying`), in
// which case it never comes back here.
void leave(Fiber* f, bool dying) {
  Worker* w = f->worker;
#if defined(TARN_FIBER_ASAN)
  __sanitizer_start_switch_fiber(dying ? nullptr : &f->fake_stack, w->stack_bottom, w->stack_size);
#endif
#if defined(TARN_FIBER_TSAN)
  __tsan_switch_to_fiber(w->tsan, 0);
#endif
  switch_context(f->context, w->home);
#if defined(TARN_FIBER_ASAN)
  __sanitizer_finish_switch_fiber(f->fake_stack, nullptr, nullptr);
#endif
  (void)dying;
}

void entry() {
  Fiber* f = t_current;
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
}

void Worker::run() {
#if defined(TARN_FIBER_TSAN)
  tsan = __tsan_get_current_fiber();
#endif
  while (true) {
    trim_due(std::chrono::steady_clock::now());
    Fiber* f;
    {
      std::unique_lock lock(mu);
      while (head == nullptr) {
        idle = true;
        if (oldest == nullptr) {
          cv.wait(lock);
        } else if (cv.wait_until(lock, oldest->parked_at + kTrimAfter) == std::cv_status::timeout) {
          // Idle with a fiber due: the system calls go outside the lock,
          // which threads that wake a fiber take.
          lock.unlock();
          trim_due(std::chrono::steady_clock::now());
          lock.lock();
        }
      }
      f = head;
      head = f->next;
      if (head == nullptr) tail = nullptr;
    }
    if (f->untrimmed) unhold(f);
    resume(f);
  }
}

// Lists a fiber that has just parked.
void Worker::hold(Fiber* f) {
  f->parked_at = std::chrono::steady_clock::now();
  f->untrimmed = true;
  f->older = newest;
  f->newer = nullptr;
  if (newest != nullptr) newest->newer = f;
  else oldest = f;
  newest = f;
  if (++untrimmed > kUntrimmedMax) trim_oldest();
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
  if (char* sp = stack_pointer(f->context); sp != nullptr) release_pages(f->stack.bottom(), sp);
}

void Worker::trim_due(std::chrono::steady_clock::time_point now) {
  while (oldest != nullptr && oldest->parked_at + kTrimAfter <= now) trim_oldest();
}

void Worker::resume(Fiber* f) {
  if (!f->started) {
    f->started = true;
    prepare(f->context, f->stack.bottom(), f->stack.size(), entry);
#if defined(TARN_FIBER_TSAN)
    f->tsan = __tsan_create_fiber(0);
#endif
  }
  t_current = f;
  CancelToken* own = exchange_current_cancel_token(f->token);
#if defined(TARN_FIBER_ASAN)
  __sanitizer_start_switch_fiber(&fake_stack, f->stack.bottom(), f->stack.size());
#endif
#if defined(TARN_FIBER_TSAN)
  __tsan_switch_to_fiber(f->tsan, 0);
#endif
  switch_context(home, f->context);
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
    const size_t wanted = std::min(cpus(), kMaxWorkers);
    std::string refusal;
    while (n < wanted) {
      auto* w = new Worker(*this);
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
    started.store(n, std::memory_order_release);
  }
  return workers[next.fetch_add(1, std::memory_order_relaxed) % n];
}

Result<Stack> Scheduler::take_stack() {
  {
    std::lock_guard lock(mu);
    if (!spare.empty()) {
      Stack s = spare.back();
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
  // Before it is shared: once listed, another worker may start on it.
  release_pages(stack.bottom(), stack.base + stack.bytes - kSpareKeep);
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

bool can_park() {
  return t_current != nullptr && t_no_park == 0 && std::uncaught_exceptions() == 0 &&
         std::current_exception() == nullptr;
}

void park(std::unique_lock<std::mutex>& lock) {
  Fiber* f = t_current;
  // Let go before the switch: a wake that comes meanwhile only queues the
  // fiber on its worker, which is busy running it until the switch is over.
  lock.mutex()->unlock();
  leave(f, /*dying=*/false);
  lock.mutex()->lock();
}

void wake(Fiber* fiber) { fiber->worker->push(fiber); }

NoPark::NoPark(bool active) : active_(active) {
  if (active_) ++t_no_park;
}

NoPark::~NoPark() {
  if (active_) --t_no_park;
}

void after_fork_in_child() { g_scheduler = new Scheduler; }

}  // namespace tarn::fiber
