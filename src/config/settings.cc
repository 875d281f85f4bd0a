/*
 * Reads a YAML settings file into its top-level entries. SettingsValue holds either a parsed YAML
 * node, a plain text, or an owned Mapping of ordered entries with a key index. Read methods work
 * on every form. set() and merge() turn a node into a Mapping in place the first time it must
 * change, so a dotted key such as service.frontend_url writes into a nested mapping and merges
 * with one already given. read_settings_file checks the extension, then existence, then reads a
 * regular file holding exactly one document whose top level is a mapping with text keys.
 */
#include "config/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "core/io_error.h"
#include "core/utf8.h"

namespace tarn::config {
namespace {

// Shared by as_mapping and merge for a key that is a list or a mapping.
Error not_a_text_key() { return Error("invalid type: a mapping key that is not a text"); }

// Only a regular file is read (links followed), and never with a blocking
// open: a named pipe or a device at the path is an error, not a wait or an
// endless read.
Result<std::string> read_file(const std::string& path) {
  auto data = read_named_regular_file(path);
  // The path is prefixed to the error.
  if (!data) return fail(fmt::format("{}: {}", path, data.error().message()));
  return data;
}

Result<SettingsEntries> parse_yaml(const std::string& path, const std::string& data) {
  // UTF-8 is checked before the YAML parser sees the bytes.
  if (!utf8::valid(data)) return fail(fmt::format("{}: stream did not contain valid UTF-8", path));
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(data);
  } catch (const std::exception& e) {
    return fail(fmt::format("{} in {}", e.what(), path));
  }
  SettingsEntries entries;
  // An empty stream, or a single null document, gives no entries. A missing field is then reported
  // later, not as "not a mapping".
  if (docs.empty() || (docs.size() == 1 && docs[0].IsNull())) return entries;
  if (docs.size() > 1) {
    return fail(fmt::format("{} holds {} YAML documents; expected one", path, docs.size()));
  }
  if (!docs[0].IsMap()) return fail(fmt::format("the top level of {} is not a mapping", path));
  for (const auto& kv : docs[0]) {
    if (!kv.first.IsScalar()) return fail(fmt::format("a top-level key in {} is not a text", path));
    // Keys keep file order, and a repeated top-level key appears twice in the result.
    entries.emplace_back(kv.first.Scalar(), SettingsValue(kv.second));
  }
  return entries;
}

}  // namespace

// index maps each key to its position in entries, so lookups are by key while entries keep their
// insertion order.
SettingsValue* SettingsValue::Mapping::find(std::string_view key) {
  const auto it = index.find(key);
  return it == index.end() ? nullptr : &entries[it->second].second;
}

const SettingsValue* SettingsValue::Mapping::find(std::string_view key) const {
  const auto it = index.find(key);
  return it == index.end() ? nullptr : &entries[it->second].second;
}

// A new key is appended at the end; an existing key returns its slot in the place where it was
// first added.
SettingsValue& SettingsValue::Mapping::find_or_add(std::string_view key) {
  const auto [it, added] = index.try_emplace(std::string(key), entries.size());
  if (added) entries.emplace_back(std::string(key), SettingsValue());
  return entries[it->second].second;
}

// A value holding neither text, Mapping nor node is Null, as is a node that is null or undefined.
SettingsValue::Kind SettingsValue::kind() const {
  if (std::holds_alternative<std::string>(v_)) return Kind::Text;
  if (std::holds_alternative<Mapping>(v_)) return Kind::Map;
  if (const auto* node = std::get_if<YAML::Node>(&v_)) {
    switch (node->Type()) {
      case YAML::NodeType::Scalar: return Kind::Text;
      case YAML::NodeType::Sequence: return Kind::List;
      case YAML::NodeType::Map: return Kind::Map;
      default: return Kind::Null;
    }
  }
  return Kind::Null;
}

// Any value that is not text gives an empty string.
std::string SettingsValue::text() const {
  if (const auto* s = std::get_if<std::string>(&v_)) return *s;
  if (const auto* node = std::get_if<YAML::Node>(&v_); node && node->IsScalar()) {
    return node->Scalar();
  }
  return {};
}

// For a node mapping, every pair is scanned and the last match is kept, so a repeated key yields
// its last value, as in as_mapping.
std::optional<SettingsValue> SettingsValue::get(std::string_view key) const {
  std::optional<SettingsValue> found;
  if (const auto* mapping = std::get_if<Mapping>(&v_)) {
    if (const SettingsValue* v = mapping->find(key)) found = *v;
  } else if (const auto* node = std::get_if<YAML::Node>(&v_); node && node->IsMap()) {
    for (const auto& kv : *node) {
      if (kv.first.IsScalar() && kv.first.Scalar() == key) found = SettingsValue(kv.second);
    }
  }
  return found;
}

size_t SettingsValue::list_size() const {
  const auto* node = std::get_if<YAML::Node>(&v_);
  return node && node->IsSequence() ? node->size() : 0;
}

// The value must hold a node and i must be below list_size(); std::get throws for any other
// alternative.
SettingsValue SettingsValue::list_item(size_t i) const {
  const auto& node = std::get<YAML::Node>(v_);
  return SettingsValue(node[i]);
}

std::string SettingsValue::describe() const {
  switch (kind()) {
    case Kind::Null: return "unit value";
    case Kind::Text: return fmt::format("string \"{}\"", text());
    case Kind::List: return "sequence";
    case Kind::Map: return "map";
  }
  return {};
}

Result<SettingsValue::Mapping*> SettingsValue::as_mapping() {
  if (auto* mapping = std::get_if<Mapping>(&v_)) return mapping;
  Mapping converted;
  if (const auto* node = std::get_if<YAML::Node>(&v_); node && node->IsMap()) {
    for (const auto& kv : *node) {
      if (!kv.first.IsScalar()) return fail(not_a_text_key());
      // A repeated key: the last value wins, in the first one's place.
      converted.find_or_add(kv.first.Scalar()) = SettingsValue(kv.second);
    }
  }
  v_ = std::move(converted);
  return &std::get<Mapping>(v_);
}

// If either side is not a mapping, value replaces this one. Two mappings merge key by key,
// recursively: {controlplane_url: a} merged with {frontend_url: b} holds both keys.
Result<> SettingsValue::merge(SettingsValue value) {
  if (value.kind() != Kind::Map || kind() != Kind::Map) {
    *this = std::move(value);
    return {};
  }
  auto mapping = as_mapping();
  if (!mapping) return fail(std::move(mapping.error()));
  SettingsEntries incoming;
  if (auto* own = std::get_if<Mapping>(&value.v_)) {
    incoming = std::move(own->entries);
  } else {
    for (const auto& kv : std::get<YAML::Node>(value.v_)) {
      if (!kv.first.IsScalar()) return fail(not_a_text_key());
      incoming.emplace_back(kv.first.Scalar(), SettingsValue(kv.second));
    }
  }
  for (auto& [k, v] : incoming) {
    // Stops at the first nested failure; keys merged before it stay merged.
    if (auto r = (*mapping)->find_or_add(k).merge(std::move(v)); !r) return r;
  }
  return {};
}

// Each segment before the last is found or added and turned into a mapping. For
// "service.frontend_url", dot is 7, so "service" becomes a mapping; then "frontend_url", having no
// dot, is merged into an existing entry or added.
Result<> SettingsValue::set(std::string_view dotted_key, SettingsValue value) {
  SettingsValue* at = this;
  while (true) {
    const size_t dot = dotted_key.find('.');
    auto mapping = at->as_mapping();
    if (!mapping) return fail(std::move(mapping.error()));
    const std::string_view segment = dotted_key.substr(0, dot);
    if (dot == std::string_view::npos) {
      if (SettingsValue* existing = (*mapping)->find(segment)) {
        return existing->merge(std::move(value));
      }
      (*mapping)->find_or_add(segment) = std::move(value);
      return {};
    }
    at = &(*mapping)->find_or_add(segment);
    dotted_key.remove_prefix(dot + 1);
  }
}

Result<SettingsEntries> read_settings_file(const std::string& path, bool required) {
  const std::string ext = std::filesystem::path(path).extension().string();
  // The extension is checked before existence, so a wrong extension fails even when the file is
  // not required.
  if (ext != ".yaml" && ext != ".yml") {
    return fail(fmt::format("configuration file \"{}\" is not of a supported file format", path));
  }
  // Only ENOENT counts as missing, and stat follows links. Any other stat failure falls through to
  // the read and fails there.
  if (struct stat st; ::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    if (!required) return SettingsEntries{};
    return fail(fmt::format("configuration file \"{}\" not found", path));
  }
  auto data = read_file(path);
  if (!data) return fail(std::move(data.error()));
  return parse_yaml(path, *data);
}

}  // namespace tarn::config
