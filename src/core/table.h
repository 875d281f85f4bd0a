// Bordered tables with rounded corners and a dynamic arrangement: cell texts
// wrap so the table fits the width when one is known (the explicit width, else
// the terminal's), and otherwise keep their natural width.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

class Table {
 public:
  void set_header(std::vector<std::string> header) { header_ = std::move(header); }
  void add_row(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  void set_width(uint16_t width) { width_ = width; }

  // The table's lines joined by line feeds, without a final line feed. Cell
  // texts from outside cannot break the borders: line breaks start new lines
  // in the cell and other control characters are replaced.
  std::string render() const;
  // As render(), against a terminal width (none: no wrapping) when no explicit
  // width was set.
  std::string render_for(std::optional<size_t> terminal_width) const;

 private:
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
  std::optional<uint16_t> width_;
};

namespace table_displays {

// Builds a table (prints nothing). Every caller passes no width.
Table make_comfy_table(const std::vector<std::string>& header,
                       const std::vector<std::vector<std::string>>& rows,
                       std::optional<uint16_t> width = std::nullopt);
Table make_comfy_table(const std::vector<std::string>& header,
                       const std::vector<std::vector<std::string_view>>& rows,
                       std::optional<uint16_t> width = std::nullopt);

}  // namespace table_displays

// Columns of the terminal on standard output, when it is one.
std::optional<size_t> stdout_terminal_width();

}  // namespace tarn
