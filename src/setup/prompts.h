// The terminal prompts of the interactive setup: a yes/no confirmation
// without a default, a selection list and a text input. They draw on standard
// error and read keys in raw mode from the terminal (standard input when it is
// one, else /dev/tty). The terminal's mode is restored on every way out: an
// answer, an error, Ctrl-C, or a terminating signal (which is then re-raised).
//
// Failures carry the prompt library's text: "IO error: <cause>" (standard
// error not a terminal, a failed read or write). Ctrl-C, typed or sent as
// SIGINT, is kInterrupted: the caller ends the command as Ctrl-C would. A
// Ctrl-C that came before the prompt opened (while the command was busy
// between two waits) ends it the same way, before anything is drawn.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tarn::prompts {

inline constexpr const char* kPromptIoError = "PromptError::IoError";
inline constexpr const char* kInterrupted = "PromptError::Interrupted";

// The kInterrupted error: what a prompt returns on Ctrl-C, and what its
// callers return when Ctrl-C stopped them between prompts.
Error interrupted();

// y/Y answers yes and n/N no, at once; nothing else ends it.
Result<bool> confirm(std::string_view prompt);

// The index of the chosen item. Arrows move the mark (wrapping around); Enter
// or space confirms it, and do nothing while no item is marked. A list longer
// than the terminal scrolls.
Result<size_t> select(std::string_view prompt, const std::vector<std::string>& items,
                      std::optional<size_t> marked);

// The typed line. With a default, an empty answer takes it; without one, an
// empty answer is not accepted.
Result<std::string> input(std::string_view prompt,
                          const std::optional<std::string>& default_value);

// The pure parts, exposed for tests.
namespace detail {

enum class Key { Char, Enter, Space, Backspace, Up, Down, Interrupt, Other };

struct KeyEvent {
  Key key;
  std::string text;  // the character's UTF-8 bytes, for Char and Space
  bool operator==(const KeyEvent&) const = default;
};

// Turns the bytes of a raw-mode terminal into keys. Escape sequences and
// multi-byte characters may arrive split over several reads.
class KeyDecoder {
 public:
  void feed(char byte, std::vector<KeyEvent>& out);

 private:
  enum class State { Ground, Escape, Sequence, Utf8 };
  void ground(unsigned char byte, std::vector<KeyEvent>& out);
  State state_ = State::Ground;
  std::string utf8_;
  size_t utf8_need_ = 0;
};

// Cuts `text` (already cleaned of control characters) to at most `columns`
// display columns.
std::string fit(std::string_view text, size_t columns);

// Screen rows that `text` takes when drawn from the start of a row on a
// terminal `columns` wide, wrapped as the terminal wraps it; the cursor ends
// on the last of them.
size_t rows_taken(std::string_view text, size_t columns);

// The marked item and the first visible one of a list shown `page` items at
// a time.
struct ListState {
  size_t count = 0;
  std::optional<size_t> marked;
  size_t top = 0;

  void down(size_t page);
  void up(size_t page);
  // Keeps the marked item on the page after a resize.
  void follow(size_t page);
};

// The list as drawn while waiting: the prompt line, then one line per visible
// item, each cut to the terminal's width; no trailing line break.
std::string render_list(std::string_view prompt, const std::vector<std::string>& items,
                        const ListState& state, size_t page, size_t columns);

// What takes the cursor from the end of `drawn` back to where it began and
// clears from there down, on a terminal now `columns` wide. Measured at the
// width of the moment, not of the drawing: after a resize the terminal has
// wrapped the drawing anew (joining the rows of a line that no longer wraps,
// splitting a line that no longer fits), and the rows to go up are those it
// takes now.
std::string erase_drawn(std::string_view drawn, size_t columns);

// How many items fit under the prompt on a terminal of this size.
size_t list_page(std::string_view prompt, size_t rows, size_t columns);

}  // namespace detail
}  // namespace tarn::prompts
