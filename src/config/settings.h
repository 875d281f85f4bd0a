// The layered settings reader behind the configuration: a value tree built from
// defaults set by dotted key and then each source's top-level keys, where a
// mapping merges key by key into the mapping standing at its path and any
// other value replaces what stands there.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "core/error.h"

namespace tarn::config {

class SettingsValue;
using SettingsEntries = std::vector<std::pair<std::string, SettingsValue>>;

// A node of the tree. Mappings that were merged here are held as entries;
// everything else stays the file's own node, looked into only when read, so a
// file's aliases are never expanded.
class SettingsValue {
 public:
  enum class Kind { Null, Text, List, Map };

  SettingsValue() = default;
  explicit SettingsValue(std::string text) : v_(std::move(text)) {}
  explicit SettingsValue(YAML::Node node) : v_(std::move(node)) {}

  Kind kind() const;
  // A scalar's text: as written for a plain scalar, the quoted content else.
  std::string text() const;
  // The value under `key` in a mapping (exact match; a repeated key: the last).
  std::optional<SettingsValue> get(std::string_view key) const;
  size_t list_size() const;
  SettingsValue list_item(size_t i) const;
  // How a reading error names what it found: `string "x"`, "map", ...
  std::string describe() const;

  // Lays `value` at the path that `dotted_key` spells.
  Result<> set(std::string_view dotted_key, SettingsValue value);

 private:
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // A merged mapping: its entries in the order their keys first came, and
  // where each key stands, so that laying many keys stays linear.
  struct Mapping {
    SettingsEntries entries;
    std::unordered_map<std::string, size_t, KeyHash, std::equal_to<>> index;

    SettingsValue* find(std::string_view key);
    const SettingsValue* find(std::string_view key) const;
    SettingsValue& find_or_add(std::string_view key);
  };

  // This value as a mapping of its own: a file's mapping is taken apart one
  // level deep; anything that is not a mapping becomes an empty one.
  Result<Mapping*> as_mapping();
  Result<> merge(SettingsValue value);

  std::variant<std::monostate, std::string, YAML::Node, Mapping> v_;
};

// Reads a settings file whose format follows its extension (".yaml", ".yml")
// into its top-level keys and values, in file order. A file that does not
// exist is an error when `required`, else an empty source.
Result<SettingsEntries> read_settings_file(const std::string& path, bool required);

}  // namespace tarn::config
