/*
 * Builds a job's package metadata from its entry script. derive() reads the script as text, takes
 * the first "# /// script" block whose comment lines parse as TOML, and takes the Python
 * requirement, dependencies, job name and string env vars from it. It then searches from the
 * script's folder upward for a pyproject.toml whose non-empty project dependencies replace the
 * block's. It fills in a name from the file stem, a default Python version and a default quern
 * pin. Each TOML text, block or pyproject, passes a lexical depth check before parsing; a text
 * that fails it is skipped, with a warning only for a block.
 */
#include "package/script_metadata.h"

#include <fmt/format.h>
#include <limits.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/io_error.h"
#include "core/log.h"
#include "core/utf8.h"
#include "package/path_parts.h"

namespace tarn {
namespace {

// The one log target for every record here; the tests filter records on this same text.
constexpr std::string_view kTarget = "tarn_sdk::internal::script_metadata";

// The inline metadata block: an opening line naming the type, one or more
// comment lines (a bare "#" or "# ..."), and the closing line.
constexpr const char* kBlockPattern =
    R"((?m)^# /// (?P<type>[a-zA-Z0-9-]+)$\s(?P<content>(^#(| .*)$\s)+)^# ///$)";

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        // char may be signed, so the cast keeps bytes from 0x80 up, which are negative as signed
        // chars, from counting as control bytes.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Wraps any I/O failure as the IoError kind and keeps the cause as source. The text is copied
// first because the cause is moved afterwards.
Error script_io_error(Error cause) {
  std::string text = cause.message();
  return Error("IO error: " + text, "ScriptMetadataError::IoError")
      .with_debug("IoError(" + text + ")")
      .with_source(std::move(cause));
}

// Turns an errno from a failed system call into the same IoError kind.
Error os_error(int err) { return script_io_error(io_error(err)); }

Error path_error(std::string text) {
  return Error("Invalid filepath to script: " + text, "ScriptMetadataError::PathError")
      .with_debug("PathError(" + debug_quoted(text) + ")");
}

Error missing_tarn_job_metadata() {
  return Error("Provided file has inline script metadata, but missing entry for `[tools.tarn]`",
               "ScriptMetadataError::MissingTarnJobMetadata")
      .with_debug("MissingTarnJobMetadata");
}

// The whole file as UTF-8 text. Only a regular file is read: a link to a
// device or a named pipe (a cloned repository can ship either) would read
// without end or block where Ctrl-C cannot reach.
Result<std::string> read_text(const std::string& path) {
  auto data = read_text_file(path);
  if (!data) return fail(script_io_error(std::move(data.error())));
  return data;
}

// getcwd with a null buffer and size 0 allocates a buffer of the needed size, which is released
// with free. A null return, for example when the current folder has been removed, becomes an
// IoError built from errno.
Result<std::string> current_dir() {
  std::unique_ptr<char, decltype(&free)> cwd(getcwd(nullptr, 0), &free);
  if (!cwd) return fail(os_error(errno));
  return std::string(cwd.get());
}

// The block's comment lines as TOML: "# " or a bare "#" stripped from each.
std::string block_to_toml(std::string_view content) {
  // Joins the stripped lines with \n and adds none after the last, so "# a = 1\n#\n# b = 2\n"
  // gives "a = 1\n\nb = 2".
  std::string out;
  bool first = true;
  while (!content.empty()) {
    const size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    content.remove_prefix(nl == std::string_view::npos ? content.size() : nl + 1);
    // \r is trimmed only from a line that a newline ended, so CRLF comment lines become plain TOML
    // lines.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // Only one space is stripped: "#  x" keeps one leading space, which TOML ignores.
    if (line.starts_with("# ")) {
      line.remove_prefix(2);
    } else if (line.starts_with('#')) {
      line.remove_prefix(1);
    }
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

// Tables nested deeper than this are refused before the TOML library sees
// them: it recurses once per level, both parsing and freeing, so a dotted key
// or a header of some 60,000 parts overflowed the stack. Real files nest a
// handful of levels.
constexpr size_t kMaxTomlDepth = 1000;

// The TOML parser's kind of error text when `doc` could nest tables, arrays or
// inline tables more than kMaxTomlDepth deep; nullopt otherwise. It reads only
// what decides depth (dots in keys, brackets, header lines) and skips strings
// and comments, counting generously: a float's dot counts, each bracket adds a
// level, so a document it passes nests no deeper than it says.
std::optional<std::string> toml_nesting_error(std::string_view doc) {
  struct Open {
    size_t outer;  // the depth to go back to when it closes
    size_t inner;  // the depth its members start at
  };
  std::vector<Open> open;
  size_t table = 0;  // the depth that the last table header names
  size_t base = 0;   // the depth where the current key or value starts
  size_t dots = 0;   // dots so far in the current key
  // True from a line start until the first non-blank character outside any bracket; only then does
  // '[' open a table header.
  bool line_start = true;
  bool in_header = false;
  size_t header_depth = 0;
  size_t line = 1;
  size_t line_begin = 0;

  // A key part's depth is base plus its dots plus one. Inside a header the deepest value seen is
  // kept and becomes the table depth once the header closes. The column counts only bytes that are
  // not UTF-8 continuation bytes, so a multi-byte character adds one.
  const auto too_deep = [&](size_t at) -> std::optional<std::string> {
    const size_t depth = base + dots + 1;
    if (in_header) header_depth = std::max(header_depth, depth);
    if (depth <= kMaxTomlDepth) return std::nullopt;
    size_t column = 1;  // in characters, as the parser counts
    for (size_t k = line_begin; k < at; ++k) {
      if ((static_cast<unsigned char>(doc[k]) & 0xC0) != 0x80) ++column;
    }
    return fmt::format("exceeded maximum nesting depth of {} (line {}, column {})", kMaxTomlDepth,
                       line, column);
  };
  // Skips a string that opens at `i` with `quote`; returns where it ended.
  const auto skip_string = [&](size_t i, char quote) {
    // Only basic (double-quoted) strings have backslash escapes; a literal string ends at its
    // first matching quote.
    const bool escapes = quote == '"';
    const auto triple = [&](size_t k) {
      return k + 2 < doc.size() && doc[k] == quote && doc[k + 1] == quote && doc[k + 2] == quote;
    };
    if (triple(i)) {
      // Multi-line: up to two more quotes may end the content.
      for (i += 3; i < doc.size(); ++i) {
        if (doc[i] == '\\' && escapes) {
          ++i;
        } else if (triple(i)) {
          while (i + 1 < doc.size() && doc[i + 1] == quote) ++i;
          return i;
        }
        // Newlines inside a multi-line string still advance the line count that error positions
        // use.
        if (i < doc.size() && doc[i] == '\n') {
          ++line;
          line_begin = i + 1;
        }
      }
      // A string that never closes takes the rest of the document.
      return doc.size();
    }
    for (++i; i < doc.size() && doc[i] != quote && doc[i] != '\n'; ++i) {
      // An escaped character is stepped over, but not an escaped newline, so an unclosed
      // single-line string still stops at its line end.
      if (doc[i] == '\\' && escapes && i + 1 < doc.size() && doc[i + 1] != '\n') ++i;
    }
    // Stopping one before a newline lets the outer loop's ++i land on it, so the newline case
    // still counts the line and resets the key state.
    return i < doc.size() && doc[i] == '\n' ? i - 1 : i;
  };

  for (size_t i = 0; i < doc.size(); ++i) {
    const char c = doc[i];
    switch (c) {
      // Dots reset on each line, but base returns to the table depth only outside brackets, so a
      // bracket left open across lines keeps its depth.
      case '\n':
        ++line;
        line_begin = i + 1;
        dots = 0;
        if (open.empty()) {
          base = table;
          line_start = true;
        }
        continue;
      case ' ':
      case '\t':
      case '\r':
        continue;
      // Skips to just before the newline, which the outer loop then handles as a line end.
      case '#':
        while (i + 1 < doc.size() && doc[i + 1] != '\n') ++i;
        continue;
      case '"':
      case '\'':
        i = skip_string(i, c);
        break;
      // Checking at each dot reports the dot that crosses the limit. For "a.a.a…" that is the
      // 1000th dot, at byte 1999 and column 2000.
      case '.':
        ++dots;
        if (auto e = too_deep(i)) return e;
        break;
      // The key ends here and its value sits one level below the key's last part, so "a.b = "
      // raises base by 2.
      case '=':
        base += dots + 1;
        dots = 0;
        if (auto e = too_deep(i)) return e;
        break;
      case '[':
      case '{':
        // A header resets base to 0 because header keys are absolute. Any other bracket opens one
        // level below the current key, and its inner depth is where its members start again after
        // each comma.
        if (c == '[' && open.empty() && line_start) {
          in_header = true;
          header_depth = 0;
          base = 0;
          open.push_back({0, 0});
        } else {
          open.push_back({base, base + dots + 1});
          base += dots + 1;
        }
        dots = 0;
        if (auto e = too_deep(i)) return e;
        break;
      case ']':
      case '}':
        // A closer with nothing open is ignored rather than taking base below zero.
        if (!open.empty()) {
          base = open.back().outer;
          open.pop_back();
          // When a header's last bracket closes, the deepest level it reached becomes the base for
          // the key lines after it.
          if (open.empty() && in_header) {
            in_header = false;
            table = header_depth;
            base = table;
          }
        }
        dots = 0;
        break;
      case ',':
        // A comma starts a new member: at the innermost bracket's inner depth, or at the table
        // depth outside brackets.
        base = open.empty() ? table : open.back().inner;
        dots = 0;
        break;
      default:
        break;
    }
    // Any character other than a newline, blank or comment ends the line start, so a later '[' on
    // the same line is not a header.
    line_start = false;
  }
  return std::nullopt;
}

// Gives parser errors the same "(line, column)" form as the depth message, so both warnings read
// alike.
std::string toml_error_text(const toml::parse_error& e) {
  const auto& at = e.source().begin;
  return fmt::format("{} (line {}, column {})", e.description(), at.line, at.column);
}

// Drops non-string items without a record: ["numpy", 3] gives ["numpy"].
std::vector<std::string> string_items(const toml::array& array) {
  std::vector<std::string> out;
  for (const toml::node& item : array) {
    if (const auto* s = item.as_string()) out.push_back(s->get());
  }
  return out;
}

// An empty member means "not found", which lets derive tell a missing value from one that still
// needs its default.
struct ScriptFields {
  std::optional<std::string> name;
  std::optional<std::string> python_version;
  std::optional<std::vector<std::string>> dependencies;
  std::optional<std::map<std::string, std::string>> env_vars;
};

// The first `script` block that parses as TOML, or nullopt when none does.
std::optional<toml::table> find_metadata_block(const std::string& script) {
  const RE2 re(kBlockPattern);
  const int groups = re.NumberOfCapturingGroups();
  // at() finds both names because the pattern declares them.
  const int type_group = re.NamedCapturingGroups().at("type");
  const int content_group = re.NamedCapturingGroups().at("content");
  // Slot 0 holds the whole match and the others hold the groups.
  std::vector<re2::StringPiece> m(groups + 1);
  size_t pos = 0;
  while (pos <= script.size() &&
         re.Match(script, pos, script.size(), RE2::UNANCHORED, m.data(), groups + 1)) {
    const size_t end = static_cast<size_t>(m[0].data() - script.data()) + m[0].size();
    // An empty match would leave pos in place, so pos then moves by one. Otherwise the search
    // resumes after the block, so matched blocks never overlap.
    pos = end > pos ? end : pos + 1;
    // A block of another type is skipped without any record.
    if (m[type_group] != "script") continue;
    const std::string text = block_to_toml(m[content_group]);
    // A block that is too deep or not TOML is logged, and the next block is tried.
    if (auto too_deep = toml_nesting_error(text)) {
      log::warn(kTarget, "Failed to parse TOML metadata: {}", *too_deep);
      continue;
    }
    try {
      // The first block that parses wins; later blocks are not looked at.
      return toml::parse(text);
    } catch (const toml::parse_error& e) {
      log::warn(kTarget, "Failed to parse TOML metadata: {}", toml_error_text(e));
    }
  }
  return std::nullopt;
}

Result<ScriptFields> fields_from_block(const toml::table& doc) {
  ScriptFields f;
  // A requires-python that is not a string, or a non-array dependencies, is ignored, which leaves
  // the field to its default.
  if (const auto* v = doc.get_as<std::string>("requires-python")) f.python_version = v->get();
  if (const auto* deps = doc.get_as<toml::array>("dependencies"))
    f.dependencies = string_items(*deps);
  const auto* tools = doc.get_as<toml::table>("tools");
  const auto* tarn = tools != nullptr ? tools->get_as<toml::table>("tarn") : nullptr;
  // A parsed block without a [tools.tarn] table fails all of derive, even when its other keys are
  // usable.
  if (tarn == nullptr) return fail(missing_tarn_job_metadata());
  if (const auto* v = tarn->get_as<std::string>("job_name")) f.name = v->get();
  if (const auto* vars = tarn->get_as<toml::table>("env_vars")) {
    std::map<std::string, std::string> env;
    for (const auto& [key, value] : *vars) {
      // Values that are not strings are dropped without a record.
      if (const auto* s = value.as_string()) env.emplace(std::string(key.str()), s->get());
    }
    // A table with no string values leaves env_vars unset rather than an empty map.
    if (!env.empty()) f.env_vars = std::move(env);
  }
  return f;
}

// Looks for pyproject.toml in the script's folder and upwards, stopping at the
// current folder; its project dependencies, when there are any, win.
Result<void> apply_pyproject(std::string_view start, const std::string& cwd,
                             std::optional<std::vector<std::string>>& dependencies) {
  std::string folder(start);
  while (true) {
    // With an empty folder this gives the bare "pyproject.toml", read relative to the current
    // folder.
    const std::string candidate = path_parts::join(folder, "pyproject.toml");
    struct stat st;
    // stat follows links and accepts any kind of file, so a folder or device named pyproject.toml
    // is found. Its read error then ends derive.
    if (stat(candidate.c_str(), &st) == 0) {
      log::info(kTarget, "Parsing pyproject.toml for job dependencies: {}", utf8::lossy(candidate));
      auto text = read_text(candidate);
      if (!text) return fail(std::move(text.error()));
      // An unparsable pyproject.toml still ends the search; so does one
      // nested too deeply to parse.
      if (toml_nesting_error(*text)) return {};
      try {
        const toml::table doc = toml::parse(*text);
        if (const auto* project = doc.get_as<toml::table>("project")) {
          if (const auto* v = project->get_as<std::string>("requires-python")) {
            log::warn(kTarget, "Python version {} specified in pyproject.toml is currently ignored",
                      v->get());
          }
          if (const auto* deps = project->get_as<toml::array>("dependencies")) {
            auto items = string_items(*deps);
            // An empty list keeps the block's dependencies.
            if (!items.empty()) dependencies = std::move(items);
          }
        }
      } catch (const toml::parse_error&) {
      }
      // The first pyproject.toml found ends the search, whatever it contains.
      return {};
    }
    // same() compares text only, so a relative folder never equals the absolute current folder. A
    // relative path climbs instead: "a/b" → "a" → "" → no parent, which gives the root-dir record.
    if (path_parts::same(folder, cwd)) {
      log::info(kTarget,
                "Could not find pyproject.toml after searching to the current dir, will not use "
                "pyproject.toml information for packaging");
      return {};
    }
    const auto up = path_parts::parent(folder);
    if (!up) {
      log::info(kTarget,
                "Could not find pyproject.toml after searching to the root dir, will not use "
                "pyproject.toml information for packaging");
      return {};
    }
    folder = std::string(*up);
  }
}

}  // namespace

TarnPackageMetadata TarnPackageMetadata::new_(
    std::string_view name, std::string_view python_version,
    std::optional<std::vector<std::string>> dependencies,
    std::optional<std::map<std::string, std::string>> env_vars, std::string_view working_dir,
    std::string_view entrypoint) {
  return TarnPackageMetadata{std::string(name),        std::string(python_version),
                             std::move(dependencies),  std::move(env_vars),
                             std::string(working_dir), std::string(entrypoint)};
}

Result<TarnPackageMetadata> TarnPackageMetadata::derive(
    const std::filesystem::path& entrypoint,
    const std::optional<std::filesystem::path>& working_dir) {
  // The same text is used to read the file and is stored as the entrypoint, so a name that is not
  // UTF-8 is read under its replaced form.
  const std::string entry_text = utf8::lossy(entrypoint.native());

  auto script = read_text(entry_text);
  if (!script) return fail(std::move(script.error()));

  ScriptFields fields;
  // A block without [tools.tarn] returns before the pyproject search and before any record.
  if (auto block = find_metadata_block(*script)) {
    auto parsed = fields_from_block(*block);
    if (!parsed) return fail(std::move(parsed.error()));
    fields = std::move(*parsed);
  } else {
    log::info(kTarget, "Did not find PEP723 metadata on job entrypoint script");
  }

  // The search needs the current folder as its stopping point.
  auto cwd = current_dir();
  if (!cwd) return fail(std::move(cwd.error()));

  // "job.py" has parent "", so the search starts in the current folder. The tests show "" and "/"
  // fail to read before this point.
  const auto parent = path_parts::parent(entrypoint.native());
  if (!parent) return fail(path_error("Could not get parent directory"));
  if (auto r = apply_pyproject(*parent, *cwd, fields.dependencies); !r)
    return fail(std::move(r.error()));

  if (!fields.name) {
    log::info(kTarget,
              "Could not auto-detect package name, defaulting to the name of the entrypoint file");
    // "dir/my.job.py" gives "my.job"; a path with no stem gives an empty name.
    fields.name = std::string(path_parts::file_stem(entry_text).value_or(""));
  }
  if (!fields.python_version) {
    fields.python_version = std::string(kDefaultPythonVersion);
    log::info(kTarget, "Could not auto-detect python version, defaulting to {}",
              *fields.python_version);
  }
  const std::string default_pin = fmt::format("quern=={}", kDefaultQuernVersion);
  if (!fields.dependencies) {
    log::info(kTarget, "No dependencies were auto-detected, adding default quern version {}",
              kDefaultQuernVersion);
    fields.dependencies = std::vector<std::string>{default_pin};
  } else {
    // The test is on exact, case-sensitive prefixes, so "quern>=0.4" or "Quern==…" gets the
    // default pin appended as well. An empty list is set but has no pin, so it too gets the pin,
    // with the "No quern" record.
    bool pinned = false;
    for (const std::string& d : *fields.dependencies) {
      pinned = pinned || d.starts_with("quern==") || d.starts_with("getquern==");
    }
    if (!pinned) {
      log::info(kTarget, "No quern dependency auto-detected, adding default quern version {}",
                kDefaultQuernVersion);
      fields.dependencies->push_back(default_pin);
    }
  }

  std::string working_text;
  // A given folder is stored as text, without any check or canonical form.
  if (working_dir) {
    working_text = utf8::lossy(working_dir->native());
  } else if (auto now = current_dir(); !now) {
    working_text = ".";
  } else {
    // realpath resolves symlinks and "..", so the stored folder is canonical.
    std::unique_ptr<char, decltype(&free)> real(realpath(now->c_str(), nullptr), &free);
    if (!real) return fail(os_error(errno));
    working_text = utf8::lossy(real.get());
  }

  return TarnPackageMetadata{std::move(*fields.name),        std::move(*fields.python_version),
                             std::move(fields.dependencies), std::move(fields.env_vars),
                             std::move(working_text),        entry_text};
}

// Prints None or Some(...) for each optional; env_vars appears in the map's sorted key order.
std::string TarnPackageMetadata::debug() const {
  std::string deps = "None";
  if (dependencies) {
    deps = "Some([";
    for (size_t i = 0; i < dependencies->size(); ++i) {
      if (i > 0) deps += ", ";
      deps += debug_quoted((*dependencies)[i]);
    }
    deps += "])";
  }
  std::string env = "None";
  if (env_vars) {
    env = "Some({";
    bool first = true;
    for (const auto& [k, v] : *env_vars) {
      if (!first) env += ", ";
      env += debug_quoted(k) + ": " + debug_quoted(v);
      first = false;
    }
    env += "})";
  }
  return fmt::format(
      "TarnPackageMetadata {{ name: {}, python_version: {}, dependencies: {}, env_vars: {}, "
      "working_dir: {}, entrypoint: {} }}",
      debug_quoted(name), debug_quoted(python_version), deps, env, debug_quoted(working_dir),
      debug_quoted(entrypoint));
}

Error missing_tarn_job_field(std::string_view field) {
  return Error(fmt::format("Missing required metadata field: tools.tarn.{}", field),
               "ScriptMetadataError::MissingTarnJobField")
      .with_debug("MissingTarnJobField(" + debug_quoted(field) + ")");
}

}  // namespace tarn
