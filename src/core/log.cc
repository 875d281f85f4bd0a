#include "core/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "core/blocking.h"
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
  const char* spec = std::getenv("TARN_LOG");
  const bool colour = stderr_colour();
  // Records quote names and replies from the control plane: on a terminal
  // they must not be able to drive it. A file or pipe gets them as they are.
  const bool tty = isatty(STDERR_FILENO);
  auto sink = [colour, tty](Level level, std::string_view target, std::string_view raw) {
    const std::string stamp = rfc3339_seconds(unix_now());
    const std::string message = tty ? utf8::without_controls(raw, /*keep_lines=*/true) : std::string(raw);
    const std::string line =
        colour ? fmt::format("[{} {}{}\x1b[0m {}] {}\n", stamp, level_colour(level),
                             level_name(level), target, message)
               : fmt::format("[{} {} {}] {}\n", stamp, level_name(level), target, message);
    // Standard error can be a pipe that its reader drains slowly, or a
    // terminal held by flow control: on a fiber, the write waits off its
    // worker thread, in one short trip.
    ShortWork brief(true);
    run_blocking([&] {
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    });
  };
  return install_logger(new Logger{Filter(spec ? spec : ""), std::move(sink)});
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

}  // namespace tarn::log
