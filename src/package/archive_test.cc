#include "package/archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "core/cancel.h"
#include "core/thread_pool.h"
#include "package/test_support.h"
#include "testing/thread_limit.h"
#include "testing/cancel_at_look.h"

namespace tarn::packages {
namespace {

using log::Level;
using testing::Record;
using testing::ScratchDir;
using testing::take_records;

constexpr const char* kTarget = "tarn_sdk::internal::packages";

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

uint32_t u32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}
uint16_t u16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

// Entry names from the central directory, in archive order.
std::vector<std::string> names_in(const std::string& zip) {
  const size_t end = zip.size() - 22;
  EXPECT_EQ(u32(zip, end), 0x06054b50u);
  std::vector<std::string> names;
  size_t at = u32(zip, end + 16);
  for (uint16_t i = 0; i < u16(zip, end + 10); ++i) {
    const uint16_t n = u16(zip, at + 28), extra = u16(zip, at + 30), comment = u16(zip, at + 32);
    names.push_back(zip.substr(at + 46, n));
    at += 46 + n + extra + comment;
  }
  return names;
}

// Every entry's name and data, inflated, checked against its CRC.
std::vector<std::pair<std::string, std::string>> contents_of(const std::string& zip) {
  const size_t end = zip.size() - 22;
  std::vector<std::pair<std::string, std::string>> out;
  size_t at = u32(zip, end + 16);
  for (uint16_t i = 0; i < u16(zip, end + 10); ++i) {
    const uint16_t n = u16(zip, at + 28), extra = u16(zip, at + 30), comment = u16(zip, at + 32);
    const std::string name = zip.substr(at + 46, n);
    const size_t local = u32(zip, at + 42);
    const size_t data = local + 30 + u16(zip, local + 26) + u16(zip, local + 28);
    z_stream z{};
    inflateInit2(&z, -15);
    std::string body(u32(zip, at + 24), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zip.data() + data));
    z.avail_in = u32(zip, at + 20);
    z.next_out = reinterpret_cast<Bytef*>(body.data());
    z.avail_out = static_cast<uInt>(body.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END) << name;
    EXPECT_EQ(z.avail_out, 0u) << name;
    inflateEnd(&z);
    EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size()), u32(zip, at + 16))
        << name;
    out.emplace_back(name, std::move(body));
    at += 46 + n + extra + comment;
  }
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Bytes this process has read through read() and its kind, whatever the
// source; none where the kernel does not count them.
std::optional<uint64_t> bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return std::nullopt;
}

std::vector<Record> records() {
  std::vector<Record> out;
  for (Record& r : take_records()) {
    if (r.target == kTarget && r.level != Level::Debug) out.push_back(std::move(r));
  }
  return out;
}

class Archive : public ::testing::Test {
 protected:
  void SetUp() override {
    take_records();
    options_.walk.home = (dir_ / "home").string();
    options_.walk.xdg_config_home = (dir_ / "home/.config").string();
    options_.walk.git_system_config = (dir_ / "no-system-gitconfig").string();
    options_.now = 1700000000;
  }
  Result<ArchiveInfo> archive(const std::string& src, const ArchiveOptions* options = nullptr) {
    return create_zip_from_directory(dir_ / src, zip_, options ? *options : options_);
  }
  ScratchDir dir_;
  std::filesystem::path zip_ = dir_ / "out.zip";
  ArchiveOptions options_;
};

TEST_F(Archive, EmptyOrMissingFolderGivesTheEndRecordAlone) {
  std::filesystem::create_directories(dir_ / "empty");
  dir_.write("filtered/.hidden", "x");
  dir_.write("out.zip", std::string(100000, 'x'));  // truncated and replaced
  for (const char* src : {"empty", "filtered"}) {
    auto info = archive(src);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->entries, 0u);
    EXPECT_EQ(info->bytes, 22u);
    EXPECT_EQ(std::filesystem::file_size(zip_), 22u);
    const std::string from = (dir_ / src).string();
    EXPECT_EQ(records(),
              (std::vector<Record>{
                  {Level::Info, kTarget, "Creating zipfile for package from folder: " + from},
                  {Level::Info, kTarget, "Created package is 22 bytes"}}));
  }
  auto info = archive("missing");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->bytes, 22u);
  const std::string missing = (dir_ / "missing").string();
  EXPECT_EQ(records(),
            (std::vector<Record>{
                {Level::Info, kTarget, "Creating zipfile for package from folder: " + missing},
                {Level::Warn, kTarget,
                 "Error reading directory entry: " + missing +
                     ": No such file or directory (os error 2)"},
                {Level::Info, kTarget, "Created package is 22 bytes"}}));
}

TEST_F(Archive, SameBytesWhateverTheThreadCountWindowOrBudget) {
  for (int i = 0; i < 40; ++i)
    dir_.write("src/d" + std::to_string(i % 4) + "/f" + std::to_string(i),
               std::string(i * 997, 'a' + i % 26));
  std::string big;
  for (int i = 0; big.size() < 600000; ++i) big += "line " + std::to_string(i * 7919 % 1000) + "\n";
  // Files of several pieces among the small ones, two that end where a
  // piece does.
  dir_.write("src/big.txt", big);
  dir_.write("src/d1/big2.txt", big.substr(1000));
  dir_.write("src/d2/big3.txt", big.substr(0, 200000));
  dir_.write("src/d3/one-piece.txt", big.substr(0, 64 * 1024));
  dir_.write("src/d0/two-pieces.txt", big.substr(3, 2 * 64 * 1024));
  dir_.write("src/empty", "");

  struct Case {
    size_t threads, window, budget;
  };
  // A budget of one piece leaves the reading of large files to the writer;
  // a wide one lets the workers read them ahead.
  const Case cases[] = {{1, 1, 32 << 20}, {1, 64, 64 << 10}, {2, 3, 32 << 20},  {2, 64, 200 << 10},
                        {5, 1, 32 << 20}, {5, 64, 64 << 10}, {5, 64, 32 << 20}, {8, 16, 1 << 20}};
  std::string reference;
  for (const Case& c : cases) {
    ThreadPool pool(c.threads);
    ArchiveOptions o = options_;
    o.pool = &pool;
    o.piece_size = 64 * 1024;  // the big files span several pieces
    o.max_pieces_in_flight = c.window;
    o.max_bytes_in_flight = c.budget;
    auto info = archive("src", &o);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->entries, 46u);
    const std::string bytes = slurp(zip_);
    if (reference.empty()) {
      reference = bytes;
      for (const auto& [name, body] : contents_of(bytes))
        EXPECT_TRUE(body == slurp(dir_ / "src" / name)) << name;
    }
    EXPECT_TRUE(bytes == reference)
        << c.threads << " threads, window " << c.window << ", budget " << c.budget;
  }
}

TEST_F(Archive, AllTheWorkOnTheCallingThreadWhenThePoolHasNoWorker) {
  if (!testing::may_limit_threads()) GTEST_SKIP() << "needs root, to run as a user of its own";
  std::string big;
  for (int i = 0; big.size() < 300000; ++i) big += std::to_string(i * 7919 % 1000) + "\n";
  for (int i = 0; i < 30; ++i) dir_.write("src/f" + std::to_string(i), big.substr(i * 997, 5000));
  dir_.write("src/big", big);
  ArchiveOptions o = options_;
  o.piece_size = 64 * 1024;
  std::string reference;
  {
    ThreadPool two(2);  // gone before the fork, which then copies one thread
    o.pool = &two;
    ASSERT_TRUE(archive("src", &o));
    reference = slurp(zip_);
  }

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // As a user of its own, with no thread allowed, the pool gets no worker;
    // root's rights come back (the saved user) to read and write the files.
    const rlimit none{0, 0};
    if (!testing::become_user_of_its_own(true) || setrlimit(RLIMIT_NPROC, &none) != 0) _exit(100);
    ThreadPool pool(4);
    if (pool.size() != 0) _exit(1);
    if (setresuid(-1, 0, -1) != 0) _exit(101);
    alarm(60);  // a wait for a worker that never comes ends the child
    o.pool = &pool;
    zip_ = dir_ / "alone.zip";
    if (!archive("src", &o)) _exit(2);
    _exit(slurp(zip_) == reference ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Archive, WhatEntersTheArchive) {
  dir_.write("src/a/b/c.txt", "c");
  dir_.write("src/top.txt", "top");
  dir_.write("src/.env", "secret");
  dir_.write("src/.git/config", "");
  dir_.write("src/.cache/x", "x");
  dir_.write("src/a/.hidden", "h");
  dir_.write("target.txt", "target bytes");
  std::filesystem::create_symlink(dir_ / "target.txt", dir_ / "src/link.txt");
  std::filesystem::create_directories(dir_ / "elsewhere/inner");
  dir_.write("elsewhere/inner/file", "never");
  std::filesystem::create_directory_symlink(dir_ / "elsewhere", dir_ / "src/folder-link");
  std::filesystem::create_directory_symlink(dir_ / "src", dir_ / "src/a/loop");
  ASSERT_EQ(mkfifo((dir_ / "src/pipe").c_str(), 0644), 0);
  std::filesystem::create_symlink(dir_ / "src/pipe", dir_ / "src/pipe-link");

  // The archive written inside the folder it archives.
  zip_ = dir_ / "src/a/package.zip";
  auto info = archive("src");
  ASSERT_TRUE(info) << info.error().message();
  const std::string zip = slurp(zip_);
  EXPECT_EQ(sorted(names_in(zip)), (std::vector<std::string>{"a/b/c.txt", "link.txt", "top.txt"}));
  EXPECT_EQ(info->entries, 3u);
  // The link's entry holds the target's bytes: 12 of them.
  const size_t link_header = zip.find("link.txt") - 30;
  EXPECT_EQ(u32(zip, link_header + 22), 12u);
}

TEST_F(Archive, IgnoreFilesOutsideAndInsideARepository) {
  dir_.write(".ignore", "*.skip\n");  // a parent of the archived folder
  dir_.write("src/.ignore", "*.txt\n!keep.txt\n");
  dir_.write("src/.gitignore", "*.md\n");
  dir_.write("src/sub/.gitignore", "!b.md\n");
  for (const char* f :
       {"a.txt", "keep.txt", "a.md", "x.skip", "a.py", "notes.log", "sub/b.md", "sub/c.md"}) {
    dir_.write(std::string("src/") + f, f);
  }
  ASSERT_TRUE(archive("src"));
  EXPECT_EQ(
      sorted(names_in(slurp(zip_))),
      (std::vector<std::string>{"a.md", "a.py", "keep.txt", "notes.log", "sub/b.md", "sub/c.md"}));

  // Inside a repository the git files count too, git's global excludes included.
  std::filesystem::create_directories(dir_ / ".git/info");
  dir_.write(".git/info/exclude", "a.py\n");
  dir_.write("home/.config/git/ignore", "*.log\n");
  ASSERT_TRUE(archive("src"));
  EXPECT_EQ(sorted(names_in(slurp(zip_))), (std::vector<std::string>{"keep.txt", "sub/b.md"}));

  // core.excludesFile replaces the default global file; a deeper whitelist still wins.
  dir_.write("home/.gitconfig", "[user]\n\tname = x\n[core]\n\texcludesFile = ~/excludes\n");
  dir_.write("home/excludes", "b.md\n");
  ASSERT_TRUE(archive("src"));
  EXPECT_EQ(sorted(names_in(slurp(zip_))),
            (std::vector<std::string>{"keep.txt", "notes.log", "sub/b.md"}));
}

TEST_F(Archive, FailuresEndTheOperation) {
  dir_.write("dangling/ok.txt", "ok");
  std::filesystem::create_symlink(dir_ / "nowhere", dir_ / "dangling/broken");
  auto r = archive("dangling");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), "ZipError::FileCreationError");
  EXPECT_EQ(r.error().message(),
            "Failed to create zip file: No such file or directory (os error 2)");
  EXPECT_NE(r.error().debug().find((dir_ / "dangling/broken").string()), std::string::npos);

  // Two names that differ only in bytes that are not UTF-8 come out equal.
  dir_.write("dupes/a\xFF", "1");
  dir_.write("dupes/a\xFE", "2");
  r = archive("dupes");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), "ZipError::ZipWriteError");
  EXPECT_EQ(r.error().message(),
            "Failed to add file to zip: duplicate file name in archive: a\xEF\xBF\xBD");
  ASSERT_NE(r.error().source(), nullptr);

  std::filesystem::create_directories(dir_ / "fine");
  r = create_zip_from_directory(dir_ / "fine", dir_ / "no/such/folder/out.zip", options_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), "ZipError::FileCreationError");
  EXPECT_TRUE(r.error().message().starts_with("Failed to create zip file: "))
      << r.error().message();
}

TEST_F(Archive, AFileTooLargeForAnEntryIsRefusedBeforeItIsRead) {
  dir_.write("src/small.txt", "small");
  const std::filesystem::path big = dir_ / "src/sparse.bin";
  const int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // The limit's first byte over, and the size of a disk image.
  for (const off_t size : {off_t{1} << 32, off_t{4'500'000'000}}) {
    struct stat st;
    if (ftruncate(fd, size) != 0 || fstat(fd, &st) != 0 || st.st_blocks * 512 > (1 << 20)) {
      close(fd);
      GTEST_SKIP() << "the scratch folder's file system makes no sparse file of " << size;
    }
    for (const size_t threads : {1, 4}) {
      ThreadPool pool(threads);
      ArchiveOptions o = options_;
      o.pool = &pool;
      const std::optional<uint64_t> before = bytes_read();
      auto r = archive("src", &o);
      ASSERT_FALSE(r) << size;
      EXPECT_EQ(r.error().kind(), "ZipError::FileCreationError");
      EXPECT_EQ(r.error().message(),
                "Failed to create zip file: file is too large for an archive entry");
      EXPECT_NE(r.error().debug().find(big.string()), std::string::npos) << r.error().debug();
      // Known from its size when opened: none of it is read.
      if (before) EXPECT_LT(*bytes_read() - *before, 1u << 20) << size << ", " << threads;
    }
  }
  close(fd);
}

// A file that grows while it is read, by more than a piece past the size it
// had when opened: the archive holds a prefix of it, whole pieces and all,
// whatever the thread count.
TEST_F(Archive, AFileThatGrowsWhileReadGivesAPrefixOfIt) {
  constexpr size_t kPiece = 64 << 10;
  const std::filesystem::path grown = dir_ / "src/grows.bin";
  std::string data;
  for (size_t i = 0; data.size() < (4u << 20); ++i) data += std::to_string(i * 2654435761u) + ",";
  for (const size_t threads : {1, 4}) {
    dir_.write("src/grows.bin", data.substr(0, 4 * kPiece));
    std::atomic<bool> done{false};
    // Appends in steps of several pieces, as fast as it can, until the archive is written.
    std::thread writer([&] {
      std::ofstream f(grown, std::ios::binary | std::ios::app);
      for (size_t at = 4 * kPiece; !done.load() && at < data.size(); at += 5 * kPiece / 2) {
        const size_t step = std::min(5 * kPiece / 2, data.size() - at);
        f.write(data.data() + at, static_cast<std::streamsize>(step));
        f.flush();
      }
    });
    ThreadPool pool(threads);
    ArchiveOptions o = options_;
    o.pool = &pool;
    o.piece_size = kPiece;
    auto r = archive("src", &o);
    done = true;
    writer.join();
    ASSERT_TRUE(r) << threads << " threads: " << r.error().message();
    const auto entries = contents_of(slurp(zip_));
    ASSERT_EQ(entries.size(), 1u) << threads << " threads, " << r->entries << " entries";
    const std::string& body = entries[0].second;
    EXPECT_GE(body.size(), 4 * kPiece) << threads;
    EXPECT_TRUE(body == std::string_view(data).substr(0, body.size())) << threads;
  }
}

using testing::CancelAtLook;

// Cancelled before it starts, the archive makes no file; cancelled during
// the walk or a few pieces into the first file, it ends without reading the
// rest, on the calling thread and on the workers.
TEST_F(Archive, CancellingEndsTheArchiveBeforeTheRestIsRead) {
  constexpr size_t kPiece = 64 << 10;
  constexpr uintmax_t kFile = 16 << 20;
  constexpr int kFiles = 4;
  for (int i = 0; i < kFiles; ++i) {
    const auto file = dir_.write("src/big" + std::to_string(i) + ".bin", "");
    std::filesystem::resize_file(file, kFile);  // sparse: cheap to make, and to read all the same
  }
  for (const size_t threads : {1, 4}) {
    // Looks: 1 before the archive file, 2-5 the walk's items, then the
    // writer's, one per piece once the small window is full.
    for (const int look : {1, 4, 20}) {
      const std::string what = std::to_string(threads) + " threads, look " + std::to_string(look);
      std::filesystem::remove(zip_);
      const auto read_before = bytes_read();
      Result<ArchiveInfo> r;
      {
        ThreadPool pool(threads);
        ArchiveOptions o = options_;
        o.pool = &pool;
        o.piece_size = kPiece;
        o.max_pieces_in_flight = 2;
        o.max_bytes_in_flight = 1 << 20;
        CancelAtLook cancel(look);
        CancelScope scope(cancel.token());
        r = archive("src", &o);
      }  // the workers are done here
      const auto read_after = bytes_read();
      ASSERT_FALSE(r) << what;
      EXPECT_EQ(r.error().kind(), "ZipError::FileCreationError") << what;
      EXPECT_EQ(r.error().message(), "Failed to create zip file: Operation canceled (os error 125)")
          << what;
      EXPECT_EQ(std::filesystem::exists(zip_), look > 1) << what;
      if (read_before && read_after) EXPECT_LT(*read_after - *read_before, kFile) << what;
    }
  }
}

TEST(ZipErrors, TextsOfTheOtherVariants) {
  EXPECT_EQ(temp_dir_error("No space left on device").message(),
            "Failed to create temporary directory: No space left on device");
  EXPECT_EQ(temp_dir_error("x").kind(), "ZipError::TempDirError");
  EXPECT_EQ(walk_dir_error("boom").message(), "Failed to walk directory: boom");
}

}  // namespace
}  // namespace tarn::packages
