#include "package/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "core/io_error.h"
#include "core/log.h"
#include "core/thread_pool.h"
#include "core/time.h"
#include "core/utf8.h"
#include "package/zip_writer.h"

namespace tarn::packages {
namespace {

constexpr std::string_view kTarget = "tarn_sdk::internal::packages";
constexpr uint64_t kMaxEntrySize = 0xFFFFFFFF;

Error file_creation_error(const std::string& text) {
  return Error("Failed to create zip file: " + text, "ZipError::FileCreationError")
      .with_debug("FileCreationError(" + text + ")");
}

// An I/O failure on `path`: the message is the error's own text; the path
// stays in the debug form, for the log.
Error file_error(const std::string& path, const std::string& text) {
  return file_creation_error(text).with_debug("FileCreationError(" + utf8::lossy(path) + ": " +
                                              text + ")");
}

Error zip_write_error(Error cause) {
  const std::string text = cause.message();
  return Error("Failed to add file to zip: " + text, "ZipError::ZipWriteError")
      .with_debug("ZipWriteError(" + text + ")")
      .with_source(std::move(cause));
}

struct ArchiveId {
  dev_t dev;
  ino_t ino;
};

// A slice of one file, deflated on the pool. An entry is one or more
// consecutive pieces. A file smaller than one piece is also read by the
// worker (`source` set), so that the reads of many small files run in
// parallel too; larger files are read in walk order by the calling thread,
// so each piece's dictionary is exactly the bytes before it. An error piece
// carries the failure that ends the archive, reported once everything before
// it is written.
struct Piece {
  std::string name;  // on an entry's first piece
  bool first = false;
  bool last = false;
  std::string source;   // a whole small file to read
  size_t expected = 0;  // its size when listed
  std::string input;
  std::string dictionary;  // the previous piece's tail
  size_t charged = 0;      // bytes counted against the in-flight budget
  zip::Deflated out;
  bool skipped = false;  // not a regular file after all, or the archive itself
  std::optional<Error> error;
  std::atomic<bool> claimed{false};
  bool done = false;  // under Sync::mu
};

struct Sync {
  std::mutex mu;
  std::condition_variable cv;
};

// Reads up to `limit` bytes, or to the end of the file (then *eof is set).
Result<void> read_piece(int fd, std::string& buf, size_t hint, size_t limit, bool* eof) {
  // Sized without zero-filling: read() overwrites it.
  auto grow = [&buf](size_t n) { buf.resize_and_overwrite(n, [](char*, size_t k) { return k; }); };
  grow(std::min(limit, std::max<size_t>(hint, 1)));
  size_t filled = 0;
  *eof = false;
  while (true) {
    if (filled == buf.size()) {
      if (buf.size() >= limit) break;
      grow(std::min(limit, buf.size() * 2));
    }
    const ssize_t n = read(fd, buf.data() + filled, buf.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error(errno));
    }
    if (n == 0) {
      *eof = true;
      break;
    }
    filled += static_cast<size_t>(n);
  }
  buf.resize(filled);
  return {};
}

// A worker's share: read the small file, if the piece has one, and deflate.
void process(Piece& p, ArchiveId archive) {
  if (!p.source.empty()) {
    const int fd = open(p.source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      p.error = file_error(p.source, io_error(errno).message());
      return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
      p.error = file_error(p.source, io_error(errno).message());
    } else if (!S_ISREG(st.st_mode) || (st.st_dev == archive.dev && st.st_ino == archive.ino)) {
      p.skipped = true;  // swapped for something else since it was listed
    } else {
      bool eof = false;
      if (auto r = read_piece(fd, p.input, p.expected + 1, kMaxEntrySize + 1, &eof); !r) {
        p.error = file_error(p.source, r.error().message());
      } else if (p.input.size() > kMaxEntrySize) {
        p.error = file_error(p.source, "file is too large for an archive entry");
      }
    }
    close(fd);
    if (p.error || p.skipped) {
      std::string().swap(p.input);
      return;
    }
  }
  p.out = zip::deflate_piece(p.dictionary, p.input, p.last);
  std::string().swap(p.input);
  std::string().swap(p.dictionary);
}

// Keeps pieces in walk order: starts each on the pool as it is queued, and
// writes from the front once the window is full.
class Pipeline {
 public:
  Pipeline(zip::ZipWriter& writer, ThreadPool& pool, size_t max_pieces, size_t max_bytes,
           ArchiveId archive)
      : writer_(writer),
        pool_(pool),
        max_pieces_(max_pieces),
        max_bytes_(max_bytes),
        archive_(archive) {}

  ~Pipeline() {
    // Pieces not started yet are dropped; started ones finish on their own
    // and touch nothing but themselves and the shared Sync.
    for (auto& p : queue_) p->claimed.exchange(true);
  }

  Result<void> push(std::shared_ptr<Piece> p) {
    if (p->error) {
      p->claimed = true;  // nothing to run
    } else {
      in_flight_bytes_ += p->charged;
      pool_.submit([p, sync = sync_, archive = archive_] {
        if (p->claimed.exchange(true)) return;
        // Nothing may escape a worker, and the writer waits for `done`.
        try {
          process(*p, archive);
        } catch (const std::exception& e) {
          p->error = file_creation_error(e.what());
        }
        std::lock_guard lock(sync->mu);
        p->done = true;
        sync->cv.notify_all();
      });
    }
    queue_.push_back(std::move(p));
    while (!queue_.empty() && (queue_.size() > max_pieces_ || in_flight_bytes_ > max_bytes_)) {
      if (auto r = write_front(); !r) return r;
    }
    return {};
  }

  Result<void> drain() {
    while (!queue_.empty()) {
      if (auto r = write_front(); !r) return r;
    }
    return {};
  }

 private:
  Result<void> write_front() {
    std::shared_ptr<Piece> p = queue_.front();
    if (!p->claimed.exchange(true)) {
      process(*p, archive_);  // not started yet: no worker will, so do it here
    } else if (!p->error) {
      std::unique_lock lock(sync_->mu);
      sync_->cv.wait(lock, [&] { return p->done; });
    }
    if (p->error) return fail(*p->error);
    queue_.pop_front();
    in_flight_bytes_ -= p->charged;
    if (p->skipped) return {};

    if (p->first) sums_ = {};
    sums_.crc = p->first ? p->out.crc : zip::crc_combine(sums_.crc, p->out.crc, p->out.size);
    sums_.compressed += p->out.data.size();
    sums_.size += p->out.size;
    if (p->first) {
      const bool whole = p->last;  // one piece: the header gets the sums at once
      if (auto r = writer_.begin_entry(p->name, whole ? &sums_ : nullptr); !r)
        return fail(entry_error(r.error()));
    }
    if (auto r = writer_.write_data(p->out.data); !r)
      return fail(file_creation_error(r.error().message()));
    if (p->last) {
      if (auto r = writer_.end_entry(sums_); !r) return fail(entry_error(r.error()));
    }
    return {};
  }

  static Error entry_error(Error e) {
    // Oversized data is the copy failing; a refused entry is the writer's.
    return e.is("zip::too_large") ? file_creation_error(e.message())
                                  : zip_write_error(std::move(e));
  }

  zip::ZipWriter& writer_;
  ThreadPool& pool_;
  const size_t max_pieces_;
  const size_t max_bytes_;
  const ArchiveId archive_;
  std::shared_ptr<Sync> sync_ = std::make_shared<Sync>();
  std::deque<std::shared_ptr<Piece>> queue_;
  size_t in_flight_bytes_ = 0;
  zip::ZipWriter::Sums sums_;
};

class Archiver {
 public:
  Archiver(const ArchiveOptions& options, zip::ZipWriter& writer, ThreadPool& pool,
           ArchiveId archive)
      : options_(options),
        pipeline_(writer, pool,
                  options.max_pieces_in_flight ? options.max_pieces_in_flight : 16 * pool.size(),
                  options.max_bytes_in_flight, archive),
        archive_(archive) {}

  // One walk item; false stops the walk.
  bool add(const WalkItem& item) {
    if (item.kind == WalkKind::Folder) return true;
    if (item.kind == WalkKind::Special) return skip_special(item.path);
    // Links are tested through: a link to a folder is neither followed nor
    // archived; a dangling one fails here.
    struct stat st;
    if (stat(item.path.c_str(), &st) != 0)
      return stop(file_error(item.path, io_error(errno).message()));
    if (S_ISDIR(st.st_mode)) return true;
    if (!S_ISREG(st.st_mode)) return skip_special(item.path);
    if (st.st_dev == archive_.dev && st.st_ino == archive_.ino)
      return true;  // the archive being written
    if (static_cast<uint64_t>(st.st_size) < options_.piece_size) {
      auto piece = std::make_shared<Piece>();
      piece->name = utf8::lossy(item.relative);
      piece->first = piece->last = true;
      piece->source = item.path;
      piece->expected = static_cast<size_t>(st.st_size);
      piece->charged = piece->expected;
      if (auto r = pipeline_.push(std::move(piece)); !r) return stop_now(std::move(r.error()));
      return true;
    }
    // O_NONBLOCK: a pipe swapped in after the listing must not block the open.
    const int fd = open(item.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return stop(file_error(item.path, io_error(errno).message()));
    if (fstat(fd, &st) != 0) {
      const int err = errno;
      close(fd);
      return stop(file_error(item.path, io_error(err).message()));
    }
    if (!S_ISREG(st.st_mode) || (st.st_dev == archive_.dev && st.st_ino == archive_.ino)) {
      close(fd);
      return true;
    }
    const bool ok = add_file(fd, item, static_cast<uint64_t>(st.st_size));
    close(fd);
    return ok;
  }

  Result<void> finish() {
    if (error_) return fail(std::move(*error_));
    return pipeline_.drain();
  }

 private:
  // A file of at least one piece, read here in pieces.
  bool add_file(int fd, const WalkItem& item, uint64_t size_hint) {
    const size_t piece_size = options_.piece_size;
    uint64_t total = 0;
    auto piece = std::make_shared<Piece>();
    piece->name = utf8::lossy(item.relative);
    piece->first = true;
    bool eof = false;
    if (auto r = read_piece(fd, piece->input, size_hint + 1, piece_size, &eof); !r) {
      return stop(file_error(item.path, r.error().message()));
    }
    while (true) {
      total += piece->input.size();
      if (total > kMaxEntrySize)
        return stop(file_error(item.path, "file is too large for an archive entry"));
      // Read ahead one piece: only then is it known whether this one is the last.
      std::shared_ptr<Piece> next;
      if (!eof) {
        next = std::make_shared<Piece>();
        if (auto r = read_piece(fd, next->input, piece_size, piece_size, &eof); !r) {
          return stop(file_error(item.path, r.error().message()));
        }
        if (next->input.empty()) next.reset();
      }
      piece->last = next == nullptr;
      piece->charged = piece->input.size();
      if (next) {
        const size_t tail = std::min(zip::kDictionarySize, piece->input.size());
        next->dictionary.assign(piece->input, piece->input.size() - tail, tail);
      }
      if (auto r = pipeline_.push(std::move(piece)); !r) return stop_now(std::move(r.error()));
      if (!next) return true;
      piece = std::move(next);
    }
  }

  bool skip_special(const std::string& path) {
    log::debug(kTarget, "Skipping {}: not a regular file", utf8::lossy(path));
    return true;
  }

  // Ends the walk with `e`, to be reported once the pieces before it are written.
  bool stop(Error e) {
    auto p = std::make_shared<Piece>();
    p->error = std::move(e);
    if (auto r = pipeline_.push(std::move(p)); !r) error_ = std::move(r.error());
    return false;
  }

  // Ends the walk with an error of the pipeline, which comes first in walk order.
  bool stop_now(Error e) {
    error_ = std::move(e);
    return false;
  }

  const ArchiveOptions& options_;
  Pipeline pipeline_;
  ArchiveId archive_;
  std::optional<Error> error_;
};

}  // namespace

Result<ArchiveInfo> create_zip_from_directory(const std::filesystem::path& src_dir,
                                              const std::filesystem::path& zip_path,
                                              const ArchiveOptions& options) {
  const std::string src = src_dir.native();
  log::info(kTarget, "Creating zipfile for package from folder: {}", utf8::lossy(src));

  const int fd = open(zip_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(file_error(zip_path.native(), io_error(errno).message()));
  struct stat self;
  if (fstat(fd, &self) != 0) {
    const int err = errno;
    close(fd);
    return fail(file_error(zip_path.native(), io_error(err).message()));
  }

  const zip::DosDateTime stamp = zip::dos_date_time(options.now >= 0 ? options.now : unix_now());
  zip::ZipWriter writer(fd, stamp);
  ThreadPool& pool = options.pool != nullptr ? *options.pool : ThreadPool::shared();

  Result<void> written;
  {
    Archiver archiver(options, writer, pool, ArchiveId{self.st_dev, self.st_ino});
    walk_folder(
        src, [&](const WalkItem& item) { return archiver.add(item); },
        [](const std::string& text) {
          log::warn(kTarget, "Error reading directory entry: {}", utf8::lossy(text));
        },
        options.walk);
    written = archiver.finish();
  }
  if (!written) {
    close(fd);
    return fail(std::move(written.error()));
  }
  auto size = writer.finish();
  if (!size) {
    close(fd);
    return fail(zip_write_error(std::move(size.error())));
  }
  const ArchiveInfo info{writer.entries(), *size};
  if (log::enabled(log::Level::Info, kTarget)) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
      const int err = errno;
      close(fd);
      return fail(
          Error("Failed to read the size of the created package: " + io_error(err).message()));
    }
    log::info(kTarget, "Created package is {} bytes", static_cast<uint64_t>(st.st_size));
  }
  close(fd);
  return info;
}

Error temp_dir_error(std::string io_text) {
  return Error("Failed to create temporary directory: " + io_text, "ZipError::TempDirError")
      .with_debug("TempDirError(" + io_text + ")");
}

Error walk_dir_error(std::string text) {
  return Error("Failed to walk directory: " + text, "ZipError::WalkDirError")
      .with_debug("WalkDirError(" + text + ")")
      .with_source(Error(text));
}

}  // namespace tarn::packages
