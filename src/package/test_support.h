// Helpers for this folder's tests: captured log records and scratch folders.
#pragma once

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

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes away.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarn-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

  // Writes `content` to `rel`, creating the folders on the way.
  std::filesystem::path write(const std::string& rel, const std::string& content) const {
    const auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::filesystem::path path_;
};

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
