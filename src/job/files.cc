#include "job/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "core/io_error.h"
#include "core/paths.h"

namespace tarn::job {

namespace fs = std::filesystem;

// Two line feeds, then the block; stored as 223 bytes.
constexpr std::string_view kClosingBlock =
    "\n\n"
    "if __name__ == \"__main__\":\n"
    "    import sys\n"
    "\n"
    "    args = {}\n"
    "    for i in range(1, len(sys.argv), 2):\n"
    "        param = sys.argv[i].removeprefix(\"--\")\n"
    "        value = sys.argv[i+1]\n"
    "        args[param] = value\n"
    "\n"
    "    main(**args)\n";
static_assert(kClosingBlock.size() == 223);
const std::string_view kRunnerClosingBlock = kClosingBlock;

namespace {

constexpr std::string_view kRunnerHead = "\"\"\"GENERATED TARN SOURCE. DO NOT MODIFY.\"\"\"\n\n";

Error errno_error() { return io_error(errno); }

// Whether the copy must stop: its operation was cancelled. Looked at before
// each entry and each buffer of a file, so that a cancelled copy of a large
// include ends within a buffer; off the token's own thread it is one atomic
// load.
bool stop_asked(CancelToken* cancel) { return cancel != nullptr && cancel->poll(); }

Error cancelled_error() { return io_error(ECANCELED); }

// Closes a descriptor on every exit path.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Closes now, reporting a failure (the last write-back of the data).
  Result<> close() {
    const int f = std::exchange(fd, -1);
    if (::close(f) != 0) return fail(errno_error());
    return {};
  }
};

// Folders created with 0777 before the file-creation mask; existing ones accepted.
Result<> create_folders(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(io_error(ec.value()));
  return {};
}

// $TMPDIR/tarn and $TMPDIR/tarn_env sit in a folder that other users may
// write to: one of them could plant a link there, or own the folder, and
// swap the job's files before they are packaged. So the folder is created
// private when missing and used only when it is a real folder (not a link)
// of this user's; the descriptor returned is the folder that was checked.
Result<int> open_own_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(temp_folder_error(errno, folder.native()));
  }
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (dir.fd < 0) {
    // A link (ELOOP) or a file (ENOTDIR) in its place: not ours to use.
    if (errno != ELOOP && errno != ENOTDIR) return fail(temp_folder_error(errno, folder.native()));
  } else if (::fstat(dir.fd, &st) != 0) {
    return fail(temp_folder_error(errno, folder.native()));
  }
  if (dir.fd < 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail("The temporary folder " + path_debug(folder.native()) +
                " is not a folder owned by the current user; set TMPDIR to a folder of your own");
  }
  return std::exchange(dir.fd, -1);
}

// A new folder "<name>-XXXXXX" (mode 0700, X random) inside the open folder
// `dir` (at `path`, for messages), as mkdtemp makes one, but relative to the
// descriptor: what was checked is where it lands. Returns the new folder's name.
Result<std::string> make_private_folder_in(int dir, const fs::path& path, const std::string& name) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char noise[6];
    if (::getrandom(noise, sizeof noise, 0) != static_cast<ssize_t>(sizeof noise)) return fail(errno_error());
    std::string candidate = name + "-";
    for (const unsigned char byte : noise) candidate += kLetters[byte % (sizeof kLetters - 1)];
    if (::mkdirat(dir, candidate.c_str(), 0700) == 0) return candidate;
    if (errno != EEXIST) break;
  }
  return fail(temp_folder_error(errno, (path / (name + "-XXXXXX")).native()));
}

// $TMPDIR/<first>/<seconds>-XXXXXX, private to this call.
Result<fs::path> fresh_folder(std::string_view first) {
  const fs::path temp = temp_dir();
  std::error_code ec;
  fs::create_directories(temp, ec);
  if (ec) return fail(temp_folder_error(ec.value(), temp.native()));
  const fs::path parent = temp / std::string(first);
  auto dir = open_own_folder(parent);
  if (!dir) return fail(std::move(dir.error()));
  const Fd parent_fd(*dir);
  const std::time_t now = std::time(nullptr);
  if (now < 0) return fail("second time provided was later than self");
  auto name = make_private_folder_in(parent_fd.fd, parent, std::to_string(now));
  if (!name) return fail(std::move(name.error()));
  return parent / *name;
}

// A new file at `path` (an existing one is replaced, never written through:
// the name may not be followed as a link).
Result<int> create_new_file(const fs::path& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0 && errno == EEXIST) {
    if (::unlink(path.c_str()) != 0) return fail(errno_error());
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  }
  if (fd < 0) return fail(errno_error());
  return fd;
}

// Copies the bytes and permission bits of the regular file `src` to `dst`.
Result<> copy_regular_file(const fs::path& src, const fs::path& dst, CancelToken* cancel) {
  if (stop_asked(cancel)) return fail(cancelled_error());
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.fd < 0) return fail(errno_error());
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return fail(errno_error());
  if (!S_ISREG(st.st_mode)) return {};  // replaced by something else since it was examined
  const mode_t mode = st.st_mode & 07777;
  auto out_fd = create_new_file(dst, 0600);
  if (!out_fd) return fail(std::move(out_fd.error()));
  Fd out(*out_fd);
  // Off the stack: a buffer this size has no place on a fiber's.
  constexpr size_t kBuffer = 65536;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kBuffer);
  for (;;) {
    if (stop_asked(cancel)) return fail(cancelled_error());
    const ssize_t n = ::read(in.fd, buffer.get(), kBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error());
    }
    if (n == 0) break;
    if (auto w = write_all(out.fd, std::string_view(buffer.get(), static_cast<size_t>(n))); !w) return w;
  }
  if (::fchmod(out.fd, mode) != 0) return fail(errno_error());
  return out.close();
}

// Status with links followed; false when the path names nothing: missing,
// unexaminable, or holding a NUL byte, where the system would act on the
// part before it (a path "secret\0.txt" must never reach "secret").
bool stat_follow(std::string_view path, struct stat& st) {
  if (path.find('\0') != std::string_view::npos) return false;
  return ::stat(std::string(path).c_str(), &st) == 0;
}

Result<> copy_into(const fs::path& file, const fs::path& folder, CancelToken* cancel) {
  const fs::path name = file.filename();
  if (name.empty() || name == "." || name == "..") {
    return fail("couldn't get file name from src: " + path_debug(file.native()));
  }
  return copy_regular_file(file, folder / name, cancel);
}

using FolderId = std::pair<dev_t, ino_t>;

FolderId folder_id(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// What ends a copy that follows folder links: the source folders on the way
// down to the current one (meeting one again is a link cycle), and the
// folders the copy made (an include that holds the destination would chase
// its own growth). Any other folder is copied, however often it is reached.
struct CopyWalk {
  CancelToken* cancel;  // of the operation the copy is part of; may be null
  std::vector<FolderId> ancestors;
  std::set<FolderId> made;

  bool stops_at(const FolderId& id) const {
    return made.contains(id) || std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end();
  }
};

Result<> copy_folder_entries(const fs::path& src, const fs::path& dst, CopyWalk& walk);

// Copies the folder `src` (whose status is `st`) to `dst`.
Result<> copy_folder(const fs::path& src, const struct stat& st, const fs::path& dst, CopyWalk& walk) {
  if (auto made = create_folders(dst); !made) return made;
  struct stat dst_st {};
  if (::stat(dst.c_str(), &dst_st) == 0) walk.made.insert(folder_id(dst_st));
  walk.ancestors.push_back(folder_id(st));
  auto copied = copy_folder_entries(src, dst, walk);
  walk.ancestors.pop_back();
  return copied;
}

Result<> copy_folder_entries(const fs::path& src, const fs::path& dst, CopyWalk& walk) {
  DIR* dir = ::opendir(src.c_str());
  if (dir == nullptr) return fail(errno_error());
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return fail(errno_error());
      break;
    }
    if (stop_asked(walk.cancel)) return fail(cancelled_error());
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path from = src / name;
    const fs::path to = dst / name;
    struct stat est {};
    if (!stat_follow(from.native(), est)) continue;  // a dangling link names nothing
    if (S_ISREG(est.st_mode)) {
      if (auto c = copy_regular_file(from, to, walk.cancel); !c) return c;
    } else if (S_ISDIR(est.st_mode) && !walk.stops_at(folder_id(est))) {
      if (auto c = copy_folder(from, est, to, walk); !c) return c;
    }
  }
  return {};
}

}  // namespace

Result<std::string> runner_source(const TarnFunction& main) {
  auto code = main.get_code();
  if (!code) return fail(std::move(code.error()));
  std::string text(kRunnerHead);
  text += *code;
  text += "\n\nmain = ";
  text += main.name;
  text += "\n\n";
  text += kClosingBlock;
  text += "\n";
  return text;
}

namespace env {

Result<> copy(const fs::path& src, const fs::path& dst) {
  CancelToken* const cancel = current_cancel_token();
  if (stop_asked(cancel)) return fail(cancelled_error());
  struct stat st {};
  if (!stat_follow(src.native(), st)) return {};
  if (S_ISREG(st.st_mode)) return copy_into(src, dst, cancel);
  if (S_ISDIR(st.st_mode)) {
    CopyWalk walk{cancel, {}, {}};
    return copy_folder(src, st, dst, walk);
  }
  return {};
}

}  // namespace env

PathKind path_kind(std::string_view path) {
  struct stat st {};
  if (!stat_follow(path, st)) return PathKind::Nothing;
  if (S_ISREG(st.st_mode)) return PathKind::File;
  if (S_ISDIR(st.st_mode)) return PathKind::Folder;
  return PathKind::Other;
}

Result<fs::path> to_tmp_dir(const TarnEnv& environment) {
  auto folder = fresh_folder("tarn");
  if (!folder) return folder;
  for (const std::string& include : environment.includes) {
    // Only names that exist as a file or folder are copied; the rest are skipped.
    if (auto copied = env::copy(include, *folder); !copied) return fail(std::move(copied.error()));
  }
  return folder;
}

Result<std::pair<fs::path, fs::path>> create_runner_files(const TarnJob& job) {
  auto folder = fresh_folder("tarn_env");
  if (!folder) return fail(std::move(folder.error()));
  const fs::path init = *folder / "__init__.py";
  const fs::path runner = *folder / "runner.py";

  auto init_fd = create_new_file(init, 0666);
  if (!init_fd) return fail(std::move(init_fd.error()));
  if (auto closed = Fd(*init_fd).close(); !closed) return fail(std::move(closed.error()));

  auto runner_fd = create_new_file(runner, 0666);
  if (!runner_fd) return fail(std::move(runner_fd.error()));
  Fd out(*runner_fd);
  // The head goes out before the function's text is asked for, so a Callable
  // main leaves a runner.py holding the first two lines.
  if (auto w = write_all(out.fd, kRunnerHead); !w) return fail(std::move(w.error()));
  auto text = runner_source(job.main);
  if (!text) return fail(std::move(text.error()));
  if (auto w = write_all(out.fd, std::string_view(*text).substr(kRunnerHead.size())); !w) {
    return fail(std::move(w.error()));
  }
  if (auto closed = out.close(); !closed) return fail(std::move(closed.error()));
  return std::pair{init, runner};
}

}  // namespace tarn::job
