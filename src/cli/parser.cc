/*
 * Turns the argument vector into either a Cli value or a ParseExit that carries the text to print
 * and the exit status. parse walks the command tree from tree::root() through subcommand words. It
 * then reads the leaf's options, positionals and trailing words into a map keyed by argument id.
 * check validates that map against the leaf's Arg rules and adds defaults, and build maps the
 * leaf's path and values onto the command structs. Help, usage and error texts are all composed
 * from the same tree. A misspelt option, subcommand or value gets a suggestion chosen by a Jaro
 * similarity score, and parse_or_exit prints any ParseExit and ends the process.
 */
#include "cli/parser.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "cli/parser_tree.h"

namespace tarn::cli {
namespace {

using tree::Arg;
using tree::Command;
using Path = std::vector<const Command*>;  // root first

// The last component of the program path, as a file name: trailing slashes do
// not count, and "", "." and ".." name no program.
std::string program_name(const std::vector<std::string>& args) {
  // Example: '/usr/local/bin/tarn/' loses its trailing slash and yields 'tarn'. '/' keeps its
  // single character, the cut after the slash then leaves '', and the root name is used.
  if (args.empty()) return std::string(tree::kRootName);
  std::string_view path = args.front();
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (path.empty() || path == "." || path == "..") return std::string(tree::kRootName);
  return std::string(path);
}

// A lone '-' is not an option, so it can stand as a value or a positional.
bool looks_like_option(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

// --- Suggestions -----------------------------------------------------------

// Jaro similarity, case-insensitive, in [0, 1].
double similarity(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return a.empty() && b.empty() ? 1.0 : 0.0;
  auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  // Characters may pair only within `range` positions of each other, which is one less than half
  // the longer length.
  const size_t window = std::max(a.size(), b.size()) / 2;
  const size_t range = window > 0 ? window - 1 : 0;
  std::vector<bool> a_hit(a.size()), b_hit(b.size());
  size_t matches = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const size_t lo = i > range ? i - range : 0;
    const size_t hi = std::min(i + range + 1, b.size());
    for (size_t j = lo; j < hi; ++j) {
      if (!b_hit[j] && lower(a[i]) == lower(b[j])) {
        a_hit[i] = b_hit[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  size_t transposed = 0;
  // Walks the matched characters of both words in order; each mismatched pair counts as half a
  // transposition.
  for (size_t i = 0, k = 0; i < a.size(); ++i) {
    if (!a_hit[i]) continue;
    while (!b_hit[k]) ++k;
    if (lower(a[i]) != lower(b[k])) ++transposed;
    ++k;
  }
  const double m = static_cast<double>(matches);
  // Example: 'lits' against 'list' matches all 4 characters, and the pairs t/s and s/t differ, so
  // transposed is 2 and the score is (1 + 1 + 3/4) / 3, about 0.92.
  return (m / a.size() + m / b.size() + (m - transposed / 2.0) / m) / 3.0;
}

std::optional<std::string> closest(std::string_view word, const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  double best_score = 0.7;  // below this a suggestion misleads more than it helps
  for (const std::string& candidate : candidates) {
    // The strict > keeps the first of several equally scoring candidates, and a score must exceed
    // 0.7 before anything is offered.
    if (double score = similarity(word, candidate); score > best_score) {
      best_score = score;
      best = candidate;
    }
  }
  return best;
}

// --- Help and usage ----------------------------------------------------------

std::string display(const Arg& arg) {
  // Options show as '--name <VALUE>'. Positionals show as '<VALUE>' when required and '[VALUE]'
  // otherwise, with '...' added for the trailing one.
  if (!arg.positional()) return fmt::format("--{} <{}>", arg.long_name, arg.value_name);
  std::string shown = arg.required ? fmt::format("<{}>", arg.value_name)
                                    : fmt::format("[{}]", arg.value_name);
  return arg.trailing ? shown + "..." : shown;
}

std::string command_line(const std::string& prog, const Path& path) {
  std::string line = prog;
  // path[0] is the root, whose name is replaced by the program name, giving lines such as 'tarn
  // clusters create'.
  for (size_t i = 1; i < path.size(); ++i) fmt::format_to(std::back_inserter(line), " {}", path[i]->name);
  return line;
}

// A command with subcommands shows only '<COMMAND>'. Otherwise '[OPTIONS]' stands for options that
// are optional or belong to an exactly-one group; required ungrouped options are then spelt out,
// followed by every positional in tree order.
std::string usage(const std::string& prog, const Path& path) {
  const Command& cmd = *path.back();
  std::string line = "Usage: " + command_line(prog, path);
  if (!cmd.subcommands.empty()) return line + " <COMMAND>";
  const bool any_optional = std::any_of(cmd.args.begin(), cmd.args.end(), [](const Arg& a) {
    return !a.positional() && (!a.required || !a.exactly_one_of.empty());
  });
  if (any_optional) line += " [OPTIONS]";
  for (const Arg& arg : cmd.args) {
    if (!arg.positional() && arg.required && arg.exactly_one_of.empty()) line += " " + display(arg);
  }
  for (const Arg& arg : cmd.args) {
    if (arg.positional()) line += " " + display(arg);
  }
  return line;
}

using Rows = std::vector<std::pair<std::string, std::string>>;

// A heading and its rows, help texts aligned two blanks past the widest entry.
std::string section(std::string_view heading, const Rows& rows) {
  size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  std::string out = fmt::format("{}:\n", heading);
  for (const auto& [left, right] : rows) {
    // Rows without text print only their left side.
    if (right.empty()) {
      out += left + "\n";
    } else {
      // Example: with a widest entry of 12 characters, a 6-character entry is padded to 12 and
      // followed by two blanks, so every help text starts in the same column.
      out += fmt::format("{:<{}}  {}\n", left, width, right);
    }
  }
  return out;
}

std::string help(const std::string& prog, const Path& path, bool long_help) {
  const Command& cmd = *path.back();
  std::vector<std::string> blocks;
  // --help prefers the long description; -h, or a command without a long description, falls back
  // to the short about.
  if (long_help && !cmd.long_about.empty()) {
    blocks.emplace_back(cmd.long_about);
  } else if (!cmd.about.empty()) {
    blocks.push_back(std::string(cmd.about) + "\n");
  }
  blocks.push_back(usage(prog, path) + "\n");

  Rows commands, arguments, options;
  for (const Command& sub : cmd.subcommands) {
    if (!sub.hidden) commands.emplace_back("  " + std::string(sub.name), std::string(sub.about));
  }
  for (const Arg& arg : cmd.args) {
    std::string text(arg.help);
    if (!arg.default_value.empty()) text += fmt::format(" [default: {}]", arg.default_value);
    if (!arg.possible_values.empty()) {
      text += fmt::format(" [possible values: {}]", fmt::join(arg.possible_values, ", "));
    }
    if (arg.positional()) {
      arguments.emplace_back("  " + display(arg), text);
    } else {
      options.emplace_back("      " + display(arg), text);
    }
  }
  // The pointer to the other flag appears only when the command has a long description, since
  // otherwise -h and --help print the same text.
  std::string help_text = "Print help";
  if (!cmd.long_about.empty()) {
    help_text += long_help ? " (see a summary with '-h')" : " (see more with '--help')";
  }
  options.emplace_back("  -h, --help", help_text);
  // The version line appears only for commands that accept -V, matching the walk in parse.
  if (cmd.version) options.emplace_back("  -V, --version", "Print version");

  if (!commands.empty()) blocks.push_back(section("Commands", commands));
  if (!arguments.empty()) blocks.push_back(section("Arguments", arguments));
  blocks.push_back(section("Options", options));

  std::string out;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out += "\n";
    out += blocks[i];
  }
  return out;
}

ParseExit usage_error(const std::string& prog, const Path& path, std::string_view message,
                      std::optional<std::string> tip = std::nullopt) {
  std::string text = fmt::format("error: {}\n", message);
  if (tip) text += fmt::format("\n  tip: {}\n", *tip);
  text += fmt::format("\n{}\n\nFor more information, try '--help'.\n", usage(prog, path));
  // Usage errors exit with status 2 and are written to stderr.
  return ParseExit{2, std::move(text), true};
}

// --- Parsing -----------------------------------------------------------------

const Command* find_subcommand(const Command& cmd, std::string_view name) {
  for (const Command& sub : cmd.subcommands) {
    if (sub.name == name) return &sub;
  }
  return nullptr;
}

// The option that `word` ("--name" or "--name=value") names, if the command has it.
const Arg* find_option(const Command& cmd, std::string_view word) {
  // A single-dash word never names an option, and '--=x' leaves an empty name that matches
  // nothing.
  if (!word.starts_with("--")) return nullptr;
  std::string_view name = word.substr(2);
  if (auto eq = name.find('='); eq != std::string_view::npos) name = name.substr(0, eq);
  if (name.empty()) return nullptr;
  for (const Arg& arg : cmd.args) {
    if (!arg.positional() && arg.long_name == name) return &arg;
  }
  return nullptr;
}

std::vector<std::string> option_names(const Command& cmd) {
  std::vector<std::string> names;
  for (const Arg& arg : cmd.args) {
    if (!arg.positional()) names.push_back(fmt::format("--{}", arg.long_name));
  }
  // The built-in flags are offered as suggestions too.
  names.emplace_back("--help");
  if (cmd.version) names.emplace_back("--version");
  return names;
}

std::optional<std::string> similar(std::string_view kind, std::string_view word,
                                   const std::vector<std::string>& candidates) {
  auto best = closest(word, candidates);
  if (!best) return std::nullopt;
  return fmt::format("a similar {} exists: '{}'", kind, *best);
}

ParseExit unexpected_argument(const std::string& prog, const Path& path, std::string_view word) {
  std::optional<std::string> tip;
  if (word.starts_with("--")) {
    // Only the part before '=' is compared, so '--nme=x' can suggest '--name'.
    tip = similar("argument", word.substr(0, word.find('=')), option_names(*path.back()));
  }
  return usage_error(prog, path, fmt::format("unexpected argument '{}' found", word), tip);
}

ParseExit unrecognized_subcommand(const std::string& prog, const Path& path, const Command& parent,
                                  std::string_view word) {
  // Hidden subcommands are never suggested, matching the help listing.
  std::vector<std::string> names;
  for (const Command& sub : parent.subcommands) {
    if (!sub.hidden) names.emplace_back(sub.name);
  }
  return usage_error(prog, path, fmt::format("unrecognized subcommand '{}'", word),
                     similar("subcommand", word, names));
}

// A decimal integer with an optional sign; nothing else (no blanks, no base prefix).
std::optional<int32_t> parse_i32(std::string_view text, std::string& why) {
  std::string_view body = text;
  // std::from_chars rejects a leading '+', so it is stripped first, while a '-' is left for
  // from_chars to read. Example: '+-5' keeps its '-' in the magnitude and fails the digit test,
  // while '2147483648' passes that test and then overflows, giving the range message.
  const bool plus = body.starts_with('+');
  if (plus) body.remove_prefix(1);
  std::string_view magnitude = body;
  if (!plus && magnitude.starts_with('-')) magnitude.remove_prefix(1);
  if (magnitude.empty() || !std::all_of(magnitude.begin(), magnitude.end(),
                                        [](char c) { return c >= '0' && c <= '9'; })) {
    why = "not a decimal integer";
    return std::nullopt;
  }
  int32_t value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, 10);
  if (ec != std::errc() || end != body.data() + body.size()) {
    why = "out of range for a signed 32-bit integer (-2147483648 to 2147483647)";
    return std::nullopt;
  }
  return value;
}

using Values = std::map<std::string_view, std::string>;

// Copies the value out, so callers may keep it after `values` changes.
std::optional<std::string> get(const Values& values, std::string_view id) {
  if (auto it = values.find(id); it != values.end()) return it->second;
  return std::nullopt;
}

// The command value for a leaf of the tree. The parse has already enforced
// everything the tree requires; the checks here only guard a tree edited out of
// step with this function.
std::variant<Cli, ParseExit> build(const std::string& prog, const Path& path, const Values& values,
                                   std::vector<std::string> trailing) {
  using namespace commands;
  auto fail = [&] {
    return usage_error(prog, path, "the parsed command has no value in this version of tarn");
  };
  auto text = [&](std::string_view id) { return get(values, id).value_or(std::string()); };
  // These are empty views when the path is shorter, so a missing level compares unequal to every
  // name below.
  const std::string_view top = path.size() > 1 ? path[1]->name : std::string_view();
  const std::string_view sub = path.size() > 2 ? path[2]->name : std::string_view();

  if (top == "run") {
    std::optional<RemoteExecutor> executor;
    // Any text other than 'docker' and 'ec2' becomes Ray.
    if (auto e = get(values, "remote-executor")) {
      executor = *e == "docker" ? RemoteExecutor::Docker
                 : *e == "ec2"  ? RemoteExecutor::Ec2
                                : RemoteExecutor::Ray;
    }
    return Cli{Run{text("entrypoint_file"), get(values, "deployment"), get(values, "cluster"),
                   executor, std::move(trailing)}};
  }
  if (top == "auth") {
    if (sub == "login") return Cli{Auth{AuthLogin{}}};
    if (sub == "logout") return Cli{Auth{AuthLogout{}}};
  }
  if (top == "init") return Cli{Init{}};
  if (top == "init-dev") return Cli{InitDev{}};
  if (top == "examples") return Cli{Examples{text("folder")}};
  if (top == "spaces") {
    if (sub == "create") return Cli{Spaces{SpaceCreate{text("name")}}};
    if (sub == "list") return Cli{Spaces{SpaceList{}}};
    if (sub == "show") return Cli{Spaces{SpaceShow{get(values, "id"), get(values, "name")}}};
  }
  if (top == "deployments") {
    if (sub == "create") return Cli{Deployments{DeploymentCreate{text("name"), text("type")}}};
    if (sub == "list") return Cli{Deployments{DeploymentList{}}};
    if (sub == "delete") {
      return Cli{Deployments{DeploymentDelete{get(values, "id"), get(values, "name")}}};
    }
    if (sub == "show") return Cli{Deployments{DeploymentShow{get(values, "name")}}};
  }
  if (top == "clusters") {
    if (sub == "create") {
      std::string why;
      // `text` gives '' when the value is absent; '' fails parse_i32 and leads to the generic
      // error.
      auto nodes = parse_i32(text("nodes"), why);
      if (!nodes) return fail();
      return Cli{Clusters{ClusterCreate{get(values, "deployment"), text("name"), *nodes,
                                        get(values, "pod-templates-file")}}};
    }
    if (sub == "list") return Cli{Clusters{ClusterList{get(values, "deployment")}}};
    if (sub == "delete") {
      return Cli{Clusters{ClusterDelete{get(values, "deployment"), get(values, "cluster")}}};
    }
    if (sub == "show") {
      return Cli{Clusters{ClusterShow{get(values, "deployment"), get(values, "cluster")}}};
    }
  }
  return fail();
}

// After the words are read: required arguments, the exactly-one groups and the
// admitted values, in that order; then defaults.
std::optional<ParseExit> check(const std::string& prog, const Path& path, Values& values,
                               bool trailing_given) {
  const Command& cmd = *path.back();
  auto present = [&](const Arg& arg) {
    // A trailing argument counts as given when any trailing word was collected, since it has no
    // entry in `values`.
    return arg.trailing ? trailing_given : values.contains(arg.id);
  };

  std::string missing;
  // All missing required ungrouped arguments are reported together, one per line.
  for (const Arg& arg : cmd.args) {
    if (arg.required && arg.exactly_one_of.empty() && !present(arg)) {
      missing += fmt::format("\n  {}", display(arg));
    }
  }
  if (!missing.empty()) {
    return usage_error(prog, path,
                       "the following required arguments were not provided:" + missing);
  }

  // Group names are kept in first-seen order, each once, so the first failing group in tree order
  // is the one reported.
  std::vector<std::string_view> groups;
  for (const Arg& arg : cmd.args) {
    if (!arg.exactly_one_of.empty() &&
        std::find(groups.begin(), groups.end(), arg.exactly_one_of) == groups.end()) {
      groups.push_back(arg.exactly_one_of);
    }
  }
  for (std::string_view group : groups) {
    std::vector<const Arg*> members, given;
    for (const Arg& arg : cmd.args) {
      if (arg.exactly_one_of != group) continue;
      members.push_back(&arg);
      if (present(arg)) given.push_back(&arg);
    }
    if (given.empty()) {
      std::vector<std::string> shown;
      for (const Arg* m : members) shown.push_back(display(*m));
      return usage_error(prog, path,
                         fmt::format("the following required arguments were not provided:\n  <{}>",
                                     fmt::join(shown, "|")));
    }
    // Only the first two given members are named, in tree order.
    if (given.size() > 1) {
      return usage_error(prog, path,
                         fmt::format("the argument '{}' cannot be used with '{}'",
                                     display(*given[0]), display(*given[1])));
    }
  }

  // Value checks cover only the values the user gave. Defaults are added afterwards, and only
  // where nothing was given.
  for (const Arg& arg : cmd.args) {
    auto value = get(values, arg.id);
    if (!value) continue;
    if (!arg.possible_values.empty() &&
        std::find(arg.possible_values.begin(), arg.possible_values.end(), *value) ==
            arg.possible_values.end()) {
      std::vector<std::string> admitted(arg.possible_values.begin(), arg.possible_values.end());
      return usage_error(prog, path,
                         fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", *value,
                                     display(arg), fmt::join(admitted, ", ")),
                         similar("value", *value, admitted));
    }
    if (arg.kind == tree::ValueKind::I32) {
      std::string why;
      if (!parse_i32(*value, why)) {
        return usage_error(prog, path,
                           fmt::format("invalid value '{}' for '{}': {}", *value, display(arg), why));
      }
    }
  }

  for (const Arg& arg : cmd.args) {
    if (!arg.default_value.empty() && !values.contains(arg.id)) {
      values.emplace(arg.id, std::string(arg.default_value));
    }
  }
  return std::nullopt;
}

}  // namespace

// Index 0 is the program path, so words start at 1.
std::variant<Cli, ParseExit> parse(const std::vector<std::string>& args) {
  const std::string prog = program_name(args);
  Path path{&tree::root()};
  size_t i = 1;

  // Down through the commands that hold subcommands.
  while (!path.back()->subcommands.empty()) {
    const Command& cmd = *path.back();
    // Running out of words before reaching a leaf prints the short help to stderr with status 2.
    if (i >= args.size()) return ParseExit{2, help(prog, path, false), true};
    const std::string& word = args[i++];
    if (word == "-h") return ParseExit{0, help(prog, path, false), false};
    if (word == "--help") return ParseExit{0, help(prog, path, true), false};
    if (cmd.version && (word == "-V" || word == "--version")) {
      return ParseExit{0, fmt::format("{} {}\n", tree::kRootName, tree::kVersion), false};
    }
    if (const Command* sub = find_subcommand(cmd, word)) {
      path.push_back(sub);
      continue;
    }
    // An unknown word starting with '-' gets an option tip; any other unknown word gets a
    // subcommand tip.
    if (looks_like_option(word)) return unexpected_argument(prog, path, word);
    return unrecognized_subcommand(prog, path, cmd, word);
  }

  // A leaf: its options and positionals.
  const Command& cmd = *path.back();
  // Positionals are filled in tree order, and next_positional points at the next empty one.
  std::vector<const Arg*> positionals;
  for (const Arg& arg : cmd.args) {
    if (arg.positional()) positionals.push_back(&arg);
  }
  Values values;
  std::vector<std::string> trailing;
  size_t next_positional = 0;
  bool only_positionals = false;  // after "--"
  bool in_trailing = false;       // every later word is kept verbatim

  for (; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (in_trailing) {
      trailing.push_back(word);
      continue;
    }
    if (!only_positionals) {
      // After '--', options, help flags and '--' itself are all taken as positional words.
      if (word == "--") {
        only_positionals = true;
        continue;
      }
      if (word == "-h") return ParseExit{0, help(prog, path, false), false};
      if (word == "--help") return ParseExit{0, help(prog, path, true), false};
      if (const Arg* opt = find_option(cmd, word)) {
        std::string value;
        // Example: '--opt=-3' gives the value '-3', but '--opt -3' fails, because a following word
        // that looks like an option is never taken as a value.
        if (auto eq = word.find('='); eq != std::string::npos) {
          value = word.substr(eq + 1);
        } else if (i + 1 < args.size() && !looks_like_option(args[i + 1])) {
          value = args[++i];
        } else {
          return usage_error(prog, path,
                             fmt::format("a value is required for '{}' but none was supplied",
                                         display(*opt)));
        }
        // Each option may be given once, counted by id.
        if (values.contains(opt->id)) {
          return usage_error(
              prog, path, fmt::format("the argument '{}' cannot be used multiple times", display(*opt)));
        }
        values.emplace(opt->id, std::move(value));
        continue;
      }
      // Once the next slot is the trailing one, option-like words unknown to this command feed it
      // instead of failing. Known options of the command are still taken until the first trailing
      // word.
      const bool at_trailing =
          next_positional < positionals.size() && positionals[next_positional]->trailing;
      if (looks_like_option(word) && !at_trailing) return unexpected_argument(prog, path, word);
    }
    if (next_positional >= positionals.size()) return unexpected_argument(prog, path, word);
    const Arg* slot = positionals[next_positional];
    // The trailing slot is never advanced past: from its first word on, every word, '--help'
    // included, is kept verbatim.
    if (slot->trailing) {
      in_trailing = true;
      trailing.push_back(word);
    } else {
      values.emplace(slot->id, word);
      ++next_positional;
    }
  }

  // trailing is non-empty exactly when the trailing argument was given.
  if (auto failure = check(prog, path, values, !trailing.empty())) return *std::move(failure);

  // A help command reads its trailing words as a command path starting from its parent: words A B
  // select A under the parent, then B under A, and the long help of the last one is shown. An
  // unknown name is reported against the help command's own usage.
  if (cmd.help_command) {
    Path target(path.begin(), path.end() - 1);
    for (const std::string& name : trailing) {
      const Command* sub = find_subcommand(*target.back(), name);
      if (sub == nullptr) return unrecognized_subcommand(prog, path, *target.back(), name);
      target.push_back(sub);
    }
    return ParseExit{0, help(prog, target, true), false};
  }
  return build(prog, path, values, std::move(trailing));
}

Cli parse_or_exit(const std::vector<std::string>& args) {
  auto result = parse(args);
  if (auto* exit = std::get_if<ParseExit>(&result)) {
    // The stream and status come from the ParseExit: status 0 on stdout for help and version, and
    // status 2 on stderr for errors and for help shown because a command was missing. Both streams
    // are flushed before std::exit.
    std::FILE* stream = exit->to_stderr ? stderr : stdout;
    std::fwrite(exit->text.data(), 1, exit->text.size(), stream);
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(exit->status);
  }
  // This is reached only when parse yielded a Cli, so std::get cannot throw.
  return std::get<Cli>(std::move(result));
}

}  // namespace tarn::cli
