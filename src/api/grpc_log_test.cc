#include "api/grpc_log.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include "api/fork_gate.h"
#include "core/fiber.h"
#include "core/log.h"

namespace tarn::api {
namespace {

using namespace std::chrono_literals;

// Standard error made a full pipe that a thread starts to drain, into the
// standard error it replaced, only `after` from now: a write to it waits.
// `restore` puts the old one back once all went through.
class SlowStderr {
 public:
  explicit SlowStderr(std::chrono::milliseconds after) : out_(dup(STDERR_FILENO)) {
    int fds[2];
    if (out_ < 0 || pipe(fds) != 0) _exit(13);
    (void)fcntl(fds[1], F_SETPIPE_SZ, 4096);
    (void)fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const std::string full(65536, '\n');
    const ssize_t filled = ::write(fds[1], full.data(), full.size());
    (void)fcntl(fds[1], F_SETFL, 0);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    reader_ = std::thread([in = fds[0], out = out_, after, skip = std::max<ssize_t>(filled, 0)]() mutable {
      std::this_thread::sleep_for(after);
      char buffer[4096];
      for (ssize_t n; (n = ::read(in, buffer, sizeof buffer)) > 0;) {
        const ssize_t filler = std::min(skip, n);
        skip -= filler;
        (void)!::write(out, buffer + filler, n - filler);
      }
    });
  }

  void restore() {
    dup2(out_, STDERR_FILENO);  // the pipe's last writing end closes
    reader_.join();
  }

 private:
  int out_;
  std::thread reader_;
};

// A record is written where the fiber holds a gate pass and a lock: from
// inside gRPC, which holds its own mutex (a plain one stands for it here)
// while the fiber that called it holds a pass, or by the kit's own code.
// Standard error is slow to take it. The neighbour that the fiber spawned on
// its worker just before must find both free when it runs: the record never
// gives the worker away, nor keeps it while standard error waits. On one
// CPU, so that both fibers share the only worker; in a process of its own,
// where the stderr logger is the first installed. The exit status is the
// result.
[[noreturn]] void record_under_a_pass_and_a_lock(bool from_grpc) {
  alarm(60);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(10);
  setenv("TARN_LOG", "trace", 1);
  SlowStderr slow(500ms);
  if (!log::install()) _exit(11);
  route_grpc_logs();
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);
  std::mutex grpc_mu;
  // 1: took both; 2: saw a pass it does not hold; 3: found the lock held
  std::atomic<int> neighbour{0};
  std::atomic<int64_t> record_us{0};
  auto started = fiber::spawn([&] {
    GatePass pass;
    std::lock_guard lock(grpc_mu);
    auto spawned = fiber::spawn([&] {
      if (GatePass::held()) {
        neighbour = 2;
        return;
      }
      GatePass its_own;
      const bool free = grpc_mu.try_lock();
      if (free) grpc_mu.unlock();
      neighbour = free ? 1 : 3;
    });
    if (!spawned) _exit(12);
    const auto start = std::chrono::steady_clock::now();
    if (from_grpc) {
      gpr_log(GPR_DEBUG, "written inside gRPC");
    } else {
      log::info("tarn::log_test", "written by the kit");
    }
    record_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                    .count();
  });
  if (!started) _exit(12);
  while (neighbour == 0) std::this_thread::sleep_for(1ms);
  log::flush();
  slow.restore();
  std::fprintf(stderr, "neighbour: %d, the record took %lld us\n", neighbour.load(),
               static_cast<long long>(record_us.load()));
  exit(neighbour == 1 && record_us < 250'000 ? 0 : 1);
}

TEST(GrpcLog, ARecordUnderAPassAndALockLeavesTheNeighbourFiberFreeToTakeBoth) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(record_under_a_pass_and_a_lock(true), testing::ExitedWithCode(0), "written inside gRPC");
  EXPECT_EXIT(record_under_a_pass_and_a_lock(false), testing::ExitedWithCode(0), "written by the kit");
}

}  // namespace
}  // namespace tarn::api
