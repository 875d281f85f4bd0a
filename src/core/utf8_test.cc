#include "core/utf8.h"

#include <gtest/gtest.h>

namespace tarn::utf8 {
namespace {

TEST(Utf8, ValidRejectsOverlongsSurrogatesAndOutOfRange) {
  EXPECT_TRUE(valid(""));
  EXPECT_TRUE(valid("plain ascii"));
  EXPECT_TRUE(valid("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  EXPECT_FALSE(valid("\xC0\xAF"));          // overlong '/'
  EXPECT_FALSE(valid("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(valid("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(valid("\xE2\x82"));          // truncated
  EXPECT_FALSE(valid("\xFF"));
}

}  // namespace
}  // namespace tarn::utf8
