// The tarn command tree as data: every command and argument with its help text,
// value name, default and admitted values. parser.cc walks it; nothing else
// should need to.
#pragma once

#include <string_view>
#include <vector>

namespace tarn::cli::tree {

enum class ValueKind {
  Text,
  I32,  // a decimal integer that fits a signed 32-bit integer
};

struct Arg {
  std::string_view id{};         // key of the parsed value
  std::string_view long_name{};  // "deployment" for --deployment; empty for a positional
  std::string_view value_name{};
  std::string_view help{};
  bool required = false;
  // A positional that takes its first word and every later word verbatim; its
  // first word may begin with "-".
  bool trailing = false;
  ValueKind kind = ValueKind::Text;
  std::string_view default_value{};                 // empty: none
  std::vector<std::string_view> possible_values{};  // empty: any text
  // Arguments sharing a non-empty group: exactly one of them must be given.
  std::string_view exactly_one_of{};

  bool positional() const { return long_name.empty(); }
};

struct Command {
  std::string_view name{};
  std::string_view about{};       // short description; may be empty
  std::string_view long_about{};  // shown by --help instead of `about`; may be empty
  bool hidden = false;          // accepted, but left out of help listings
  bool version = false;         // has -V/--version (the root only)
  // The built-in `help` subcommand: its trailing positional is a path of
  // subcommand names under its parent.
  bool help_command = false;
  std::vector<Arg> args{};
  // Non-empty: a subcommand is required; `help` is already appended last.
  std::vector<Command> subcommands{};
};

inline constexpr std::string_view kRootName = "tarn-cli";
inline constexpr std::string_view kVersion = "0.1.0";

// The whole tree, root first. Built once and kept; it is plain data.
const Command& root();

}  // namespace tarn::cli::tree
