#include "core/condition.h"

namespace tarn {

// At a parked fiber's deadline: it times out unless a notify has taken it
// off the list first (and so woken it).
class Condition::Expiry final : public fiber::Expiry {
 public:
  Expiry(Condition& c, Parked& me) : c_(c), me_(me) {}
  bool expire() override {
    std::lock_guard guard(c_.mu_);
    if (!me_.listed) return false;
    c_.remove(me_);
    me_.timed_out = true;
    return true;
  }

 private:
  Condition& c_;
  Parked& me_;
};

void Condition::add(Parked& p) {
  p.prev = last_;
  p.next = nullptr;
  if (last_ != nullptr) last_->next = &p;
  else first_ = &p;
  last_ = &p;
  p.listed = true;
}

void Condition::remove(Parked& p) {
  if (p.prev != nullptr) p.prev->next = p.next;
  else first_ = p.next;
  if (p.next != nullptr) p.next->prev = p.prev;
  else last_ = p.prev;
  p.listed = false;
}

void Condition::wait(std::unique_lock<std::mutex>& lock) {
  if (!fiber::can_park()) {
    threads_.wait(lock);
    return;
  }
  Parked me{fiber::current()};
  {
    std::lock_guard guard(mu_);
    add(me);
  }
  // Only a notify takes `me` off the list, before it wakes the fiber.
  fiber::park(lock);
}

std::cv_status Condition::wait_until(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
  if (!fiber::can_park()) return threads_.wait_until(lock, deadline);
  Parked me{fiber::current()};
  {
    std::lock_guard guard(mu_);
    add(me);
  }
  // Whichever comes first takes `me` off the list: a notify, which then
  // wakes the fiber, or the deadline, after which the worker resumes it.
  Expiry expiry(*this, me);
  fiber::park_until(lock, deadline, expiry);
  return me.timed_out ? std::cv_status::timeout : std::cv_status::no_timeout;
}

void Condition::notify_one() {
  Parked* woken;
  {
    std::lock_guard guard(mu_);
    woken = first_;
    if (woken != nullptr) remove(*woken);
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
    for (Parked* p = first_; p != nullptr; p = p->next) p->listed = false;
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
