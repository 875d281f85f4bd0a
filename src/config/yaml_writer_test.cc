#include "config/yaml_writer.h"

#include <yaml-cpp/yaml.h>

#include <gtest/gtest.h>

namespace tarn::config {
namespace {

// What the writer puts after "  k: " for a text, and that yaml-cpp reads it
// back as the same text. PyYAML (YAML 1.1) agrees on every one of these.
TEST(YamlWriter, TextsAreWrittenSoTheyReadBackUnchanged) {
  struct Case {
    std::string text;
    std::string written;
  } cases[] = {
      // plain where YAML allows
      {"https://api.sorvane.cloud", "https://api.sorvane.cloud\n"},
      {"Acme Corp", "Acme Corp\n"},
      {"it's", "it's\n"},
      {"a#b", "a#b\n"},
      {"a:b", "a:b\n"},
      {"tRue", "tRue\n"},
      {"caf\xc3\xa9", "caf\xc3\xa9\n"},
      // would read back as null, a boolean, a number or a date
      {"null", "'null'\n"},
      {"~", "'~'\n"},
      {"true", "'true'\n"},
      {"yes", "'yes'\n"},
      {"on", "'on'\n"},
      {"N", "'N'\n"},
      {"123", "'123'\n"},
      {"0123", "'0123'\n"},
      {"-1", "'-1'\n"},
      {"0x1F", "'0x1F'\n"},
      {"0o17", "'0o17'\n"},
      {"1_000", "'1_000'\n"},
      {"1:30", "'1:30'\n"},
      {"1e3", "'1e3'\n"},
      {".inf", "'.inf'\n"},
      {"-.INF", "'-.INF'\n"},
      {".NaN", "'.NaN'\n"},
      {"2001-12-14", "'2001-12-14'\n"},
      {"<<", "'<<'\n"},
      // cannot stand plain
      {"", "''\n"},
      {" lead", "' lead'\n"},
      {"trail ", "'trail '\n"},
      {"a: b", "'a: b'\n"},
      {"a:", "'a:'\n"},
      {"a #b", "'a #b'\n"},
      {"#x", "'#x'\n"},
      {"-", "'-'\n"},
      {"'q'", "'''q'''\n"},
      {"*ref", "'*ref'\n"},
      {"[x]", "'[x]'\n"},
      // line breaks: literal blocks, with the indentation stated where the
      // first line would mislead the reader
      {"a\nb", "|-\n    a\n    b\n"},
      {"a\n", "|\n    a\n"},
      {"a\n\n", "|+\n    a\n\n"},
      {"\n", "|2+\n\n"},
      {" \nx", "|2-\n     \n    x\n"},
      {"\n x", "|2-\n\n     x\n"},
      {"a\n\n\nb", "|-\n    a\n\n\n    b\n"},
      {"tab\nin\tline", "|-\n    tab\n    in\tline\n"},
      // only escapes carry these
      {"a\r\nb", "\"a\\r\\nb\"\n"},
      {"a\tb", "\"a\\tb\"\n"},
      {"\x01", "\"\\x01\"\n"},
      {"\x7f", "\"\\x7F\"\n"},
      {"\xc2\x85", "\"\\x85\"\n"},
      {"\xe2\x80\xa8", "\"\\L\"\n"},
      {"\xef\xbb\xbf" "bom", "\"\\uFEFFbom\"\n"},
      {"\x1b[1m\"b\\\"", "\"\\e[1m\\\"b\\\\\\\"\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    YamlBlockWriter w;
    w.begin_mapping("m");
    w.text_value("k", c.text);
    w.null_value("n");
    w.end_mapping();
    w.null_value("after");
    auto doc = std::move(w).finish();
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(*doc, "m:\n  k: " + c.written + "  n: null\nafter: null\n");
    const YAML::Node read = YAML::Load(*doc);
    ASSERT_TRUE(read["m"]["k"].IsScalar());
    EXPECT_EQ(read["m"]["k"].Scalar(), c.text);
    EXPECT_TRUE(read["m"]["n"].IsNull());
    EXPECT_TRUE(read["after"].IsNull());
  }
}

TEST(YamlWriter, TextThatIsNotUtf8FailsTheDocument) {
  YamlBlockWriter w;
  w.text_value("name", "caf\xe9");
  auto doc = std::move(w).finish();
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().message(), "The text of `name` is not valid UTF-8");
}

}  // namespace
}  // namespace tarn::config
