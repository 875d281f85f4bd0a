/*
 * Replaces gRPC's completion-queue poll for the test binary. Each call forwards to the next
 * definition of the symbol and keeps the overlap counters up to date. While a CallEndHeld is
 * armed, the first event that delivers a client call's status is held inside the poll until
 * release is called, so a test can act between a call's end and its handling.
 */
#include "testing/completion_queue_next.h"

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <typeinfo>

#include <grpc/grpc.h>
#include <grpcpp/impl/codegen/completion_queue_tag.h>

namespace tarn::testing {

namespace overlap {
std::atomic<int> polling{0};
std::atomic<int> switching{0};
std::atomic<int> seen{0};
}  // namespace overlap

namespace {

// Armed, held and released are read and written only under mu; changed wakes both the held poll
// and wait_until_held.
struct Hold {
  std::mutex mu;
  std::condition_variable changed;
  bool armed = false;
  bool held = false;
  bool released = false;
};

Hold g_hold;

// Whether `event` ends a client's call: its operations are gRPC's C++ set
// that receives the call's status.
bool ends_a_call(const grpc_event& event) {
  if (event.type != GRPC_OP_COMPLETE || event.tag == nullptr) return false;
  const auto* tag = static_cast<const grpc::internal::CompletionQueueTag*>(event.tag);
  // The tag's dynamic type is matched by a substring of its RTTI name.
  return std::strstr(typeid(*tag).name(), "CallOpClientRecvStatus") != nullptr;
}

void maybe_hold(const grpc_event& event) {
  std::unique_lock lock(g_hold.mu);
  // Only the first matching event after arming is held; once held is set, later events pass
  // straight through.
  if (!g_hold.armed || g_hold.held || !ends_a_call(event)) return;
  g_hold.held = true;
  g_hold.changed.notify_all();
  g_hold.changed.wait(lock, [] { return g_hold.released; });
}

}  // namespace

CallEndHeld::CallEndHeld() {
  std::lock_guard lock(g_hold.mu);
  g_hold.armed = true;
  g_hold.held = false;
  g_hold.released = false;
}

bool CallEndHeld::wait_until_held() {
  std::unique_lock lock(g_hold.mu);
  // Waits at most 20 seconds and returns false if no call ended in that time.
  return g_hold.changed.wait_for(lock, std::chrono::seconds(20), [] { return g_hold.held; });
}

void CallEndHeld::release() {
  std::lock_guard lock(g_hold.mu);
  g_hold.armed = false;
  g_hold.released = true;
  g_hold.changed.notify_all();
}

}  // namespace tarn::testing

extern "C" __attribute__((visibility("default"))) grpc_event grpc_completion_queue_next(
    grpc_completion_queue* cq, gpr_timespec deadline, void* reserved) {
  using Next = grpc_event (*)(grpc_completion_queue*, gpr_timespec, void*);
  // Resolved once, the first time any thread polls.
  static const auto next = reinterpret_cast<Next>(dlsym(RTLD_NEXT, "grpc_completion_queue_next"));
  namespace overlap = tarn::testing::overlap;
  ++overlap::polling;
  if (overlap::switching > 0) ++overlap::seen;
  grpc_event event = next(cq, deadline, reserved);
  --overlap::polling;
  tarn::testing::maybe_hold(event);
  return event;
}
