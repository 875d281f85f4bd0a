/*
 * Tests filter parsing directly. In death-test child processes it also tests the stderr logger's
 * two delivery rules: a normal exit writes every queued record in each thread's order, and while
 * standard error takes nothing, records past kQueueBound are dropped and counted in one warning
 * placed before later records. Each child reports through its exit status, with separate codes for
 * setup failures.
 */
#include "core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>


namespace tarn::log {
namespace {

// Worked case: with "debug,tarn_sdk::internal::config=off", the config target matches both the
// empty default (debug) and the config directive (off). The longer prefix wins, so even Error is
// off. "tarn_cli=bogus" has no valid level and is ignored, which leaves errors only.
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

// The stderr logger installs once per process, and this binary's other tests
// capture records through a logger of their own: each case here runs in a
// process of its own (a death test re-executes the binary), whose exit
// status is the result.

void install_stderr_logger() {
  // Trace enables every record, and turning colour off keeps the lines plain for the sscanf
  // parsing below.
  setenv("TARN_LOG", "trace", 1);
  setenv("TARN_LOG_STYLE", "never", 1);
  if (!install()) _exit(11);
}

std::string exit_file(pid_t test_process) {
  return testing::TempDir() + "log_test_exit_" + std::to_string(test_process);
}

// Four threads write records as fast as they can into a file, and the
// process exits at once.
[[noreturn]] void records_then_exit() {
  // The child's parent is the test process, so getppid() here names the same file the parent later
  // opens with getpid(). Standard error is redirected into that file.
  const int fd = open(exit_file(getppid()).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(10);
  install_stderr_logger();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) info("tarn::log_test", "thread {} record {}", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  // exit() runs the logger's atexit flush, so all 2000 records must reach the file before the
  // process ends.
  exit(0);
}

TEST(StderrLogger, EveryRecordWrittenBeforeANormalExitIsThereInOrder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(records_then_exit(), testing::ExitedWithCode(0), "");
  std::ifstream in(exit_file(getpid()));
  std::vector<int> next(4, 0);
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    int t = -1, i = -1;
    const size_t at = line.find("] thread ");
    ASSERT_NE(at, std::string::npos) << line;
    ASSERT_EQ(std::sscanf(line.c_str() + at, "] thread %d record %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < 4) << line;
    // Lines from the four threads may interleave, but each thread's indices must run 0, 1, 2 and
    // so on, with none missing.
    EXPECT_EQ(i, next[t]) << line;
    next[t] = i + 1;
  }
  EXPECT_EQ(lines, 2000);
  std::remove(exit_file(getpid()).c_str());
}

// Standard error is a full pipe that nobody reads while 3000 records of
// 1000 bytes are written: the first ones wait in the queue up to its bound,
// the rest are dropped and counted. Then a reader drains the pipe, and one
// more record comes after them.
[[noreturn]] void records_into_a_blocked_pipe() {
  // Kills the child if a flush never returns, so the test fails instead of hanging.
  alarm(60);
  const int report = dup(STDERR_FILENO);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) _exit(10);
  (void)fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096);
  const std::string filler(4096, '\n');
  fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
  (void)!::write(pipe_fds[1], filler.data(), filler.size());
  fcntl(pipe_fds[1], F_SETFL, 0);
  dup2(pipe_fds[1], STDERR_FILENO);
  install_stderr_logger();
  constexpr int kRecords = 3000;
  const std::string padding(1000, 'x');
  // About 3 MB of records against a 1 MiB bound: fewer than a thousand fit in the queue, and the
  // rest are dropped.
  for (int i = 0; i < kRecords; ++i) info("tarn::log_test", "record {} {}", i, padding);

  std::string got;
  std::thread reader([&] {
    char buffer[65536];
    while (got.find("the last record\n") == std::string::npos) {
      const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
  });
  // The reader must already be draining the pipe, or this flush would wait on the stuck writer
  // forever.
  flush();
  info("tarn::log_test", "the last record");
  flush();
  reader.join();

  std::istringstream lines(got);
  int written = 0, last = -1, notices = 0;
  unsigned long long dropped = 0;
  size_t bytes = 0;
  bool order = true, last_after_notice = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    int i = -1;
    unsigned long long n = 0;
    if (const size_t at = line.find("] record "); at != std::string::npos &&
        std::sscanf(line.c_str() + at, "] record %d", &i) == 1) {
      // Every written record must come before the drop notice, in increasing order.
      order = order && i > last && notices == 0;
      last = i;
      ++written;
      bytes += line.size() + 1;
    } else if (line.find("WARN  tarn::log]") != std::string::npos &&
               std::sscanf(line.c_str() + line.find("] ") + 2, "%llu log records were dropped", &n) == 1) {
      dropped += n;
      ++notices;
    } else if (line.ends_with("the last record")) {
      last_after_notice = notices == 1;
    }
  }
  const std::string summary =
      fmt::format("{} written ({} bytes), {} dropped in {} notices, in order: {}, the last after them: {}\n",
                  written, bytes, dropped, notices, order, last_after_notice);
  (void)!::write(report, summary.data(), summary.size());
  const bool bounded = bytes <= kQueueBound + 4096;
  // Success needs every record to be either written or counted as dropped, exactly one notice, and
  // the last record after that notice.
  exit(written > 0 && dropped > 0 && written + dropped == kRecords && notices == 1 && order &&
               last_after_notice && bounded
           ? 0
           : 1);
}

TEST(StderrLogger, RecordsBeyondTheBoundWhileStderrIsBlockedAreDroppedAndCounted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(records_into_a_blocked_pipe(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarn::log
