/*
 * Tests pin the exact debug texts of API records, the enumeration names and number lookups, the
 * display and debug forms of Status with its quoting, and the bearer entry that AuthInterceptor
 * writes into outgoing metadata. Each test builds records through the generated setters and
 * compares whole texts or the fragments that matter.
 */
#include "api/debug_text.h"

#include <gtest/gtest.h>

#include "api/call.h"
#include "public/cluster/v1/cluster.pb.h"
#include "public/space/v1/space.pb.h"
#include "public/tarnpackage/v1/tarnpackage.pb.h"

namespace tarn::api {
namespace {

TEST(DebugText, RecordShowsEveryFieldInDeclarationOrder) {
  common::v1::Space space;
  space.set_space_id("s-1");
  // The name holds a quote pair and a newline, so the expected text checks that both come out
  // escaped.
  space.set_name("a \"quoted\"\nname");
  space.mutable_updated_at()->set_seconds(1700000000);
  space.mutable_updated_at()->set_nanos(5);
  // Fields never set still appear: empty texts as "" and unset records as None. updated_at was
  // reached through its mutable accessor, so it counts as set and shows as Some.
  EXPECT_EQ(debug_text(space),
            "Space { space_id: \"s-1\", name: \"a \\\"quoted\\\"\\nname\", organization_id: \"\", "
            "created_at: None, updated_at: Some(Timestamp { seconds: 1700000000, nanos: 5 }), "
            "clerk_user_id: \"\", creator_name: \"\", deployment_id: \"\" }");

  public_::space::v1::ListSpacesResponse list;
  *list.add_spaces() = space;
  // A second, default Space shows that a record with nothing set still prints every field.
  list.add_spaces();
  EXPECT_TRUE(debug_text(list).starts_with("ListSpacesResponse { spaces: [Space { space_id: \"s-1\""));
  EXPECT_TRUE(debug_text(list).ends_with("}, Space { space_id: \"\", name: \"\", organization_id: \"\", "
                                         "created_at: None, updated_at: None, clerk_user_id: \"\", "
                                         "creator_name: \"\", deployment_id: \"\" }] }"));
  EXPECT_EQ(debug_text(public_::space::v1::GetSpaceResponse()), "GetSpaceResponse { space: None }");
}

TEST(DebugText, EnumerationsOptionalsListsAndMaps) {
  public_::job::v1::Job job;
  job.set_status(public_::job::v1::JOB_STATUS_SUCCEEDED);
  // 9 names no ExecutionLocation value, so the text falls back to the bare number.
  job.set_execution_location(static_cast<public_::job::v1::ExecutionLocation>(9));
  job.add_input_params("--name");
  job.add_input_params("demo");
  // Setting error to an empty text still marks it present, which is why the expected text has
  // Some("") and not None.
  job.set_error("");
  const std::string text = debug_text(job);
  EXPECT_NE(text.find("status: Succeeded, execution_location: 9, input_params: [\"--name\", \"demo\"], "
                      "error: Some(\"\"), start_time: None"),
            std::string::npos)
      << text;

  public_::tarnpackage::v1::Package package;
  (*package.mutable_pip_dependencies())["zlib"] = "1";
  (*package.mutable_pip_dependencies())["Abc"] = "2";
  (*package.mutable_pip_dependencies())["abc"] = "3";
  // Ordered by the keys' bytes, not by their quoted forms.
  (*package.mutable_pip_dependencies())["a#"] = "4";
  (*package.mutable_pip_dependencies())["a\""] = "5";
  // Byte order puts "a\"" (a, then 0x22) before "a#" (a, then 0x23). The quoted form of the first
  // has a backslash (0x5c) after the a, which would have sorted it after "a#". "Abc" leads because
  // 0x41 is below 0x61.
  EXPECT_NE(debug_text(package).find("pip_dependencies: {\"Abc\": \"2\", \"a\\\"\": \"5\", \"a#\": \"4\", "
                                     "\"abc\": \"3\", \"zlib\": \"1\"}, "
                                     "environment_variables: {}"),
            std::string::npos);
  // A response with no fields prints its name alone, with no braces.
  EXPECT_EQ(debug_text(public_::cluster::v1::DeleteClusterResponse()), "DeleteClusterResponse");
}

TEST(DebugText, EnumerationValues) {
  EXPECT_EQ(value_name(common::v1::DEPLOYMENT_TYPE_KUBERNETES), "Kubernetes");
  EXPECT_EQ(value_name(public_::job::v1::JOB_STATUS_PREPARING_RESOURCES), "PreparingResources");
  EXPECT_EQ(value_name(public_::job::v1::EXECUTION_LOCATION_LOCAL_DOCKER), "LocalDocker");
  // 2 and 3 are defined numbers, while 7 and -1 are not, so those lookups give nullopt rather than
  // a cast value.
  EXPECT_EQ(deployment_type_from_i32(2), common::v1::DEPLOYMENT_TYPE_LOCAL);
  EXPECT_EQ(deployment_type_from_i32(7), std::nullopt);
  EXPECT_EQ(job_status_from_i32(-1), std::nullopt);
  EXPECT_EQ(execution_location_from_i32(3), public_::job::v1::EXECUTION_LOCATION_REMOTE_RAY);
}

TEST(Status, DisplayAndDebugTexts) {
  Status s;
  s.code = Code::NotFound;
  s.message = "no \"such\" deployment";
  // Two raw bytes show that details print as decimal byte values: 0x01 and 0xff give [1, 255].
  s.details = std::string("\x01\xff", 2);
  s.metadata = {{"x-id", "a\x01"}};
  EXPECT_EQ(s.display(),
            "status: NotFound, message: \"no \\\"such\\\" deployment\", details: [1, 255], "
            "metadata: MetadataMap { headers: {\"x-id\": \"a\\x1\"} }");
  EXPECT_EQ(Status{Code::Internal}.debug(), "Status { code: Internal, source: None }");
  // C1 controls are escaped like C0 ones; other non-ASCII text stays as it is.
  EXPECT_EQ(quote("\x1b[2J \xC2\x9B" "2J \xC2\xA0 caf\xC3\xA9"),
            "\"\\u{1b}[2J \\u{9b}2J \xC2\xA0 caf\xC3\xA9\"");
  EXPECT_EQ(code_from_int(16), Code::Unauthenticated);
  // A number past the known codes maps to Unknown rather than failing.
  EXPECT_EQ(code_name(code_from_int(99)), "Unknown");
}

TEST(AuthInterceptor, SetsTheBearerEntryOrRefusesUnsendableTokens) {
  Metadata metadata{{"authorization", "old"}, {"x-other", "1"}};
  ASSERT_TRUE(AuthInterceptor("tok-1").call(metadata));
  // The old authorization entry is removed, and the new one is added after the remaining entries
  // with the Bearer prefix.
  const Metadata expected{{"x-other", "1"}, {"authorization", "Bearer tok-1"}};
  EXPECT_EQ(metadata, expected);

  // Each token holds a control byte, NUL, DEL or a byte above 0x7f. Every one must be refused, and
  // the metadata must be left empty.
  const std::string tokens[] = {"a\nb", "a\tb", std::string("a\0b", 3), "a\x7f", "caf\xc3\xa9", "\x80"};
  for (const std::string& token : tokens) {
    Metadata m;
    auto refused = AuthInterceptor(token).call(m);
    ASSERT_FALSE(refused) << token;
    EXPECT_EQ(refused.error().code, Code::InvalidArgument);
    EXPECT_EQ(refused.error().message, "Failed to parse authorization header");
    EXPECT_TRUE(m.empty());
  }
  Metadata m;
  // Printable ASCII, including space and a double quote, is accepted.
  EXPECT_TRUE(AuthInterceptor(" ~!\"").call(m));
}

}  // namespace
}  // namespace tarn::api
