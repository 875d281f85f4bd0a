/*
 * Parses git configuration text one character at a time and finds the value git would use for one
 * key. Parser::parse reads lines, hands a "[" to section(), which builds the "section." stem, and
 * a leading letter to entry(), which finishes the key and calls value() after "="; any false or
 * nullopt from these rejects the whole text. git_config_value runs read_with_includes on each file
 * in order with one shared `found`, which every later setting overwrites, so includes apply in
 * place and the last setting wins. expand_git_path resolves "~" in include paths.
 */
#include "package/git_config.h"

#include <pwd.h>

#include <vector>

#include "core/io_error.h"
#include "package/git_ctype.h"

namespace tarn {
namespace {

using git_ctype::is_alpha;
using git_ctype::is_space;

bool is_key_char(int c) { return git_ctype::is_alnum(c) || c == '-'; }
char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {
    // Drops a UTF-8 byte order mark so that a leading "[" is still seen.
    if (text_.starts_with("\xEF\xBB\xBF")) text_.remove_prefix(3);
  }

  std::optional<std::vector<GitConfigEntry>> parse() {
    std::string stem;  // the current section's name followed by "."
    bool comment = false;
    while (true) {
      const int c = next();
      if (c == '\n') {
        // next() returns "\n" at the end of the text, so a last line without a newline still
        // yields its entry: "[CORE]\nExcludesFile=a" gives core.excludesfile = "a".
        if (eof_) return std::move(entries_);
        comment = false;
        continue;
      }
      if (comment || is_space(c)) continue;
      if (c == '#' || c == ';') {
        comment = true;
        continue;
      }
      if (c == '[') {
        stem.clear();
        // "[]" leaves the stem empty and is rejected; "[Core.Sub]" gives the stem "core.sub.".
        if (!section(stem) || stem.empty()) return std::nullopt;
        stem += '.';
        continue;
      }
      // A key must begin with a letter, so "1x = a" fails here.
      if (!is_alpha(c)) return std::nullopt;
      std::string key = stem;
      key += lower(c);
      if (!entry(std::move(key))) return std::nullopt;
    }
  }

 private:
  // The next character, "\r\n" read as "\n"; the end of the text reads as
  // one more "\n" (for ever) with eof_ set.
  int next() {
    if (pos_ >= text_.size()) {
      eof_ = true;
      return '\n';
    }
    const char c = text_[pos_++];
    if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') {
      ++pos_;
      return '\n';
    }
    return static_cast<unsigned char>(c);
  }

  // After "[": `name]` (lower-cased, dots allowed) or `name "subsection"]`.
  bool section(std::string& name) {
    while (true) {
      int c = next();
      // At the end of the text a section is still unclosed, so "[core\nx=a" fails.
      if (eof_) return false;
      if (c == ']') return true;
      // After a blank only a quoted subsection may follow. It keeps its case, so [core "Sub Sec"]
      // gives "core.Sub Sec.".
      if (is_space(c)) {
        while (is_space(c)) {
          if (c == '\n') return false;
          c = next();
        }
        if (c != '"') return false;
        name += '.';
        while (true) {
          c = next();
          if (c == '\n') return false;
          if (c == '"') break;
          // Inside the quotes a backslash keeps the next character as written (\d gives d). Only a
          // line end after it fails.
          if (c == '\\') {
            c = next();
            if (c == '\n') return false;
          }
          name += static_cast<char>(c);
        }
        // The closing quote must be followed directly by "]", so [core "x" ] fails.
        return next() == ']';
      }
      if (!is_key_char(c) && c != '.') return false;
      name += lower(c);
    }
  }

  // The rest of a key after its first letter, then an optional "= value".
  bool entry(std::string key) {
    int c;
    while (true) {
      c = next();
      if (eof_ || !is_key_char(c)) break;
      key += lower(c);
    }
    while (c == ' ' || c == '\t') c = next();
    std::optional<std::string> value;
    if (c != '\n') {
      if (c != '=') return false;
      value = this->value();
      if (!value) return false;
    }
    entries_.push_back({std::move(key), std::move(value)});
    return true;
  }

  // A value up to the end of its line: blanks outside quotes become single
  // spaces between words and vanish at the ends, quotes group, "\" escapes
  // \ " t b n and joins lines, "#" and ";" outside quotes start a comment.
  std::optional<std::string> value() {
    std::string out;
    bool quote = false, comment = false;
    // Counts blanks only once something has been written, so leading blanks vanish. Trailing
    // blanks are dropped when the line ends. Each inner blank becomes one space: "x =  a \t b  "
    // gives "a   b".
    size_t spaces = 0;
    while (true) {
      int c = next();
      if (c == '\n') {
        if (quote) return std::nullopt;
        return out;
      }
      if (comment) continue;
      if (is_space(c) && !quote) {
        if (!out.empty()) ++spaces;
        continue;
      }
      if (!quote && (c == ';' || c == '#')) {
        comment = true;
        continue;
      }
      out.append(spaces, ' ');
      spaces = 0;
      if (c == '\\') {
        c = next();
        switch (c) {
          // A backslash at the very end reads this "\n", and the next call ends the value: "x =
          // a\\" gives "a".
          case '\n':  // a continued line (or the end of the text)
            continue;
          case 't':
            c = '\t';
            break;
          case 'b':
            c = '\b';
            break;
          case 'n':
            c = '\n';
            break;
          case '\\':
          case '"':
            break;
          default:
            return std::nullopt;
        }
        out += static_cast<char>(c);
        continue;
      }
      if (c == '"') {
        quote = !quote;
        continue;
      }
      out += static_cast<char>(c);
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  bool eof_ = false;
  std::vector<GitConfigEntry> entries_;
};

constexpr int kMaxIncludeDepth = 10;

void read_with_includes(const std::string& path, std::string_view key, std::string_view home,
                        int depth, std::optional<std::string>& found) {
  // Unreadable files are skipped, as a malformed one is.
  const auto read = read_regular_file(path);
  // The file is skipped when either level of the read result is empty.
  if (!read || !*read) return;
  const std::string& text = **read;
  const auto entries = parse_git_config(text);
  if (!entries) return;
  for (const GitConfigEntry& e : *entries) {
    if (!e.value) continue;
    // The key is recorded before any include is followed, so an include later in the same file
    // overrides it.
    if (e.key == key) found = *e.value;
    // depth starts at 0, so a file read at depth 10 does not follow its includes. From deep0 the
    // chain stops at deep10 and gives "d10".
    if (e.key != "include.path" || depth >= kMaxIncludeDepth) continue;
    auto included = expand_git_path(*e.value, home);
    if (!included) continue;
    if (!included->starts_with('/')) {
      // Relative to the folder of the including file as named, links unresolved.
      const size_t slash = path.rfind('/');
      // "home/.gitconfig" including "dotfiles/git.inc" reads "home/dotfiles/git.inc"; a path with
      // no slash is left as it is.
      if (slash != std::string::npos) included->insert(0, path, 0, slash + 1);
    }
    read_with_includes(*included, key, home, depth + 1, found);
  }
}

}  // namespace

std::optional<std::vector<GitConfigEntry>> parse_git_config(std::string_view text) {
  return Parser(text).parse();
}

std::optional<std::string> expand_git_path(std::string_view value, std::string_view home) {
  // Only a leading "~" is expanded, so "a/~/b" is returned unchanged.
  if (!value.starts_with('~')) return std::string(value);
  const size_t slash = value.find('/');
  const std::string_view user =
      value.substr(1, slash == std::string_view::npos ? value.npos : slash - 1);
  const std::string_view rest = slash == std::string_view::npos ? "" : value.substr(slash);
  if (user.empty()) {
    if (home.empty()) return std::nullopt;
    return std::string(home) + std::string(rest);
  }
  struct passwd pw;
  struct passwd* found = nullptr;
  std::string buf(16384, '\0');
  const std::string name(user);
  // Any lookup failure, including a buffer too small for the entry, gives nullopt.
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_dir) + std::string(rest);
}

std::optional<std::string> git_config_value(const std::vector<std::string>& files,
                                            std::string_view key, std::string_view home) {
  std::optional<std::string> found;
  // Every file writes into the same `found`, so a later file overrides an earlier one.
  for (const std::string& file : files) read_with_includes(file, key, home, 0, found);
  return found;
}

}  // namespace tarn
