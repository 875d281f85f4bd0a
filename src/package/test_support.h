// Helpers for this folder's tests: captured log records and scratch folders.
#pragma once

#include "testing/scratch_dir.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/log_capture_for_test.h"

namespace tarn::testing {

struct Record {
  log::Level level;
  std::string target;
  std::string message;
  bool operator==(const Record&) const = default;
};

// The records captured since the last call (through the process's shared
// capture), which it then forgets.
inline std::vector<Record> take_records() {
  auto& capture = log::LogCapture::get();
  std::vector<Record> out;
  for (const auto& r : capture.records()) out.push_back({r.level, r.target, r.message});
  capture.reset();
  return out;
}

// Changes the current folder for one scope.
class ChangeDir {
 public:
  explicit ChangeDir(const std::filesystem::path& to) : from_(std::filesystem::current_path()) {
    std::filesystem::current_path(to);
  }
  ~ChangeDir() { std::filesystem::current_path(from_); }

 private:
  std::filesystem::path from_;
};

}  // namespace tarn::testing
