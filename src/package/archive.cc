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
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "core/io_error.h"
#include "core/log.h"
#include "core/resize.h"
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

Error cancelled_error() { return file_creation_error(io_error(ECANCELED).message()); }

Error zip_write_error(Error cause) {
  const std::string text = cause.message();
  return Error("Failed to add file to zip: " + text, "ZipError::ZipWriteError")
      .with_debug("ZipWriteError(" + text + ")")
      .with_source(std::move(cause));
}

struct ArchiveId {
  dev_t dev;
  ino_t ino;
  bool is(const struct stat& st) const { return st.st_dev == dev && st.st_ino == ino; }
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Opens a file of the walk for reading: *fd stays -1 when it turned out not
// to be a regular file, or to be the archive itself. The open file's size
// refuses one too large for an entry before any of it is read (the copy
// still refuses one that grows past the limit).
std::optional<Error> open_source(const std::string& path, ArchiveId archive, Fd* fd,
                                 uint64_t* size) {
  // O_NONBLOCK: a pipe swapped in after the listing must not block the open.
  Fd opened(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (opened.get() < 0) return file_error(path, io_error(errno).message());
  struct stat st;
  if (fstat(opened.get(), &st) != 0) return file_error(path, io_error(errno).message());
  if (!S_ISREG(st.st_mode) || archive.is(st)) return std::nullopt;
  if (static_cast<uint64_t>(st.st_size) > kMaxEntrySize)
    return file_error(path, "file is too large for an archive entry");
  *size = static_cast<uint64_t>(st.st_size);
  fd->reset(opened.release());
  return std::nullopt;
}

// Reads up to `limit` bytes into `buf` after its first `keep`, or to the end
// of the file (then *eof is set).
Result<void> read_piece(int fd, std::string& buf, size_t keep, size_t hint, size_t limit,
                        bool* eof) {
  // Sized without zero-filling: read() overwrites it.
  auto grow = [&buf, keep](size_t n) { resize_uninitialized(buf, keep + n); };
  grow(std::min(limit, std::max<size_t>(hint, 1)));
  size_t filled = keep;
  *eof = false;
  while (true) {
    if (filled == buf.size()) {
      const size_t got = buf.size() - keep;
      if (got >= limit) break;
      grow(std::min(limit, got * 2));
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

// A slice of a file of at least one piece, deflated on its own with the
// previous piece's tail as dictionary.
struct Piece {
  std::string input;      // the dictionary, then the piece
  size_t dictionary = 0;  // bytes of `input` before the piece
  bool first = false;
  bool last = false;
  zip::Deflated out;
  std::optional<Error> error;
  std::atomic<bool> done{false};
};

// A file of at least one piece, being read. Whoever takes a turn reads its
// next piece, one thread at a time under `mu` and in order, so that each
// piece's dictionary is exactly the bytes before it, and deflates that piece
// at once, while its bytes are still in the cache: the workers deflate a
// file's pieces side by side, each the one it read; the writer reads only
// when no worker has.
struct LargeFile {
  LargeFile(int fd, uint64_t size_hint, size_t order, std::string path,
            std::atomic<size_t>* open_count)
      : fd(fd), size_hint(size_hint), order(order), path(std::move(path)), open_count(open_count) {}
  ~LargeFile() { close_file(); }
  LargeFile(const LargeFile&) = delete;
  LargeFile& operator=(const LargeFile&) = delete;

  void close_file() {
    if (fd < 0) return;
    close(fd);
    fd = -1;
    if (open_count != nullptr) open_count->fetch_sub(1, std::memory_order_relaxed);
  }

  std::mutex mu;
  // Under `mu`:
  int fd;
  uint64_t total = 0;  // bytes read
  size_t pieces = 0;   // pieces read
  std::string tail;    // the last piece's tail: the next one's dictionary
  std::string carry;   // bytes read past the size the file had when opened: the next piece's
  std::deque<std::shared_ptr<Piece>> read;  // in order, not yet written
  std::optional<Error> error;               // reported after the pieces read before it
  // Any thread:
  std::atomic<bool> finished{false};  // the last piece is read, or reading failed
  std::atomic<size_t> held{0};        // pieces read and not yet written
  const uint64_t size_hint;
  const size_t order;  // the entry's place in the walk (its ring index)
  const std::string path;
  std::atomic<size_t>* open_count;  // counts the files workers hold open
};

// A file from the walk, in walk order. A worker opens it and, when it is
// smaller than a piece, reads and deflates it whole; a larger one it offers
// to all, to be read and deflated in pieces. One stat per file: the
// walk already knows which entries are files, and the open file's fstat
// tells the rest (size, still a regular file, not the archive itself).
struct Entry {
  enum class State : uint8_t { Pending, Deflated, Large, Skipped, Failed };
  size_t index = 0;  // in the ring, counting from the first: the place in the walk
  std::string path;
  std::string relative;
  std::string name;  // set with `out`
  State state = State::Pending;
  // Counted in flight until written: what it holds, its deflated bytes
  // once a worker has run it (a large file's pieces count on their own).
  size_t charged = 0;
  zip::Deflated out;
  std::shared_ptr<LargeFile> large;  // once opened for reading
  std::optional<Error> error;
  // Whoever turns `taken` from false runs the entry, then sets `done`. It
  // stays true from then until the entry is queued again, so a worker
  // holding a range that the writer has since taken over and recycled skips
  // an entry being filled.
  std::atomic<bool> taken{true};
  std::atomic<bool> done{false};
};

// The entries in walk order, in a ring. The calling thread fills them at the
// back, publishes them a batch at a time and writes them at the front.
// Workers are handed ranges of published entries, one atomic step per
// range; they take each entry of their range in turn, so that the writer,
// waiting on an entry of a worker that is slow or not running at all, takes
// over the ones not begun.
class Ring {
 public:
  explicit Ring(size_t capacity) : slots_(capacity) {}

  // The calling thread's side.
  size_t queued() const { return tail_ - head_; }  // filled and not yet written
  bool full() const { return queued() == slots_.size(); }
  Entry& back() {  // the next to fill
    Entry& e = slot(tail_);
    e.index = tail_;
    return e;
  }
  void push() { ++tail_; }
  size_t unpublished() const { return tail_ - published_here_; }
  void publish() {
    for (; published_here_ < tail_; ++published_here_) {
      Entry& e = slot(published_here_);
      e.done.store(false, std::memory_order_relaxed);
      e.taken.store(false, std::memory_order_release);
    }
    published_.store(tail_, std::memory_order_seq_cst);
  }
  bool front_published() const { return head_ < published_here_; }
  // The first published entry after the front that nobody has taken.
  Entry* next_free() {
    for (size_t i = std::max(scan_, head_ + 1); i < published_here_; ++i) {
      Entry& e = slot(i);
      if (!e.taken.load(std::memory_order_relaxed)) {
        scan_ = i;
        return &e;
      }
    }
    scan_ = published_here_;
    return nullptr;
  }
  Entry& front() { return slot(head_); }
  // Keeps the hand-out in step when the writer runs the front itself.
  void skip_front() {
    size_t c = head_;
    claimed_.compare_exchange_strong(c, c + 1, std::memory_order_acq_rel);
  }
  void pop() { ++head_; }

  // Any thread: a range [*begin, *end) of up to `most` published entries to take from.
  bool claim(size_t most, size_t* begin, size_t* end) {
    size_t c = claimed_.load(std::memory_order_acquire);
    while (true) {
      const size_t p = published_.load(std::memory_order_acquire);
      if (c >= p) return false;
      const size_t n = std::min(most, p - c);
      if (claimed_.compare_exchange_weak(c, c + n, std::memory_order_acq_rel)) {
        *begin = c;
        *end = c + n;
        return true;
      }
    }
  }
  Entry& at(size_t i) { return slot(i); }
  size_t claimed() const { return claimed_.load(std::memory_order_acquire); }
  size_t unclaimed() const {
    const size_t c = claimed_.load(std::memory_order_seq_cst);
    const size_t p = published_.load(std::memory_order_seq_cst);
    return p > c ? p - c : 0;
  }

 private:
  Entry& slot(size_t i) { return slots_[i % slots_.size()]; }

  std::vector<Entry> slots_;
  size_t head_ = 0;  // the calling thread's
  size_t tail_ = 0;
  size_t published_here_ = 0;
  size_t scan_ = 0;  // next_free() found nothing before here
  std::atomic<size_t> published_{0};
  std::atomic<size_t> claimed_{0};
};

struct Limits {
  size_t window;  // entries queued at most, and pieces of one file
  size_t batch;   // entries published at once, and handed out at most
  size_t piece_size;
  int64_t max_bytes;
};

// What the calling thread and the workers share. The workers hold it too, so
// a worker that starts late, or finishes after the archive failed, touches
// nothing that has gone.
class Shared : public std::enable_shared_from_this<Shared> {
 public:
  Shared(ThreadPool& pool, const Limits& limits, ArchiveId archive)
      : entries(limits.window),
        limits(limits),
        pool_(pool),
        workers_(pool.size()),
        spare_cpu_(workers_ < usable_cpus()),
        archive_(archive) {}

  Ring entries;
  const Limits limits;
  // File data held and not yet written: the pieces of large files read and
  // not yet written, and the deflated bytes of small files. A small file's
  // input lives only while its worker deflates it, in that worker's buffer.
  std::atomic<int64_t> in_flight{0};
  std::atomic<bool> stopped{false};

  // Sequentially consistent: a worker leaving for want of room, and the
  // writer calling one as it makes room, must not both miss the other.
  void charge(int64_t bytes) { in_flight.fetch_add(bytes, std::memory_order_seq_cst); }
  bool room_for_piece() const {
    return in_flight.load(std::memory_order_seq_cst) + static_cast<int64_t>(limits.piece_size) <=
           limits.max_bytes;
  }
  // Charges a piece if the budget has room for it, all threads together.
  bool reserve_piece() {
    const int64_t piece = static_cast<int64_t>(limits.piece_size);
    if (in_flight.fetch_add(piece, std::memory_order_seq_cst) + piece <= limits.max_bytes)
      return true;
    charge(-piece);
    return false;
  }

  // A worker's turn: reads and deflates a piece of a large file, or else
  // runs a range of entries, whichever comes first in the walk (the writer
  // needs them in that order; a file is offered once its entry is handed
  // out); false when there is nothing to do.
  bool run_one() {
    if (stopped.load(std::memory_order_relaxed)) return false;
    if (advance_any(true)) return true;
    size_t begin, end;
    if (!entries.claim(limits.batch, &begin, &end)) return false;
    call_workers(workers_);  // while work waits, each worker calls another
    for (size_t i = begin; i < end && !stopped.load(std::memory_order_relaxed); ++i) {
      run_if_free(entries.at(i));
    }
    return true;
  }

  // Offers a large file to whoever takes a turn.
  void add_reading(std::shared_ptr<LargeFile> f) {
    {
      std::lock_guard lock(reading_mu_);
      auto at = std::find_if(reading_.begin(), reading_.end(),
                             [&](const auto& g) { return g->order > f->order; });
      reading_.insert(at, std::move(f));
      reading_count_.store(reading_.size(), std::memory_order_seq_cst);
    }
    call_workers(workers_);
  }

  // Reads and deflates a piece of the first file being read that has fewer
  // than a window of pieces held, if the budget has room; `recruit`: a
  // worker, which calls another while work waits. Whether it did.
  bool advance_any(bool recruit = false) {
    while (!stopped.load(std::memory_order_relaxed) && room_for_piece()) {
      std::shared_ptr<LargeFile> f = next_reading();
      if (!f) return false;
      if (advance(*f, false, recruit)) return true;
    }
    return false;
  }

  // Reads the next piece of `f` and deflates it; false when it has none
  // left, or the budget no room (`must`: room or not).
  bool advance(LargeFile& f, bool must, bool recruit = false) {
    if (f.finished.load(std::memory_order_acquire)) return false;
    const int64_t piece = static_cast<int64_t>(limits.piece_size);
    if (must) {
      charge(piece);
    } else if (!reserve_piece()) {
      return false;
    }
    std::shared_ptr<Piece> p;
    size_t got = 0;
    {
      std::lock_guard lock(f.mu);
      // Nothing may escape a worker: a failure ends the file's reading.
      try {
        if (!f.finished.load(std::memory_order_relaxed)) p = read_next(f, &got);
      } catch (const std::exception& e) {
        f.error = file_creation_error(e.what());
        f.finished.store(true, std::memory_order_release);
        f.close_file();
      }
    }
    charge(static_cast<int64_t>(got) - piece);
    if (!p) return false;
    if (recruit) call_workers(workers_);
    run(*p);
    finish(p->done);
    return true;
  }

  // Whether a thread beside the workers has a CPU of its own to deflate on.
  bool spare_cpu() const { return spare_cpu_; }

  // Runs `e` unless someone else has taken it.
  void run_if_free(Entry& e) {
    if (e.taken.exchange(true, std::memory_order_acq_rel)) return;
    if (e.state == Entry::State::Pending) {
      // Nothing may escape a worker, and the writer waits for `done`.
      try {
        process(e);
      } catch (const std::exception& ex) {
        e.error = file_creation_error(ex.what());
        e.state = Entry::State::Failed;
      }
    }
    finish(e.done);
  }

  // Waits for `done`, running meanwhile what `help` finds to do.
  template <class Help>
  void wait(const std::atomic<bool>& done, Help help) {
    while (!done.load(std::memory_order_acquire)) {
      if (help()) continue;
      awaited_.store(&done, std::memory_order_seq_cst);
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return done.load(std::memory_order_seq_cst); });
      }
      awaited_.store(nullptr, std::memory_order_relaxed);
    }
  }

  // Reads the next piece of `f`, under f.mu, and queues it for the writer;
  // `got`: its bytes. A failure to read is kept in f.error, reported once
  // the pieces before it are written. Pieces are full but for the last,
  // which ends where a read finds the end of the file: the same bytes
  // whoever reads them.
  std::shared_ptr<Piece> read_next(LargeFile& f, size_t* got) {
    const size_t piece_size = limits.piece_size;
    auto p = std::make_shared<Piece>();
    std::string& in = p->input;
    in = take_buffer();
    in.assign(f.tail);
    p->dictionary = in.size();
    in.append(f.carry);
    const size_t carried = f.carry.size();
    f.carry.clear();
    bool eof = false;
    auto failed = [&](const std::string& text) -> std::shared_ptr<Piece> {
      f.error = file_error(f.path, text);
      f.finished.store(true, std::memory_order_release);
      f.close_file();
      give_back(in);
      return nullptr;
    };
    if (auto r = read_piece(f.fd, in, in.size(), piece_size - carried, piece_size - carried, &eof);
        !r) {
      return failed(r.error().message());
    }
    *got = in.size() - p->dictionary;
    f.total += *got;
    if (f.total > kMaxEntrySize) return failed("file is too large for an archive entry");
    bool last = eof;
    if (!last && f.total >= f.size_hint) {
      // A full piece as far as the size the file had when opened: only a
      // read past it tells whether the file grew since.
      bool end = false;
      if (auto r = read_piece(f.fd, f.carry, 0, 1, piece_size, &end); !r)
        return failed(r.error().message());
      last = f.carry.empty();
    }
    p->first = f.pieces++ == 0;
    p->last = last;
    if (last) {
      f.finished.store(true, std::memory_order_release);
      f.close_file();
    } else {
      const size_t tail = std::min(zip::kDictionarySize, *got);
      f.tail.assign(in, in.size() - tail, tail);
    }
    f.held.fetch_add(1, std::memory_order_relaxed);
    f.read.push_back(p);
    return p;
  }

  // Work was queued: asks the pool for workers, up to `most` running, one
  // for each batch of entries or piece waiting. Waking a thread costs the
  // waker dearly, so the writer calls just one when none is running (most =
  // 1), and each worker, as it takes work, calls one more while work waits.
  // A worker keeps taking work until none is left, so a busy pipeline asks
  // the pool rarely.
  void call_workers(size_t most = 1) {
    const size_t readable =
        reading_count_.load(std::memory_order_seq_cst) > 0 && room_for_piece() ? workers_ : 0;
    const size_t waiting = (entries.unclaimed() + limits.batch - 1) / limits.batch + readable;
    const size_t want = std::min({most, workers_, waiting});
    size_t a = active_.load(std::memory_order_seq_cst);
    while (a < want) {
      if (!active_.compare_exchange_weak(a, a + 1, std::memory_order_seq_cst)) continue;
      pool_.submit([self = shared_from_this()] { self->work(); });
      return;
    }
  }

  // Buffers of pieces read and written, for the next pieces' input and
  // output: fresh memory costs a page fault every 4 kB as it is first
  // filled, and faults were the cost that grew most on trees of large
  // files. They never outnumber the pieces held at once, which the budget
  // bounds. Each has room for a piece after its dictionary, and for its
  // output, which deflate makes at most a few bytes in a thousand larger.
  size_t buffer_room() const {
    return limits.piece_size + std::max(zip::kDictionarySize, limits.piece_size / 1024 + 64);
  }
  std::string take_buffer() {
    {
      std::lock_guard lock(buffers_mu_);
      if (!buffers_.empty()) {
        std::string b = std::move(buffers_.back());
        buffers_.pop_back();
        return b;
      }
    }
    std::string b;
    b.reserve(buffer_room());
    return b;
  }
  void give_back(std::string& b) {
    if (b.capacity() < buffer_room()) return std::string().swap(b);
    std::lock_guard lock(buffers_mu_);
    buffers_.push_back(std::move(b));
  }

 private:
  // The first file being read, in walk order, with fewer than a window of
  // pieces held; files read to their end leave the list here.
  std::shared_ptr<LargeFile> next_reading() {
    if (reading_count_.load(std::memory_order_seq_cst) == 0) return nullptr;
    std::lock_guard lock(reading_mu_);
    std::erase_if(reading_,
                  [](const auto& f) { return f->finished.load(std::memory_order_acquire); });
    reading_count_.store(reading_.size(), std::memory_order_seq_cst);
    for (const auto& f : reading_) {
      if (f->held.load(std::memory_order_relaxed) < limits.window) return f;
    }
    return nullptr;
  }

  // Whether a worker about to leave has something to do after all.
  bool work_left() {
    return entries.unclaimed() > 0 || (room_for_piece() && next_reading() != nullptr);
  }

  void work() {
    while (true) {
      while (run_one()) {
      }
      active_.fetch_sub(1, std::memory_order_seq_cst);
      // A task queued after the last look, whose publisher saw this worker
      // still active, is taken here.
      if (stopped.load() || !work_left()) return;
      size_t a = active_.load(std::memory_order_seq_cst);
      do {
        if (a >= workers_) return;
      } while (!active_.compare_exchange_weak(a, a + 1, std::memory_order_seq_cst));
    }
  }

  void finish(std::atomic<bool>& done) {
    done.store(true, std::memory_order_seq_cst);
    if (awaited_.load(std::memory_order_seq_cst) == &done) {
      std::lock_guard lock(mu_);
      cv_.notify_one();
    }
  }

  void run(Piece& p) {
    try {
      const std::string_view input = p.input;
      p.out = zip::deflate_piece(input.substr(0, p.dictionary), input.substr(p.dictionary), p.last,
                                 take_buffer());
    } catch (const std::exception& e) {
      p.error = file_creation_error(e.what());
    }
    give_back(p.input);
  }

  // Deflates a file smaller than a piece, read here; or offers a larger one
  // to whoever takes a turn.
  void process(Entry& e) {
    Fd fd(-1);
    uint64_t size = 0;
    if (auto error = open_source(e.path, archive_, &fd, &size)) {
      e.error = std::move(error);
      e.state = Entry::State::Failed;
      return;
    }
    if (fd.get() < 0) {
      e.state = Entry::State::Skipped;
      return settle(e, 0);
    }
    if (size >= limits.piece_size) {
      e.state = Entry::State::Large;
      settle(e, 0);
      // Workers hold a few files open at most; the writer opens the others
      // when it gets to them.
      if (open_large_.fetch_add(1, std::memory_order_relaxed) < std::max<size_t>(workers_, 1)) {
        e.large = std::make_shared<LargeFile>(fd.release(), size, e.index, e.path, &open_large_);
        add_reading(e.large);
      } else {
        open_large_.fetch_sub(1, std::memory_order_relaxed);
      }
      return;
    }
    // The input lives only until it is deflated: one buffer per thread serves.
    thread_local std::string input;
    bool eof = false;
    if (auto r =
            read_piece(fd.get(), input, 0, static_cast<size_t>(size) + 1, kMaxEntrySize + 1, &eof);
        !r) {
      e.error = file_error(e.path, r.error().message());
      e.state = Entry::State::Failed;
    } else if (input.size() > kMaxEntrySize) {
      e.error = file_error(e.path, "file is too large for an archive entry");
      e.state = Entry::State::Failed;
    } else {
      e.name = utf8::lossy(e.relative);
      e.out = zip::deflate_piece({}, input, true);
      e.state = Entry::State::Deflated;
      settle(e, e.out.data.size());
    }
    if (input.capacity() > 2 * limits.piece_size) std::string().swap(input);  // a file that grew
  }

  // The entry's share of the budget, now that its size is known.
  void settle(Entry& e, size_t bytes) {
    charge(static_cast<int64_t>(bytes) - static_cast<int64_t>(e.charged));
    e.charged = bytes;
  }

  ThreadPool& pool_;
  const size_t workers_;
  const bool spare_cpu_;
  const ArchiveId archive_;
  std::atomic<size_t> active_{0};      // workers handed a share and not yet back
  std::atomic<size_t> open_large_{0};  // large files the workers hold open
  std::mutex reading_mu_;
  std::vector<std::shared_ptr<LargeFile>> reading_;  // in walk order
  std::atomic<size_t> reading_count_{0};             // reading_.size(), for a look without the lock
  std::mutex buffers_mu_;
  std::vector<std::string> buffers_;
  // The calling thread sleeps here only when there is nothing it can do.
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<const std::atomic<bool>*> awaited_{nullptr};
};

// The calling thread's part: queues the walk's files in batches and writes
// the results in walk order once the window is full.
class Pipeline {
 public:
  Pipeline(zip::ZipWriter& writer, ThreadPool& pool, const ArchiveOptions& options,
           ArchiveId archive, CancelToken* cancel)
      : writer_(writer),
        archive_(archive),
        cancel_(cancel),
        shared_(std::make_shared<Shared>(pool, limits_of(options, pool), archive)) {}

  ~Pipeline() { shared_->stopped = true; }

  // Whether the calling code's operation was cancelled; the workers stop
  // then, after the piece each has in hand. The workers never look at the
  // token: they may run on after the call returns, and the token with it.
  // The writer looks before each entry and piece it writes or runs.
  bool cancelled() {
    if (cancel_ == nullptr || !cancel_->poll()) return false;
    shared_->stopped = true;
    return true;
  }

  // Queues a file from the walk.
  Result<void> push(const std::string& path, const std::string& relative) {
    if (auto r = make_room(); !r) return r;
    Entry& e = shared_->entries.back();
    e.path = path;  // the slot's strings keep their room from the last use
    e.relative = relative;
    e.state = Entry::State::Pending;
    e.charged = 0;
    return queued();
  }

  // Queues the failure that ends the archive, reported once everything before it is written.
  Result<void> push_error(Error error) {
    if (auto r = make_room(); !r) return r;
    Entry& e = shared_->entries.back();
    e.state = Entry::State::Failed;
    e.charged = 0;
    e.error = std::move(error);
    return queued();
  }

  Result<void> drain() {
    while (shared_->entries.queued() > 0) {
      if (auto r = write_front(); !r) return r;
    }
    return {};
  }

 private:
  static Limits limits_of(const ArchiveOptions& options, ThreadPool& pool) {
    const size_t workers = std::max<size_t>(pool.size(), 1);
    Limits l;
    l.window = options.max_pieces_in_flight > 0 ? options.max_pieces_in_flight : 16 * workers;
    l.batch = std::clamp<size_t>(l.window / (4 * workers), 1, 16);
    l.piece_size = std::max<size_t>(options.piece_size, 1);
    l.max_bytes = static_cast<int64_t>(options.max_bytes_in_flight);
    return l;
  }

  Result<void> make_room() {
    const Ring& ring = shared_->entries;
    while (ring.full() || (ring.queued() > 0 && shared_->in_flight.load(std::memory_order_relaxed) >
                                                    shared_->limits.max_bytes)) {
      if (auto r = write_front(); !r) return r;
    }
    return {};
  }

  Result<void> queued() {
    Ring& ring = shared_->entries;
    ring.push();
    if (ring.unpublished() >= shared_->limits.batch) publish();
    return {};
  }

  void publish() {
    shared_->entries.publish();
    shared_->call_workers();
  }

  // Writes the oldest entry, running it here if nobody has begun it.
  Result<void> write_front() {
    if (cancelled()) return fail(cancelled_error());
    Ring& ring = shared_->entries;
    if (!ring.front_published()) publish();
    Entry& e = ring.front();
    ring.skip_front();
    shared_->run_if_free(e);
    // While a worker runs it, the writer takes the entries it needs next,
    // in order, rather than new work that would hold it up longer.
    shared_->wait(e.done, [&] {
      Entry* next = cancelled() ? nullptr : ring.next_free();
      if (next == nullptr) return false;
      shared_->run_if_free(*next);
      return true;
    });
    Result<void> result = write_entry(e);
    shared_->charge(-static_cast<int64_t>(e.charged));
    if (!result) return result;  // the entry stays whole: its pieces may still be running
    e.out = {};
    e.large.reset();
    e.error.reset();
    ring.pop();
    return result;
  }

  Result<void> write_entry(Entry& e) {
    switch (e.state) {
      case Entry::State::Failed:
        return fail(std::move(*e.error));
      case Entry::State::Skipped:
        return {};
      case Entry::State::Large:
        return write_large(e);
      case Entry::State::Pending:  // never left so once run
      case Entry::State::Deflated:
        break;
    }
    const zip::ZipWriter::Sums sums{e.out.crc, e.out.data.size(), e.out.size};
    if (auto r = writer_.begin_entry(e.name, &sums); !r) return fail(entry_error(r.error()));
    if (auto r = writer_.write_data(e.out.data); !r)
      return fail(file_creation_error(r.error().message()));
    if (auto r = writer_.end_entry(sums); !r) return fail(entry_error(r.error()));
    e.out = {};
    return {};
  }

  // A file of at least one piece: the pieces in order as they are deflated,
  // reading those that no worker has read.
  Result<void> write_large(Entry& e) {
    if (!e.large) {
      Fd fd(-1);
      uint64_t size = 0;
      if (auto error = open_source(e.path, archive_, &fd, &size)) return fail(std::move(*error));
      if (fd.get() < 0) return {};
      e.large = std::make_shared<LargeFile>(fd.release(), size, e.index, e.path, nullptr);
      shared_->add_reading(e.large);
    }
    LargeFile& f = *e.large;
    const std::string name = utf8::lossy(e.relative);
    while (true) {
      std::shared_ptr<Piece> p;
      {
        std::lock_guard lock(f.mu);
        if (!f.read.empty()) {
          p = std::move(f.read.front());
          f.read.pop_front();
        } else if (f.finished.load(std::memory_order_relaxed)) {
          if (f.error) return fail(std::move(*f.error));
          return {};
        }
      }
      if (!p) {
        if (cancelled()) return fail(cancelled_error());
        shared_->advance(f, true);
        continue;
      }
      // The piece is being deflated by whoever read it. Meanwhile the
      // writer reads and deflates others only when it has a CPU of its own:
      // with a worker per CPU, a writer deflating too competes with them,
      // and on a busy machine its turns came late and held up the writing
      // that frees the budget for more reading.
      shared_->wait(p->done,
                    [&] { return shared_->spare_cpu() && !cancelled() && shared_->advance_any(); });
      shared_->charge(-static_cast<int64_t>(p->out.size));
      f.held.fetch_sub(1, std::memory_order_relaxed);
      if (p->error) return fail(std::move(*p->error));
      if (cancelled()) return fail(cancelled_error());
      if (auto r = write_piece(name, *p); !r) return r;
      shared_->give_back(p->out.data);
      shared_->call_workers();  // the budget has room again
    }
  }

  Result<void> write_piece(const std::string& name, const Piece& p) {
    if (p.first) sums_ = {};
    sums_.crc = p.first ? p.out.crc : zip::crc_combine(sums_.crc, p.out.crc, p.out.size);
    sums_.compressed += p.out.data.size();
    sums_.size += p.out.size;
    if (p.first) {
      const bool whole = p.last;  // one piece: the header gets the sums at once
      if (auto r = writer_.begin_entry(name, whole ? &sums_ : nullptr); !r)
        return fail(entry_error(r.error()));
    }
    if (auto r = writer_.write_data(p.out.data); !r)
      return fail(file_creation_error(r.error().message()));
    if (p.last) {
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
  const ArchiveId archive_;
  CancelToken* const cancel_;  // may be null
  std::shared_ptr<Shared> shared_;
  size_t queued_ = 0;  // entries queued and not yet written
  zip::ZipWriter::Sums sums_;
};

class Archiver {
 public:
  Archiver(const ArchiveOptions& options, zip::ZipWriter& writer, ThreadPool& pool,
           ArchiveId archive, CancelToken* cancel)
      : pipeline_(writer, pool, options, archive, cancel), archive_(archive) {}

  // One walk item; false stops the walk.
  bool add(const WalkItem& item) {
    if (pipeline_.cancelled()) return keep(fail(cancelled_error()));
    switch (item.kind) {
      case WalkKind::Folder:
        return true;
      case WalkKind::Special:
        return skip_special(item.path);
      case WalkKind::File:
        // The listing says it is a file: the worker's open and fstat tell the rest.
        return keep(pipeline_.push(item.path, item.relative));
      case WalkKind::Link:
        break;
    }
    // Links are tested through: a link to a folder is neither followed nor
    // archived; a dangling one fails here; one to anything but a file is
    // never opened.
    struct stat st;
    if (stat(item.path.c_str(), &st) != 0)
      return stop(file_error(item.path, io_error(errno).message()));
    if (S_ISDIR(st.st_mode)) return true;
    if (!S_ISREG(st.st_mode)) return skip_special(item.path);
    if (archive_.is(st)) return true;  // the archive being written
    return keep(pipeline_.push(item.path, item.relative));
  }

  Result<void> finish() {
    if (error_) return fail(std::move(*error_));
    return pipeline_.drain();
  }

 private:
  bool skip_special(const std::string& path) {
    log::debug(kTarget, "Skipping {}: not a regular file", utf8::lossy(path));
    return true;
  }

  bool keep(Result<void> r) {
    if (r) return true;
    error_ = std::move(r.error());  // from the pipeline: earlier in walk order
    return false;
  }

  // Ends the walk with `e`, to be reported once the files before it are written.
  bool stop(Error e) {
    keep(pipeline_.push_error(std::move(e)));
    return false;
  }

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
  CancelToken* const cancel = current_cancel_token();
  if (cancel != nullptr && cancel->poll()) return fail(cancelled_error());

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
    Archiver archiver(options, writer, pool, ArchiveId{self.st_dev, self.st_ino}, cancel);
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
