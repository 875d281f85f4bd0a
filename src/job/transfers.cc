#include "job/transfers.h"

#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "api/fork_gate.h"
#include "core/blocking.h"
#include "core/cancel.h"
#include "core/condition.h"
#include "core/fiber.h"
#include "core/single_flight.h"

namespace tarn::artifact {
namespace {

// One transfer handed over, on the waiting fiber's stack.
struct Pending {
  CURL* curl = nullptr;
  bool cancel = false;  // asked for by the token (under the driver's lock)
  bool over = false;    // the driver is done with it (under the driver's lock)
  std::mutex mu;
  Condition ended;
  bool done = false;  // under `mu`
  CURLcode code = CURLE_OK;
};

class Driver {
 public:
  // A new driver with its thread; null when the thread cannot start.
  static Driver* start() {
    auto* d = new Driver;
    {
      api::GatePass pass;
      d->multi_ = curl_multi_init();
    }
    if (d->multi_ == nullptr) {
      delete d;
      return nullptr;
    }
    try {
      std::thread([d] { d->run(); }).detach();
    } catch (const std::system_error&) {
      api::GatePass pass;
      curl_multi_cleanup(d->multi_);
      delete d;
      return nullptr;
    }
    return d;
  }

  CURLcode perform(CURL* curl) {
    Pending p;
    p.curl = curl;
    curl_easy_setopt(curl, CURLOPT_PRIVATE, &p);
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(&p);
    }
    curl_multi_wakeup(multi_);
    {
      // A registration outlives a wake-up that is running, so `p` is alive
      // in it; once the driver is over with `p`, the wake-up leaves it be.
      CancelCallback on_cancel(current_cancel_token(), [this, &p] {
        {
          std::lock_guard lock(mu_);
          if (p.over) return;
          p.cancel = true;
          cancels_ = true;
        }
        curl_multi_wakeup(multi_);
      });
      std::unique_lock lock(p.mu);
      p.ended.wait(lock, [&] { return p.done; });
    }
    return p.code;
  }

 private:
  // With mu_ held: the driver lets go of `p`, whose fiber may free it as soon
  // as it is told.
  void finish(Pending* p, CURLcode code) {
    active_.erase(p);
    p->over = true;
    std::lock_guard lock(p->mu);
    p->code = code;
    p->done = true;
    p->ended.notify_all();
  }

  void run() {
    while (true) {
      {
        std::lock_guard lock(mu_);
        for (Pending* p : incoming_) {
          const CURLMcode added = curl_multi_add_handle(multi_, p->curl);
          if (added != CURLM_OK) {
            finish(p, CURLE_FAILED_INIT);
            continue;
          }
          active_.insert(p);
        }
        incoming_.clear();
        if (cancels_) {
          cancels_ = false;
          std::vector<Pending*> aborted;
          for (Pending* p : active_) {
            if (p->cancel) aborted.push_back(p);
          }
          for (Pending* p : aborted) {
            curl_multi_remove_handle(multi_, p->curl);
            finish(p, CURLE_ABORTED_BY_CALLBACK);
          }
        }
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Pending* p = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &p);
        const CURLcode code = msg->data.result;
        std::lock_guard lock(mu_);
        curl_multi_remove_handle(multi_, msg->easy_handle);
        finish(p, code);
      }
      // curl shortens the wait to its own next time-out; with nothing to do,
      // only a new transfer or a cancellation wakes the thread.
      curl_multi_poll(multi_, nullptr, 0, std::numeric_limits<int>::max(), nullptr);
    }
  }

  CURLM* multi_ = nullptr;
  std::mutex mu_;
  std::vector<Pending*> incoming_;
  std::unordered_set<Pending*> active_;  // added to multi_
  bool cancels_ = false;                 // some active one asks to be aborted
};

struct Transfers {
  std::mutex mu;
  Driver* driver = nullptr;  // under `mu`
  SingleFlight starting;     // the driver's
};

// Never destroyed: the driver runs until the process ends. A forked child
// starts afresh.
Transfers* g_transfers = new Transfers;

Driver* driver() {
  Transfers& t = *g_transfers;
  const auto known = [&t] {
    std::lock_guard lock(t.mu);
    return t.driver;
  };
  while (true) {
    if (Driver* d = known()) return d;
    // The thread's start can keep the caller waiting on a busy machine: off a
    // fiber's worker, and outside the lock that every transfer takes (the
    // others wait for it parked).
    SingleFlight::Turn turn = t.starting.begin();
    if (!turn.mine()) {
      // A refused start refuses its waiters too; the next caller tries again.
      if (turn.given_up()) return known();
      continue;
    }
    if (Driver* d = known()) return d;
    Driver* made = run_blocking([] { return Driver::start(); });
    if (made == nullptr) return nullptr;  // gives the start up
    {
      std::lock_guard lock(t.mu);
      t.driver = made;
    }
    turn.done();
    return made;
  }
}

}  // namespace

CURLcode perform_transfer(CURL* curl) {
  if (fiber::can_park()) {
    if (Driver* d = driver()) return d->perform(curl);
  }
  return curl_easy_perform(curl);
}

void transfers_after_fork_in_child() { g_transfers = new Transfers; }

}  // namespace tarn::artifact
