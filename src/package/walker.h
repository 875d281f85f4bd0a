// The directory walk behind the package archive: depth first, each folder's
// entries in the order the file system lists them, symbolic links never
// followed, and these entries left out (with whatever lies below them):
//   - hidden entries, whose names begin with "." (the starting folder never is);
//   - entries named by `.ignore` files, in the walked folders and in every
//     parent of the starting folder;
//   - inside a git repository (a folder holding `.git`, at or above the
//     entry): entries named by `.gitignore` files from the entry's folder up
//     to the repository's top, by the repository's `info/exclude`, and by
//     git's global excludes file (core.excludesFile as git reads its
//     configuration, see git_config.h: /etc/gitconfig, then
//     $XDG_CONFIG_HOME/git/config, then ~/.gitconfig, then the repository's
//     own config, the last setting winning; without one,
//     $XDG_CONFIG_HOME/git/ignore, else ~/.config/git/ignore).
// Deeper files take precedence over shallower ones, `.ignore` over git's
// files, and within a file the last matching line wins (see ignore_rules.h).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tarn {

enum class WalkKind { Folder, File, Link, Special };

struct WalkItem {
  std::string path;      // the starting folder joined with `relative`
  std::string relative;  // "/"-separated, below the starting folder; empty for the folder itself
  WalkKind kind;         // the entry's own type: a link is a Link whatever it points to
};

struct WalkOptions {
  // Where git's global excludes are looked up; unset fields come from the
  // environment (HOME, XDG_CONFIG_HOME).
  std::string home;
  std::string xdg_config_home;
  // Git's system-wide configuration file; unset: /etc/gitconfig, unless the
  // environment's GIT_CONFIG_NOSYSTEM turns it off as it does for git.
  std::string git_system_config;
};

// Walks `root`, starting with `root` itself. `on_item` returns false to stop
// the walk. `on_error` receives a text for each folder that cannot be read
// (including a missing `root`) and each unreadable ignore file above `root`;
// unreadable ignore files inside the walk are skipped silently.
void walk_folder(const std::string& root, const std::function<bool(const WalkItem&)>& on_item,
                 const std::function<void(const std::string&)>& on_error,
                 const WalkOptions& options = {});

// The global excludes file that git would read in the repository whose work
// tree is `work_tree` and whose repository folder is `git_dir` (either may be
// empty); empty when there is none. A relative setting is taken from the top
// of the work tree, as git does.
std::string git_global_excludes_path(const WalkOptions& options, const std::string& work_tree,
                                     const std::string& git_dir);

}  // namespace tarn
