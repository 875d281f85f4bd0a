/*
 * Tests the colour decision against a pseudo-terminal and a pipe under combinations of four
 * environment variables, and checks that paint wraps text only when enabled and the style has an
 * effect.
 */
#include "core/style.h"

#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tarn::style {
namespace {

// Sets the styling variables for one case and restores them afterwards.
class Env {
 public:
  // A null argument means the variable is unset for the case. Each variable's old state is saved
  // before it is changed.
  Env(const char* no_color, const char* term, const char* clicolor, const char* force) {
    set("NO_COLOR", no_color);
    set("TERM", term);
    set("CLICOLOR", clicolor);
    set("CLICOLOR_FORCE", force);
  }
  // Variables that were unset before are unset again, and the others get their saved text back.
  ~Env() {
    for (auto& [name, value] : saved_) {
      value ? setenv(name, value->c_str(), 1) : unsetenv(name);
    }
  }

 private:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // The old value is copied into a string, since a later setenv may invalidate the pointer
    // getenv returned.
    saved_[count_++] = {name, old ? std::optional<std::string>(old) : std::nullopt};
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  // There is one slot for each of the four variables the constructor sets, filled in order through
  // count_.
  std::pair<const char*, std::optional<std::string>> saved_[4];
  int count_ = 0;
};

TEST(Style, ColourFollowsTheTerminalAndTheEnvironment) {
  int master = -1, slave = -1;
  // isatty reports the pty's slave end as a terminal and a pipe's write end as not one, which
  // gives both sides of the terminal test.
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  struct Case {
    bool tty;
    const char *no_color, *term, *clicolor, *force;
    bool on;
  } cases[] = {
      {true, nullptr, "xterm", nullptr, nullptr, true},
      {false, nullptr, "xterm", nullptr, nullptr, false},
      {true, "1", "xterm", nullptr, nullptr, false},
      {true, "", "xterm", nullptr, nullptr, false},  // set, even empty
      {true, nullptr, nullptr, nullptr, nullptr, false},
      {true, nullptr, "dumb", nullptr, nullptr, false},
      {true, nullptr, "xterm", "0", nullptr, false},
      {true, nullptr, "xterm", "1", nullptr, true},
      {false, "1", nullptr, "0", "1", true},  // forced, whatever else
      {true, nullptr, "xterm", nullptr, "0", true},
      {false, nullptr, "xterm", nullptr, "0", false},
  };
  for (const Case& c : cases) {
    // Env lives for one iteration, so each case sets all four variables and restores them before
    // the next case.
    Env env(c.no_color, c.term, c.clicolor, c.force);
    EXPECT_EQ(colours_enabled(c.tty ? slave : pipe_fds[1]), c.on)
        << "tty=" << c.tty << " NO_COLOR=" << (c.no_color ? c.no_color : "-")
        << " TERM=" << (c.term ? c.term : "-") << " CLICOLOR=" << (c.clicolor ? c.clicolor : "-")
        << " CLICOLOR_FORCE=" << (c.force ? c.force : "-");
  }
  close(master);
  close(slave);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST(Style, PaintWrapsOnlyWhenEnabled) {
  // Matches the colour-then-bold order that paint writes, with a single reset at the end.
  EXPECT_EQ(paint("x", kBoldGreen, true), "\x1b[32m\x1b[1mx\x1b[0m");
  EXPECT_EQ(paint("x", kRed, false), "x");
  EXPECT_EQ(paint("x", Style{}, true), "x");
}

}  // namespace
}  // namespace tarn::style
