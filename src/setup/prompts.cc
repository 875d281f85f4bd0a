#include "setup/prompts.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "core/cancel.h"
#include "core/io_error.h"
#include "core/utf8.h"

namespace tarn::prompts {
namespace detail {

void KeyDecoder::feed(char c, std::vector<KeyEvent>& out) {
  const auto byte = static_cast<unsigned char>(c);
  switch (state_) {
    case State::Ground:
      return ground(byte, out);
    case State::Escape:
      if (byte == '[' || byte == 'O') {
        state_ = State::Sequence;
        return;
      }
      // A lone Escape: the byte after it is a key of its own.
      state_ = State::Ground;
      out.push_back({Key::Other, {}});
      return ground(byte, out);
    case State::Sequence:
      // Parameter and intermediate bytes, then one final byte.
      if (byte >= 0x20 && byte <= 0x3f) return;
      state_ = State::Ground;
      if (byte == 'A') return out.push_back({Key::Up, {}});
      if (byte == 'B') return out.push_back({Key::Down, {}});
      return out.push_back({Key::Other, {}});
    case State::Utf8:
      if ((byte & 0xc0) != 0x80) {
        state_ = State::Ground;
        out.push_back({Key::Other, {}});
        return ground(byte, out);
      }
      utf8_ += static_cast<char>(byte);
      if (utf8_.size() < utf8_need_) return;
      state_ = State::Ground;
      if (utf8::valid(utf8_) && utf8::decode(utf8_)[0] >= 0xa0) {
        return out.push_back({Key::Char, std::move(utf8_)});
      }
      return out.push_back({Key::Other, {}});  // C1 controls, overlong forms
  }
}

void KeyDecoder::ground(unsigned char byte, std::vector<KeyEvent>& out) {
  if (byte == 0x1b) {
    state_ = State::Escape;
  } else if (byte == 0x03) {
    out.push_back({Key::Interrupt, {}});
  } else if (byte == '\r' || byte == '\n') {
    out.push_back({Key::Enter, {}});
  } else if (byte == 0x7f || byte == 0x08) {
    out.push_back({Key::Backspace, {}});
  } else if (byte == ' ') {
    out.push_back({Key::Space, " "});
  } else if (byte > 0x20 && byte < 0x7f) {
    out.push_back({Key::Char, std::string(1, static_cast<char>(byte))});
  } else if (byte >= 0xc2 && byte <= 0xf4) {
    state_ = State::Utf8;
    utf8_.assign(1, static_cast<char>(byte));
    utf8_need_ = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : 2;
  } else {
    out.push_back({Key::Other, {}});
  }
}

std::string fit(std::string_view text, size_t columns) {
  std::string out;
  size_t used = 0;
  for (char32_t cp : utf8::decode(text)) {
    const auto w = static_cast<size_t>(utf8::char_width(cp));
    if (used + w > columns) break;
    used += w;
    utf8::append(out, cp);
  }
  return out;
}

size_t rows_taken(std::string_view text, size_t columns) {
  columns = std::max<size_t>(columns, 1);
  size_t rows = 1;
  size_t column = 0;
  for (char32_t cp : utf8::decode(text)) {
    if (cp == '\n') {
      ++rows;
      column = 0;
      continue;
    }
    const auto w = static_cast<size_t>(utf8::char_width(cp));
    if (w == 0) continue;
    // A character that does not fit in what is left of the row goes whole to
    // the next one, leaving the rest blank. A row filled exactly keeps the
    // cursor on it: the wrap waits for the next character.
    if (column > 0 && column + w > columns) {
      ++rows;
      column = 0;
    }
    column += w;
  }
  return rows;
}

void ListState::down(size_t page) {
  if (count == 0) return;
  marked = !marked || *marked + 1 >= count ? 0 : *marked + 1;
  follow(page);
}

void ListState::up(size_t page) {
  if (count == 0) return;
  marked = !marked || *marked == 0 ? count - 1 : *marked - 1;
  follow(page);
}

void ListState::follow(size_t page) {
  page = std::max<size_t>(page, 1);
  if (count <= page) {
    top = 0;
    return;
  }
  if (marked) {
    if (*marked < top) top = *marked;
    if (*marked >= top + page) top = *marked + 1 - page;
  }
  top = std::min(top, count - page);
}

std::string render_list(std::string_view prompt, const std::vector<std::string>& items,
                        const ListState& state, size_t page, size_t columns) {
  std::string out = utf8::without_controls(prompt);
  out += ':';
  const size_t end = std::min(items.size(), state.top + std::max<size_t>(page, 1));
  // One column short of the width, so that no item line wraps.
  const size_t room = columns > 3 ? columns - 3 : 1;
  for (size_t i = state.top; i < end; ++i) {
    out += state.marked == i ? "\n> " : "\n  ";
    out += fit(utf8::without_controls(items[i]), room);
  }
  return out;
}

std::string erase_drawn(std::string_view drawn, size_t columns) {
  if (drawn.empty()) return {};
  const size_t rows = rows_taken(drawn, columns);
  std::string out = "\r";
  if (rows > 1) out += fmt::format("\x1b[{}A", rows - 1);
  out += "\x1b[J";
  return out;
}

size_t list_page(std::string_view prompt, size_t rows, size_t columns) {
  const size_t header = rows_taken(utf8::without_controls(prompt) + ":", columns);
  // One row is kept free so the drawing never fills the screen.
  return rows > header + 1 ? rows - header - 1 : 1;
}

}  // namespace detail

Error interrupted() { return Error("Interrupted", kInterrupted); }

namespace {

using detail::Key;
using detail::KeyEvent;

Error prompt_io_error(const Error& cause) {
  return Error("IO error: " + cause.message(), kPromptIoError);
}
Error prompt_io_error(int errnum) { return prompt_io_error(io_error(errnum)); }

// Signals that end a prompt. Their handlers only note the signal; the key
// loop wakes at least every 100 ms to look.
constexpr int kWatchedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGWINCH};
// Lock-free atomics: the handler may run on any thread of the process.
std::atomic<int> g_signal{0};
std::atomic<bool> g_resized{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

extern "C" void note_signal(int sig) {
  if (sig == SIGWINCH) {
    g_resized = true;
  } else {
    g_signal = sig;
  }
}

// Everything a prompt draws goes to standard error; a failed write is the
// prompt's I/O error.
Result<> write_stderr(std::string_view data) {
  if (auto w = write_all(STDERR_FILENO, data); !w) return fail(prompt_io_error(w.error()));
  return {};
}

// One prompt's hold on the terminal: raw keys from the input, drawing on
// standard error. Everything it changes is put back when it ends.
class Session {
 public:
  static Result<std::unique_ptr<Session>> open() {
    // What the caller printed must stand above the prompt.
    std::fflush(stdout);
    std::fflush(stderr);
    // A Ctrl-C that came while nothing was waiting on it is still to be seen.
    if (cancel_requested()) return fail(interrupted());
    if (!::isatty(STDERR_FILENO)) return fail(prompt_io_error(Error("not a terminal")));
    std::unique_ptr<Session> s(new Session);
    if (::isatty(STDIN_FILENO)) {
      s->in_ = STDIN_FILENO;
    } else {
      s->in_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (s->in_ < 0) return fail(prompt_io_error(errno));
      s->own_in_ = true;
    }
    if (::tcgetattr(s->in_, &s->saved_) != 0) return fail(prompt_io_error(errno));
    g_signal = 0;
    g_resized = false;
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kWatchedSignals); ++i) {
      // A signal the process ignores (SIGHUP under nohup) stays ignored.
      ::sigaction(kWatchedSignals[i], nullptr, &s->old_actions_[i]);
      if (s->old_actions_[i].sa_handler == SIG_IGN) continue;
      ::sigaction(kWatchedSignals[i], &action, nullptr);
    }
    s->handlers_set_ = true;
    termios raw = s->saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(s->in_, TCSANOW, &raw) != 0) return fail(prompt_io_error(errno));
    s->raw_ = true;
    return s;
  }

  ~Session() { restore(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  size_t columns() const { return size().ws_col > 0 ? size().ws_col : 80; }
  size_t rows() const { return size().ws_row > 0 ? size().ws_row : 24; }

  Result<> hide_cursor() {
    cursor_hidden_ = true;
    return write_stderr("\x1b[?25l");
  }

  // Replaces what this prompt drew last by `text`; the cursor stays at its end.
  Result<> draw(std::string_view text) {
    std::string out = detail::erase_drawn(drawn_, columns());
    out += text;
    drawn_ = text;
    return write_stderr(out);
  }

  // Replaces the drawing by the answer's line and ends it.
  Result<> finish(std::string_view line) {
    std::string out = detail::erase_drawn(drawn_, columns());
    out += line;
    out += '\n';
    drawn_.clear();
    return write_stderr(out);
  }

  // The next key; a resize comes back as nothing, to redraw.
  Result<std::optional<KeyEvent>> next_key() {
    for (;;) {
      if (!pending_.empty()) {
        KeyEvent key = std::move(pending_.front());
        pending_.erase(pending_.begin());
        if (key.key == Key::Interrupt) return fail(interrupt());
        return key;
      }
      if (const int sig = g_signal.exchange(0); sig != 0) {
        if (sig == SIGINT) return fail(interrupt());
        // Anything else goes to the disposition it had before the prompt
        // (mostly: ending the process), with the terminal as it was.
        restore();
        ::raise(sig);
        return fail(prompt_io_error(EINTR));
      }
      if (g_resized.exchange(false)) {
        return std::optional<KeyEvent>();
      }
      pollfd p{in_, POLLIN, 0};
      const int ready = ::poll(&p, 1, 100);
      if (ready < 0 && errno != EINTR) return fail(prompt_io_error(errno));
      if (ready <= 0) continue;
      char buf[64];
      const ssize_t n = ::read(in_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return fail(prompt_io_error(errno));
      }
      if (n == 0) return fail(prompt_io_error(Error("end of input")));
      for (ssize_t i = 0; i < n; ++i) decoder_.feed(buf[i], pending_);
    }
  }

 private:
  Session() = default;

  winsize size() const {
    winsize ws{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0) ws = {};
    return ws;
  }

  // Ctrl-C leaves the prompt on screen and the cursor on a fresh line.
  Error interrupt() {
    (void)write_stderr("\n");
    drawn_.clear();
    return interrupted();
  }

  void restore() {
    if (cursor_hidden_) {
      (void)write_stderr("\x1b[?25h");
      cursor_hidden_ = false;
    }
    if (raw_) {
      ::tcsetattr(in_, TCSANOW, &saved_);
      raw_ = false;
    }
    if (handlers_set_) {
      for (size_t i = 0; i < std::size(kWatchedSignals); ++i) {
        ::sigaction(kWatchedSignals[i], &old_actions_[i], nullptr);
      }
      handlers_set_ = false;
    }
    if (own_in_) {
      ::close(in_);
      own_in_ = false;
    }
  }

  int in_ = -1;
  bool own_in_ = false;
  termios saved_{};
  bool raw_ = false;
  struct sigaction old_actions_[std::size(kWatchedSignals)] {};
  bool handlers_set_ = false;
  bool cursor_hidden_ = false;
  std::string drawn_;  // what the last draw wrote, to be erased by the next
  detail::KeyDecoder decoder_;
  std::vector<KeyEvent> pending_;
};

}  // namespace

Result<bool> confirm(std::string_view prompt) {
  auto session = Session::open();
  if (!session) return fail(std::move(session.error()));
  Session& s = **session;
  const std::string text = utf8::without_controls(prompt);
  for (;;) {
    if (auto r = s.draw(text + " [y/n] "); !r) return fail(std::move(r.error()));
    for (;;) {
      auto key = s.next_key();
      if (!key) return fail(std::move(key.error()));
      if (!*key) break;  // resized: draw again
      if ((*key)->key != Key::Char) continue;
      const std::string& c = (*key)->text;
      if (c == "y" || c == "Y" || c == "n" || c == "N") {
        const bool yes = c == "y" || c == "Y";
        if (auto r = s.finish(text + (yes ? " yes" : " no")); !r) return fail(std::move(r.error()));
        return yes;
      }
    }
  }
}

Result<size_t> select(std::string_view prompt, const std::vector<std::string>& items,
                      std::optional<size_t> marked) {
  if (items.empty()) return fail(prompt_io_error(Error("nothing to select")));
  auto session = Session::open();
  if (!session) return fail(std::move(session.error()));
  Session& s = **session;
  if (auto r = s.hide_cursor(); !r) return fail(std::move(r.error()));
  detail::ListState state{items.size(), marked, 0};
  for (;;) {
    const size_t columns = s.columns();
    const size_t page = detail::list_page(prompt, s.rows(), columns);
    state.follow(page);
    if (auto r = s.draw(detail::render_list(prompt, items, state, page, columns)); !r) {
      return fail(std::move(r.error()));
    }
    auto key = s.next_key();
    if (!key) return fail(std::move(key.error()));
    if (!*key) continue;
    switch ((*key)->key) {
      case Key::Down: state.down(page); break;
      case Key::Up: state.up(page); break;
      case Key::Enter:
      case Key::Space:
        if (state.marked) {
          const std::string line =
              utf8::without_controls(prompt) + ": " + utf8::without_controls(items[*state.marked]);
          if (auto r = s.finish(line); !r) return fail(std::move(r.error()));
          return *state.marked;
        }
        break;
      default: break;
    }
  }
}

Result<std::string> input(std::string_view prompt,
                          const std::optional<std::string>& default_value) {
  auto session = Session::open();
  if (!session) return fail(std::move(session.error()));
  Session& s = **session;
  const std::string text = utf8::without_controls(prompt);
  const std::string shown =
      default_value ? text + " [" + utf8::without_controls(*default_value) + "]: " : text + ": ";
  std::string answer;
  for (;;) {
    if (auto r = s.draw(shown + answer); !r) return fail(std::move(r.error()));
    auto key = s.next_key();
    if (!key) return fail(std::move(key.error()));
    if (!*key) continue;
    switch ((*key)->key) {
      case Key::Char:
      case Key::Space: answer += (*key)->text; break;
      case Key::Backspace:
        // Drops the last character (its continuation bytes first).
        while (!answer.empty() && (static_cast<unsigned char>(answer.back()) & 0xc0) == 0x80) {
          answer.pop_back();
        }
        if (!answer.empty()) answer.pop_back();
        break;
      case Key::Enter:
        if (answer.empty() && !default_value) break;
        if (answer.empty()) answer = *default_value;
        if (auto r = s.finish(text + ": " + utf8::without_controls(answer)); !r) {
          return fail(std::move(r.error()));
        }
        return answer;
      default: break;
    }
  }
}

}  // namespace tarn::prompts
