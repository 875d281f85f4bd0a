/*
 * Renders rows of text cells as a box-drawn table that can be fitted to a width. render_for splits
 * each cell into lines and measures natural column widths. When a limit applies, arrange shrinks
 * those widths, and each line is wrapped to its column before the rows are drawn between borders,
 * with a double rule under the header. A width set on the table takes precedence over the terminal
 * width passed in, which stdout_terminal_width can supply. make_comfy_table builds a Table from a
 * header and rows.
 */
#include "core/table.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>

#include "core/utf8.h"

namespace tarn {
namespace {

using Lines = std::vector<std::string>;

// Splits a cell into display lines, neutralising control characters.
Lines cell_lines(std::string_view text) {
  // Starting with one empty line means an empty cell still gives one line.
  Lines lines(1);
  for (char32_t cp : utf8::decode(text)) {
    if (cp == '\n') {
      lines.emplace_back();
    } else if (cp == '\r') {
      // Carriage returns are dropped, so a CRLF line end gives a single break.
      continue;
    } else if (cp == '\t') {
      lines.back() += ' ';
    } else if (utf8::is_control(cp)) {
      // Other control characters become U+FFFD, so they print as a visible mark instead of acting
      // on the terminal.
      utf8::append(lines.back(), 0xFFFD);
    } else {
      utf8::append(lines.back(), cp);
    }
  }
  return lines;
}

// Breaks one line into pieces of at most `width` columns, at blanks where it can.
void wrap_line(const std::string& line, size_t width, Lines& out) {
  // A line that fits is kept whole, with its runs of blanks intact.
  if (utf8::width(line) <= width) {
    out.push_back(line);
    return;
  }
  std::string current;
  size_t current_w = 0;
  auto flush = [&] {
    out.push_back(current);
    current.clear();
    current_w = 0;
  };
  // Words are separated by single blanks; a blank at a break is dropped.
  size_t start = 0;
  // `<=` makes sure the text after the last blank is handled, even when it is empty. When end
  // reaches size, start becomes size+1 and the loop stops.
  while (start <= line.size()) {
    size_t end = line.find(' ', start);
    if (end == std::string::npos) end = line.size();
    std::string word = line.substr(start, end - start);
    size_t word_w = utf8::width(word);
    // A blank is only added between words, never before the first word of a piece.
    if (current_w > 0 && current_w + 1 + word_w <= width) {
      current += ' ';
      current += word;
      current_w += 1 + word_w;
    } else {
      if (current_w > 0 || !current.empty()) flush();
      if (word_w <= width) {
        current = word;
        current_w = word_w;
      } else {
        // A word wider than the column is cut by code point. With width 3, "abcdefg" gives "abc"
        // and "def", and "g" stays in `current` for the next word or the final push.
        for (char32_t cp : utf8::decode(word)) {
          const size_t w = static_cast<size_t>(utf8::char_width(cp));
          // The current_w > 0 test lets a single character wider than the column sit alone on its
          // piece, overfilling it.
          if (current_w + w > width && current_w > 0) flush();
          utf8::append(current, cp);
          current_w += w;
        }
      }
    }
    start = end + 1;
  }
  // The last piece is always pushed, even when empty.
  out.push_back(current);
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Content widths per column that fit `limit` total columns, or the natural
// widths when no limit applies or they fit already.
std::vector<size_t> arrange(const std::vector<size_t>& natural, std::optional<size_t> limit) {
  const size_t n = natural.size();
  // n+1 vertical borders plus one blank on each side of each column, so 3 columns cost 10.
  const size_t chrome = (n + 1) + 2 * n;  // borders and padding
  const size_t total = std::accumulate(natural.begin(), natural.end(), chrome);
  if (!limit || total <= *limit) return natural;
  size_t available = *limit > chrome ? *limit - chrome : 0;
  std::vector<size_t> widths(n, 0);
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // Columns are handled narrowest first, so narrow ones keep their natural width and leave the
  // spare share to wider ones. For example, natural {2,10,30} with limit 30 leaves 20 columns:
  // share 6 gives 2, share 9 gives 9, share 9 gives 9, so the widths are {2,9,9}.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return natural[a] < natural[b]; });
  size_t left = n;
  for (size_t idx : order) {
    const size_t share = std::max<size_t>(1, available / left);
    // Each column gets at least 1, so the total can exceed a very small limit.
    widths[idx] = std::max<size_t>(1, std::min(natural[idx], share));
    available = available > widths[idx] ? available - widths[idx] : 0;
    --left;
  }
  return widths;
}

}  // namespace

std::string Table::render() const { return render_for(std::nullopt); }

std::string Table::render_for(std::optional<size_t> terminal_width) const {
  // The column count is the longest of the header and the rows. Shorter rows are padded with empty
  // cells.
  const size_t ncols = std::max(header_.size(), std::accumulate(
      rows_.begin(), rows_.end(), size_t{0},
      [](size_t m, const std::vector<std::string>& r) { return std::max(m, r.size()); }));
  if (ncols == 0) return "";

  auto split_row = [&](const std::vector<std::string>& row) {
    std::vector<Lines> cells(ncols, Lines{""});
    for (size_t c = 0; c < row.size(); ++c) cells[c] = cell_lines(row[c]);
    return cells;
  };
  std::vector<std::vector<Lines>> all;
  if (!header_.empty()) all.push_back(split_row(header_));
  for (const auto& row : rows_) all.push_back(split_row(row));

  std::vector<size_t> natural(ncols, 0);
  for (const auto& row : all)
    for (size_t c = 0; c < ncols; ++c)
      for (const auto& line : row[c]) natural[c] = std::max(natural[c], utf8::width(line));

  const std::optional<size_t> limit =
      width_ ? std::optional<size_t>(*width_) : terminal_width;
  const std::vector<size_t> widths = arrange(natural, limit);

  auto border = [&](std::string_view left, std::string_view fill, std::string_view cross,
                    std::string_view right) {
    std::string line(left);
    for (size_t c = 0; c < ncols; ++c) {
      // Two more than the content width, for the blank on each side.
      line += repeat(fill, widths[c] + 2);
      line += c + 1 < ncols ? cross : right;
    }
    return line;
  };

  std::vector<std::string> out;
  out.push_back(border("╭", "─", "┬", "╮"));
  for (size_t r = 0; r < all.size(); ++r) {
    std::vector<Lines> wrapped(ncols);
    size_t height = 1;
    for (size_t c = 0; c < ncols; ++c) {
      for (const auto& line : all[r][c]) wrap_line(line, widths[c], wrapped[c]);
      height = std::max(height, wrapped[c].size());
    }
    for (size_t h = 0; h < height; ++h) {
      std::string line = "│";
      for (size_t c = 0; c < ncols; ++c) {
        // A column with fewer wrapped lines than the row's height is padded with blank lines.
        const std::string& text = h < wrapped[c].size() ? wrapped[c][h] : std::string();
        line += ' ';
        line += text;
        // The min keeps the padding from going below zero when a wide character overfills its
        // column. The cell then just gets one trailing blank.
        line += std::string(widths[c] - std::min(widths[c], utf8::width(text)) + 1, ' ');
        line += c + 1 < ncols ? "┆" : "│";
      }
      out.push_back(std::move(line));
    }
    if (r + 1 < all.size()) {
      // The double rule appears only after the first row and only when a header exists. Rows are
      // separated by the dashed rule.
      const bool after_header = r == 0 && !header_.empty();
      out.push_back(after_header ? border("╞", "═", "╪", "╡") : border("├", "╌", "┼", "┤"));
    }
  }
  out.push_back(border("╰", "─", "┴", "╯"));

  std::string text;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) text += '\n';
    text += out[i];
  }
  return text;
}

namespace table_displays {

Table make_comfy_table(const std::vector<std::string>& header,
                       const std::vector<std::vector<std::string>>& rows,
                       std::optional<uint16_t> width) {
  Table table;
  if (width) table.set_width(*width);
  table.set_header(header);
  for (const auto& row : rows) table.add_row(row);
  return table;
}

Table make_comfy_table(const std::vector<std::string>& header,
                       const std::vector<std::vector<std::string_view>>& rows,
                       std::optional<uint16_t> width) {
  Table table;
  if (width) table.set_width(*width);
  table.set_header(header);
  // The string_view cells are copied into strings for add_row.
  for (const auto& row : rows) table.add_row(std::vector<std::string>(row.begin(), row.end()));
  return table;
}

}  // namespace table_displays

std::optional<size_t> stdout_terminal_width() {
  if (!isatty(STDOUT_FILENO)) return std::nullopt;
  winsize ws{};
  // No width is given when the size query fails or reports zero columns.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
  return ws.ws_col;
}

}  // namespace tarn
