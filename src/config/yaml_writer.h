// A small YAML writer for the block layout of config.yaml. yaml-cpp's emitter
// cannot promise that a text reads back as the same text (it writes "123" or
// "yes" plain, folds long lines, has no literal blocks for line breaks), so
// every text's style is chosen here for YAML 1.1 and 1.2 readers alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarn::config {

enum class ScalarStyle { Plain, SingleQuoted, DoubleQuoted, Literal };

// The style in which `text` (valid UTF-8) reads back unchanged: plain where
// YAML allows; single quotes for texts a reader would take as null, a boolean,
// a number or a date, and for texts that cannot stand plain; a literal block
// for texts with line breaks; double quotes with escapes where only escapes
// can carry the characters (control characters, carriage returns, tabs).
ScalarStyle scalar_style(std::string_view text);

// Writes a document of nested block mappings, two spaces per level, without
// document markers. Keys are written as given: they must be plain-safe names.
// A mapping must get at least one entry.
class YamlBlockWriter {
 public:
  void begin_mapping(std::string_view key);
  void end_mapping();
  void null_value(std::string_view key);
  // Fails the document (at finish) when `text` is not valid UTF-8.
  void text_value(std::string_view key, std::string_view text);
  Result<std::string> finish() &&;

 private:
  void key(std::string_view key);

  std::string out_;
  int depth_ = 0;
  std::optional<Error> error_;
};

}  // namespace tarn::config
