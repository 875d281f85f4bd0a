// What the process does around fork(), in one place. A process-wide object
// that a forked child must not inherit as it is (threads that do not exist
// there, locks they may have held) registers its steps here, at its level of
// the list below; nothing else in the process calls pthread_atfork, so the
// order of the steps is the list's, whenever each registered.
//
// Forks are serialized: a thread that forks while another thread's fork is
// under way waits until that fork is over, so the steps never run for two
// forks at once. Before the fork the `prepare` steps run from the top of the
// list down; after it, in the parent and in the child, the `parent` and
// `child` steps run from the bottom up, so each level finds the levels below
// it ready. Steps run on the forking thread; in the child it is the only one.
#pragma once

namespace tarn {

enum class ForkLevel {
  // The thread that writes log records to standard error (core/log.cc):
  // first in the child, so that every step after it may write records.
  log,
  // gRPC's own threads and poller, and the gate that keeps the process's
  // threads out of gRPC while it prepares (api/fork_gate.cc).
  grpc,
  // The threads that drain gRPC's completion queues (api/completion.cc).
  completion_threads,
  // The channels kept per control plane (api/call.cc).
  channels,
  // The fiber workers and the transfer thread that run the kit's
  // submissions (core/fiber.cc, job/transfers.cc, registered by
  // net/kit_entry.cc).
  kit,
  // The per-plane queues and the delivering thread of Python's submissions
  // (python/bridge.cc).
  bridge,
};

struct ForkSteps {
  void (*prepare)() = nullptr;
  void (*parent)() = nullptr;
  void (*child)() = nullptr;
};

// Sets the steps of `level` (a later call replaces them). Safe from any
// thread; it waits while a fork is under way.
void on_fork(ForkLevel level, ForkSteps steps);

}  // namespace tarn
