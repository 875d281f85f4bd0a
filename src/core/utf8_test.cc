/*
 * Checks the UTF-8 helpers on raw byte strings: which sequences count as well-formed, that
 * without_controls turns every control character and invalid byte into U+FFFD, and that
 * escape_controls yields printable text which a second pass leaves unchanged.
 */
#include "core/utf8.h"

#include <utility>

#include <gtest/gtest.h>

namespace tarn::utf8 {
namespace {

TEST(Utf8, ValidRejectsOverlongsSurrogatesAndOutOfRange) {
  EXPECT_TRUE(valid(""));
  EXPECT_TRUE(valid("plain ascii"));
  EXPECT_TRUE(valid("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  EXPECT_FALSE(valid("\xC0\xAF"));          // overlong '/'
  EXPECT_FALSE(valid("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(valid("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(valid("\xE2\x82"));          // truncated
  EXPECT_FALSE(valid("\xFF"));
}

TEST(Utf8, ControlCharactersAndBadBytesCannotReachTheTerminal) {
  // ESC, CR and LF each become one U+FFFD, while the printable "[2J" that followed ESC stays as
  // plain text.
  EXPECT_EQ(without_controls("prod\x1b[2J\r\nx"), "prod\xef\xbf\xbd[2J\xef\xbf\xbd\xef\xbf\xbdx");
  // The two bytes C2 9B decode to the single C1 control U+009B and so give one U+FFFD; DEL and the
  // stray FF give one each.
  EXPECT_EQ(without_controls("a\xc2\x9b" "b\x7f\xff"), "a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(without_controls("caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"), "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac");
}

TEST(Utf8, WithoutControlsLeavesNothingThatDrivesATerminal) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const std::pair<std::string, std::string> cases[] = {
      {"plain caf\xC3\xA9 \xE6\x97\xA5", "plain caf\xC3\xA9 \xE6\x97\xA5"},
      {"ev\x1b]0;T\x07il", "ev" + r + "]0;T" + r + "il"},
      {"a\tb\nc\rd\x7f", "a" + r + "b" + r + "c" + r + "d" + r},
      {"c1 \xC2\x9B" "2J", "c1 " + r + "2J"},  // the one-character CSI
      {"bad \xFF", "bad " + r},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(without_controls(in), out) << in;
  // With keep_lines the tab and line feed survive, but ESC is still replaced.
  EXPECT_EQ(without_controls("a\tb\nc\x1b", /*keep_lines=*/true), "a\tb\nc" + r);
}

TEST(Utf8, EscapeControlsLeavesOnePrintableLine) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      {"Access Denied caf\xC3\xA9 \xE6\x97\xA5", "Access Denied caf\xC3\xA9 \xE6\x97\xA5"},
      {"\x1b]0;title\x07\x1b[2J", "\\u{1b}]0;title\\u{7}\\u{1b}[2J"},
      {"a\r\nforged\tline\0"s, "a\\r\\nforged\\tline\\0"},
      {"del\x7f c1 \xC2\x85\xC2\x9B", "del\\u{7f} c1 \\u{85}\\u{9b}"},
      {"bad \xFF\xC3", "bad \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"already \\n \\u{1b} \"q\"", "already \\n \\u{1b} \"q\""},  // escaped text stays
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(escape_controls(in), out) << in;
    // A second pass must change nothing: backslashes and braces are printable, so escaped output
    // is a fixed point.
    EXPECT_EQ(escape_controls(out), out) << out;
  }
}

}  // namespace
}  // namespace tarn::utf8
