/*
 * Checks git_global_excludes_path by writing git configuration files into a scratch folder one at
 * a time, each later in git's reading order, and confirming after each write that the newest
 * file's core.excludesfile setting wins.
 */
#include "package/walker.h"

#include <gtest/gtest.h>

#include "testing/scratch_dir.h"

namespace tarn {
namespace {

using testing::ScratchDir;

TEST(GitGlobalExcludes, FoundInGitsOrderOfFiles) {
  ScratchDir dir;
  const std::string base = dir.path().string();
  WalkOptions options;
  options.home = base + "/home";
  options.xdg_config_home = base + "/xdg";
  options.git_system_config = base + "/system";
  const std::string repo = base + "/repo", git_dir = base + "/repo/.git";
  auto path = [&] { return git_global_excludes_path(options, repo, git_dir); };

  // No configuration file exists yet, so there is no setting and the result falls back to
  // git/ignore under options.xdg_config_home.
  EXPECT_EQ(path(), base + "/xdg/git/ignore");
  dir.write("system", "[core]\n\texcludesfile = /from/system\n");
  EXPECT_EQ(path(), "/from/system");
  dir.write("xdg/git/config", "[core]\n\texcludesfile = ~/from-xdg\n");
  // "~/" expands against options.home, not the process's HOME.
  EXPECT_EQ(path(), base + "/home/from-xdg");
  dir.write("home/.gitconfig", "[core]\n\texcludesfile = ~/from-home\n");
  EXPECT_EQ(path(), base + "/home/from-home");
  dir.write("repo/.git/config", "[core]\n\texcludesfile = from-repo\n");
  EXPECT_EQ(path(), repo + "/from-repo");  // relative to the top of the work tree
  // With an empty git_dir the repository's config is not read, so ~/.gitconfig's setting stands.
  EXPECT_EQ(git_global_excludes_path(options, repo, ""), base + "/home/from-home");
  dir.write("repo/.git/config", "[core]\n\texcludesfile =\n");
  EXPECT_EQ(path(), "");  // turned off
  dir.write("repo/.git/config", "[core]\n\texcludesfile = ~nobody-by-this-name/x\n");
  EXPECT_EQ(path(), base + "/xdg/git/ignore");  // cannot be expanded: the default
}

}  // namespace
}  // namespace tarn
