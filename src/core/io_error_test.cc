/*
 * Checks read_text_file on scratch files: whole contents come back unchanged, and a missing path,
 * a directory and bytes that are not UTF-8 each fail with the expected message.
 */
#include "core/io_error.h"

#include <string>

#include <gtest/gtest.h>

#include "testing/scratch_dir.h"

namespace tarn {
namespace {

class TextFile : public ::testing::Test {
 protected:
  // Writes the bytes into the scratch directory and returns the file's full path.
  std::string write(const std::string& name, const std::string& bytes) {
    return scratch_.write(name, bytes).string();
  }
  testing::ScratchDir scratch_;
  const std::string dir_ = scratch_.path().string();
};

TEST_F(TextFile, ReadWholeAsUtf8) {
  const std::string yaml = "apiVersion: v1\nkind: PodTemplate\n# caf\xc3\xa9\n";
  EXPECT_EQ(read_text_file(write("t.yaml", yaml)), yaml);
  EXPECT_EQ(read_text_file(write("empty.yaml", "")), "");

  auto missing = read_text_file(dir_ + "/nope.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

  // The directory itself is passed, so the type check after the stat rejects it before any open.
  auto folder = read_text_file(dir_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "Is a directory (os error 21)");

  auto binary = read_text_file(write("bin", "ok\xff\xfe"));
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().message(), "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace tarn
