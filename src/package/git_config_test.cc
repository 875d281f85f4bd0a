#include "package/git_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/scratch_dir.h"

namespace tarn {
namespace {

using testing::ScratchDir;

struct ParseCase {
  const char* text;
  std::vector<GitConfigEntry> entries;
};

TEST(GitConfig, ParsesAsGitDoes) {
  // Every expectation here was checked against `git config -f FILE --list`.
  const ParseCase cases[] = {
      {"[core]\n\texcludesFile = ~/x\n", {{"core.excludesfile", "~/x"}}},
      {"[CORE]\nExcludesFile=a", {{"core.excludesfile", "a"}}},
      {"[core] excludesfile = a ; note\n", {{"core.excludesfile", "a"}}},
      {"[core]\nx = a # note\n", {{"core.x", "a"}}},
      {"[core]\nx = \"a ; b # c\" # note", {{"core.x", "a ; b # c"}}},
      {"[core]\nx = \"~/my file\"  \n", {{"core.x", "~/my file"}}},
      {"[core]\nx =  a \t b  \n", {{"core.x", "a   b"}}},
      {"[core]\nx = a\\\\b\\\"c\\td\\ne\\bf\n", {{"core.x", "a\\b\"c\td\ne\bf"}}},
      {"[core]\nx = a\\\n  b\n", {{"core.x", "a  b"}}},
      {"[core]\nx = a\\", {{"core.x", "a"}}},
      {"[core]\nx = \"a\"b\"c\"\n", {{"core.x", "abc"}}},
      {"[core]\nx = \"\" a\n", {{"core.x", "a"}}},
      {"[core]\nx = \t\n", {{"core.x", ""}}},
      {"[core]\nx = a\rb\n", {{"core.x", "a b"}}},
      {"[core]\r\nx = a\r\n", {{"core.x", "a"}}},
      {"\xEF\xBB\xBF[core]\nx=a", {{"core.x", "a"}}},
      {"[core]\nflag\n", {{"core.flag", std::nullopt}}},
      {"[core \"Sub Sec\"]\nx=a", {{"core.Sub Sec.x", "a"}}},
      {"[core \"a\\\"b\\\\c\\d\"]\nx=a", {{"core.a\"b\\cd.x", "a"}}},
      {"[Core.Sub]\nx=a", {{"core.sub.x", "a"}}},
      {"[a]x=1\n[b]y-2=2\n", {{"a.x", "1"}, {"b.y-2", "2"}}},
      {"x = 1\n[a]\ny=2", {{"x", "1"}, {"a.y", "2"}}},
      {"# c\n; c\n\n  [a]  # c\n  ; c\n", {}},
      {"", {}},
  };
  for (const ParseCase& c : cases) {
    const auto got = parse_git_config(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.entries) << c.text;
  }
}

TEST(GitConfig, RefusesWhatGitRefuses) {
  for (const char* text : {
           "[core\nx=a",                  // unclosed section
           "[]\nx=a",                     // empty section
           "[co re]\n",                   // a second word must be quoted
           "[core \"x\" ]\n",             // "]" right after the subsection
           "[core \"x\n\"]\n",            // subsection across lines
           "[c_o]\n",                     // not a name character
           "[core]\nx = \"abc\n",         // unterminated quote
           "[core]\nx = \"a\\",           // unterminated quote at the end
           "[core]\nx = a\\qb\n",         // unknown escape
           "[core]\n1x = a\n",            // a key begins with a letter
           "[core]\nx y = a\n",           // one word
           "[core]\nx_y = a\n",           // not a key character
           "[core]\nx ; note\n",          // a bare key takes no comment
           "[core]\nx = 1\n\"y\" = 2\n",  // a good line does not save a bad file
       }) {
    EXPECT_FALSE(parse_git_config(text)) << text;
  }
}

TEST(GitConfig, ExpandsPathsAsGitDoes) {
  EXPECT_EQ(expand_git_path("~/x/y", "/h"), "/h/x/y");
  EXPECT_EQ(expand_git_path("~", "/h"), "/h");
  EXPECT_EQ(expand_git_path("~root/x", "/h"), "/root/x");
  EXPECT_EQ(expand_git_path("a/~/b", "/h"), "a/~/b");
  EXPECT_EQ(expand_git_path("/abs", ""), "/abs");
  EXPECT_EQ(expand_git_path("~/x", ""), std::nullopt);
  EXPECT_EQ(expand_git_path("~no-such-user-here/x", "/h"), std::nullopt);
}

TEST(GitConfig, LastSettingWinsAcrossFilesAndIncludes) {
  ScratchDir dir;
  const std::string home = (dir / "home").string();
  const std::string key = "core.excludesfile";
  auto value = [&](std::vector<std::string> files) {
    for (auto& f : files) f = (dir / f).string();
    return git_config_value(files, key, home);
  };

  dir.write("a", "[core]\n\texcludesfile = first\n");
  dir.write("b", "[user]\n\tname = x\n");
  dir.write("c", "[core]\n\texcludesfile = third\n");
  EXPECT_EQ(value({"a", "b", "missing"}), "first");
  EXPECT_EQ(value({"a", "b", "c"}), "third");
  EXPECT_EQ(value({"b"}), std::nullopt);

  // Included in place, relative to the including file, "~" expanded; what
  // follows an include overrides it.
  dir.write("home/.gitconfig",
            "[core]\n excludesfile = before\n[include]\n path = dotfiles/git.inc\n");
  dir.write("home/dotfiles/git.inc", "[include]\n path = ~/more.inc\n");
  dir.write("home/more.inc", "[core]\n excludesfile = included\n");
  EXPECT_EQ(value({"home/.gitconfig"}), "included");
  dir.write("home/.gitconfig",
            "[include]\n path = dotfiles/git.inc\n[core]\n excludesfile = after\n");
  EXPECT_EQ(value({"home/.gitconfig"}), "after");

  // Skipped, keeping what was set before: a malformed file (even when it sets
  // the key before its bad line), a missing or bare include, a folder,
  // `includeIf`, an include with a subsection, and a bare key.
  dir.write("bad", "[core]\n excludesfile = bad\n[oops\n");
  dir.write("d", "[include]\n path = bad\n path = nowhere\n path\n path = .\n");
  dir.write("e",
            "[includeIf \"gitdir:/\"]\n path = c\n[include \"x\"]\n path = c\n"
            "[core]\n excludesfile\n");
  EXPECT_EQ(value({"a", "bad", "d", "e"}), "first");

  // A loop of includes ends at git's depth limit.
  dir.write("loop", "[include]\n path = loop\n[core]\n excludesfile = looped\n");
  EXPECT_EQ(value({"loop"}), "looped");
  // Git gives up at the eleventh nested include; we stop following there.
  for (int i = 0; i <= 11; ++i) {
    const std::string n = std::to_string(i);
    dir.write("deep" + n, "[core]\n excludesfile = d" + n + "\n[include]\n path = deep" +
                              std::to_string(i + 1) + "\n");
  }
  EXPECT_EQ(value({"deep0"}), "d10");
}

}  // namespace
}  // namespace tarn
