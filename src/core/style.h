// Terminal styling of standard output. Colour is on when stdout is a terminal,
// NO_COLOR is unset, TERM is set and not "dumb" and CLICOLOR is not "0";
// CLICOLOR_FORCE other than "0" turns it on regardless.
#pragma once

#include <string>
#include <string_view>

namespace tarn::style {

enum class Colour { None, Red, Green, Yellow, Cyan };

struct Style {
  bool bold = false;
  Colour colour = Colour::None;
  bool dim = false;
  bool underline = false;
};

inline constexpr Style kBold{true, Colour::None};
inline constexpr Style kRed{false, Colour::Red};
inline constexpr Style kGreen{false, Colour::Green};
inline constexpr Style kYellow{false, Colour::Yellow};
inline constexpr Style kCyan{false, Colour::Cyan};
inline constexpr Style kBoldGreen{true, Colour::Green};
inline constexpr Style kBoldCyan{true, Colour::Cyan};
inline constexpr Style kDim{false, Colour::None, true, false};
inline constexpr Style kUnderline{false, Colour::None, false, true};

// Decides from the environment and whether `fd` is a terminal; read anew on each
// call so a test or a changed environment is honoured.
bool colours_enabled(int fd);
bool stdout_colours_enabled();

// The text wrapped in the style's escape sequences when `enabled`, else as is.
std::string paint(std::string_view text, Style style, bool enabled);

// Painted for standard output.
inline std::string paint(std::string_view text, Style style) {
  return paint(text, style, stdout_colours_enabled());
}

}  // namespace tarn::style
