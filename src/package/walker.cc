#include "package/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/io_error.h"
#include "core/paths.h"
#include "package/git_config.h"
#include "package/ignore_rules.h"
#include "package/path_parts.h"

namespace tarn {
namespace {

// A boolean environment variable as git reads one: unset, empty, "0",
// "false", "no" and "off" are false.
bool env_true(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  std::string s(v);
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return !(s.empty() || s == "0" || s == "false" || s == "no" || s == "off");
}

std::string os_text(const std::string& path, int err) {
  return path + ": " + io_error(err).message();
}

// Contents of an ignore file. Missing (or a dangling link): nullopt without
// error; anything else unreadable sets `error` (the walk goes on without it).
std::optional<std::string> read_small_file(const std::string& path, std::string* error) {
  auto text = read_regular_file(path);
  if (!text) {
    *error = path + ": " + text.error().message();
    return std::nullopt;
  }
  return std::move(*text);
}

IgnoreRules load_rules(const std::string& path, std::string* error) {
  auto text = read_small_file(path, error);
  return text ? IgnoreRules::parse(*text) : IgnoreRules();
}

// The repository folder of a worktree's `.git`: the folder itself, or the one
// a "gitdir: ..." file names (and its common folder, for linked worktrees).
std::optional<std::string> git_dir_of(const std::string& dot_git) {
  struct stat st;
  if (stat(dot_git.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return dot_git;
  std::string err;
  auto text = read_small_file(dot_git, &err);
  if (!text || !text->starts_with("gitdir: ")) return std::nullopt;
  std::string dir = text->substr(8);
  while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
  if (!dir.starts_with('/')) {
    dir = path_parts::join(std::string(path_parts::parent(dot_git).value_or("")), dir);
  }
  if (auto common = read_small_file(path_parts::join(dir, "commondir"), &err)) {
    while (!common->empty() && (common->back() == '\n' || common->back() == '\r'))
      common->pop_back();
    dir = common->starts_with('/') ? *common : path_parts::join(dir, *common);
  }
  return dir;
}

struct Level {
  IgnoreRules ignore;
  IgnoreRules gitignore;
  IgnoreRules exclude;  // the repository's info/exclude, when this folder holds `.git`
  bool has_git = false;
  std::string dir;                     // set when this folder holds `.git`
  std::optional<std::string> git_dir;  // the repository folder that `.git` leads to
};

Level load_level(const std::string& dir, std::string* error) {
  Level level;
  std::string err;
  level.ignore = load_rules(path_parts::join(dir, ".ignore"), &err);
  if (!err.empty() && error->empty()) *error = err;
  err.clear();
  level.gitignore = load_rules(path_parts::join(dir, ".gitignore"), &err);
  if (!err.empty() && error->empty()) *error = err;
  const std::string dot_git = path_parts::join(dir, ".git");
  struct stat st;
  level.has_git = stat(dot_git.c_str(), &st) == 0;
  if (level.has_git) {
    level.dir = dir;
    level.git_dir = git_dir_of(dot_git);
    if (level.git_dir) {
      err.clear();
      level.exclude = load_rules(path_parts::join(*level.git_dir, "info/exclude"), &err);
      if (!err.empty() && error->empty()) *error = err;
    }
  }
  return level;
}

struct Child {
  std::string name;
  WalkKind kind;
};

struct Frame {
  std::string path;
  std::string relative;
  Level level;
  std::vector<Child> children;
  size_t next = 0;
};

class Walker {
 public:
  Walker(const WalkOptions& options, const std::function<void(const std::string&)>& on_error)
      : options_(options), on_error_(on_error) {}

  void run(const std::string& root, const std::function<bool(const WalkItem&)>& on_item) {
    struct stat st;
    if (stat(root.c_str(), &st) != 0) {
      on_error_(os_text(root, errno));
      return;
    }
    load_parents(root);
    if (!S_ISDIR(st.st_mode)) {
      on_item({root, "", S_ISREG(st.st_mode) ? WalkKind::File : WalkKind::Special});
      return;
    }
    if (!on_item({root, "", WalkKind::Folder})) return;
    if (!enter(root, "")) return;
    while (!frames_.empty()) {
      Frame& top = frames_.back();
      if (top.next == top.children.size()) {
        frames_.pop_back();
        continue;
      }
      const Child child = top.children[top.next++];
      if (child.name[0] == '.') continue;  // hidden
      WalkItem item{path_parts::join(top.path, child.name),
                    top.relative.empty() ? child.name : top.relative + "/" + child.name,
                    child.kind};
      if (ignored(item.relative, child.kind == WalkKind::Folder)) continue;
      if (!on_item(item)) return;
      if (child.kind == WalkKind::Folder) enter(item.path, item.relative);
    }
  }

 private:
  // Reads a folder's listing and ignore files and pushes it on the stack.
  bool enter(const std::string& path, const std::string& relative) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
      on_error_(os_text(path, errno));
      return false;
    }
    Frame frame;
    frame.path = path;
    frame.relative = relative;
    int err = 0;
    while (true) {
      errno = 0;
      const dirent* e = readdir(dir);
      if (e == nullptr) {
        err = errno;
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      WalkKind kind;
      switch (e->d_type) {
        case DT_DIR:
          kind = WalkKind::Folder;
          break;
        case DT_REG:
          kind = WalkKind::File;
          break;
        case DT_LNK:
          kind = WalkKind::Link;
          break;
        case DT_UNKNOWN:
          kind = kind_of(path_parts::join(path, name));
          break;
        default:
          kind = WalkKind::Special;
      }
      frame.children.push_back({std::string(name), kind});
    }
    closedir(dir);
    if (err != 0) on_error_(os_text(path, err));
    std::string ignore_error;  // a folder's own unreadable ignore files are skipped silently
    frame.level = load_level(path, &ignore_error);
    frames_.push_back(std::move(frame));
    return true;
  }

  static WalkKind kind_of(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return WalkKind::Special;
    if (S_ISDIR(st.st_mode)) return WalkKind::Folder;
    if (S_ISREG(st.st_mode)) return WalkKind::File;
    if (S_ISLNK(st.st_mode)) return WalkKind::Link;
    return WalkKind::Special;
  }

  void load_parents(const std::string& root) {
    std::unique_ptr<char, decltype(&free)> real(realpath(root.c_str(), nullptr), &free);
    if (!real) return;
    canonical_root_ = real.get();
    std::string_view dir = canonical_root_;
    while (auto up = path_parts::parent(dir)) {
      dir = *up;
      std::string error;
      ParentLevel p{std::string(dir), load_level(std::string(dir), &error)};
      if (!error.empty()) on_error_(error);
      parents_.push_back(std::move(p));
    }
  }

  // The path of `relative` (below the root) as seen from parent folder i.
  std::string from_parent(size_t i, std::string_view relative) const {
    const std::string& dir = parents_[i].dir;
    std::string out = canonical_root_.substr(dir == "/" ? 1 : dir.size() + 1);
    out += '/';
    out += relative;
    return out;
  }

  // `relative` as seen from walked frame i.
  std::string_view from_frame(size_t i, std::string_view relative) const {
    const std::string& base = frames_[i].relative;
    return base.empty() ? relative : relative.substr(base.size() + 1);
  }

  bool ignored(const std::string& relative, bool is_dir) {
    // Frames are the folders from the root down to the entry's own folder,
    // parents the folders above the root, nearest first.
    const size_t nframes = frames_.size();
    auto level_count = nframes + parents_.size();
    auto level = [&](size_t k) -> const Level& {
      return k < nframes ? frames_[nframes - 1 - k].level : parents_[k - nframes].level;
    };
    auto rel_at = [&](size_t k) -> std::string {
      return k < nframes ? std::string(from_frame(nframes - 1 - k, relative))
                         : from_parent(k - nframes, relative);
    };
    auto decide = [](IgnoreMatch m) { return m == IgnoreMatch::Ignore; };

    for (size_t k = 0; k < level_count; ++k) {
      if (level(k).ignore.empty()) continue;
      const IgnoreMatch m = level(k).ignore.match(rel_at(k), is_dir);
      if (m != IgnoreMatch::None) return decide(m);
    }
    size_t top = level_count;
    for (size_t k = 0; k < level_count; ++k) {
      if (level(k).has_git) {
        top = k;
        break;
      }
    }
    if (top == level_count) return false;  // not inside a repository
    for (size_t k = 0; k <= top; ++k) {
      if (level(k).gitignore.empty()) continue;
      const IgnoreMatch m = level(k).gitignore.match(rel_at(k), is_dir);
      if (m != IgnoreMatch::None) return decide(m);
    }
    const std::string in_repo = rel_at(top);
    if (const IgnoreMatch m = level(top).exclude.match(in_repo, is_dir); m != IgnoreMatch::None) {
      return decide(m);
    }
    return decide(global(level(top)).match(in_repo, is_dir));
  }

  // The repository's own config may name another excludes file, so each
  // repository met in the walk gets its own.
  const IgnoreRules& global(const Level& repo) {
    auto it = global_.find(repo.dir);
    if (it == global_.end()) {
      std::string error;  // an unreadable global file is skipped, as git does
      const std::string path =
          git_global_excludes_path(options_, repo.dir, repo.git_dir.value_or(""));
      it = global_.emplace(repo.dir, path.empty() ? IgnoreRules() : load_rules(path, &error)).first;
    }
    return it->second;
  }

  struct ParentLevel {
    std::string dir;
    Level level;
  };

  const WalkOptions& options_;
  const std::function<void(const std::string&)>& on_error_;
  std::string canonical_root_;
  std::vector<ParentLevel> parents_;
  std::vector<Frame> frames_;
  std::map<std::string, IgnoreRules> global_;  // by the repository's folder
};

}  // namespace

std::string git_global_excludes_path(const WalkOptions& options, const std::string& work_tree,
                                     const std::string& git_dir) {
  std::string home = options.home;
  if (home.empty()) home = home_dir().value_or("");
  std::string xdg = options.xdg_config_home;
  if (xdg.empty()) {
    const char* env = std::getenv("XDG_CONFIG_HOME");
    if (env != nullptr && *env != '\0') xdg = env;
  }
  const std::string config_dir = !xdg.empty() ? xdg : (home.empty() ? "" : home + "/.config");

  // Git's order: system, XDG, ~/.gitconfig, the repository; the last setting wins.
  std::vector<std::string> files;
  if (!options.git_system_config.empty()) {
    files.push_back(options.git_system_config);
  } else if (!env_true("GIT_CONFIG_NOSYSTEM")) {
    files.push_back("/etc/gitconfig");
  }
  if (!config_dir.empty()) files.push_back(config_dir + "/git/config");
  if (!home.empty()) files.push_back(home + "/.gitconfig");
  if (!git_dir.empty()) files.push_back(path_parts::join(git_dir, "config"));

  const std::string fallback = config_dir.empty() ? "" : config_dir + "/git/ignore";
  const auto setting = git_config_value(files, "core.excludesfile", home);
  if (!setting) return fallback;
  // An empty setting turns the global excludes off, as in git.
  if (setting->empty()) return "";
  auto path = expand_git_path(*setting, home);
  if (!path) return fallback;
  // Git reads a relative name from the top of the work tree, where it runs.
  if (!path->starts_with('/') && !work_tree.empty()) return path_parts::join(work_tree, *path);
  return *path;
}

void walk_folder(const std::string& root, const std::function<bool(const WalkItem&)>& on_item,
                 const std::function<void(const std::string&)>& on_error,
                 const WalkOptions& options) {
  Walker(options, on_error).run(root, on_item);
}

}  // namespace tarn
