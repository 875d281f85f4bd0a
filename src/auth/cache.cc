/*
 * Turns cached credentials into their JSON file text and back, and reads and writes that text in a
 * file. credentials_to_json always writes the three fields in a fixed order with no spaces.
 * parse_credentials first refuses a leading byte-order mark or any NUL byte through stray_bytes,
 * then streams the text through nlohmann's SAX parser into CredentialsReader. That reader checks
 * each top-level value as it arrives and keeps only the first error message. FileCache::get reads
 * the whole file, checks it is UTF-8 and parses it. FileCache::put writes a fresh temporary file
 * beside the target, syncs it, then renames it over the target, and wraps every failure as a
 * provider error.
 */
#include "auth/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/error.h"
#include "core/utf8.h"
#include "core/paths.h"

namespace tarn::auth {
namespace {

using json = nlohmann::json;

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    // Without the unsigned cast, bytes at or above 0x80 would be negative chars and would wrongly
    // pass the c < 0x20 test.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// nlohmann's DOM silently keeps the last of duplicate keys and turns
// out-of-range integers into floats; the SAX events let us refuse both.
class CredentialsReader {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return value(Value{Kind::Null, 0, {}, {}}); }
  bool boolean(bool) { return value(other("boolean")); }
  bool number_integer(number_integer_t v) {
    // Only negative integers arrive here (and "-0").
    return value(other(fmt::format("integer `{}`", v)));
  }
  // nlohmann sends non-negative integers that fit in 64 bits here; larger ones arrive at
  // number_float, so 18446744073709551616 is refused as a number and never wraps.
  bool number_unsigned(number_unsigned_t v) { return value(Value{Kind::Unsigned, v, {}, {}}); }
  // The raw token is used so the error quotes the number as written, such as `7.0`, rather than a
  // reformatted float.
  bool number_float(number_float_t, const string_t& raw) {
    return value(other(fmt::format("number `{}`", raw)));
  }
  bool string(string_t& s) { return value(Value{Kind::String, 0, std::move(s), {}}); }
  bool binary(binary_t&) { return value(other("binary")); }

  bool start_object(std::size_t) { return open(Container::Object); }
  bool start_array(std::size_t) { return open(Container::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Only keys of the top-level object are tracked, so repeated keys inside a skipped nested value
  // pass. Unknown top-level keys go into seen_ as well, so a repeated unknown key is refused too.
  bool key(string_t& k) {
    if (depth_ != 1) return true;
    if (!seen_.insert(k).second) return fail(fmt::format("duplicate field `{}`", k));
    key_ = std::move(k);
    return true;
  }

  // Removes the library's bracketed exception tag so only the readable part, starting at "parse
  // error at ...", becomes the message.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // what() reads "[json.exception.parse_error.101] parse error at ...".
    std::string_view what = ex.what();
    if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != what.npos) {
      what.remove_prefix(pos + 2);
    }
    return fail(std::string(what));
  }

  // error_ holds the first failure recorded; otherwise creds_ is returned even if some optional
  // field was never seen.
  Result<Credentials> result() {
    if (!error_.empty()) return tarn::fail(error_);
    return std::move(creds_);
  }

 private:
  enum class Kind { Null, Unsigned, String, Other };
  struct Value {
    Kind kind;
    uint64_t number = 0;
    std::string text;
    // Value carries a scalar from the SAX callbacks to assign; number is set only for Unsigned and
    // text only for String.
    std::string what;  // for Other: how the value reads in an error
  };
  enum class Container { Object, Array };

  static Value other(std::string what) { return Value{Kind::Other, 0, {}, std::move(what)}; }

  // Produces the "invalid type: X" wording; for Unsigned the number is quoted, for example
  // "integer `7`".
  static std::string describe(const Value& v) {
    switch (v.kind) {
      case Kind::Null: return "null";
      case Kind::Unsigned: return fmt::format("integer `{}`", v.number);
      case Kind::String: return "string";
      case Kind::Other: return v.what;
    }
    return "value";
  }

  // Returning false makes the SAX parser stop. Later failures keep the first message, so the
  // reported error names the earliest fault.
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  // depth_ 1 is the top container, and its kind decides between the object and array forms. At
  // depth 2 a container is refused when it stands where a field value goes; deeper containers sit
  // inside a skipped value and always pass.
  bool open(Container c) {
    ++depth_;
    if (depth_ == 1) {
      top_ = c;
      return true;
    }
    if (depth_ == 2) {
      const char* what = c == Container::Object ? "map" : "sequence";
      // A nested container is only fine as the value of an unknown key.
      if (top_ == Container::Array) {
        // An array element container does not advance index_, so ["a",null,7,[]] reaches here with
        // index_ 3 and is refused as trailing.
        if (index_ >= 3) return fail("trailing elements, expected struct Credentials with 3 elements");
        return mismatch(index_, other(what));
      }
      if (is_field(key_)) return mismatch(field_index(key_), other(what));
    }
    return true;
  }

  // Only the close that brings depth_ back to 0 checks completeness. The array form needs exactly
  // 3 elements, so ["a",null] gives "invalid length 2". The object form needs the token and
  // timestamp, while expires_in_secs may be absent.
  bool close() {
    --depth_;
    if (depth_ != 0) return true;
    if (top_ == Container::Array) {
      if (index_ != 3) {
        return fail(fmt::format("invalid length {}, expected struct Credentials with 3 elements",
                                index_));
      }
      return true;
    }
    if (!have_token_) return fail("missing field `access_token`");
    if (!have_retrieved_) return fail("missing field `retrieved_at_timestamp`");
    return true;
  }

  static bool is_field(std::string_view k) { return field_index(k) < 3; }
  // Index 3 stands for any unknown key; 0 to 2 also select the case in assign and the wording in
  // mismatch.
  static int field_index(std::string_view k) {
    if (k == "access_token") return 0;
    if (k == "expires_in_secs") return 1;
    if (k == "retrieved_at_timestamp") return 2;
    return 3;
  }

  bool mismatch(int field, const Value& v) {
    const char* expected = field == 0 ? "a string" : field == 1 ? "u64 or null" : "u64";
    return fail(fmt::format("invalid type: {}, expected {}", describe(v), expected));
  }

  // depth_ 0 means the whole document is a bare scalar, so "7" fails as "invalid type: integer
  // `7`, expected struct Credentials". Known keys holding containers already failed in open, so
  // depth above 1 can only be inside a skipped unknown value.
  bool value(Value v) {
    if (depth_ == 0) {
      return fail(fmt::format("invalid type: {}, expected struct Credentials", describe(v)));
    }
    if (depth_ > 1) return true;  // inside a skipped value
    int field;
    if (top_ == Container::Array) {
      // index_ advances on each top-level array scalar, so ["a",null,7] assigns fields 0, 1 and 2
      // in turn.
      field = index_++;
      if (field >= 3) return fail("trailing elements, expected struct Credentials with 3 elements");
    } else {
      field = field_index(key_);
      if (field == 3) return true;  // unknown key: skipped whatever its type
    }
    return assign(field, std::move(v));
  }

  bool assign(int field, Value v) {
    switch (field) {
      case 0:
        if (v.kind != Kind::String) return mismatch(field, v);
        creds_.access_token = std::move(v.text);
        have_token_ = true;
        return true;
      case 1:
        // Null resets the expiry so it never expires; a missing key leaves the default, which has
        // the same effect.
        if (v.kind == Kind::Null) {
          creds_.expires_in_secs.reset();
          return true;
        }
        if (v.kind != Kind::Unsigned) return mismatch(field, v);
        creds_.expires_in_secs = v.number;
        return true;
      default:
        if (v.kind != Kind::Unsigned) return mismatch(field, v);
        creds_.retrieved_at_timestamp = v.number;
        have_retrieved_ = true;
        return true;
    }
  }

  // depth_ counts the containers currently open; it is 0 before the top value and again after it
  // closes.
  int depth_ = 0;
  Container top_ = Container::Object;
  int index_ = 0;  // next element of the array form
  // key_ is the most recent top-level key, read by value() and open() to decide which field the
  // next value fills.
  std::string key_;
  std::set<std::string> seen_;
  Credentials creds_;
  bool have_token_ = false;
  bool have_retrieved_ = false;
  std::string error_;
};

// Tags parser messages with the "json" kind, so callers can tell them from I/O failures.
Error json_error(std::string message) { return Error(std::move(message), "json"); }

// mkdir -p with 0700 for every folder it creates; existing folders are left
// as they are.
Result<> make_folders(const std::filesystem::path& dir) {
  // Builds the path one component at a time. A component that exists but is not a folder fails
  // with ENOTDIR, as happens when a plain file sits in the path. EEXIST is tolerated in case
  // another process created the folder between the stat and the mkdir.
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return tarn::fail(io_error(ENOTDIR));
    }
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return tarn::fail(io_error(errno));
  }
  return {};
}

// The JSON reader skips a UTF-8 byte-order mark and takes a NUL byte for the
// end of the input, so a text holding either could pass with something other
// than white space around the value: refuse both first.
std::optional<std::string> stray_bytes(std::string_view text) {
  // Only a mark at the very start is caught here; one after white space reaches the parser, which
  // refuses it itself.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return "parse error at line 1, column 1: syntax error while parsing value - unexpected "
           "byte-order mark";
  }
  const size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return std::nullopt;
  const std::string_view before = text.substr(0, nul);
  const size_t line_start = before.rfind('\n');
  const size_t line = static_cast<size_t>(std::ranges::count(before, '\n')) + 1;
  const size_t column = line_start == std::string_view::npos ? nul + 1 : nul - line_start;
  return fmt::format("parse error at line {}, column {}: syntax error - unexpected NUL byte", line,
                     column);
}

}  // namespace

// The output matches what parse_credentials reads back, so writing and then reading gives the same
// Credentials.
std::string credentials_to_json(const Credentials& c) {
  std::string out = "{\"access_token\":";
  append_json_string(out, c.access_token);
  out += ",\"expires_in_secs\":";
  out += c.expires_in_secs ? std::to_string(*c.expires_in_secs) : "null";
  out += ",\"retrieved_at_timestamp\":";
  out += std::to_string(c.retrieved_at_timestamp);
  out += '}';
  return out;
}

Result<Credentials> parse_credentials(std::string_view text) {
  if (auto stray = stray_bytes(text)) return tarn::fail(json_error(std::move(*stray)));
  CredentialsReader reader;
  // strict=true makes the parser demand end of input after the value, so trailing text such as "
  // x" or "{}" is refused. The boolean result is ignored because the reader records every failure
  // in its own error.
  json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json,
                  /*strict=*/true, /*ignore_comments=*/false);
  auto parsed = reader.result();
  // The message is rewrapped as a json error so the error carries the "json" kind.
  if (!parsed) return tarn::fail(json_error(parsed.error().message()));
  return parsed;
}

Result<FileCache> FileCache::default_location() {
  auto home = home_dir();
  if (!home) return tarn::fail(provider_error(Error("could not determine the home folder", "IoError")));
  return FileCache((std::filesystem::path(*home) / ".tarn" / "auth_token.json").string());
}

// A missing path, or one that is a folder or another non-regular file, means no cache yet rather
// than an error.
Result<std::optional<Credentials>> FileCache::get() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tarn::fail(provider_error(io_error(errno)));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried. errno is saved before close so close cannot
    // overwrite it.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return tarn::fail(provider_error(io_error(err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  // The UTF-8 check runs before parsing, so bad bytes inside a string get this message instead of
  // a parser error.
  if (!utf8::valid(text)) {
    return tarn::fail(provider_error(Error("stream did not contain valid UTF-8", "IoError")));
  }
  auto creds = parse_credentials(text);
  if (!creds) return tarn::fail(provider_error(std::move(creds).error()));
  return std::optional<Credentials>(std::move(*creds));
}

Result<> FileCache::put(const Credentials& c) const {
  const std::string text = credentials_to_json(c);
  const std::filesystem::path target(path_);
  std::filesystem::path dir = target.parent_path();
  // A bare file name has no parent, so the temporary file goes in the current folder.
  if (!dir.empty()) {
    if (auto made = make_folders(dir); !made) return tarn::fail(provider_error(made.error()));
  } else {
    dir = ".";
  }

  // The temporary name is hidden and sits in the target's folder, so the rename stays on one
  // filesystem and replaces the target in one step.
  std::string tmp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // O_EXCL, mode 0600
  if (fd < 0) return tarn::fail(provider_error(io_error(errno)));
  auto written = write_all(fd, text);
  // Each step runs only if the earlier ones succeeded. fsync puts the data on disk before the name
  // points to it. close always runs, but its error is kept only when nothing failed first.
  if (written && ::fsync(fd) != 0) written = tarn::fail(io_error(errno));
  if (::close(fd) != 0 && written) written = tarn::fail(io_error(errno));
  if (written && ::rename(tmp.c_str(), path_.c_str()) != 0) written = tarn::fail(io_error(errno));
  // After a successful rename the temporary name no longer exists; on any failure it is removed so
  // no stray file is left.
  if (!written) {
    ::unlink(tmp.c_str());
    return tarn::fail(provider_error(written.error()));
  }
  return {};
}

}  // namespace tarn::auth
