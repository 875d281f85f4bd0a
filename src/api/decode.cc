/*
 * Checks a reply's wire bytes against a message descriptor before the generated parser sees them.
 * A wrong wire type on a known field, invalid UTF-8 in a string field, truncated data or nesting
 * past the budget each fail with a text that names the enclosing fields. Reader walks the bytes.
 * check_message reads each key, sends known fields to check_field and unknown ones to skip_field,
 * and check_field recurses into nested messages through check_message with one less budget. A
 * failure's stack gains a frame at each message level it passes on the way out. A second part
 * forces the lazily built descriptors of the API files to be resolved up front.
 */
#include "api/decode.h"

#include <cstdint>
#include <set>
#include <variant>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace tarn::api {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// Nesting budget: the top message may hold 100 levels of nested messages or groups below it, and
// the next level fails.
constexpr int kRecursionLimit = 100;

enum WireType { kVarint = 0, kSixtyFourBit = 1, kLengthDelimited = 2, kStartGroup = 3, kEndGroup = 4, kThirtyTwoBit = 5 };

const char* wire_type_name(int wt) {
  switch (wt) {
    case kVarint: return "Varint";
    case kSixtyFourBit: return "SixtyFourBit";
    case kLengthDelimited: return "LengthDelimited";
    case kStartGroup: return "StartGroup";
    case kEndGroup: return "EndGroup";
    case kThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "?";
}

struct Failure {
  std::string description;
  std::vector<std::string> stack;  // "Message.field", innermost first
};

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool empty() const { return data_.empty(); }
  size_t remaining() const { return data_.size(); }

  // Reads a base-128 varint, low seven-bit groups first, and consumes it only on success. The
  // tenth byte may only be 0 or 1, because nine bytes already supply 63 bits. Running out of data
  // before a byte with a clear top bit also fails. Example: 0xac 0x02 gives 0x2c | (0x02 << 7) =
  // 300.
  std::optional<uint64_t> varint() {
    uint64_t value = 0;
    for (int i = 0; i < 10 && i < static_cast<int>(data_.size()); ++i) {
      const auto byte = static_cast<uint8_t>(data_[i]);
      if (i == 9 && byte > 1) return std::nullopt;
      value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
      if ((byte & 0x80) == 0) {
        data_.remove_prefix(i + 1);
        return value;
      }
    }
    return std::nullopt;
  }
  // substr would clamp to the data, but each caller here checks remaining() first, so n never
  // exceeds it.
  std::string_view take(size_t n) {
    const std::string_view out = data_.substr(0, n);
    data_.remove_prefix(n);
    return out;
  }

 private:
  std::string_view data_;
};

using Outcome = std::optional<Failure>;

Outcome fail(std::string description) { return Failure{std::move(description), {}}; }

struct Key {
  uint32_t tag;
  int wire_type;
};

// A key is the field number shifted left by three over the wire type, so 18 gives wire type 2 and
// tag 2. Keys above 32 bits, wire types 6 and 7, and tag 0 are rejected, so callers only ever see
// the six WireType values.
std::variant<Key, Failure> read_key(Reader& in) {
  const auto key = in.varint();
  if (!key) return Failure{"invalid varint", {}};
  if (*key > UINT32_MAX) return Failure{"invalid key value: " + std::to_string(*key), {}};
  const int wt = static_cast<int>(*key & 7);
  if (wt > 5) return Failure{"invalid wire type value: " + std::to_string(wt), {}};
  const auto tag = static_cast<uint32_t>(*key >> 3);
  if (tag == 0) return Failure{"invalid tag value: 0", {}};
  return Key{tag, wt};
}

// Steps over one value without checking its contents. Fixed-width and length-delimited values set
// len and are taken at the end after one bounds check. A group consumes keys until an end-group
// key with its own tag, skips each inner value with one less budget, and leaves len at 0. A lone
// end-group key is an error.
Outcome skip_field(Reader& in, int wt, uint32_t tag, int budget) {
  if (budget <= 0) return fail("recursion limit reached");
  uint64_t len = 0;
  switch (wt) {
    case kVarint:
      if (!in.varint()) return fail("invalid varint");
      break;
    case kThirtyTwoBit: len = 4; break;
    case kSixtyFourBit: len = 8; break;
    case kLengthDelimited: {
      const auto n = in.varint();
      if (!n) return fail("invalid varint");
      len = *n;
      break;
    }
    case kStartGroup:
      while (true) {
        if (in.empty()) return fail("buffer underflow");
        auto key = read_key(in);
        if (auto* f = std::get_if<Failure>(&key)) return std::move(*f);
        const Key k = std::get<Key>(key);
        if (k.wire_type == kEndGroup) {
          if (k.tag != tag) return fail("unexpected end group tag");
          break;
        }
        if (auto f = skip_field(in, k.wire_type, k.tag, budget - 1)) return f;
      }
      break;
    case kEndGroup: return fail("unexpected end group tag");
  }
  // One check covers both the fixed widths and a length prefix that points past the data.
  if (len > in.remaining()) return fail("buffer underflow");
  in.take(len);
  return std::nullopt;
}

// Gives the wire type that the field's declared type is written with. Every varint-encoded kind
// (integers, bool, enum) falls to default.
int expected_wire_type(const FieldDescriptor* field) {
  switch (field->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64: return kSixtyFourBit;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32: return kThirtyTwoBit;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE: return kLengthDelimited;
    case FieldDescriptor::TYPE_GROUP: return kStartGroup;
    default: return kVarint;
  }
}

Outcome check_message(const Descriptor* type, Reader& in, int budget);

// One occurrence of a declared field.
Outcome check_field(const FieldDescriptor* field, int wt, Reader& in, int budget) {
  const int expected = expected_wire_type(field);
  if (wt != expected) {
    // Repeated numbers may arrive packed.
    if (!(field->is_packable() && wt == kLengthDelimited)) {
      return fail(std::string("invalid wire type: ") + wire_type_name(wt) + " (expected " +
                  wire_type_name(expected) + ")");
    }
    // A packed run is a length prefix followed by back-to-back elements with no keys. Varint
    // elements are read one by one, and fixed ones must fit whole: a 6-byte run of 4-byte elements
    // leaves 2 bytes after the first element and fails as underflow.
    const auto n = in.varint();
    if (!n) return fail("invalid varint");
    if (*n > in.remaining()) return fail("buffer underflow");
    Reader packed(in.take(*n));
    while (!packed.empty()) {
      if (expected == kVarint) {
        if (!packed.varint()) return fail("invalid varint");
      } else {
        const size_t width = expected == kSixtyFourBit ? 8 : 4;
        if (packed.remaining() < width) return fail("buffer underflow");
        packed.take(width);
      }
    }
    return std::nullopt;
  }
  switch (wt) {
    case kVarint:
      if (!in.varint()) return fail("invalid varint");
      return std::nullopt;
    case kThirtyTwoBit:
    case kSixtyFourBit: {
      const size_t width = wt == kSixtyFourBit ? 8 : 4;
      if (in.remaining() < width) return fail("buffer underflow");
      in.take(width);
      return std::nullopt;
    }
    case kLengthDelimited: {
      const auto n = in.varint();
      if (!n) return fail("invalid varint");
      if (*n > in.remaining()) return fail("buffer underflow");
      const std::string_view body = in.take(*n);
      if (field->type() == FieldDescriptor::TYPE_STRING) {
        if (!is_utf8(body)) return fail("invalid string value: data is not UTF-8 encoded");
        return std::nullopt;
      }
      if (field->type() == FieldDescriptor::TYPE_BYTES) return std::nullopt;
      // Only nested messages spend budget here. The sub-reader sees just the body, so a nested
      // message cannot read past its length prefix.
      if (budget <= 0) return fail("recursion limit reached");
      // A map entry is checked like a message; its faults belong to the map field.
      Reader sub(body);
      return check_message(field->message_type(), sub, budget - 1);
    }
    default:
      // Only group fields reach this point, since the other three wire types return above. Passing
      // the field's number makes skip_field demand the matching end-group tag.
      return skip_field(in, wt, field->number(), budget);
  }
}

Outcome check_message(const Descriptor* type, Reader& in, int budget) {
  while (!in.empty()) {
    auto key = read_key(in);
    if (auto* f = std::get_if<Failure>(&key)) return std::move(*f);
    const Key k = std::get<Key>(key);
    const FieldDescriptor* field = type->FindFieldByNumber(static_cast<int>(k.tag));
    if (field == nullptr) {
      // Unknown fields are skipped with the same budget, and a failure there carries no frame.
      if (auto f = skip_field(in, k.wire_type, k.tag, budget)) return f;
      continue;
    }
    if (auto f = check_field(field, k.wire_type, in, budget)) {
      // Frames are appended on the way out, so the innermost message's frame comes first. Map
      // entry types (map_key set) add none.
      if (type->map_key() == nullptr) f->stack.push_back(type->name() + "." + field->name());
      return f;
    }
  }
  return std::nullopt;
}

}  // namespace

// Lead bytes 0xc0, 0xc1 and 0xf5 and above are rejected outright, as are stray continuation bytes.
// The code point is assembled from the payload bits and then checked for overlong 3- and 4-byte
// forms, the surrogate range and the upper limit. For example, f4 90 80 80 assembles to 0x110000
// and fails.
bool is_utf8(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t j = 1; j < len; ++j) {
      const auto cc = static_cast<uint8_t>(text[i + j]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += len;
  }
  return true;
}

// Frames are written in stack order, each followed by ": ", so the innermost field is named first
// and the description comes last.
std::optional<std::string> decode_failure(const Descriptor* type, std::string_view bytes) {
  Reader in(bytes);
  auto f = check_message(type, in, kRecursionLimit);
  if (!f) return std::nullopt;
  std::string out = "failed to decode Protobuf message: ";
  for (const std::string& frame : f->stack) out += frame + ": ";
  out += f->description;
  return out;
}

namespace {

// The API's files, as proto/ holds them.
constexpr const char* kApiFiles[] = {
    "common/v1/common.proto",           "public/artifact/v1/artifact.proto",
    "public/auth/v1/auth.proto",        "public/cluster/v1/cluster.proto",
    "public/deployment/v1/deployment.proto", "public/environment/v1/environment.proto",
    "public/job/v1/job.proto",          "public/space/v1/space.proto",
    "public/tarnpackage/v1/tarnpackage.proto", "public/user/v1/user.proto",
};

// seen stops repeats and cycles, since message types may refer to each other. Building the
// prototype and reading each field's type and enum values are done only for their effect of
// resolving those parts now; the results are discarded.
void link(const google::protobuf::Descriptor* type, std::set<const void*>& seen) {
  if (type == nullptr || !seen.insert(type).second) return;
  google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->GetReflection();
  for (int i = 0; i < type->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* field = type->field(i);
    (void)field->type();
    if (const auto* values = field->enum_type()) (void)values->value_count();
    link(field->message_type(), seen);
  }
  for (int i = 0; i < type->nested_type_count(); ++i) link(type->nested_type(i), seen);
}

// Dependencies are walked first. The set is shared with the message walk, which is why it holds
// untyped pointers.
void link(const google::protobuf::FileDescriptor* file, std::set<const void*>& seen) {
  if (file == nullptr || !seen.insert(file).second) return;
  for (int i = 0; i < file->dependency_count(); ++i) link(file->dependency(i), seen);
  for (int i = 0; i < file->message_type_count(); ++i) link(file->message_type(i), seen);
}

}  // namespace

void link_message_types() {
  std::set<const void*> seen;
  // A file that the generated pool does not hold gives null, on which link returns at once.
  for (const char* name : kApiFiles) {
    link(google::protobuf::DescriptorPool::generated_pool()->FindFileByName(name), seen);
  }
}

// The strict check runs first, so its texts take precedence. ParseFromArray then fills the
// message, replacing what it held before, and a failure there gets a generic text.
std::optional<std::string> decode_into(google::protobuf::Message& message, std::string_view bytes) {
  if (auto failure = decode_failure(message.GetDescriptor(), bytes)) return failure;
  if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return std::string("failed to decode Protobuf message: invalid message");
  }
  return std::nullopt;
}

}  // namespace tarn::api
