// Tests of what happens when the system refuses a thread. The test forks a
// child (a death test) that becomes a user id no other process runs as, so
// that RLIMIT_NPROC counts the child's own threads alone (root is never
// limited), and then allows itself a few threads more than it has.
#pragma once

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace tarn::testing {

inline constexpr uid_t kFirstOwnUser = 0x40000000u;

// True when this process may become such a user: root, with those ids mapped.
inline bool may_limit_threads() {
  if (geteuid() != 0) return false;
  std::ifstream map("/proc/self/uid_map");
  for (uint64_t inside, outside, count; map >> inside >> outside >> count;) {
    if (inside <= kFirstOwnUser && kFirstOwnUser + (1u << 23) <= inside + count) return true;
  }
  return false;
}

// Becomes a user of its own, named by the process id; false when refused.
// With `keep_root`, root stays the saved user, so that seteuid(0) gives back
// root's access to files once the threads are limited (the limit counts the
// real user's threads; with root's rights back, the process is exempt).
inline bool become_user_of_its_own(bool keep_root = false) {
  const uid_t uid = kFirstOwnUser + static_cast<uid_t>(getpid());
  return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 &&
         setresuid(uid, uid, keep_root ? 0 : uid) == 0;
}

// Threads of this process, as the kernel counts them.
inline size_t threads_now() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  }
  return 0;
}

// Waits for the process to be back to `count` threads: a joined thread
// leaves the kernel's count a moment after the join.
inline bool settle_threads(size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (threads_now() > count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Lets the process, now at `base` threads, start `extra` more.
inline bool allow_threads(size_t base, size_t extra) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NPROC, &limit) != 0) return false;
  limit.rlim_cur = base + extra;
  return setrlimit(RLIMIT_NPROC, &limit) == 0;
}

// Ends the child: status 0 for an empty `why`, else 1 with `why` on stderr,
// where the death test shows it.
[[noreturn]] inline void exit_with(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::fflush(stderr);
  _exit(why.empty() ? 0 : 1);
}

}  // namespace tarn::testing
