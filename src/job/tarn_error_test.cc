/*
 * Checks, for each TarnErrorKind, the exact message tarn_error builds around one inner error, and
 * that the inner error stays reachable as its source with its message unchanged.
 */
#include "job/tarn_error.h"

#include <gtest/gtest.h>

namespace tarn::job {
namespace {

TEST(TarnError, TextsLeaveTheParenthesisOpen) {
  const Error inner("Config parsing error");
  struct Case {
    TarnErrorKind kind;
    const char* text;
  } cases[] = {
      {TarnErrorKind::ConfigError, "TarnError::ConfigError(Config parsing error"},
      {TarnErrorKind::JobError, "TarnError::JobError(Config parsing error"},
      {TarnErrorKind::IoError, "TarnError::IoError(Config parsing error"},
      {TarnErrorKind::SystemTimeError, "TarnError::SystemTimeError(Config parsing error"},
      {TarnErrorKind::Unknown, "Unknown error: Config parsing error"},
  };
  for (const Case& c : cases) {
    const Error e = tarn_error(c.kind, inner);
    EXPECT_EQ(e.message(), c.text);
    // ASSERT rather than EXPECT: a null source would otherwise be dereferenced on the next line.
    ASSERT_NE(e.source(), nullptr);
    EXPECT_EQ(e.source()->message(), "Config parsing error");
  }
}

}  // namespace
}  // namespace tarn::job
