// Linked into the C++ test binary: a test still running after deadline_secs
// is hung, not slow (the slowest healthy one takes a small fraction of that
// under the sanitizers; the Python suite's slowest took 104 s there on two
// busy CPUs). It then writes its name and every thread's stack to standard
// error and exits with a failure, so that a hang fails in minutes and says
// where it waited. ctest's own TIMEOUT, set a little longer in
// CMakeLists.txt, stays as the backstop for a process that cannot run a
// signal handler any more.
//
// The timer is a POSIX timer rather than alarm(), which some tests use for
// their own forked children; a timer is not inherited across fork().
// TARN_TEST_DEADLINE_SECS sets another bound, for the check of this file.
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace {

int deadline_secs = 480;

char test_name[512];
std::atomic<int> stacks_written{0};
timer_t deadline_timer;
bool timer_made = false;

int deadline_signal() { return SIGRTMIN + 6; }
int stack_signal() { return SIGRTMIN + 7; }

void say(const char* text) {
  for (size_t left = std::strlen(text); left > 0;) {
    const ssize_t n = ::write(STDERR_FILENO, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

void write_own_stack() {
  char heading[64];
  std::snprintf(heading, sizeof heading, "\nthread %ld:\n", static_cast<long>(syscall(SYS_gettid)));
  say(heading);
  void* frames[64];
  backtrace_symbols_fd(frames, backtrace(frames, 64), STDERR_FILENO);
}

void on_stack_signal(int) {
  write_own_stack();
  stacks_written.fetch_add(1);
}

// One thread at a time, each waited for up to a second, so that the stacks
// come out whole and in turn.
void on_deadline(int) {
  char heading[700];
  std::snprintf(heading, sizeof heading,
                "\n%s is still running after %d s: it is taken as hung. Its threads' stacks"
                " (addr2line -Cfie BINARY OFFSET names a frame):\n",
                test_name, deadline_secs);
  say(heading);
  write_own_stack();
  const long self = syscall(SYS_gettid);
  const int tasks = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  alignas(8) char entries[4096];
  for (long n; tasks >= 0 && (n = syscall(SYS_getdents64, tasks, entries, sizeof entries)) > 0;) {
    for (long at = 0; at < n;) {
      struct Entry {
        ino64_t ino;
        off64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const auto* entry = reinterpret_cast<const Entry*>(entries + at);
      at += entry->reclen;
      const long tid = std::strtol(entry->name, nullptr, 10);
      if (tid <= 0 || tid == self) continue;
      const int before = stacks_written.load();
      if (syscall(SYS_tgkill, getpid(), tid, stack_signal()) != 0) continue;
      for (int waited = 0; stacks_written.load() == before && waited < 100; ++waited) {
        const timespec pause{0, 10'000'000};
        nanosleep(&pause, nullptr);
      }
    }
  }
  _exit(124);  // as timeout(1) ends what it ran
}

class Deadline : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo& info) override {
    std::snprintf(test_name, sizeof test_name, "%s.%s", info.test_suite_name(), info.name());
    arm(deadline_secs);
  }
  void OnTestEnd(const testing::TestInfo&) override { arm(0); }

  static void arm(int seconds) {
    if (!timer_made) return;
    itimerspec when{};
    when.it_value.tv_sec = seconds;
    timer_settime(deadline_timer, 0, &when, nullptr);
  }
};

const bool installed = [] {
  if (const char* secs = std::getenv("TARN_TEST_DEADLINE_SECS"); secs && std::atoi(secs) > 0) {
    deadline_secs = std::atoi(secs);
  }
  struct sigaction action {};
  action.sa_handler = on_stack_signal;
  action.sa_flags = SA_RESTART;
  sigaction(stack_signal(), &action, nullptr);
  action.sa_handler = on_deadline;
  sigaction(deadline_signal(), &action, nullptr);
  // backtrace() loads its unwinder on first use: not inside a handler.
  void* frame[1];
  backtrace(frame, 1);
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = deadline_signal();
  timer_made = timer_create(CLOCK_MONOTONIC, &event, &deadline_timer) == 0;
  testing::UnitTest::GetInstance()->listeners().Append(new Deadline);
  return true;
}();

}  // namespace

// Hangs on purpose, for the ctest case that checks the above
// (deadline_reports_a_hung_test in CMakeLists.txt).
TEST(Deadline, DISABLED_WaitsForEver) {
  for (;;) pause();
}
