// The gate that lets the process fork while gRPC is in use (see
// fork_gate.cc). Other layers hold a pass too around brief work on a
// library's process-wide state that a forked child must never find half
// changed (curl's global lock).
//
// A thread holds a pass for as long as it is inside gRPC, and only for that:
// never across a wait for the network. Threads that wait inside gRPC by
// design (the completion threads) register a waker; a fork closes the gate,
// wakes them, and each gives its pass back (`GatePass::yield`) until the fork
// is over. A fork thus waits only for threads that are busy inside gRPC,
// which takes microseconds.
#pragma once

#include <functional>

namespace tarn::api {

class GatePass {
 public:
  GatePass();
  ~GatePass();
  GatePass(const GatePass&) = delete;
  GatePass& operator=(const GatePass&) = delete;

  // For a thread woken by its waker: lets a fork that waits at the gate go
  // first, and returns once it is over.
  static void yield();

  // Whether the calling thread holds a pass.
  static bool held();
};

// Registers a way to wake a thread that may wait inside gRPC while holding a
// pass; `wake` runs on the forking thread, after the gate has closed, and
// must make the thread call GatePass::yield soon. Returns a handle for
// `remove_waker`.
int add_waker(std::function<void()> wake);
void remove_waker(int handle);

// Whether this process was forked while gRPC could not prepare for it: it
// must not use gRPC then (its state would be the parent's).
bool grpc_unusable();

}  // namespace tarn::api
