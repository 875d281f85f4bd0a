/*
 * Checks Table rendering through make_comfy_table: exact borders and padding, that outside text
 * with line breaks, controls, wide and malformed characters keeps every line at one display width,
 * and that a known width bounds every line.
 */
#include "core/table.h"

#include <gtest/gtest.h>

#include "core/utf8.h"

namespace tarn {
namespace {

using table_displays::make_comfy_table;

TEST(Table, RendersRoundedBordersAndRowSeparators) {
  const std::vector<std::vector<std::string>> rows = {{"sp-1", "alpha"}, {"sp-22", "b"}};
  // Each column is its longest text plus one blank on either side: sp-22 and alpha are both 5, so
  // both columns are 7 wide; a double line follows the header and a dashed line sits between rows.
  EXPECT_EQ(make_comfy_table({"ID", "NAME"}, rows).render(),
            "╭───────┬───────╮\n"
            "│ ID    ┆ NAME  │\n"
            "╞═══════╪═══════╡\n"
            "│ sp-1  ┆ alpha │\n"
            "├╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌┤\n"
            "│ sp-22 ┆ b     │\n"
            "╰───────┴───────╯");
}

// With no rows there is no header separator line either.
TEST(Table, HeaderAloneHasNoSeparator) {
  EXPECT_EQ(make_comfy_table({"ID"}, std::vector<std::vector<std::string>>{}).render(),
            "╭────╮\n"
            "│ ID │\n"
            "╰────╯");
}

TEST(Table, OutsideTextCannotBreakTheBorders) {
  const std::vector<std::vector<std::string_view>> rows = {
      {"Name", "two\nlines"}, {"Evil", "a\x1b[2Jb\tc\r"}, {"Wide", "日本"}, {"Bad", "\xff"}};
  const std::string text = make_comfy_table({"PROPERTY", "VALUE"}, rows).render();
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\t'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // Every line has the same display width.
  size_t start = 0;
  std::optional<size_t> width;
  // The <= also measures the last line, which has no line feed after it; the first line sets the
  // width every other line must match.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const size_t w = utf8::width(text.substr(start, end - start));
    if (width) EXPECT_EQ(w, *width) << text;
    width = w;
    start = end + 1;
  }
  // A line break in a cell continues that cell on a new line, with the other cells left blank; the
  // first column is as wide as PROPERTY, 8.
  EXPECT_NE(text.find("│ Name     ┆ two      │\n│          ┆ lines    │"), std::string::npos) << text;
}

TEST(Table, WrapsToFitAKnownWidth) {
  const std::vector<std::vector<std::string>> rows = {
      {"id-1", "a rather long description that needs wrapping", "x"},
      {"id-2", "averyveryverylongwordwithoutblanks", "y"}};
  for (uint16_t limit : {30, 24, 16}) {
    const std::string text = make_comfy_table({"ID", "TEXT", "Z"}, rows, limit).render();
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      EXPECT_LE(utf8::width(text.substr(start, end - start)), limit) << text;
      start = end + 1;
    }
    // The id is checked to stay whole only from 24 columns; at 16 nothing is asserted about it.
    if (limit >= 24) EXPECT_NE(text.find("id-1"), std::string::npos) << text;
  }
  // Without a width nothing wraps.
  const std::string wide = make_comfy_table({"ID", "TEXT", "Z"}, rows).render();
  EXPECT_NE(wide.find("a rather long description that needs wrapping"), std::string::npos);
}

}  // namespace
}  // namespace tarn
