#include "package/path_parts.h"

#include <vector>

namespace tarn::path_parts {
namespace {

// Bytes before the first component that can be removed: the root separator
// and a leading "." that stands as a component of its own.
size_t len_before_body(std::string_view path) {
  const bool root = !path.empty() && path[0] == '/';
  const bool cur_dir = !root && (path == "." || path.starts_with("./"));
  return (root ? 1 : 0) + (cur_dir ? 1 : 0);
}

bool is_skippable(std::string_view component) { return component.empty() || component == "."; }

// The last component of the body of `path[0, end)`: its start, or npos when
// the body holds nothing but separators and "." components.
size_t last_component(std::string_view path, size_t* end) {
  const size_t body = len_before_body(path);
  while (*end > body) {
    const std::string_view rest = path.substr(0, *end);
    const size_t slash = rest.rfind('/');
    const size_t start = (slash == std::string_view::npos || slash < body) ? body : slash + 1;
    if (!is_skippable(rest.substr(start))) return start;
    *end = start > body ? start - 1 : body;
  }
  return std::string_view::npos;
}

struct Components {
  bool root = false;
  bool cur_dir = false;
  std::vector<std::string_view> names;
};

Components components(std::string_view path) {
  Components c;
  c.root = !path.empty() && path[0] == '/';
  c.cur_dir = !c.root && (path == "." || path.starts_with("./"));
  std::string_view body = path.substr(len_before_body(path));
  while (!body.empty()) {
    const size_t slash = body.find('/');
    const std::string_view part = body.substr(0, slash);
    if (!is_skippable(part)) c.names.push_back(part);
    if (slash == std::string_view::npos) break;
    body.remove_prefix(slash + 1);
  }
  return c;
}

}  // namespace

std::optional<std::string_view> parent(std::string_view path) {
  size_t end = path.size();
  const size_t start = last_component(path, &end);
  if (start == std::string_view::npos) {
    // Only the root and/or a leading "." remain: the root has no parent, a
    // leading "." has the empty path.
    if (!path.empty() && path[0] != '/') return path.substr(0, 0);
    return std::nullopt;
  }
  // Drop the component, then the separators and "." components before it.
  const size_t body = len_before_body(path);
  size_t cut = start > body ? start - 1 : body;
  last_component(path, &cut);
  return path.substr(0, cut);
}

bool same(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const Components x = components(a), y = components(b);
  return x.root == y.root && x.cur_dir == y.cur_dir && x.names == y.names;
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::optional<std::string_view> file_stem(std::string_view path) {
  size_t end = path.size();
  const size_t start = last_component(path, &end);
  if (start == std::string_view::npos) return std::nullopt;
  const std::string_view name = path.substr(start, end - start);
  if (name == "..") return std::nullopt;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

}  // namespace tarn::path_parts
