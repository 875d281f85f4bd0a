/*
 * Tests the cache's JSON form and its file handling. The JSON tests cover the exact written text
 * and its round trip, the lenient forms the reader accepts, malformed input with a fragment of
 * each error, and the NUL and byte-order-mark checks. The FileCache tests cover a missing path
 * versus a broken file, private atomic writes with 0600 and 0700 modes, a path blocked by a plain
 * file, and the default path under a test home folder.
 */
#include "auth/cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "auth/test_support.h"

namespace tarn::auth {
namespace {

using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The largest 64-bit value shows that both numeric fields round-trip over their whole unsigned
// range.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(CredentialsJson, WritesTheCompactFormAndReadsItBack) {
  struct Case {
    Credentials creds;
    const char* text;
  } cases[] = {
      {{"tok", 3600, 1700000000},
       R"({"access_token":"tok","expires_in_secs":3600,"retrieved_at_timestamp":1700000000})"},
      {{"tok", std::nullopt, 0},
       R"({"access_token":"tok","expires_in_secs":null,"retrieved_at_timestamp":0})"},
      {{"", kMax, kMax},
       R"({"access_token":"","expires_in_secs":18446744073709551615,"retrieved_at_timestamp":18446744073709551615})"},
      {{"q\"b\\n\nt\t\x01\x1f\x7f\xc3\xa9/", 1, 2},
       "{\"access_token\":\"q\\\"b\\\\n\\nt\\t\\u0001\\u001f\x7f\xc3\xa9/\","
       "\"expires_in_secs\":1,\"retrieved_at_timestamp\":2}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(credentials_to_json(c.creds), c.text);
    auto back = parse_credentials(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().message();
    EXPECT_EQ(*back, c.creds);
  }
}

TEST(CredentialsJson, AcceptsTheLenientForms) {
  struct Case {
    const char* text;
    Credentials expected;
  } cases[] = {
      {" \t\r\n{ \"retrieved_at_timestamp\" : 7 , \"access_token\" : \"a\" } \n", {"a", {}, 7}},
      {R"({"access_token":"a","expires_in_secs":null,"retrieved_at_timestamp":7})", {"a", {}, 7}},
      {R"({"access_token":"a","retrieved_at_timestamp":7,"expires_in_secs":5})", {"a", 5, 7}},
      {R"({"x":{"k":1,"k":[-1.5e3,true,null]},"access_token":"a","y":[{}],"z":-4,"w":"s",)"
       R"("v":false,"u":null,"t":2.5,"retrieved_at_timestamp":7})",
       {"a", {}, 7}},
      {R"({"access_token":"\u00e9\ud83d\ude00","retrieved_at_timestamp":0})",
       {"\xc3\xa9\xf0\x9f\x98\x80", {}, 0}},
      {R"(["a",null,7])", {"a", {}, 7}},
      {R"( ["a", 5, 7] )", {"a", 5, 7}},
  };
  for (const Case& c : cases) {
    auto parsed = parse_credentials(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(CredentialsJson, RefusesMalformedText) {
  struct Case {
    const char* text;
    // An empty fragment matches any message, since find("") returns 0; it is used where the
    // library's exact wording is not pinned.
    const char* message_part;  // a piece of the error that names the fault
  } cases[] = {
      {"", "unexpected end of input"},
      {"   ", ""},
      {R"({"access_token":"a","retrieved_at_timestamp":7)", ""},
      {R"({"access_token":"a","access_token":"b","retrieved_at_timestamp":7})",
       "duplicate field `access_token`"},
      {R"({"access_token":"a","retrieved_at_timestamp":7,"retrieved_at_timestamp":7})",
       "duplicate field `retrieved_at_timestamp`"},
      {R"({"access_token":"a","x":1,"x":2,"retrieved_at_timestamp":7})", "duplicate field `x`"},
      {R"({"access_token":"a","retrieved_at_timestamp":-7})", "-7"},
      {R"({"access_token":"a","retrieved_at_timestamp":-0})", "invalid type"},
      {R"({"access_token":"a","retrieved_at_timestamp":7.0})", "7.0"},
      {R"({"access_token":"a","retrieved_at_timestamp":7e0})", "invalid type"},
      {R"({"access_token":"a","retrieved_at_timestamp":18446744073709551616})", "invalid type"},
      {R"({"access_token":"a","expires_in_secs":-1,"retrieved_at_timestamp":7})", "invalid type"},
      {R"({"access_token":"a","expires_in_secs":"1","retrieved_at_timestamp":7})", "invalid type"},
      {R"({"access_token":"a","expires_in_secs":{},"retrieved_at_timestamp":7})", "invalid type"},
      {R"({"access_token":1,"retrieved_at_timestamp":7})", "invalid type"},
      {R"({"access_token":null,"retrieved_at_timestamp":7})", "invalid type"},
      {R"({"access_token":["a"],"retrieved_at_timestamp":7})", "invalid type"},
      {R"({"access_token":"a","retrieved_at_timestamp":null})", "invalid type"},
      {R"({"access_token":"a","retrieved_at_timestamp":7} x)", ""},
      {R"({"access_token":"a","retrieved_at_timestamp":7}{})", ""},
      {R"({})", "missing field `access_token`"},
      {R"({"retrieved_at_timestamp":7})", "missing field `access_token`"},
      {R"({"access_token":"a"})", "missing field `retrieved_at_timestamp`"},
      {R"(["a",null])", "invalid length 2"},
      {R"(["a",null,7,8])", "trailing"},
      {R"(["a",null,7,[]])", "trailing"},
      {R"([7,null,"a"])", "invalid type"},
      {R"("a")", "invalid type"},
      {"7", "invalid type"},
      {R"({"access_token":"\ud800","retrieved_at_timestamp":7})", ""},
  };
  for (const Case& c : cases) {
    auto parsed = parse_credentials(c.text);
    ASSERT_FALSE(parsed) << c.text;
    // Checked separately because the empty fragment alone would also accept an empty message.
    EXPECT_FALSE(parsed.error().message().empty()) << c.text;
    EXPECT_NE(parsed.error().message().find(c.message_part), std::string::npos)
        << c.text << ": " << parsed.error().message();
  }
}

// The JSON reader on its own would end the input at a NUL byte and skip a
// byte-order mark; only white space may stand around the value.
TEST(CredentialsJson, RefusesNulBytesAndAByteOrderMark) {
  using namespace std::string_literals;
  // valid is 47 bytes long, so a NUL appended directly sits at column 48.
  const std::string valid = R"({"access_token":"a","retrieved_at_timestamp":7})";
  const struct {
    std::string text;
    const char* message_part;
  } cases[] = {
      {valid + "\0"s, "line 1, column 48"},
      {valid + "\0garbage"s, "NUL"},
      {valid + "\n \0 \n"s, "line 2, column 2"},
      {"\0"s + valid, "line 1, column 1"},
      {R"({"access_token":"a",)"s + "\0"s + R"("retrieved_at_timestamp":7})", "column 21"},
      {R"({"access_token":"a)"s + "\0"s + R"(","retrieved_at_timestamp":7})", "NUL"},
      {"\xEF\xBB\xBF" + valid, "byte-order mark"},
      {"\xEF\xBB\xBF[\"a\",null,7]", "byte-order mark"},
      {" \xEF\xBB\xBF" + valid, ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_credentials(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_NE(parsed.error().message().find(c.message_part), std::string::npos)
        << c.text << ": " << parsed.error().message();
  }
  // The stray-byte check must not touch ordinary white space on either side.
  EXPECT_TRUE(parse_credentials(" \t\r\n" + valid + " \t\r\n"));
}

// Both a missing path and a folder path must give an empty result; only a real file with bad
// content is an error.
TEST(FileCache, GetTellsMissingFromBrokenFiles) {
  TempDir dir;
  FileCache missing((dir.path() / "none" / "auth_token.json").string());
  auto got = missing.get();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);

  std::filesystem::create_directories(dir.path() / "folder");
  got = FileCache((dir.path() / "folder").string()).get();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);

  auto file = dir.path() / "auth_token.json";
  write_file(file, R"({"access_token":"tok","expires_in_secs":null,"retrieved_at_timestamp":5})");
  got = FileCache(file.string()).get();
  ASSERT_TRUE(got);
  EXPECT_EQ(**got, (Credentials{"tok", {}, 5}));

  struct Broken {
    const char* text;
    const char* message;
  } broken[] = {
      {"", "Credential provider encountered an error: "},
      {"{\"access_token\":\"\xff\",\"retrieved_at_timestamp\":5}",
       "Credential provider encountered an error: stream did not contain valid UTF-8"},
      {R"({"access_token":"a","access_token":"a","retrieved_at_timestamp":5})",
       "Credential provider encountered an error: duplicate field `access_token`"},
  };
  for (const Broken& b : broken) {
    write_file(file, b.text);
    got = FileCache(file.string()).get();
    ASSERT_FALSE(got) << b.text;
    EXPECT_TRUE(got.error().is(kProviderError));
    EXPECT_TRUE(got.error().message().starts_with(b.message)) << got.error().message();
    // The provider error keeps the underlying error as its source.
    ASSERT_NE(got.error().source(), nullptr);
  }
}

// put is called twice, so a rename over an existing file is covered as well as a fresh create.
TEST(FileCache, PutWritesAPrivateFileAtomically) {
  TempDir dir;
  auto home = dir.path() / "home";
  std::filesystem::create_directories(home);
  auto file = home / ".tarn" / "auth_token.json";
  FileCache cache(file.string());

  ASSERT_TRUE(cache.put({"first", 10, 20}));
  EXPECT_EQ(read_file(file),
            R"({"access_token":"first","expires_in_secs":10,"retrieved_at_timestamp":20})");
  EXPECT_EQ(mode_of(file), 0600u);
  // 0700 is checked on the .tarn folder, which put creates; home already existed and keeps its own
  // mode.
  EXPECT_EQ(mode_of(home / ".tarn"), 0700u);

  ASSERT_TRUE(cache.put({"second", std::nullopt, 30}));
  EXPECT_EQ(read_file(file),
            R"({"access_token":"second","expires_in_secs":null,"retrieved_at_timestamp":30})");
  EXPECT_EQ(mode_of(file), 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home / ".tarn"),
                          std::filesystem::directory_iterator()),
            1);
}

// A plain file stands where a folder is needed, so make_folders fails with ENOTDIR.
TEST(FileCache, PutReportsFoldersItCannotCreate) {
  TempDir dir;
  write_file(dir.path() / "plain", "x");
  FileCache cache((dir.path() / "plain" / ".tarn" / "auth_token.json").string());
  auto put = cache.put({"t", 1, 2});
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().is(kProviderError));
  EXPECT_TRUE(put.error().message().starts_with("Credential provider encountered an error: "));
  // The blocking file's contents must be unchanged after the failure.
  EXPECT_EQ(read_file(dir.path() / "plain"), "x");
}

TEST(FileCache, DefaultLocationIsUnderHome) {
  TempDir dir;
  // ScopedHome points the home lookup at the temporary folder for the rest of the test.
  testing::ScopedHome home(dir.path());
  auto cache = FileCache::default_location();
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->path(), (dir.path() / ".tarn" / "auth_token.json").string());
}

}  // namespace
}  // namespace tarn::auth
