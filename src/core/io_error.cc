/*
 * Turns errno values into IoError values, with the system's text followed by "(os error N)", and
 * reports with them from loops that write a whole buffer or read a whole regular file. Each reader
 * builds on the one before it: read_named_regular_file makes a missing file an error, and
 * read_text_file adds a UTF-8 check.
 */
#include "core/io_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/utf8.h"

namespace tarn {

Error io_error(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may not be in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return Error(fmt::format("{} (os error {})", text, errnum), "IoError");
}

Result<> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may take only part of the buffer, so the taken prefix is dropped and the rest is
    // retried; an interrupted call is simply repeated.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::optional<std::string>> read_regular_file(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) return fail(io_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  // O_NONBLOCK keeps the open from waiting if the path has become a named pipe since the stat.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return fail(io_error(errno));
  }
  // The path may have been swapped between the look and the open: what is
  // read is what the descriptor is, checked again.
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  if (err != 0) {
    ::close(fd);
    return fail(io_error(err));
  }
  std::string data;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      ::close(fd);
      return fail(io_error(err));
    }
    // A zero read is end of file, so an empty file yields an empty string, not nullopt.
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Result<std::string> read_named_regular_file(const std::string& path) {
  auto data = read_regular_file(path);
  if (!data) return fail(std::move(data.error()));
  if (*data) return std::move(**data);
  struct stat st;
  // A second lookup gives the reason nothing was there; if the path exists by now, ENOENT is
  // reported.
  return fail(io_error(::stat(path.c_str(), &st) != 0 ? errno : ENOENT));
}

Result<std::string> read_text_file(const std::string& path) {
  auto text = read_named_regular_file(path);
  if (!text) return text;
  if (!utf8::valid(*text)) return fail(Error("stream did not contain valid UTF-8", "IoError"));
  return text;
}

}  // namespace tarn
