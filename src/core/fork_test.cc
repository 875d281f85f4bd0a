#include "core/fork.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace tarn {
namespace {

// Runs `body` in a forked child, whose exit status is the result (0: pass):
// the steps it sets replace the process's own, which must stay in place here.
template <class F>
void in_child(F body) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(body());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Written by the steps below; the child's record is reported back in its
// exit status.
std::string g_record;

template <char Name>
void record() {
  g_record += Name;
}

TEST(Fork, StepsRunInTheListsOrderWhateverTheOrderTheyWereSetIn) {
  in_child([] {
    // Set from the top of the list down, then one level again: the list's
    // order holds, not the order of setting.
    on_fork(ForkLevel::bridge, {record<'b'>, record<'B'>, record<'4'>});
    on_fork(ForkLevel::channels, {record<'c'>, record<'C'>, record<'3'>});
    on_fork(ForkLevel::grpc, {record<'g'>, record<'G'>, record<'1'>});
    on_fork(ForkLevel::completion_threads, {record<'q'>, record<'Q'>, record<'2'>});
    on_fork(ForkLevel::channels, {record<'c'>, record<'C'>, record<'3'>});
    const pid_t grandchild = fork();
    if (grandchild == 0) _exit(g_record == "bcqg1234" ? 0 : 1);
    int status = 0;
    if (waitpid(grandchild, &status, 0) != grandchild || !WIFEXITED(status)) return 2;
    if (WEXITSTATUS(status) != 0) return 3;
    return g_record == "bcqgGQCB" ? 0 : 4;
  });
}

std::atomic<int> g_forking{0};
std::atomic<bool> g_overlapped{false};

void enter_fork() {
  if (g_forking.fetch_add(1) != 0) g_overlapped = true;
}
void leave_fork() { g_forking.fetch_sub(1); }

TEST(Fork, ForksFromTwoThreadsRunTheirStepsOneForkAtATime) {
  in_child([] {
    on_fork(ForkLevel::grpc, {enter_fork, leave_fork, nullptr});
    std::atomic<int> failures{0};
    auto forker = [&] {
      for (int i = 0; i < 100; ++i) {
        const pid_t child = fork();
        if (child == 0) _exit(0);
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || status != 0) ++failures;
      }
    };
    std::thread a(forker), b(forker);
    a.join();
    b.join();
    return failures.load() == 0 && !g_overlapped.load() ? 0 : 1;
  });
}

}  // namespace
}  // namespace tarn
