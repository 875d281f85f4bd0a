/*
 * Checks wildmatch against tables of expected outcomes. Plain mode comes first, where stars, "?"
 * and sets take "/"; then path mode, where only a literal "/" or a whole-component "**" does.
 * Further cases build patterns hundreds of thousands of bytes long, and patterns that make a
 * backtracking matcher slow, which must still give the right answer without recursing. Each row
 * goes through wildmatch, which compiles the pattern afresh every time, and a mismatch prints the
 * pattern and the text.
 */
#include "package/wildmatch.h"

#include <gtest/gtest.h>

#include <string>

namespace tarn {
namespace {

// One row: the expected outcome, then the pattern and the text, both turned into std::string_view
// at the call.
struct Case {
  bool match;
  const char* pattern;
  const char* text;
};

TEST(Wildmatch, PlainMode) {
  // Rows such as "[" and "[!" are unclosed sets, which compile to a step that fails, so "[" does
  // not even match itself; "]" outside a set is a plain byte.
  const Case cases[] = {
      {true, "foo", "foo"},
      {false, "foo", "bar"},
      {true, "", ""},
      {true, "???", "foo"},
      {false, "??", "foo"},
      {true, "*", "foo"},
      {true, "f*", "foo"},
      {false, "*f", "foo"},
      {true, "*foo*", "foo"},
      {true, "*ob*a*r*", "foobar"},
      {true, "*ab", "aaaaaaabababab"},
      {true, "foo\\*", "foo*"},
      {false, "foo\\*bar", "foobar"},
      {true, "f\\\\oo", "f\\oo"},
      {false, "foo\\", "foo"},
      {true, "*[al]?", "ball"},
      {false, "[ten]", "ten"},
      {true, "**[!te]", "ten"},
      {false, "**[!ten]", "ten"},
      {true, "t[a-g]n", "ten"},
      {false, "t[!a-g]n", "ten"},
      {true, "t[!a-g]n", "ton"},
      {true, "t[^a-g]n", "ton"},
      {true, "a[]]b", "a]b"},
      {true, "a[]-]b", "a-b"},
      {true, "a[]-]b", "a]b"},
      {false, "a[]-]b", "aab"},
      {true, "a[]a-]b", "aab"},
      {true, "]", "]"},
      {false, "[", "["},
      {false, "[!", "a"},
      {true, "[\\]]", "]"},
      {true, "[a-]", "-"},
      {true, "[\\-]", "-"},
      {false, "[a-c]", "d"},
      // Without path mode a star crosses "/".
      {true, "foo*bar", "foo/baz/bar"},
      {true, "foo?bar", "foo/bar"},
      {true, "*/foo", "bar/baz/foo"},
      {true, "**/foo", "foo/bar/x/foo"},
      {true, "[[:alpha:]][[:digit:]][[:upper:]]", "a1B"},
      {false, "[[:digit:][:upper:][:space:]]", "a"},
      {true, "[[:digit:][:upper:][:space:]]", "A"},
      {true, "[[:xdigit:]]", "D"},
      {true, "[a-c[:digit:]x-z]", "5"},
      {true, "[a-c[:digit:]x-z]", "y"},
      {false, "[a-c[:digit:]x-z]", "q"},
      {false, "[[:nosuch:]]", "a"},
      {true, "[[:]", "["},
      {true, "[[:]", ":"},
      // Git's classes, not the C library's: no \v or \f in space, nothing
      // above ASCII in any class whatever the locale.
      {true, "a[[:space:]]b", "a b"},
      {true, "a[[:space:]]b", "a\tb"},
      {true, "a[[:space:]]b", "a\nb"},
      {true, "a[[:space:]]b", "a\rb"},
      {false, "a[[:space:]]b", "a\vb"},
      {false, "a[[:space:]]b", "a\fb"},
      {true, "a[![:space:]]b", "a\vb"},
      {false, "[[:blank:]]", "\n"},
      {true, "[[:cntrl:]]", "\x7f"},
      {false, "[[:cntrl:]]", "\x85"},
      {false, "[[:punct:]]", " "},
      {true, "[[:punct:]]", "~"},
      {false, "[[:graph:]]", " "},
      {true, "[[:print:]]", " "},
      {false, "[[:print:]]", "\xa0"},
      {false, "[[:alpha:]]", "\xe9"},
      {false, "[[:alnum:][:punct:][:space:][:cntrl:]]", "\xff"},
      {true, "-*-*-*-*-*-*-12-*-*-*-m-*-*-*",
       "-adobe-courier-bold-o-normal--12-120-75-75-m-70-iso8859-1"},
      {false, "-*-*-*-*-*-*-12-*-*-*-m-*-*-*",
       "-adobe-courier-bold-o-normal--12-120-75-75-X-70-iso8859-1"},
  };
  // Every row here uses WildFlags::None, so no path-mode rule applies to this table.
  for (const Case& c : cases) {
    EXPECT_EQ(wildmatch(c.pattern, c.text, WildFlags::None), c.match)
        << c.pattern << " vs " << c.text;
  }
}

TEST(Wildmatch, PathMode) {
  const Case cases[] = {
      {false, "foo*bar", "foo/baz/bar"},
      {false, "foo**bar", "foo/baz/bar"},
      {true, "foo**bar", "foobazbar"},
      {true, "foo/**/bar", "foo/baz/bar"},
      {true, "foo/**/**/bar", "foo/baz/bar"},
      {true, "foo/**/bar", "foo/b/a/z/bar"},
      {true, "foo/**/bar", "foo/bar"},
      {false, "foo?bar", "foo/bar"},
      {false, "foo[/]bar", "foo/bar"},
      {false, "foo[^a-z]bar", "foo/bar"},
      {true, "**/foo", "foo"},
      {true, "**/foo", "XXX/foo"},
      {true, "**/foo", "bar/baz/foo"},
      {false, "*/foo", "bar/baz/foo"},
      {false, "**/bar*", "foo/bar/baz"},
      {true, "**/bar/*", "deep/foo/bar/baz"},
      {false, "**/bar/*", "deep/foo/bar/baz/"},
      {true, "**/bar/**", "deep/foo/bar/baz/"},
      {false, "**/bar/*", "deep/foo/bar"},
      {true, "**/bar/**", "deep/foo/bar/"},
      {false, "**/bar**", "foo/bar/baz"},
      {true, "*/bar/**", "foo/bar/baz/x"},
      {false, "*/bar/**", "deep/foo/bar/baz/x"},
      {true, "**/bar/*/*", "deep/foo/bar/baz/x"},
      {true, "a/**", "a/b/c"},
      {false, "a/**", "a"},
      {true, "**", "a/b/c"},
      {true, "*", "abc"},
      {false, "*", "a/b"},
      {true, "*/*", "a/b"},
      {true, "XXX/*/*/*/*/*/*/12/*/*/*/m/*/*/*",
       "XXX/adobe/courier/bold/o/normal//12/120/75/75/m/70/iso8859/1"},
      {false, "XXX/*/*/*/*/*/*/12/*/*/*/m/*/*/*",
       "XXX/adobe/courier/bold/o/normal//12/120/75/75/X/70/iso8859/1"},
      {true, "**/*X*/**/*i", "ab/cXd/efXg/hi"},
      {true, "*/*X*/*/*i", "ab/cXd/efXg/hi"},
      {false, "*Xg*i", "ab/cXd/efXg/hi"},
      {true, "**/*a*b*g*n*t", "abcd/abcdefg/abcdefghijk/abcdefghijklmnop.txt"},
      {false, "**/*a*b*g*n*t", "abcd/abcdefg/abcdefghijk/abcdefghijklmnop.txtz"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wildmatch(c.pattern, c.text, WildFlags::PathName), c.match)
        << c.pattern << " vs " << c.text;
  }
}

// Patterns long enough to have overflowed the stack of a recursive matcher
// (a line of a cloned repository's ignore file can be anything).
TEST(Wildmatch, VeryLongPatterns) {
  std::string units;
  for (int i = 0; i < 100000; ++i) units += "**/";
  // 26 one-letter components joined by 25 slashes.
  const std::string deep_path = "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/u/v/w/x/y/z";
  // The fields are std::string because these patterns are built at run time.
  const struct {
    bool match;
    std::string pattern;
    std::string text;
  } cases[] = {
      {true, units + "z", deep_path},
      {true, units + "z", "z"},
      {false, units + "y", deep_path},
      {true, "a/" + units + "z", deep_path},
      {false, units + "a", deep_path},
      // A unit repeated after other steps still means "any components".
      {true, "a/" + units + "m/" + units + "z", deep_path},
      {false, "a/" + units + "m/" + units + "a", deep_path},
      // Long patterns that cannot collapse: many positions at once.
      {true, std::string(100000, '?'), std::string(100000, 'x')},
      {false, std::string(100000, '?'), std::string(99999, 'x')},
      {false, [] {
         // 60,001 steps, far past 63, so this runs the position-set matcher; it needs 30,001
         // components and deep_path has 26, so it fails.
         std::string p;
         for (int i = 0; i < 30000; ++i) p += "*/";
         return p + "z";
       }(),
       deep_path},
      {true, [] {
         // The run of 30,000 stars compiles to one Star step, not a whole component since "["
         // follows it, so the pattern has 52 steps. The last component "z" is matched by an empty
         // star and "[!/]".
         std::string p;
         for (int i = 0; i < 25; ++i) p += "*/";
         for (int i = 0; i < 30000; ++i) p += "*";
         return p + "[!/]";
       }(),
       deep_path},
  };
  // Only the first 40 bytes of a pattern are printed, followed by its length.
  for (const auto& c : cases) {
    EXPECT_EQ(wildmatch(c.pattern, c.text, WildFlags::PathName), c.match)
        << c.pattern.substr(0, 40) << "... (" << c.pattern.size() << " bytes) vs " << c.text;
  }
  // Without path mode each "**/" is a star and a "/" of its own: far too many.
  EXPECT_FALSE(wildmatch(units + "z", deep_path, WildFlags::None));
  // 75 bytes are 25 units. In plain mode each is a CrossStar and a literal "/", and deep_path has
  // exactly 25 slashes, so it matches, while 100,000 units would need 100,000 slashes.
  EXPECT_TRUE(wildmatch(units.substr(0, 75) + "z", deep_path, WildFlags::None));
}

// These inputs make a backtracking matcher try a great many splits; here the time stays bounded by
// the pattern length times the text length.
TEST(Wildmatch, PathologicalPatternsFinishQuickly) {
  const std::string text(60, 'a');
  // A run of "*a" pairs then "b", against 60 "a"s that hold no "b".
  EXPECT_FALSE(wildmatch("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", text, WildFlags::PathName));
  EXPECT_FALSE(wildmatch("**/**/**/**/**/**/**/**/b", text + "/" + text, WildFlags::PathName));
}

}  // namespace
}  // namespace tarn
