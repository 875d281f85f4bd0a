// Drives the package archive from the command line, for bench/archive and the
// archive's end-to-end tests:
//
//   archive_bench SRC_DIR ZIP_PATH [--threads N] [--now UNIX_SECONDS] [--window PIECES] [--piece
//   BYTES]
//
// Writes the archive with a private pool of N workers (default: the shared
// pool), prints "entries=E bytes=B seconds=S peak_rss_kb=K" and exits 0, or
// prints the error's text on stderr and exits 1. Log records go to stderr as
// TARN_LOG selects.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/log.h"
#include "core/thread_pool.h"
#include "package/archive.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SRC_DIR ZIP_PATH [--threads N] [--now UNIX_SECONDS]\n",
                 argv[0]);
    return 2;
  }
  tarn::packages::ArchiveOptions options;
  std::unique_ptr<tarn::ThreadPool> pool;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--threads") {
      pool = std::make_unique<tarn::ThreadPool>(std::strtoul(argv[i + 1], nullptr, 10));
      options.pool = pool.get();
    } else if (flag == "--window") {
      options.max_pieces_in_flight = std::strtoul(argv[i + 1], nullptr, 10);
    } else if (flag == "--piece") {
      options.piece_size = std::strtoul(argv[i + 1], nullptr, 10);
    } else if (flag == "--now") {
      options.now = std::strtoll(argv[i + 1], nullptr, 10);
    } else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  tarn::log::install();
  const auto start = std::chrono::steady_clock::now();
  auto info = tarn::packages::create_zip_from_directory(argv[1], argv[2], options);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!info) {
    std::fprintf(stderr, "%s\n", info.error().report().c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("entries=%llu bytes=%llu seconds=%.4f peak_rss_kb=%ld\n",
              static_cast<unsigned long long>(info->entries),
              static_cast<unsigned long long>(info->bytes), seconds, usage.ru_maxrss);
  return 0;
}
