// Log records for tests to look at. The logger installs once per process and
// every area's tests share one binary, so all of them capture through this one
// sink, installed on first use with the filter "trace".
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace tarn::log {

struct CapturedRecord {
  Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  // The process's capture, installed on first call.
  static LogCapture& get() {
    static LogCapture* capture = [] {
      auto* c = new LogCapture;  // lives as long as the logger that points at it
      c->installed_ = install_with("trace", [c](Level level, std::string_view target,
                                                std::string_view message) {
        std::lock_guard lock(c->mu_);
        c->records_.push_back({level, std::string(target), std::string(message)});
      });
      return c;
    }();
    return *capture;
  }

  // False when another logger was installed first: nothing is captured then.
  bool installed() const { return installed_; }

  void reset() {
    std::lock_guard lock(mu_);
    records_.clear();
  }

  std::vector<CapturedRecord> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

  // The messages of the records at `level` for exactly `target`, in order.
  std::vector<std::string> messages(Level level, std::string_view target) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_) {
      if (r.level == level && r.target == target) out.push_back(r.message);
    }
    return out;
  }

 private:
  LogCapture() = default;

  mutable std::mutex mu_;
  std::vector<CapturedRecord> records_;
  bool installed_ = false;
};

}  // namespace tarn::log
