#include "config/yaml_writer.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include "core/utf8.h"

namespace tarn::config {
namespace {

// Plain scalars that some reader resolves to something other than a string:
// the union of YAML 1.1 (PyYAML, libyaml users) and YAML 1.2 core/JSON
// schemas. Over-matching only costs a pair of quotes.
const RE2& non_text_pattern() {
  static const RE2 pattern(
      // null
      "~|null|Null|NULL"
      // booleans
      "|y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF"
      // integers: binary, octal, hex, decimal with underscores, sexagesimal;
      // every run of digits, leading zeros included
      "|[-+]?(?:0b[01_]+|0o[0-7]+|0x[0-9a-fA-F_]+|[0-9][0-9_]*(?::[0-5]?[0-9])*)"
      // floats, with or without a fraction or an exponent
      "|[-+]?(?:\\.[0-9_]+|[0-9][0-9_]*(?:\\.[0-9_]*)?)(?:[eE][-+]?[0-9]+)?"
      "|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*"
      "|[-+]?\\.(?:inf|Inf|INF|nan|NaN|NAN)"
      // timestamps
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}"
      "(?:(?:[Tt]|[ \\t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(?:\\.[0-9]*)?"
      "(?:[ \\t]*(?:Z|[-+][0-9]{1,2}(?::[0-9]{2})?))?)?"
      // merge and value keys
      "|<<|=");
  return pattern;
}

bool needs_escape(int32_t cp) {
  return (cp < 0x20 && cp != '\t' && cp != '\n') || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF;
}

bool plain_allowed(std::string_view text) {
  if (text.empty()) return false;
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(text.front()) != std::string_view::npos) return false;
  if (text.front() == ' ' || text.back() == ' ') return false;
  if (text.back() == ':') return false;
  if (text.find(": ") != std::string_view::npos) return false;
  if (text.find(" #") != std::string_view::npos) return false;
  if (text.starts_with("...")) return false;
  return true;
}

std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string double_quoted(std::string_view text) {
  std::string out = "\"";
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = pos;
    const int32_t cp = utf8::next_code_point(text, pos);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\0': out += "\\0"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\v': out += "\\v"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      case 0x1B: out += "\\e"; continue;
      case 0x2028: out += "\\L"; continue;
      case 0x2029: out += "\\P"; continue;
      default: break;
    }
    // U+0085 goes out as \x85, not \N: yaml-cpp 0.7 reads \N as a bare byte.
    if (needs_escape(cp)) {
      out += cp <= 0xFF ? fmt::format("\\x{:02X}", cp) : fmt::format("\\u{:04X}", cp);
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  out += '"';
  return out;
}

// The literal block for a mapping value whose key sits at `key_indent`; the
// header follows "key: " on the key's line.
std::string literal_block(std::string_view text, int key_indent) {
  std::string out = "|";
  // A leading space or empty line would mislead the reader's guess of the
  // block's indentation: state it (relative to the enclosing mapping).
  if (text.front() == ' ' || text.front() == '\n') out += '2';
  std::string_view body = text;
  if (!text.ends_with('\n')) {
    out += '-';
  } else {
    body.remove_suffix(1);  // the last line's own break carries it
    if (body.empty() || body.ends_with('\n')) out += '+';
  }
  out += '\n';
  const std::string indent(static_cast<size_t>(key_indent) + 2, ' ');
  while (true) {
    const size_t nl = body.find('\n');
    const std::string_view line = body.substr(0, nl);
    if (!line.empty()) {
      out += indent;
      out.append(line);
    }
    out += '\n';
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

ScalarStyle scalar_style(std::string_view text) {
  bool has_break = false;
  bool has_tab = false;
  for (size_t pos = 0; pos < text.size();) {
    const int32_t cp = utf8::next_code_point(text, pos);
    if (cp < 0 || needs_escape(cp)) return ScalarStyle::DoubleQuoted;
    if (cp == '\n') has_break = true;
    if (cp == '\t') has_tab = true;
  }
  if (has_break) return ScalarStyle::Literal;
  if (has_tab) return ScalarStyle::DoubleQuoted;
  if (!plain_allowed(text) || RE2::FullMatch(text, non_text_pattern())) {
    return ScalarStyle::SingleQuoted;
  }
  return ScalarStyle::Plain;
}

void YamlBlockWriter::key(std::string_view key) {
  out_.append(static_cast<size_t>(depth_) * 2, ' ');
  out_.append(key);
  out_ += ':';
}

void YamlBlockWriter::begin_mapping(std::string_view k) {
  key(k);
  out_ += '\n';
  ++depth_;
}

void YamlBlockWriter::end_mapping() { --depth_; }

void YamlBlockWriter::null_value(std::string_view k) {
  key(k);
  out_ += " null\n";
}

void YamlBlockWriter::text_value(std::string_view k, std::string_view text) {
  if (!utf8::valid(text)) {
    if (!error_) error_ = Error(fmt::format("The text of `{}` is not valid UTF-8", k));
    return;
  }
  key(k);
  out_ += ' ';
  switch (scalar_style(text)) {
    case ScalarStyle::Plain: out_.append(text), out_ += '\n'; break;
    case ScalarStyle::SingleQuoted: out_ += single_quoted(text), out_ += '\n'; break;
    case ScalarStyle::DoubleQuoted: out_ += double_quoted(text), out_ += '\n'; break;
    case ScalarStyle::Literal: out_ += literal_block(text, depth_ * 2); break;
  }
}

Result<std::string> YamlBlockWriter::finish() && {
  if (error_) return fail(std::move(*error_));
  return std::move(out_);
}

}  // namespace tarn::config
