/*
 * Renders any protobuf message as one line of debug text through reflection: its type name, then
 * every field in declaration order as `name: value`. Repeated fields print as `[...]`, maps as
 * `{k: v}` sorted by key bytes, fields with presence as `Some(...)` or `None`, and enum values as
 * CamelCase names with their type's prefix stripped. The same naming backs value_name, and the
 * `_from_i32` helpers turn raw numbers into enum values only when the enum declares them.
 */
#include "api/debug_text.h"

#include <algorithm>
#include <utility>
#include <tuple>
#include <vector>

#include <google/protobuf/descriptor.h>

namespace tarn::api {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// DEPLOYMENT_TYPE_KUBERNETES in enum DeploymentType -> "Kubernetes".
std::string enum_value_name(const EnumDescriptor* type, int number) {
  const auto* value = type->FindValueByNumber(number);
  // A number the enum does not declare prints as its decimal digits.
  if (value == nullptr) return std::to_string(number);
  std::string prefix;
  for (char c : type->name()) {
    // An underscore goes before each capital but the first, so "JobStatus" gives the prefix
    // "JOB_STATUS_".
    if (c >= 'A' && c <= 'Z' && !prefix.empty()) prefix += '_';
    prefix += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  prefix += '_';
  std::string_view rest = value->name();
  // A value name without the prefix keeps all its words.
  if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  std::string out;
  // Underscores are dropped; the letter after each one keeps its case and the rest are lowercased,
  // so "IN_PROGRESS" gives "InProgress".
  bool upper = true;
  for (char c : rest) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper ? c : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    upper = false;
  }
  return out;
}

// Declared ahead because message-valued fields make append_single and append_message call each
// other.
void append_message(std::string& out, const Message& message);

void append_single(std::string& out, const Message& message, const FieldDescriptor* field) {
  const Reflection* r = message.GetReflection();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: out += std::to_string(r->GetInt32(message, field)); break;
    case FieldDescriptor::CPPTYPE_INT64: out += std::to_string(r->GetInt64(message, field)); break;
    case FieldDescriptor::CPPTYPE_UINT32: out += std::to_string(r->GetUInt32(message, field)); break;
    case FieldDescriptor::CPPTYPE_UINT64: out += std::to_string(r->GetUInt64(message, field)); break;
    // std::to_string prints six decimals, so 1.5 shows as "1.500000".
    case FieldDescriptor::CPPTYPE_DOUBLE: out += std::to_string(r->GetDouble(message, field)); break;
    case FieldDescriptor::CPPTYPE_FLOAT: out += std::to_string(r->GetFloat(message, field)); break;
    case FieldDescriptor::CPPTYPE_BOOL: out += r->GetBool(message, field) ? "true" : "false"; break;
    case FieldDescriptor::CPPTYPE_ENUM:
      out += enum_value_name(field->enum_type(), r->GetEnumValue(message, field));
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      // Bytes and string fields share a C++ type, so the declared field type chooses between
      // bytes_list and quote.
      if (field->type() == FieldDescriptor::TYPE_BYTES) {
        out += bytes_list(r->GetString(message, field));
      } else {
        out += quote(r->GetString(message, field));
      }
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE: append_message(out, r->GetMessage(message, field)); break;
  }
}

// The element at index `i` of a repeated field, printed as append_single prints a single value.
void append_repeated_item(std::string& out, const Message& message, const FieldDescriptor* field,
                          int i) {
  const Reflection* r = message.GetReflection();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: out += std::to_string(r->GetRepeatedInt32(message, field, i)); break;
    case FieldDescriptor::CPPTYPE_INT64: out += std::to_string(r->GetRepeatedInt64(message, field, i)); break;
    case FieldDescriptor::CPPTYPE_UINT32: out += std::to_string(r->GetRepeatedUInt32(message, field, i)); break;
    case FieldDescriptor::CPPTYPE_UINT64: out += std::to_string(r->GetRepeatedUInt64(message, field, i)); break;
    case FieldDescriptor::CPPTYPE_DOUBLE: out += std::to_string(r->GetRepeatedDouble(message, field, i)); break;
    case FieldDescriptor::CPPTYPE_FLOAT: out += std::to_string(r->GetRepeatedFloat(message, field, i)); break;
    case FieldDescriptor::CPPTYPE_BOOL: out += r->GetRepeatedBool(message, field, i) ? "true" : "false"; break;
    case FieldDescriptor::CPPTYPE_ENUM:
      out += enum_value_name(field->enum_type(), r->GetRepeatedEnumValue(message, field, i));
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      if (field->type() == FieldDescriptor::TYPE_BYTES) {
        out += bytes_list(r->GetRepeatedString(message, field, i));
      } else {
        out += quote(r->GetRepeatedString(message, field, i));
      }
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      append_message(out, r->GetRepeatedMessage(message, field, i));
      break;
  }
}

// Map entries sorted by the key's bytes, whatever order reflection yields.
void append_map(std::string& out, const Message& message, const FieldDescriptor* field) {
  const Reflection* r = message.GetReflection();
  const Descriptor* entry = field->message_type();
  const FieldDescriptor* key = entry->map_key();
  const FieldDescriptor* value = entry->map_value();
  // (shown key, raw key bytes, entry): sorted by the raw bytes, since
  // quoting would reorder keys holding quotes, backslashes or controls.
  std::vector<std::tuple<std::string, std::string, const Message*>> entries;
  const int n = r->FieldSize(message, field);
  for (int i = 0; i < n; ++i) {
    const Message& e = r->GetRepeatedMessage(message, field, i);
    std::string k;
    append_single(k, e, key);
    // Non-string keys sort by their printed text, so integer keys 10 and 9 come out as 10 before
    // 9.
    std::string raw = key->cpp_type() == FieldDescriptor::CPPTYPE_STRING
                          ? e.GetReflection()->GetString(e, key)
                          : k;
    entries.emplace_back(std::move(k), std::move(raw), &e);
  }
  // A stable sort keeps reflection's order for keys with equal bytes.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return std::get<1>(a) < std::get<1>(b);
  });
  out += '{';
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::get<0>(entries[i]);
    out += ": ";
    // The value is read from the entry message, so message values recurse through append_message.
    append_single(out, *std::get<2>(entries[i]), value);
  }
  out += '}';
}

// A message type with no fields prints its name alone; any other prints every field, defaults
// included, as "Name { a: 1, b: [] }".
void append_message(std::string& out, const Message& message) {
  const Descriptor* d = message.GetDescriptor();
  const Reflection* r = message.GetReflection();
  out += d->name();
  if (d->field_count() == 0) return;
  out += " { ";
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* field = d->field(i);
    if (i > 0) out += ", ";
    out += field->name();
    out += ": ";
    // Maps are tested first because a map field also reports itself as repeated.
    if (field->is_map()) {
      append_map(out, message, field);
    } else if (field->is_repeated()) {
      out += '[';
      const int n = r->FieldSize(message, field);
      for (int j = 0; j < n; ++j) {
        if (j > 0) out += ", ";
        append_repeated_item(out, message, field, j);
      }
      out += ']';
    } else if (field->has_presence()) {
      if (r->HasField(message, field)) {
        out += "Some(";
        append_single(out, message, field);
        out += ')';
      } else {
        out += "None";
      }
    } else {
      append_single(out, message, field);
    }
  }
  out += " }";
}

}  // namespace

// Builds the whole text into one string; nested messages print inline, so the result has no line
// breaks from this code.
std::string debug_text(const Message& message) {
  std::string out;
  append_message(out, message);
  return out;
}

// Numbers the enum does not declare give std::nullopt, so the cast below only ever yields a
// declared value.
std::optional<common::v1::DeploymentType> deployment_type_from_i32(int32_t value) {
  if (!common::v1::DeploymentType_IsValid(value)) return std::nullopt;
  return static_cast<common::v1::DeploymentType>(value);
}
std::optional<public_::job::v1::JobStatus> job_status_from_i32(int32_t value) {
  if (!public_::job::v1::JobStatus_IsValid(value)) return std::nullopt;
  return static_cast<public_::job::v1::JobStatus>(value);
}
std::optional<public_::job::v1::ExecutionLocation> execution_location_from_i32(int32_t value) {
  if (!public_::job::v1::ExecutionLocation_IsValid(value)) return std::nullopt;
  return static_cast<public_::job::v1::ExecutionLocation>(value);
}

// Names a value as the debug text does, for example stripping the type's prefix, and falls back to
// the decimal number for an undeclared one.
std::string value_name(common::v1::DeploymentType value) {
  return enum_value_name(common::v1::DeploymentType_descriptor(), value);
}
std::string value_name(public_::job::v1::JobStatus value) {
  return enum_value_name(public_::job::v1::JobStatus_descriptor(), value);
}
std::string value_name(public_::job::v1::ExecutionLocation value) {
  return enum_value_name(public_::job::v1::ExecutionLocation_descriptor(), value);
}

}  // namespace tarn::api
