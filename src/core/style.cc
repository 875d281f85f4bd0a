/*
 * Decides from environment variables, and from whether a descriptor is a terminal, if colour
 * should be written. It also wraps text in the escape sequences of a Style.
 */
#include "core/style.h"

#include <unistd.h>

#include <cstdlib>

namespace tarn::style {
namespace {

bool env_is_not_zero(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) != "0";
}

}  // namespace

bool colours_enabled(int fd) {
  // The force variable is checked first, so it wins for a pipe and even with NO_COLOR set.
  if (env_is_not_zero("CLICOLOR_FORCE")) return true;
  if (!isatty(fd)) return false;
  // NO_COLOR counts when set at all, even empty, while only "0" turns CLICOLOR off.
  if (std::getenv("NO_COLOR") != nullptr) return false;
  const char* term = std::getenv("TERM");
  if (term == nullptr || std::string_view(term) == "dumb") return false;
  const char* clicolor = std::getenv("CLICOLOR");
  return clicolor == nullptr || std::string_view(clicolor) != "0";
}

bool stdout_colours_enabled() { return colours_enabled(STDOUT_FILENO); }

std::string paint(std::string_view text, Style style, bool enabled) {
  // A style with no effect returns the text unwrapped, so no reset sequence is added.
  if (!enabled || (!style.bold && !style.dim && !style.underline && style.colour == Colour::None)) {
    return std::string(text);
  }
  std::string out;
  // The colour sequence comes before the attributes, and one reset ends the text. For example,
  // kBoldGreen on "x" gives colour, bold, "x", reset.
  switch (style.colour) {
    case Colour::Red: out += "\x1b[31m"; break;
    case Colour::Green: out += "\x1b[32m"; break;
    case Colour::Yellow: out += "\x1b[33m"; break;
    case Colour::Cyan: out += "\x1b[36m"; break;
    case Colour::None: break;
  }
  if (style.bold) out += "\x1b[1m";
  if (style.dim) out += "\x1b[2m";
  if (style.underline) out += "\x1b[4m";
  out += text;
  out += "\x1b[0m";
  return out;
}

}  // namespace tarn::style
