// The command's handle on standard output and the output forms every command
// uses. Each line is written and flushed at once; a failed write ends the
// command with that I/O error.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/style.h"
#include "core/table.h"

namespace tarn {

class Terminal {
 public:
  Terminal() : colour_(style::stdout_colours_enabled()) {}

  bool colour() const { return colour_; }
  // Outside text (a name or id from the control plane) as it may be shown:
  // cleaned of control characters when standard output is a terminal, byte
  // for byte into a file or pipe.
  std::string outside(std::string_view text) const;
  // `text` in `s` when colour is on for standard output, plain otherwise.
  std::string paint(std::string_view text, style::Style s) const {
    return style::paint(text, s, colour_);
  }

  Result<> write_line(std::string_view text) const;

  // An empty line, then the title in bold (or the given style).
  Result<> title(std::string_view title, style::Style s = style::kBold) const;
  // An empty line, then the bold label, a blank and the link. Links carry
  // ids and slugs from the control plane: the link is outside text.
  Result<> link(std::string_view label, std::string_view url) const;
  // One red line. Failures quote the control plane's words: the whole text is
  // outside text.
  Result<> error(std::string_view text) const;
  // One plain line; only ever directly after an error line.
  Result<> hint(std::string_view text) const;
  // The title block (in `s`), then the whole table as one write.
  Result<> table(std::string_view title, const Table& table, style::Style s = style::kBold) const;

 private:
  bool colour_;
};

// `text` cleaned of control characters when `fd` is a terminal, as it is
// otherwise: what every outside text written to a stream goes through.
std::string outside_text_for(int fd, std::string_view text);

}  // namespace tarn
