/* Preloaded into a kit's process by tests: every file call on a path under
 * $SLOW_DISK (opens, reads of files opened there, mkdtemp) waits
 * $SLOW_DISK_MS first, as on a disk that a loaded machine keeps busy. At exit
 * it says on stderr how many calls it slowed, so that a test can tell it was
 * in effect. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static atomic_int slowed;

static int under(const char* path) {
  const char* top = getenv("SLOW_DISK");
  return path != NULL && top != NULL && *top != '\0' && strncmp(path, top, strlen(top)) == 0;
}

static void wait_a_while(void) {
  const char* ms = getenv("SLOW_DISK_MS");
  const long n = ms != NULL ? atol(ms) : 300;
  struct timespec t = {n / 1000, (n % 1000) * 1000000L};
  nanosleep(&t, NULL);
  ++slowed;
}

static void maybe_path(const char* path) {
  if (under(path)) wait_a_while();
}

static void maybe_fd(int fd) {
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return;
  target[n] = '\0';
  maybe_path(target);
}

#define REAL(name)                  \
  static __typeof__(&name) real_##name; \
  if (real_##name == NULL) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

static mode_t mode_of(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char* path, int flags, ...) {
  REAL(open);
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_of(flags, ap);
  va_end(ap);
  maybe_path(path);
  return real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  REAL(open64);
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_of(flags, ap);
  va_end(ap);
  maybe_path(path);
  return real_open64(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  REAL(openat);
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_of(flags, ap);
  va_end(ap);
  maybe_path(path);
  return real_openat(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  REAL(openat64);
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_of(flags, ap);
  va_end(ap);
  maybe_path(path);
  return real_openat64(dir, path, flags, mode);
}

ssize_t read(int fd, void* buf, size_t n) {
  REAL(read);
  maybe_fd(fd);
  return real_read(fd, buf, n);
}

ssize_t pread(int fd, void* buf, size_t n, off_t at) {
  REAL(pread);
  maybe_fd(fd);
  return real_pread(fd, buf, n, at);
}

ssize_t pread64(int fd, void* buf, size_t n, off_t at) {
  REAL(pread64);
  maybe_fd(fd);
  return real_pread64(fd, buf, n, at);
}

char* mkdtemp(char* tmpl) {
  REAL(mkdtemp);
  maybe_path(tmpl);
  return real_mkdtemp(tmpl);
}

__attribute__((destructor)) static void say_how_many(void) {
  if (getenv("SLOW_DISK") != NULL) fprintf(stderr, "slow disk: %d calls slowed\n", slowed);
}
