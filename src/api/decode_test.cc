/*
 * Tests the failure texts of the strict reply check, what that check lets through, the UTF-8 test,
 * and the field and map ordering of detail::encode.
 */
#include "api/decode.h"

#include <gtest/gtest.h>

#include "api/call.h"
#include "common/v1/common.pb.h"
#include "public/cluster/v1/cluster.pb.h"
#include "public/deployment/v1/deployment.pb.h"
#include "public/environment/v1/environment.pb.h"
#include "public/tarnpackage/v1/tarnpackage.pb.h"

namespace tarn::api {
namespace {

using namespace std::string_literals;

TEST(Decode, FailureTextsNameTheEnclosingFields) {
  struct Case {
    const google::protobuf::Descriptor* type;
    std::string bytes;
    std::string expected;  // after "failed to decode Protobuf message: "
  };
  // Nests 101 levels deep, one more than the recursion budget admits. The failure arises while
  // skipping data the descriptor does not declare, so it carries no field frames.
  const std::string deep = [] {
    std::string s;
    for (int i = 0; i < 101; ++i) s += "\x9b\x06";
    for (int i = 0; i < 101; ++i) s += "\x9c\x06";
    return s;
  }();
  const Case cases[] = {
      {public_::cluster::v1::GetClusterResponse::descriptor(), "\x0a\x05\x22\x03\x12\x01\xc0"s,
       "ClusterSpec.cluster_name: Cluster.spec: GetClusterResponse.cluster: invalid string value: data is not UTF-8 encoded"},
      {common::v1::Deployment::descriptor(), "\x18\x01\x1a\x00"s,
       "Deployment.deployment_type: invalid wire type: LengthDelimited (expected Varint)"},
      {common::v1::Environment::descriptor(), "\x22\x04\x0a\x02\xed\xa0"s,  // a surrogate, cut short
       "Environment.environment_variables: invalid string value: data is not UTF-8 encoded"},
      {common::v1::Space::descriptor(), deep, "recursion limit reached"},
      {common::v1::Space::descriptor(), "\x0a\x05" "ab"s, "Space.space_id: buffer underflow"},
      {common::v1::Space::descriptor(), "\x00"s, "invalid tag value: 0"},
      {common::v1::Space::descriptor(), "\x0e"s, "invalid wire type value: 6"},
      {common::v1::Space::descriptor(), "\xa4\x06"s, "unexpected end group tag"},
  };
  // Each expected text lists frames innermost first, matching the order decode_failure writes
  // them.
  for (const Case& c : cases) {
    EXPECT_EQ(decode_failure(c.type, c.bytes), "failed to decode Protobuf message: " + c.expected)
        << c.expected;
  }
}

TEST(Decode, AcceptsWhatProto3Allows) {
  // Unknown field 99 (a text), a key given twice in a map, a field given twice.
  common::v1::Environment env;
  const std::string bytes =
      "\xf9\x06\x01\x00\x00\x00\x00\x00\x00\x00"s  // 99, 64-bit
      "\x22\x06\x0a\x01k\x12\x01" "a"
      "\x22\x06\x0a\x01k\x12\x01" "b"
      "\x0a\x01x\x0a\x01y"s;
  // The last value wins both for a repeated map key and for a scalar given twice, so k maps to b
  // and the id is y.
  ASSERT_EQ(decode_into(env, bytes), std::nullopt);
  EXPECT_EQ(env.environment_variables().at("k"), "b");
  EXPECT_EQ(env.environment_id(), "y");

  common::v1::Deployment d;
  // An enumeration number with no name is kept as it is, and an optional field given an empty
  // value still counts as set.
  ASSERT_EQ(decode_into(d, "\x18\x07\x32\x00"s), std::nullopt);
  EXPECT_EQ(d.deployment_type(), 7);
  EXPECT_TRUE(d.has_clerk_org_id());
  EXPECT_FALSE(d.has_created_at());
  // Decoding into a used message starts from empty, so the earlier clerk_org_id is gone.
  ASSERT_EQ(decode_into(d, ""), std::nullopt);
  EXPECT_FALSE(d.has_clerk_org_id());

  public_::cluster::v1::DeleteClusterResponse empty;
  // A message with no fields skips everything as unknown and still succeeds.
  EXPECT_EQ(decode_into(empty, "\x0a\x03xyz\x10\x05"s), std::nullopt);
}

TEST(Decode, Utf8) {
  EXPECT_TRUE(is_utf8("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  // In order: an overlong two-byte form, an overlong three-byte form, a surrogate, a code point
  // above U+10FFFF, a truncated sequence and a lone continuation byte.
  for (const char* bad : {"\xc0\x80", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3", "\x80"}) {
    EXPECT_FALSE(is_utf8(bad)) << bad;
  }
}

TEST(Encode, OnlyWhatIsSetAndMapsInKeyOrder) {
  common::v1::ClusterSpec spec;
  spec.set_cluster_name("c");
  EXPECT_EQ(detail::encode(spec), "\x12\x01" "c");
  spec.set_num_nodes(-1);
  // Fields come out in field-number order, not in the order they were set, and a negative value
  // takes ten varint bytes.
  EXPECT_EQ(detail::encode(spec), "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01\x12\x01" "c"s);

  public_::tarnpackage::v1::CreatePackageRequest request;
  for (const char* key : {"m", "b", "z", "a", "B"}) (*request.mutable_pip_dependencies())[key] = "1";
  std::string keys;
  const std::string bytes = detail::encode(request);
  // Each entry here is 8 bytes long with its one-letter key at offset 4, so stepping by 8 collects
  // the keys in written order.
  for (size_t i = 0; i + 4 < bytes.size(); i += 8) keys += bytes[i + 4];  // 1a 06 0a 01 K 12 01 31
  // Byte order puts B (0x42) before the lowercase keys.
  EXPECT_EQ(keys, "Babmz");
  request.set_organization_id("");
  // An optional field set to an empty text is still written.
  EXPECT_TRUE(detail::encode(request).ends_with("\x32\x00"s));
}

}  // namespace
}  // namespace tarn::api
