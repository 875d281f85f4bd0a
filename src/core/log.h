// Levelled logger. Nothing is written until install() has run (the command
// dispatcher and the kit client install it); the first install wins for the
// life of the process. Filter from TARN_LOG ("warn", "tarn_sdk=debug,info"),
// colour from TARN_LOG_STYLE (auto | always | never); no filter means errors only.
//
// Writing a record never waits and never parks a fiber. Records are written
// from anywhere: from a fiber that holds a lock or a gate pass, and from
// inside gRPC's and protobuf's calls (api/grpc_log.cc), which hold their own
// mutexes. A write that waited for standard error there would hold up every
// fiber of the worker (a slow reader, a terminal under flow control), and a
// park would let a neighbour fiber take the same locks. So the stderr logger
// formats the line on the caller and puts it on a queue that takes it without
// a lock; one writer thread, started by install(), writes the lines in the
// order they were queued.
//
// What the queue holds is bounded (kQueueBound bytes of records): while
// standard error takes nothing and the queue is full, new records are
// dropped and counted, and a warning record says how many were dropped,
// where they would have been. At a normal exit (exit(), the end of the
// interpreter) the process waits until every record written before it is on
// standard error. _exit() and a crash lose what is still queued.
//
// When the system refuses the writer thread, records wait in the queue
// (under the same bound) and are written by a thread that may wait: one
// within a Synchronous scope, flush() or the exit; install() tries to start
// the writer again. A forked child starts a writer of its own; the records
// its parent had queued are the parent's to write.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tarn::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

// Installs the stderr logger from the environment. Returns false when one was
// installed already (which then stays).
bool install();

// Installs a logger that hands each record to `sink` instead of stderr, with
// the given filter text. For tests; same once-only rule.
using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;
bool install_with(std::string_view filter, Sink sink);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// Most bytes of queued records (text and bookkeeping) that the stderr logger
// keeps while standard error takes nothing; beyond, records are dropped.
inline constexpr size_t kQueueBound = 1 << 20;

// On a plain thread: returns once every record written before the call is on
// standard error (or dropped and counted). On a fiber it returns at once: a
// fiber never waits for standard error.
void flush();

// Within its scope, each record that the calling thread writes is on standard
// error when write() returns, after every record written before it, so that
// records keep their place among what the thread writes itself (the command
// line's prompts, its error message); and when the outermost scope ends,
// so is every record written before, by any thread. Does nothing on a fiber.
class Synchronous {
 public:
  Synchronous();
  ~Synchronous();
  Synchronous(const Synchronous&) = delete;
  Synchronous& operator=(const Synchronous&) = delete;
};

template <class... Args>
void record(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  record(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  record(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  record(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  record(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  record(Level::Trace, target, f, std::forward<Args>(args)...);
}

// Filter parsing, exposed for tests: the most specific directive for `target`.
class Filter {
 public:
  explicit Filter(std::string_view spec);
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string prefix;  // empty: the default
    int max_level;       // 0 = off
  };
  std::vector<Directive> directives_;
};

}  // namespace tarn::log
