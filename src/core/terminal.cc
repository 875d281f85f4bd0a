/*
 * Writes command output to standard output one line per write_all call; titles and links are
 * preceded by an empty line, and a failed write is returned at once, so no later line of that
 * output is written.
 */
#include "core/terminal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/io_error.h"
#include "core/utf8.h"

namespace tarn {

std::string outside_text_for(int fd, std::string_view text) {
  return isatty(fd) ? utf8::without_controls(text) : std::string(text);
}

std::string Terminal::outside(std::string_view text) const {
  return outside_text_for(STDOUT_FILENO, text);
}

Result<> Terminal::write_line(std::string_view text) const {
  // Anything printed through stdio must reach the stream first.
  std::fflush(stdout);
  std::string line(text);
  line += '\n';
  return write_all(STDOUT_FILENO, line);
}

Result<> Terminal::title(std::string_view title, style::Style s) const {
  if (auto r = write_line(""); !r) return r;
  return write_line(paint(title, s));
}

Result<> Terminal::link(std::string_view label, std::string_view url) const {
  if (auto r = write_line(""); !r) return r;
  std::string line = paint(label, style::kBold);
  line += ' ';
  line += outside(url);
  return write_line(line);
}

Result<> Terminal::error(std::string_view text) const {
  // outside() runs before paint(), so the colour codes that paint adds are not cleaned away with
  // the outside text's controls.
  return write_line(paint(outside(text), style::kRed));
}

Result<> Terminal::hint(std::string_view text) const { return write_line(text); }

Result<> Terminal::table(std::string_view title_text, const Table& t, style::Style s) const {
  if (auto r = title(title_text, s); !r) return r;
  // An explicit table width wins; otherwise the table wraps to standard output's terminal width,
  // or does not wrap when there is none.
  return write_line(t.render_for(stdout_terminal_width()));
}

}  // namespace tarn
