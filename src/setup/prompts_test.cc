#include "setup/prompts.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/cancel.h"

namespace tarn::prompts::detail {
namespace {

using ::testing::ElementsAre;

std::vector<KeyEvent> decode(std::string_view bytes) {
  KeyDecoder decoder;
  std::vector<KeyEvent> keys;
  for (char c : bytes) decoder.feed(c, keys);
  return keys;
}

KeyEvent ch(std::string text) { return {Key::Char, std::move(text)}; }
const KeyEvent kUp{Key::Up, {}};
const KeyEvent kDown{Key::Down, {}};
const KeyEvent kOther{Key::Other, {}};
const KeyEvent kEnter{Key::Enter, {}};

TEST(KeyDecoder, TurnsRawBytesIntoKeys) {
  EXPECT_THAT(decode("yN"), ElementsAre(ch("y"), ch("N")));
  EXPECT_THAT(decode("\x1b[A\x1bOB\x1b[1;5A"), ElementsAre(kUp, kDown, kUp));
  EXPECT_THAT(decode("\x1b[C\x1b[3~"), ElementsAre(kOther, kOther));  // other cursor keys
  EXPECT_THAT(decode("\r\n \x7f\x08\x03"),
              ElementsAre(kEnter, kEnter, KeyEvent{Key::Space, " "}, KeyEvent{Key::Backspace, {}},
                          KeyEvent{Key::Backspace, {}}, KeyEvent{Key::Interrupt, {}}));
  // Characters of several bytes, and the odd ones out.
  EXPECT_THAT(decode("\xc3\xa9\xe6\x97\xa5\xf0\x9f\x9a\x80"),
              ElementsAre(ch("\xc3\xa9"), ch("\xe6\x97\xa5"), ch("\xf0\x9f\x9a\x80")));
  EXPECT_THAT(decode("\xc3(\xff\xc2\x85\x01"), ElementsAre(kOther, ch("("), kOther, kOther, kOther));
  // A lone Escape does not swallow the key after it.
  EXPECT_THAT(decode("\x1by"), ElementsAre(kOther, ch("y")));
}

TEST(KeyDecoder, SequencesMaySpanReads) {
  KeyDecoder decoder;
  std::vector<KeyEvent> keys;
  for (std::string_view part : {"\x1b", "[", "B", "\xe6", "\x97", "\xa5"}) {
    for (char c : part) decoder.feed(c, keys);
  }
  EXPECT_THAT(keys, ElementsAre(kDown, ch("\xe6\x97\xa5")));
}

TEST(Layout, RowsAndFittingCountDisplayColumns) {
  struct Case {
    std::string_view text;
    size_t columns;
    size_t rows;
  };
  const Case cases[] = {
      {"", 10, 1},
      {"abc", 10, 1},
      {"0123456789", 10, 1},  // filling the row leaves the cursor on it
      {"0123456789a", 10, 2},
      {"ab\ncd", 10, 2},
      {"x\n", 10, 2},
      {"0123456789\nx", 10, 2},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 5, 2},  // three wide characters, six columns
      {"e\xcc\x81", 1, 1},                              // a combining accent takes no column
      // A wide character that does not fit in the last column wraps whole,
      // leaving that column blank: the rows are counted as the terminal fills them.
      {"abcd\xe6\x97\xa5", 5, 2},
      {"abcd\xe6\x97\xa5\xe6\x9c\xac" "a", 5, 2},
      {"abcd\xe6\x97\xa5\xe6\x9c\xac" "ab", 5, 3},  // 5 + 4 + 2 columns, yet three rows
      {"123456789\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe6\x97\xa5\xe6\x9c\xac" "b", 10, 3},
      {"a\xe6\x97\xa5\xe6\x9c\xac\n\xe6\x97\xa5\xe6\x9c\xac" "a", 4, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rows_taken(c.text, c.columns), c.rows) << c.text << " in " << c.columns;
  }
  EXPECT_EQ(fit("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 5), "\xe6\x97\xa5\xe6\x9c\xac");
  EXPECT_EQ(fit("abc", 5), "abc");
}

TEST(Layout, EraseGoesBackOverTheDrawingAsTheTerminalNowWrapsIt) {
  const std::string list = "Choose your default deployment:\n  first\n  second";
  EXPECT_EQ(erase_drawn("", 40), "");
  EXPECT_EQ(erase_drawn("Sure? [y/n] ", 40), "\r\x1b[J");
  EXPECT_EQ(erase_drawn(list, 40), "\r\x1b[2A\x1b[J");
  // Narrowed to 20 columns: the prompt line now takes two rows, and going up
  // fewer would leave its first row behind.
  EXPECT_EQ(erase_drawn(list, 20), "\r\x1b[3A\x1b[J");
  // Widened back, its rows join again: going up as many as it took at 20
  // columns would erase the line above the drawing.
  EXPECT_EQ(erase_drawn(list, 80), "\r\x1b[2A\x1b[J");
}

TEST(ListState, MarkWrapsAndThePageFollowsIt) {
  ListState s{10, std::nullopt, 0};
  s.down(3);
  EXPECT_EQ(s.marked, 0u);
  for (int i = 0; i < 3; ++i) s.down(3);
  EXPECT_EQ(s.marked, 3u);
  EXPECT_EQ(s.top, 1u);
  s.up(3);
  s.up(3);
  s.up(3);
  s.up(3);
  EXPECT_EQ(s.marked, 9u);  // wrapped to the end
  EXPECT_EQ(s.top, 7u);
  s.down(3);
  EXPECT_EQ(s.marked, 0u);
  EXPECT_EQ(s.top, 0u);

  ListState none{10, std::nullopt, 0};
  none.up(3);
  EXPECT_EQ(none.marked, 9u);  // up from no mark goes to the last item

  // A taller terminal shows everything again.
  s.marked = 9;
  s.follow(3);
  s.follow(20);
  EXPECT_EQ(s.top, 0u);
}

TEST(RenderList, ShowsOnePageWithTheMarkAndCutsLongNames) {
  const std::vector<std::string> items = {"alpha", "beta", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
                                          "evil\x1b[2Jname", "omega"};
  ListState s{items.size(), 2, 1};
  EXPECT_EQ(render_list("Choose", items, s, 3, 8),
            "Choose:\n  beta\n> \xe6\x97\xa5\xe6\x9c\xac\n  evil\xef\xbf\xbd");
  EXPECT_EQ(list_page("Choose", 24, 80), 22u);
  EXPECT_EQ(list_page("Choose", 2, 80), 1u);
}

TEST(Prompts, FailWithoutTouchingAnythingWhenStandardErrorIsNoTerminal) {
  if (::isatty(STDERR_FILENO)) GTEST_SKIP() << "standard error is a terminal here";
  for (auto result : {confirm("Sure?").error(), select("Pick", {"a"}, 0).error(),
                      input("Name", std::nullopt).error()}) {
    EXPECT_EQ(result.message(), "IO error: not a terminal");
    EXPECT_TRUE(result.is(kPromptIoError));
  }
}

TEST(Prompts, ACtrlCThatCameBetweenWaitsEndsThemBeforeAnythingIsDrawn) {
  CancelToken token;
  token.cancel();
  CancelScope scope(&token);
  for (auto result : {confirm("Sure?").error(), select("Pick", {"a"}, 0).error(),
                      input("Name", std::nullopt).error()}) {
    EXPECT_TRUE(result.is(kInterrupted)) << result.message();
  }
}

}  // namespace
}  // namespace tarn::prompts::detail
