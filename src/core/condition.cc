#include "core/condition.h"

namespace tarn {

void Condition::wait(std::unique_lock<std::mutex>& lock) {
  if (!fiber::can_park()) {
    threads_.wait(lock);
    return;
  }
  Parked me{fiber::current(), nullptr};
  {
    std::lock_guard guard(mu_);
    if (last_ != nullptr) last_->next = &me;
    else first_ = &me;
    last_ = &me;
  }
  // Only a notify takes `me` off the list, before it wakes the fiber.
  fiber::park(lock);
}

void Condition::notify_one() {
  Parked* woken;
  {
    std::lock_guard guard(mu_);
    woken = first_;
    if (woken != nullptr) {
      first_ = woken->next;
      if (first_ == nullptr) last_ = nullptr;
    }
  }
  if (woken != nullptr) {
    fiber::wake(woken->fiber);
  } else {
    threads_.notify_one();
  }
}

void Condition::notify_all() {
  threads_.notify_all();
  Parked* woken;
  {
    std::lock_guard guard(mu_);
    woken = first_;
    first_ = last_ = nullptr;
  }
  // An entry is gone as soon as its fiber runs again: read it before waking.
  while (woken != nullptr) {
    Parked* next = woken->next;
    fiber::wake(woken->fiber);
    woken = next;
  }
}

}  // namespace tarn
