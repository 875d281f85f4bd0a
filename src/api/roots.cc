#include "api/roots.h"

#include "api/fork_gate.h"

#include <dirent.h>
#include <unistd.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "core/blocking.h"
#include "core/single_flight.h"

namespace tarn::api {
namespace {

// Files already read, by device and inode: the certificate folder links the
// same file under several names, and may hold the bundle itself.
using Seen = std::set<std::pair<dev_t, ino_t>>;

// Every certificate of a PEM file, re-encoded; unreadable entries are skipped.
// With `first_only`, stops at the first certificate read (a presence check).
int append_certificates(const std::string& path, std::string& pem, Seen& seen, bool first_only) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  if (!seen.emplace(st.st_dev, st.st_ino).second) return 0;
  BIO* in = BIO_new_file(path.c_str(), "r");
  if (in == nullptr) return 0;
  BIO* out = BIO_new(BIO_s_mem());
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
    if (PEM_write_bio_X509(out, cert) == 1) ++count;
    X509_free(cert);
    if (first_only && count > 0) break;
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(out, &data);
  if (len > 0) pem.append(data, static_cast<size_t>(len));
  BIO_free(out);
  BIO_free(in);
  return count;
}

int append_directory(const std::string& dir, std::string& pem, Seen& seen, bool first_only) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  int count = 0;
  while (const dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    count += append_certificates(dir + "/" + name, pem, seen, first_only);
    if (first_only && count > 0) break;
  }
  closedir(d);
  return count;
}

int read_roots(std::string& pem, bool first_only) {
  int count = 0;
  Seen seen;
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  if (file != nullptr || dir != nullptr) {
    if (file != nullptr) count += append_certificates(file, pem, seen, first_only);
    if (dir != nullptr && !(first_only && count > 0)) {
      // Like OpenSSL, a colon-separated list of folders.
      std::string_view rest = dir;
      while (true) {
        const size_t colon = rest.find(':');
        const std::string one(rest.substr(0, colon));
        if (!one.empty()) count += append_directory(one, pem, seen, first_only);
        if (colon == std::string_view::npos || (first_only && count > 0)) break;
        rest.remove_prefix(colon + 1);
      }
    }
  } else {
    count += append_certificates(X509_get_default_cert_file(), pem, seen, first_only);
    if (count == 0) count += append_directory(X509_get_default_cert_dir(), pem, seen, first_only);
  }
  return count;
}

struct RootsCache {
  std::mutex mu;
  std::string key;
  std::optional<Result<std::string>> full;
  std::optional<bool> any;
  // One read at a time: callers that come meanwhile wait for it rather than
  // read the files again. A forked child never waits for its parent's,
  // whose thread it does not have, and reads anew.
  SingleFlight reading;

  // Forgets what was read under other settings. Called with `mu` held.
  void rekey(std::string new_key) {
    if (new_key == key) return;
    key = std::move(new_key);
    full.reset();
    any.reset();
  }
};

// Never destroyed: used until exit. A forked child keeps what its parent
// read: the cache is used only under a pass of the fork gate, so no thread
// holds its lock at a fork, nor OpenSSL's locks for reading certificates,
// which the child would find held for good.
RootsCache* g_roots = new RootsCache;

// The cache's answer for the current settings (`answer` looks it up, under
// the cache's lock), else `read`'s, which `keep` stores. One caller reads at
// a time, on a thread of the blocking pool: the files may take long on a
// busy disk, and a fiber's thread is its neighbours' too. Callers that come
// meanwhile wait for that read, outside the gate (a fiber parks), and look
// again.
template <class T>
T cached(const std::function<std::optional<T>(RootsCache&)>& answer, const std::function<T()>& read,
         const std::function<void(RootsCache&, const T&)>& keep) {
  const std::string key = roots_key();
  RootsCache& cache = *g_roots;
  const auto known = [&]() -> std::optional<T> {
    GatePass pass;
    std::lock_guard lock(cache.mu);
    cache.rekey(key);
    return answer(cache);
  };
  while (true) {
    if (std::optional<T> value = known()) return std::move(*value);
    SingleFlight::Turn turn = cache.reading.begin();
    if (!turn.mine()) continue;
    // The read before this turn may have kept the answer since the look.
    if (std::optional<T> value = known()) return std::move(*value);
    T value = run_blocking([&] {
      GatePass pass;
      return read();
    });
    {
      GatePass pass;
      std::lock_guard lock(cache.mu);
      cache.rekey(key);
      keep(cache, value);
    }
    turn.done();
    return value;
  }
}

}  // namespace

std::string roots_key() {
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  return std::string(file ? "f:" : "-") + (file ? file : "") + '\0' + (dir ? "d:" : "-") +
         (dir ? dir : "");
}

Result<std::string> load_root_certificates() {
  return cached<Result<std::string>>(
      [](RootsCache& cache) { return cache.full; },
      [] {
        std::string pem;
        if (read_roots(pem, false) == 0) return Result<std::string>(fail("no native root CA certificates found"));
        return Result<std::string>(std::move(pem));
      },
      [](RootsCache& cache, const Result<std::string>& full) { cache.full = full; });
}

bool has_root_certificate() {
  return cached<bool>(
      [](RootsCache& cache) -> std::optional<bool> {
        if (cache.full) return cache.full->has_value();
        return cache.any;
      },
      [] {
        std::string pem;
        return read_roots(pem, true) > 0;
      },
      [](RootsCache& cache, const bool& any) { cache.any = any; });
}

}  // namespace tarn::api
