#include "core/log.h"

#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/fiber.h"
#include "core/fork.h"
#include "core/time.h"
#include "core/utf8.h"

namespace tarn::log {
namespace {

std::optional<int> parse_level(std::string_view s) {
  std::string lower;
  for (char c : s) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "off") return 0;
  if (lower == "error") return 1;
  if (lower == "warn") return 2;
  if (lower == "info") return 3;
  if (lower == "debug") return 4;
  if (lower == "trace") return 5;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Logger {
  Filter filter;
  Sink sink;
};

// The waits here are futex waits on an atomic word: a producer's wake is one
// system call that never blocks, and only when the writer sleeps.
void futex_wait(std::atomic<uint32_t>& word, uint32_t expected, const timespec* timeout = nullptr) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

void futex_wake(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

// A thread that waits for its record (flush, Synchronous) to be written.
// Shared by the waiter and the queue's consumer, the last of them frees it.
struct Waiter {
  std::atomic<uint32_t> done{0};
  std::atomic<int> refs{2};

  static void release(Waiter* w) {
    if (w->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete w;
  }
};

// One queued record: its line (empty for a flush's mark), the number of
// records dropped right before it, and who waits for it.
struct Node {
  std::atomic<Node*> next{nullptr};
  std::string line;
  size_t bytes = 0;  // what it counts against kQueueBound
  uint64_t dropped_before = 0;
  Waiter* waiter = nullptr;
};

// The records on their way to standard error, and the thread that writes
// them: a queue of many producers and one consumer in which a producer only
// exchanges the head and links its node behind the one it replaced (Dmitry
// Vyukov's), so that writing a record takes no lock and waits for nothing.
// A producer preempted between its two steps holds up only the consumer,
// which then sleeps until that producer's wake.
//
// Never destroyed: records written during the process's exit still find it.
// A forked child makes a fresh one (core/fork.h), since a producer of the
// parent may have left a link half made.
class Channel {
 public:
  bool colour = false;
  bool tty = false;

  // From any thread. A record that does not fit under the bound is dropped
  // and counted; a mark (`waiter` set) is always taken.
  void push(std::string line, Waiter* waiter) {
    const size_t bytes = line.size() + sizeof(Node);
    const size_t before = queued_.fetch_add(bytes, std::memory_order_relaxed);
    if (waiter == nullptr && before != 0 && before + bytes > kQueueBound) {
      queued_.fetch_sub(bytes, std::memory_order_relaxed);
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    Node* node;
    try {
      node = new Node;
      node->line = std::move(line);
    } catch (...) {  // out of memory: the record is lost, and counted
      queued_.fetch_sub(bytes, std::memory_order_relaxed);
      dropped_.fetch_add(1, std::memory_order_relaxed);
      if (waiter != nullptr) mark_done(waiter), Waiter::release(waiter);
      return;
    }
    node->bytes = bytes;
    node->waiter = waiter;
    node->dropped_before = dropped_.exchange(0, std::memory_order_relaxed);
    Node* prev = head_.exchange(node, std::memory_order_seq_cst);
    prev->next.store(node, std::memory_order_seq_cst);
    // Paired with the writer's store before it looks at the queue a last
    // time: either it sees this node, or this sees it asleep.
    if (sleeping_.load(std::memory_order_seq_cst) != 0 && sleeping_.exchange(0) != 0) futex_wake(sleeping_);
  }

  // The writer thread's body.
  void write_forever() {
    take_consumer(/*wait=*/true);
    for (;;) {
      drain();
      sleeping_.store(1, std::memory_order_seq_cst);
      if (tail_->next.load(std::memory_order_seq_cst) != nullptr) {
        sleeping_.store(0, std::memory_order_relaxed);
        continue;
      }
      while (sleeping_.load(std::memory_order_seq_cst) != 0) futex_wait(sleeping_, 1);
    }
  }

  // Starts the writer unless it runs; false when the system refused it.
  bool start_writer() {
    // Called by install(), under its lock, and by a child's fork step.
    if (writer_running_.load()) return true;
    // The writer takes no signal: Ctrl-C is the interpreter's.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    try {
      std::thread([this] { write_forever(); }).detach();
      writer_running_.store(true);
    } catch (const std::system_error&) {
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return writer_running_.load();
  }

  // Waits, on a plain thread, until `waiter`'s mark has been written. With
  // no writer, the waiting thread writes the queue itself whenever no other
  // thread does.
  void wait(Waiter* waiter) {
    while (waiter->done.load(std::memory_order_acquire) == 0) {
      if (!writer_running_.load() && take_consumer(/*wait=*/false)) {
        drain();
        give_back_consumer();
        continue;
      }
      const timespec retry{0, 10'000'000};
      const bool writer = writer_running_.load();
      futex_wait(waiter->done, 0, writer ? nullptr : &retry);
    }
    Waiter::release(waiter);
  }

 private:
  // The consumer's role: the writer thread's for its life; with no writer,
  // whichever waiting thread takes it.
  bool take_consumer(bool wait) {
    for (;;) {
      uint32_t free = 0;
      if (consumer_.compare_exchange_strong(free, 1)) return true;
      if (!wait) return false;
      futex_wait(consumer_, 1);
    }
  }

  void give_back_consumer() {
    consumer_.store(0);
    futex_wake(consumer_);
  }

  static void mark_done(Waiter* waiter) {
    waiter->done.store(1, std::memory_order_release);
    futex_wake(waiter->done);
  }

  // The consumer's: writes every record linked so far, in order, a batch
  // (about kBatch bytes) in one write, then says how many were dropped after
  // the last one, if any were. One write per record cost the writer more
  // than the records' producers took to make them, with gRPC's tracing on.
  void drain() {
    for (;;) {
      batch_.clear();
      Node* last = tail_;
      for (Node* next; batch_.size() < kBatch && (next = last->next.load(std::memory_order_acquire)) != nullptr;
           last = next) {
        if (next->dropped_before != 0) batch_ += dropped_text(next->dropped_before);
        batch_ += next->line;
      }
      if (last == tail_) break;
      write_all(batch_);
      while (tail_ != last) {
        Node* next = tail_->next.load(std::memory_order_relaxed);
        queued_.fetch_sub(next->bytes, std::memory_order_relaxed);
        if (Waiter* waiter = std::exchange(next->waiter, nullptr)) {
          mark_done(waiter);
          Waiter::release(waiter);
        }
        if (tail_ != &stub_) delete tail_;
        tail_ = next;  // the written node stays as the queue's empty end
        std::string().swap(next->line);
      }
    }
    if (batch_.capacity() > 4 * kBatch) std::string().swap(batch_);  // after a huge record
    if (const uint64_t dropped = dropped_.exchange(0, std::memory_order_relaxed)) write_all(dropped_text(dropped));
  }

  static constexpr size_t kBatch = 64 * 1024;

  std::string dropped_text(uint64_t count) const;

  static void write_all(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
      if (n > 0) {
        text.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && errno == EAGAIN) {  // someone made standard error non-blocking
        pollfd out{STDERR_FILENO, POLLOUT, 0};
        (void)::poll(&out, 1, -1);
      } else if (n == 0 || errno != EINTR) {
        return;  // closed, or an error: nowhere to say so
      }
    }
  }

  Node stub_;
  std::atomic<Node*> head_{&stub_};
  Node* tail_ = &stub_;  // the consumer's
  std::atomic<size_t> queued_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint32_t> sleeping_{0};
  std::atomic<uint32_t> consumer_{0};
  std::atomic<bool> writer_running_{false};
  std::string batch_;  // the consumer's
};

// The stderr logger's channel; null until install() makes it.
std::atomic<Channel*> g_channel{nullptr};

std::atomic<Logger*> g_logger{nullptr};
std::mutex g_install_mu;

bool install_logger(Logger* logger) {
  std::lock_guard lock(g_install_mu);
  if (g_logger.load() != nullptr) {
    delete logger;
    return false;
  }
  g_logger.store(logger);  // kept for the life of the process
  return true;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN ";
    case Level::Info: return "INFO ";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "";
}

const char* level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[36m";
  }
  return "";
}

bool stderr_colour() {
  const char* style = std::getenv("TARN_LOG_STYLE");
  std::string_view s = style ? style : "auto";
  if (s == "always") return true;
  if (s == "never") return false;
  if (std::getenv("NO_COLOR") != nullptr) return false;
  const char* term = std::getenv("TERM");
  return isatty(STDERR_FILENO) && term != nullptr && std::string_view(term) != "dumb";
}


// A record's line as standard error gets it.
std::string format_line(const Channel& channel, Level level, std::string_view target, std::string_view raw) {
  const std::string stamp = rfc3339_seconds(unix_now());
  // Records quote names and replies from the control plane: on a terminal
  // they must not be able to drive it. A file or pipe gets them as they are.
  const std::string message = channel.tty ? utf8::without_controls(raw, /*keep_lines=*/true) : std::string(raw);
  return channel.colour ? fmt::format("[{} {}{}\x1b[0m {}] {}\n", stamp, level_colour(level), level_name(level),
                                      target, message)
                        : fmt::format("[{} {} {}] {}\n", stamp, level_name(level), target, message);
}

std::string Channel::dropped_text(uint64_t count) const {
  return format_line(*this, Level::Warn, "tarn::log",
                     fmt::format("{} log record{} dropped: {} bytes of records already waited for standard error",
                                 count, count == 1 ? " was" : "s were", kQueueBound));
}

// Within a Synchronous scope on a plain thread.
thread_local int t_synchronous = 0;

// Queues a mark behind every record queued so far and waits for it.
void wait_for_queue(Channel& channel, std::string line) {
  auto* waiter = new Waiter;
  channel.push(std::move(line), waiter);
  channel.wait(waiter);
}

void exit_flush() { flush(); }

// In a forked child: the parent's writer is not there, and a producer of
// the parent may have left the queue half linked. The parent writes what it
// had queued; the child starts afresh (the old channel is left as it is).
void channel_after_fork_in_child() {
  // A parent's thread may have been inside install().
  new (&g_install_mu) std::mutex;
  Channel* old = g_channel.load();
  if (old == nullptr) return;
  auto* fresh = new Channel;
  fresh->colour = old->colour;
  fresh->tty = old->tty;
  g_channel.store(fresh);
  (void)fresh->start_writer();
}
}  // namespace

Filter::Filter(std::string_view spec) {
  int default_level = 1;  // errors only
  while (true) {
    const size_t comma = spec.find(',');
    const std::string_view item = trim(spec.substr(0, comma));
    if (!item.empty()) {
      const size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = parse_level(item)) {
          default_level = *level;
        } else {
          directives_.push_back({std::string(item), 5});  // a bare target: everything
        }
      } else if (auto level = parse_level(trim(item.substr(eq + 1)))) {
        directives_.push_back({std::string(trim(item.substr(0, eq))), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  directives_.push_back({"", default_level});
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (target.substr(0, d.prefix.size()) != d.prefix) continue;
    if (best == nullptr || d.prefix.size() > best->prefix.size()) best = &d;
  }
  return best != nullptr && static_cast<int>(level) <= best->max_level;
}

bool install() {
  std::lock_guard lock(g_install_mu);
  if (Channel* channel = g_channel.load()) {
    // Tried again at each install while the system refuses it.
    (void)channel->start_writer();
    return false;
  }
  if (g_logger.load() != nullptr) return false;
  const char* spec = std::getenv("TARN_LOG");
  auto* channel = new Channel;
  channel->colour = stderr_colour();
  channel->tty = isatty(STDERR_FILENO);
  g_channel.store(channel);
  on_fork(ForkLevel::log, {.child = channel_after_fork_in_child});
  std::atexit(exit_flush);
  // Started here, on the thread that installs, never on a fiber's worker.
  (void)channel->start_writer();
  auto sink = [](Level level, std::string_view target, std::string_view raw) {
    Channel& channel = *g_channel.load(std::memory_order_acquire);
    std::string line = format_line(channel, level, target, raw);
    if (t_synchronous > 0 && fiber::current() == nullptr) {
      wait_for_queue(channel, std::move(line));
    } else {
      channel.push(std::move(line), nullptr);
    }
  };
  g_logger.store(new Logger{Filter(spec ? spec : ""), std::move(sink)});  // kept for the life of the process
  return true;
}

bool install_with(std::string_view filter, Sink sink) {
  return install_logger(new Logger{Filter(filter), std::move(sink)});
}

bool enabled(Level level, std::string_view target) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger != nullptr) logger->sink(level, target, message);
}

void flush() {
  Channel* channel = g_channel.load(std::memory_order_acquire);
  if (channel == nullptr || fiber::current() != nullptr) return;
  wait_for_queue(*channel, std::string());
}

Synchronous::Synchronous() { ++t_synchronous; }

Synchronous::~Synchronous() {
  // Records that other threads wrote meanwhile (gRPC's) come before what
  // follows the scope too.
  if (--t_synchronous == 0) flush();
}

}  // namespace tarn::log
