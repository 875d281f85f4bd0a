#include "config/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "core/utf8.h"

namespace tarn::config {
namespace {

SettingsValue* find(SettingsEntries& entries, std::string_view key) {
  for (auto& [k, v] : entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

SettingsValue& find_or_add(SettingsEntries& entries, std::string_view key, SettingsValue init) {
  if (SettingsValue* found = find(entries, key)) return *found;
  entries.emplace_back(std::string(key), std::move(init));
  return entries.back().second;
}

Error not_a_text_key() { return Error("invalid type: a mapping key that is not a text"); }

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

Result<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("{}: {}", path, os_error(errno)));
  std::string data;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(fmt::format("{}: {}", path, os_error(err)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Result<SettingsEntries> parse_yaml(const std::string& path, const std::string& data) {
  if (!utf8::valid(data)) return fail(fmt::format("{}: stream did not contain valid UTF-8", path));
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(data);
  } catch (const std::exception& e) {
    return fail(fmt::format("{} in {}", e.what(), path));
  }
  SettingsEntries entries;
  if (docs.empty() || (docs.size() == 1 && docs[0].IsNull())) return entries;
  if (docs.size() > 1) {
    return fail(fmt::format("{} holds {} YAML documents; expected one", path, docs.size()));
  }
  if (!docs[0].IsMap()) return fail(fmt::format("the top level of {} is not a mapping", path));
  for (const auto& kv : docs[0]) {
    if (!kv.first.IsScalar()) return fail(fmt::format("a top-level key in {} is not a text", path));
    entries.emplace_back(kv.first.Scalar(), SettingsValue(kv.second));
  }
  return entries;
}

}  // namespace

SettingsValue::Kind SettingsValue::kind() const {
  if (std::holds_alternative<std::string>(v_)) return Kind::Text;
  if (std::holds_alternative<SettingsEntries>(v_)) return Kind::Map;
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

std::string SettingsValue::text() const {
  if (const auto* s = std::get_if<std::string>(&v_)) return *s;
  if (const auto* node = std::get_if<YAML::Node>(&v_); node && node->IsScalar()) {
    return node->Scalar();
  }
  return {};
}

std::optional<SettingsValue> SettingsValue::get(std::string_view key) const {
  std::optional<SettingsValue> found;
  if (const auto* entries = std::get_if<SettingsEntries>(&v_)) {
    for (const auto& [k, v] : *entries) {
      if (k == key) found = v;
    }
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

Result<SettingsEntries*> SettingsValue::as_entries() {
  if (auto* entries = std::get_if<SettingsEntries>(&v_)) return entries;
  SettingsEntries converted;
  if (const auto* node = std::get_if<YAML::Node>(&v_); node && node->IsMap()) {
    for (const auto& kv : *node) {
      if (!kv.first.IsScalar()) return fail(not_a_text_key());
      SettingsValue value(kv.second);
      if (SettingsValue* existing = find(converted, kv.first.Scalar())) {
        *existing = std::move(value);  // a repeated key: the last wins
      } else {
        converted.emplace_back(kv.first.Scalar(), std::move(value));
      }
    }
  }
  v_ = std::move(converted);
  return &std::get<SettingsEntries>(v_);
}

Result<> SettingsValue::merge(SettingsValue value) {
  if (value.kind() != Kind::Map || kind() != Kind::Map) {
    *this = std::move(value);
    return {};
  }
  auto entries = as_entries();
  if (!entries) return fail(std::move(entries.error()));
  SettingsEntries incoming;
  if (auto* own = std::get_if<SettingsEntries>(&value.v_)) {
    incoming = std::move(*own);
  } else {
    for (const auto& kv : std::get<YAML::Node>(value.v_)) {
      if (!kv.first.IsScalar()) return fail(not_a_text_key());
      incoming.emplace_back(kv.first.Scalar(), SettingsValue(kv.second));
    }
  }
  for (auto& [k, v] : incoming) {
    if (auto r = find_or_add(**entries, k, SettingsValue()).merge(std::move(v)); !r) return r;
  }
  return {};
}

Result<> SettingsValue::set(std::string_view dotted_key, SettingsValue value) {
  SettingsValue* at = this;
  while (true) {
    const size_t dot = dotted_key.find('.');
    auto entries = at->as_entries();
    if (!entries) return fail(std::move(entries.error()));
    const std::string_view segment = dotted_key.substr(0, dot);
    if (dot == std::string_view::npos) {
      if (SettingsValue* existing = find(**entries, segment)) return existing->merge(std::move(value));
      (*entries)->emplace_back(std::string(segment), std::move(value));
      return {};
    }
    at = &find_or_add(**entries, segment, SettingsValue());
    dotted_key.remove_prefix(dot + 1);
  }
}

Result<SettingsEntries> read_settings_file(const std::string& path, bool required) {
  const std::string ext = std::filesystem::path(path).extension().string();
  if (ext != ".yaml" && ext != ".yml") {
    return fail(fmt::format("configuration file \"{}\" is not of a supported file format", path));
  }
  if (struct stat st; ::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    if (!required) return SettingsEntries{};
    return fail(fmt::format("configuration file \"{}\" not found", path));
  }
  auto data = read_file(path);
  if (!data) return fail(std::move(data.error()));
  return parse_yaml(path, *data);
}

}  // namespace tarn::config
