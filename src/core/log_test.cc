#include "core/log.h"

#include <gtest/gtest.h>

namespace tarn::log {
namespace {

TEST(LogFilter, DirectivesPickTheMostSpecificPrefix) {
  struct Case {
    const char* spec;
    Level level;
    const char* target;
    bool enabled;
  } cases[] = {
      {"", Level::Error, "tarn_cli::cli", true},
      {"", Level::Warn, "tarn_cli::cli", false},
      {"warn", Level::Warn, "tarn_sdk::internal::config", true},
      {"warn", Level::Info, "tarn_sdk::internal::config", false},
      {"INFO", Level::Info, "x", true},
      {"tarn_sdk=debug", Level::Debug, "tarn_sdk::internal::space", true},
      {"tarn_sdk=debug", Level::Warn, "tarn_cli::cli", false},
      {"debug,tarn_sdk::internal::config=off", Level::Error, "tarn_sdk::internal::config", false},
      {"debug,tarn_sdk::internal::config=off", Level::Debug, "tarn_sdk::internal::space", true},
      {"tarn_auth", Level::Trace, "tarn_auth::chain", true},
      {"off", Level::Error, "tarn_cli::cli", false},
      {" warn , tarn_cli = trace ", Level::Trace, "tarn_cli::cli", true},
      {"tarn_cli=bogus", Level::Warn, "tarn_cli::cli", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Filter(c.spec).enabled(c.level, c.target), c.enabled)
        << "spec '" << c.spec << "' target " << c.target;
  }
}

}  // namespace
}  // namespace tarn::log
