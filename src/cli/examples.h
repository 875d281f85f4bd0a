// The starter project stored in the module, and writing it out.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"

namespace tarn::cli::examples {

// A stored tree entry; paths are relative to the tree's root, "/"-separated.
struct StoredEntry {
  std::string path;
  bool is_folder = false;
  std::string bytes;                 // files
  std::vector<StoredEntry> entries;  // folders, in stored order

  static StoredEntry file(std::string path, std::string bytes) {
    return {std::move(path), false, std::move(bytes), {}};
  }
  static StoredEntry folder(std::string path, std::vector<StoredEntry> entries) {
    return {std::move(path), true, {}, std::move(entries)};
  }
};

// README.md, then helloworld/ with helloworld.py and pyproject.toml.
const StoredEntry& examples_dir();

// Writes `dir`'s entries into `dest`; stops at the first I/O error.
Result<> copy_dir_contents(const StoredEntry& dir, const std::filesystem::path& dest);

}  // namespace tarn::cli::examples
