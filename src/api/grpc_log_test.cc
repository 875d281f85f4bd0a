#include "api/grpc_log.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include "api/fork_gate.h"
#include "core/fiber.h"
#include "core/log.h"

namespace tarn::api {
namespace {

// gRPC writes a record from inside a call, where the fiber that made the
// call holds a gate pass and gRPC holds its own mutex (a plain one stands for
// it here). The neighbour that the fiber spawned on its worker just before
// must find both free when it runs: the record never gives the worker away.
// On one CPU, so that both fibers share the only worker; in a process of its
// own, where the stderr logger is the first installed. The exit status is
// the result.
[[noreturn]] void grpc_record_under_a_pass_and_a_lock() {
  alarm(60);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(10);
  setenv("TARN_LOG", "trace", 1);
  if (!log::install()) _exit(11);
  route_grpc_logs();
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);
  std::mutex grpc_mu;
  std::atomic<int> neighbour{0};  // 1: took both; 2: saw a pass it does not hold; 3: found the lock held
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
    gpr_log(GPR_DEBUG, "written inside gRPC");
  });
  if (!started) _exit(12);
  while (neighbour == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::fprintf(stderr, "neighbour: %d\n", neighbour.load());
  log::flush();
  exit(neighbour == 1 ? 0 : 1);
}

TEST(GrpcLog, ARecordFromInsideGrpcLeavesTheNeighbourFiberFreeToTakeThePassAndTheLock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(grpc_record_under_a_pass_and_a_lock(), testing::ExitedWithCode(0), "written inside gRPC");
}

}  // namespace
}  // namespace tarn::api
