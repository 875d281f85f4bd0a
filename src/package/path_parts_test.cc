/*
 * Table-driven gtest checks of the lexical path helpers. parent() is tried on empty, root, dotted
 * and repeated-separator paths, with nullptr marking no parent. same() is tried on separator and
 * "." differences, join() on empty, root and "." folders, and file_stem() on names, dotfiles,
 * trailing separators and last parts that are not names.
 */
#include "package/path_parts.h"

#include <gtest/gtest.h>

namespace tarn::path_parts {
namespace {

TEST(PathParts, Parent) {
  struct Case {
    const char* path;
    const char* parent;  // nullptr: none
  } cases[] = {
      {"", nullptr},         {"/", nullptr},     {"//", nullptr},    {"job.py", ""},
      {"./job.py", "."},     {".", ""},          {"./", ""},         {"/job.py", "/"},
      {"sub/job.py", "sub"}, {"a//b/c", "a//b"}, {"a/b/./c", "a/b"}, {"a/./", ""},
      {"a/b/", "a"},         {"a/..", "a"},      {"../x.py", ".."},  {"/home/u", "/home"},
      {"/home", "/"},
  };
  for (const Case& c : cases) {
    const auto p = parent(c.path);
    // nullptr expects nullopt, while "" expects an empty parent: join("", name) turns that into
    // the bare name, read relative to the current folder.
    if (c.parent == nullptr) {
      EXPECT_FALSE(p.has_value()) << c.path;
    } else {
      // ASSERT rather than EXPECT ends the test before an empty optional is dereferenced.
      ASSERT_TRUE(p.has_value()) << c.path;
      EXPECT_EQ(*p, c.parent) << c.path;
    }
  }
}

TEST(PathParts, SameComparesComponents) {
  EXPECT_TRUE(same("/a/b", "/a/b"));
  EXPECT_TRUE(same("/a//b/", "/a/b"));
  EXPECT_TRUE(same("/a/./b", "/a/b"));
  EXPECT_FALSE(same("a/b", "/a/b"));
  EXPECT_FALSE(same("./a", "a"));
  EXPECT_FALSE(same("", "/"));
  EXPECT_FALSE(same("/a/../b", "/b"));
}

TEST(PathParts, JoinAndFileStem) {
  EXPECT_EQ(join("", "pyproject.toml"), "pyproject.toml");
  EXPECT_EQ(join("/", "pyproject.toml"), "/pyproject.toml");
  EXPECT_EQ(join("sub", "pyproject.toml"), "sub/pyproject.toml");
  EXPECT_EQ(join(".", "pyproject.toml"), "./pyproject.toml");

  EXPECT_EQ(file_stem("dir/my.job.py"), "my.job");
  EXPECT_EQ(file_stem("job.py"), "job");
  EXPECT_EQ(file_stem("job"), "job");
  EXPECT_EQ(file_stem(".env"), ".env");
  EXPECT_EQ(file_stem("x."), "x");
  EXPECT_EQ(file_stem("dir/job.py/"), "job");
  EXPECT_FALSE(file_stem("").has_value());
  EXPECT_FALSE(file_stem("/").has_value());
  EXPECT_FALSE(file_stem("a/..").has_value());
  EXPECT_FALSE(file_stem(".").has_value());
}

}  // namespace
}  // namespace tarn::path_parts
