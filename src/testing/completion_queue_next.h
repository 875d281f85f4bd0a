// This test binary defines grpc_completion_queue_next itself, in place of
// gRPC's: the dynamic linker binds gRPC's own calls to it, so every event
// that the process's completion threads take goes through it, where tests
// can watch them and hold one back.
#pragma once

#include <atomic>

namespace tarn::testing {

// For the fork gate's test, which stands in for gRPC's switch of its
// executor threads as well: the threads inside grpc_completion_queue_next,
// those inside the switch, and the switches that overlapped a poll (counted
// by whichever of the two comes second).
namespace overlap {
extern std::atomic<int> polling;
extern std::atomic<int> switching;
extern std::atomic<int> seen;
}  // namespace overlap

// While one exists, the first event that ends a call on the client's side
// (the one that brings the call's final status) stays with the completion
// thread that took it, before that thread hands it on to its waiter, until
// `release`: the call has ended in gRPC, and its waiter has not been told.
// One at a time.
class CallEndHeld {
 public:
  CallEndHeld();
  ~CallEndHeld() { release(); }
  CallEndHeld(const CallEndHeld&) = delete;
  CallEndHeld& operator=(const CallEndHeld&) = delete;

  // Waits until a call's end is held; false after 20 s without one.
  bool wait_until_held();
  void release();
};

}  // namespace tarn::testing
