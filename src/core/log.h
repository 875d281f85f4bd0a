// Levelled logger. Nothing is written until install() has run (the command
// dispatcher and the kit client install it); the first install wins for the
// life of the process. Filter from TARN_LOG ("warn", "tarn_sdk=debug,info"),
// colour from TARN_LOG_STYLE (auto | always | never); no filter means errors only.
#pragma once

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
