/*
 * Runs a table of paths through rules parsed from git-style text, each expecting None, Ignore or
 * Whitelist. A second test covers empty input and lines that reduce to nothing.
 */
#include "package/ignore_rules.h"

#include <gtest/gtest.h>

namespace tarn {
namespace {

TEST(IgnoreRules, GitSyntax) {
  const IgnoreRules rules = IgnoreRules::parse(
      "\xEF\xBB\xBF# a comment\n"
      "*.log\r\n"
      "!keep.log\n"
      "build/\n"
      "/top.txt\n"
      "docs/**/*.tmp\n"
      "trailing  \n"
      "escaped\\ \n"
      "\\#hash\n"
      "\\!bang\n"
      "a/**\n"
      "!a/keep/\n"
      "foo**/bar\n"
      "\n");
  struct Case {
    const char* path;
    bool is_dir;
    IgnoreMatch expected;
  } cases[] = {
      {"x.log", false, IgnoreMatch::Ignore},
      {"deep/in/x.log", false, IgnoreMatch::Ignore},
      {"keep.log", false, IgnoreMatch::Whitelist},
      {"sub/keep.log", false, IgnoreMatch::Whitelist},
      {"build", true, IgnoreMatch::Ignore},
      {"build", false, IgnoreMatch::None},
      {"src/build", true, IgnoreMatch::Ignore},
      {"top.txt", false, IgnoreMatch::Ignore},
      {"sub/top.txt", false, IgnoreMatch::None},
      {"docs/x.tmp", false, IgnoreMatch::Ignore},
      {"docs/a/b/x.tmp", false, IgnoreMatch::Ignore},
      {"other/docs/x.tmp", false, IgnoreMatch::None},
      {"trailing", false, IgnoreMatch::Ignore},
      {"trailing  ", false, IgnoreMatch::None},
      {"escaped ", false, IgnoreMatch::Ignore},
      {"#hash", false, IgnoreMatch::Ignore},
      {"!bang", false, IgnoreMatch::Ignore},
      {"a", true, IgnoreMatch::None},
      {"a/file", false, IgnoreMatch::Ignore},
      {"a/keep", true, IgnoreMatch::Whitelist},
      {"a/keep/file", false, IgnoreMatch::Ignore},
      {"foo/x/bar", false, IgnoreMatch::Ignore},  // "**" right after the literal head spans folders
      {"foobar", false, IgnoreMatch::Ignore},     // as git does: "**/" may stand for nothing
      {"fooxbar", false, IgnoreMatch::None},
      {"a comment", false, IgnoreMatch::None},
  };
  // The path is added to any failure, so the row that failed is named.
  for (const auto& c : cases) EXPECT_EQ(rules.match(c.path, c.is_dir), c.expected) << c.path;
}

TEST(IgnoreRules, EmptyAndDegenerateLines) {
  EXPECT_TRUE(IgnoreRules::parse("").empty());
  EXPECT_TRUE(IgnoreRules::parse("# only\n\n").empty());
  // "!", "/" and a line of spaces each leave a pattern of empty text, which matches neither a file
  // nor a folder named "x".
  const IgnoreRules rules = IgnoreRules::parse("!\n/\n   \n");
  EXPECT_EQ(rules.match("x", false), IgnoreMatch::None);
  EXPECT_EQ(rules.match("x", true), IgnoreMatch::None);
}

}  // namespace
}  // namespace tarn
