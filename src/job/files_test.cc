/*
 * Tests for the job's files on disk. Each JobFilesTest points TMPDIR at its own scratch folder, so
 * every fresh folder made by files.h lands where the test can inspect it. The tests build a job or
 * environment, call create_runner_files, to_tmp_dir, to_package or env::copy, and check the
 * resulting tree, bytes, permission bits and error messages. A final test covers path_debug's
 * quoting.
 */
#include "job/files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "core/cancel.h"
#include "core/io_error.h"
#include "job/job_package.h"
#include "testing/scratch_dir.h"
#include "testing/cancel_at_look.h"

namespace tarn::job {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Reads the whole file as bytes; binary mode keeps the exact contents for comparison.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Points $TMPDIR at a scratch folder for one test.
class JobFilesTest : public ::testing::Test {
 protected:
  // Overwrites any TMPDIR the process had; TearDown unsets it rather than restoring the earlier
  // value.
  void SetUp() override { ::setenv("TMPDIR", tmp.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  ScratchDir tmp;  // the system's temporary folder
  ScratchDir src;  // the user's files
};

TarnJob one_line_job() {
  TarnJob job;
  // A code-based main that prints its keyword arguments sorted, so the runner test can see which
  // arguments reached it.
  job.main = TarnFunction::code("f", "def f(**kw): print(sorted(kw.items()))");
  job.name = "demo";
  job.env = TarnEnv::new_("3.11");
  return job;
}

TEST_F(JobFilesTest, RunnerFileBytes) {
  auto files = create_runner_files(one_line_job());
  ASSERT_TRUE(files) << files.error().report();
  EXPECT_EQ(files->first.filename(), "__init__.py");
  EXPECT_EQ(files->second.filename(), "runner.py");
  EXPECT_EQ(files->first.parent_path(), files->second.parent_path());
  EXPECT_EQ(files->first.parent_path().parent_path(), tmp.path() / "tarn_env");
  EXPECT_EQ(slurp(files->first), "");
  // Traced: the code, then "\n\nmain = f\n\n", then the closing block's own two leading line
  // feeds, give three empty lines before the if. runner_source appends one more "\n" after the
  // block's last one, which gives the final empty line.
  EXPECT_EQ(slurp(files->second),
            "\"\"\"GENERATED TARN SOURCE. DO NOT MODIFY.\"\"\"\n"
            "\n"
            "def f(**kw): print(sorted(kw.items()))\n"
            "\n"
            "main = f\n"
            "\n"
            "\n"
            "\n"
            "if __name__ == \"__main__\":\n"
            "    import sys\n"
            "\n"
            "    args = {}\n"
            "    for i in range(1, len(sys.argv), 2):\n"
            "        param = sys.argv[i].removeprefix(\"--\")\n"
            "        value = sys.argv[i+1]\n"
            "        args[param] = value\n"
            "\n"
            "    main(**args)\n"
            "\n");
  // The same size the static_assert in files.cc checks.
  EXPECT_EQ(kRunnerClosingBlock.size(), 223u);
}

TEST_F(JobFilesTest, RunnerCallsMainWithTextArguments) {
  auto files = create_runner_files(one_line_job());
  ASSERT_TRUE(files) << files.error().report();
  struct Case {
    const char* args;
    const char* printed;
  };
  // Each value arrives as text. A repeated key keeps its last value because the dict entry is
  // overwritten. With no arguments, range(1, 1, 2) is empty, so main() runs with none and prints
  // [].
  for (const Case& c : {Case{"--a 1 --b 2", "[('a', '1'), ('b', '2')]\n"},
                        Case{"--a 1 --a 2", "[('a', '2')]\n"},
                        Case{"", "[]\n"}}) {
    // Needs a python3 at /usr/bin; the arguments are split by the shell.
    const std::string command = "/usr/bin/python3 " + files->second.string() + " " + c.args;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    EXPECT_EQ(WEXITSTATUS(::pclose(pipe)), 0) << c.args;
    EXPECT_EQ(out, c.printed) << c.args;
  }
}

TEST_F(JobFilesTest, CallableMainCannotMakeRunnerFiles) {
  TarnJob job = one_line_job();
  // runner_source refuses a Callable main, so no runner text is produced. to_package fails with
  // the same message even when the environment has an include.
  job.main = TarnFunction::callable("f", "\x80\x04pickled");
  auto files = create_runner_files(job);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().message(), "Callable-based functions are not yet possible.");

  job.env.include({src.write("data.txt", "x").string()});
  auto package = to_package(job);
  ASSERT_FALSE(package);
  EXPECT_EQ(package.error().message(), "Callable-based functions are not yet possible.");
}

// Shows the flattening and replacement rules. data's entries land at the top level. two/same.txt,
// copied after one/same.txt, replaces it. missing is skipped. mine's runner.py and __init__.py end
// up holding the generated contents (empty and the generated head), not the user's.
TEST_F(JobFilesTest, PackageFolderLayout) {
  src.write("data/a.csv", "a");
  src.write("data/sub/b.csv", "b");
  src.write("one/same.txt", "first");
  src.write("two/same.txt", "second");
  src.write("mine/runner.py", "print('mine')");
  src.write("mine/__init__.py", "mine = 1");
  TarnJob job = one_line_job();
  job.env.include({(src / "data").string(), (src / "one/same.txt").string(),
                   (src / "missing").string(), (src / "two/same.txt").string(),
                   (src / "mine").string()});

  auto metadata = to_package(job);
  ASSERT_TRUE(metadata) << metadata.error().report();
  const fs::path folder = metadata->working_dir;
  // working_dir sits directly under $TMPDIR/tarn.
  EXPECT_EQ(folder.parent_path(), tmp.path() / "tarn");
  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) files.insert(fs::relative(e.path(), folder).string());
  }
  EXPECT_EQ(files, (std::set<std::string>{"a.csv", "sub/b.csv", "same.txt", "runner.py", "__init__.py"}));
  EXPECT_EQ(slurp(folder / "same.txt"), "second");
  EXPECT_EQ(slurp(folder / "__init__.py"), "");
  EXPECT_EQ(slurp(folder / "runner.py").substr(0, 10), "\"\"\"GENERAT");

  EXPECT_EQ(metadata->name, "demo");
  EXPECT_EQ(metadata->python_version, "3.11");
  EXPECT_EQ(metadata->entrypoint, "runner.py");
  // Dependencies and environment variables are present but empty for a job that sets none.
  ASSERT_TRUE(metadata->dependencies);
  EXPECT_TRUE(metadata->dependencies->empty());
  ASSERT_TRUE(metadata->env_vars);
  EXPECT_TRUE(metadata->env_vars->empty());
}

// The two calls may fall in the same second; the random suffix still tells them apart. Both the
// folder and the shared $TMPDIR/tarn parent are checked for mode 0700.
TEST_F(JobFilesTest, EachCallGetsItsOwnPrivateFolder) {
  TarnEnv env = TarnEnv::new_("3.11");
  auto a = to_tmp_dir(env);
  auto b = to_tmp_dir(env);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // same second or not: two jobs never share a folder
  for (const fs::path& folder : {*a, a->parent_path()}) {  // the shared parent is made private too
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
}

// The old file is longer. Because create_new_file unlinks and recreates instead of truncating, no
// old tail may survive. Mode 0751 comes from the fchmod after the file is created with 0600.
TEST_F(JobFilesTest, CopyKeepsPermissionBitsAndReplacesFiles) {
  const fs::path script = src.write("tool.sh", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(script.c_str(), 0751), 0);
  const fs::path dst = tmp / "dst";
  fs::create_directories(dst);
  std::ofstream(dst / "tool.sh") << "old contents that are longer";
  ASSERT_TRUE(env::copy(script, dst));
  EXPECT_EQ(slurp(dst / "tool.sh"), "#!/bin/sh\n");
  struct stat st {};
  ASSERT_EQ(::stat((dst / "tool.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
}

// Every file below `folder`, and every folder, by relative path.
std::set<std::string> tree(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    out.insert(fs::relative(e.path(), folder).string());
  }
  return out;
}

// a_link is followed and copied a second time as its own folder. loop and b_real/up both lead back
// to data, an ancestor, so neither is entered. ext leads outside and is copied. The dangling link
// names nothing, and the fifo is neither a regular file nor a folder, so both are skipped.
TEST_F(JobFilesTest, CopyFollowsEveryFolderLinkButEndsOnCycles) {
  src.write("data/a.txt", "a");
  src.write("data/b_real/b.txt", "b");
  fs::create_directory_symlink(src / "data/b_real", src / "data/a_link");  // one folder, two names
  fs::create_directory_symlink(src / "data", src / "data/loop");           // data/loop -> data
  fs::create_directory_symlink(src / "data", src / "data/b_real/up");      // a cycle one level down
  src.write("other/c.txt", "c");
  fs::create_directory_symlink(src / "other", src / "data/ext");
  fs::create_symlink(src / "nowhere", src / "data/dangling");
  ASSERT_EQ(::mkfifo((src / "data/pipe").c_str(), 0600), 0);  // never read

  TarnEnv env = TarnEnv::new_("3.11");
  env.include({(src / "data").string()});
  auto folder = to_tmp_dir(env);
  ASSERT_TRUE(folder) << folder.error().report();
  EXPECT_EQ(tree(*folder), (std::set<std::string>{"a.txt", "a_link", "a_link/b.txt", "b_real",
                                                  "b_real/b.txt", "ext", "ext/c.txt"}));
}

// Each include holds a NUL byte, and stat_follow rejects it. So nothing is copied, although the
// parts before the NUL, "secret" and "dir", exist.
TEST_F(JobFilesTest, PathsHoldingNulNameNothing) {
  using namespace std::string_literals;
  src.write("secret", "s");
  src.write("dir/x.txt", "x");
  const std::string base = src.path().string() + "/";
  TarnEnv env = TarnEnv::new_("3.11");
  env.include({base + "secret\0.txt"s, base + "dir\0"s, base + "dir/\0x.txt"s});
  auto folder = to_tmp_dir(env);
  ASSERT_TRUE(folder) << folder.error().report();
  EXPECT_EQ(tree(*folder), std::set<std::string>{});

  for (const std::string& path : env.includes) EXPECT_EQ(path_kind(path), PathKind::Nothing) << path;
  EXPECT_EQ(path_kind(base + "secret"), PathKind::File);
  EXPECT_EQ(path_kind(base + "dir"), PathKind::Folder);
}

// The include is $TMPDIR itself, so each copy walks into tarn/, where its own destination was just
// made. That folder is in walk.made and is not entered. The second call does copy the first call's
// folder, since that folder was made by an earlier call.
TEST_F(JobFilesTest, IncludingTheTemporaryFolderItselfEnds) {
  src.write("x.txt", "x");
  TarnEnv env = TarnEnv::new_("3.11");
  env.include({tmp.path().string()});
  // Without the guard the copy would chase its own growing destination until
  // the path grew too long, and fail.
  auto first = to_tmp_dir(env);
  ASSERT_TRUE(first) << first.error().report();
  auto second = to_tmp_dir(env);
  ASSERT_TRUE(second) << second.error().report();
  EXPECT_TRUE(fs::exists(*second / "tarn" / first->filename()));
  EXPECT_FALSE(fs::exists(*second / "tarn" / second->filename()));
}

using testing::CancelAtLook;

TEST_F(JobFilesTest, CancellingEndsTheCopyBetweenEntriesAndBuffers) {
  // 16 MiB; the bounds below allow at most an eighth of it, 2 MiB, and under half of the 100 small
  // files.
  constexpr uintmax_t kLarge = 16 << 20;
  constexpr int kMany = 100;
  std::ofstream(src / "large.bin").close();
  fs::resize_file(src / "large.bin", kLarge);  // sparse: cheap to make, a long copy all the same
  for (int i = 0; i < kMany; ++i) src.write("many/f" + std::to_string(i), std::string(100, 'x'));
  // At the first look nothing is made; a few looks in, a few buffers or files are.
  const struct {
    const char* include;
    int look;
  } cases[] = {{"large.bin", 1}, {"large.bin", 4}, {"many", 1}, {"many", 10}};
  for (const auto& c : cases) {
    const std::string what = std::string(c.include) + " at look " + std::to_string(c.look);
    // Each case gets its own destination, numbered by its index in cases, so the counts below see
    // only that case's files.
    const fs::path dst = tmp / "dst" / std::to_string(&c - cases);
    fs::create_directories(dst);
    CancelAtLook cancel(c.look);
    Result<> copied;
    {
      // env::copy reads the token through current_cancel_token, so the scope must enclose the
      // call.
      CancelScope scope(cancel.token());
      copied = env::copy(src / c.include, dst);
    }
    ASSERT_FALSE(copied) << what;
    EXPECT_EQ(copied.error().message(), io_error(ECANCELED).message()) << what;
    uintmax_t bytes = 0;
    int files = 0;
    for (const auto& e : fs::recursive_directory_iterator(dst)) {
      if (!e.is_regular_file()) continue;
      bytes += e.file_size();
      ++files;
    }
    // The earliest look is env::copy's own check, before anything is opened or created, so no file
    // may exist.
    if (c.look == 1) {
      EXPECT_EQ(files, 0) << what;
    } else {
      EXPECT_LT(bytes, kLarge / 8) << what;
      EXPECT_LT(files, kMany / 2) << what;
    }
  }
}

// Quotes are added; quote, backslash and line feed are escaped. Valid UTF-8 such as é is kept as
// is, while a lone 0xff byte is written as \xff.
TEST(PathDebug, QuotesAndEscapes) {
  EXPECT_EQ(path_debug(""), "\"\"");
  EXPECT_EQ(path_debug("a \"b\"\\c\n"), "\"a \\\"b\\\"\\\\c\\n\"");
  EXPECT_EQ(path_debug("caf\xc3\xa9/\xff"), "\"caf\xc3\xa9/\\xff\"");
}

}  // namespace
}  // namespace tarn::job
