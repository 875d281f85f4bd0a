/*
 * Checks that temp_folder_error puts the system's text for an error number before the path's debug
 * text, and keeps the IoError kind. One path holds quotes, a backslash, a newline and an escape
 * byte, which must all come out escaped.
 */
#include "core/paths.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tarn {
namespace {

TEST(Paths, TempFolderErrorsNameTheFolder) {
  struct Case {
    int err;
    const char* path;
    const char* text;
  } cases[] = {
      {ENOTDIR, "/tmp/a-file/tarn", "Not a directory (os error 20) at path \"/tmp/a-file/tarn\""},
      {EACCES, "/srv/read-only/tarn-package-XXXXXX",
       "Permission denied (os error 13) at path \"/srv/read-only/tarn-package-XXXXXX\""},
      {ENOENT, "/tmp/\"q\"\\b/new\nline\x1b[2J",
       "No such file or directory (os error 2) at path \"/tmp/\\\"q\\\"\\\\b/new\\nline\\u{1b}[2J\""},
  };
  for (const Case& c : cases) {
    const Error e = temp_folder_error(c.err, c.path);
    EXPECT_EQ(e.message(), c.text);
    EXPECT_TRUE(e.is("IoError"));
  }
}

}  // namespace
}  // namespace tarn
