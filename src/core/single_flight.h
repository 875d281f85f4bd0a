// One start at a time, for something that several callers can find missing
// at once (a pool's threads, a thread, files read into a cache, a
// connection): the first caller starts it, and the others wait for that
// start to end and then look again at what it made, rather than each making
// its own.
//
//   SingleFlight flight;  // beside the state that the start fills in
//
//   while (true) {
//     if (auto made = look()) return *made;  // under the state's own lock
//     SingleFlight::Turn turn = flight.begin();  // with that lock let go
//     if (!turn.mine()) continue;  // another's start ended: look again
//     if (auto made = look()) return *made;  // it ended before begin()
//     auto made = start();  // holding no lock that a waiter takes
//     keep(made);  // so that the waiters' next look finds it
//     turn.done();
//     return made;
//   }
//
// Waiting. On a fiber that may park (core/fiber.h), a waiter parks, and its
// worker runs other fibers meanwhile; on a plain thread, or a fiber that may
// not park now, it blocks its thread. So a caller of begin() must hold
// nothing that the start needs (a lock it takes), and on a fiber nothing
// that another fiber of its worker can need (a lock, a gate pass). The start
// itself runs on its caller's thread, with no lock of this class held; it
// must not begin() on the same flight, which would wait for itself.
//
// Ending. done() ends a start that made what it was for. A turn that ends
// without done() (destroyed by an exception, an early return, a start that
// failed) gives the start up: its waiters are told so (given_up()), and the
// next caller to begin() starts anew. Whether a waiter of a given-up start
// tries in its turn, or takes the failure as its own, is its caller's choice.
//
// Fork. The starts belong to the process that began them: in a forked child,
// a start that a thread of its parent was running is never waited for, and
// the child's first caller starts anew. The parent's state is left as it is
// (leaked), since a thread the child does not have may have held its lock. A
// turn begun in the parent and ended in the child ends nothing.
//
// The constructor is constexpr, so that a process-wide flight can be
// constinit, with no guard that a fork could catch half taken. The state is
// made at the first begin() and never freed, nor is there a destructor: a
// flight lives as long as what it starts (a process-wide pool, a kept
// record), which threads may still use while static destructors run.
#pragma once

#include <atomic>

namespace tarn {

class SingleFlight {
  struct State;

 public:
  // The outcome of begin(): the caller's own start, or the end of another's.
  class Turn {
   public:
    Turn(Turn&& other) noexcept
        : state_(other.state_), mine_(other.mine_), given_up_(other.given_up_) {
      other.state_ = nullptr;
    }
    Turn& operator=(Turn&&) = delete;
    ~Turn() { end(/*given_up=*/true); }

    // Whether the caller starts: the others waited for a start that has
    // ended, and look again.
    bool mine() const { return mine_; }

    // For a waiter: whether the start it waited for was given up.
    bool given_up() const { return given_up_; }

    // Ends the caller's start, which made what it was for, and wakes its
    // waiters. Only once, and only when mine().
    void done() { end(/*given_up=*/false); }

   private:
    friend class SingleFlight;
    Turn(State* state, bool mine, bool given_up) : state_(state), mine_(mine), given_up_(given_up) {}
    void end(bool given_up);

    State* state_;  // while the caller's start runs
    bool mine_;
    bool given_up_;
  };

  constexpr SingleFlight() = default;
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // The caller's turn to start when no start of this process runs; else
  // waits (a fiber parks) until the one that runs has ended.
  Turn begin();

 private:
  State& state();  // this process's, made when missing

  std::atomic<State*> state_{nullptr};
};

}  // namespace tarn
