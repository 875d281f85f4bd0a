#include "job/artifact.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/cancel.h"
#include "core/thread_pool.h"
#include "testing/scratch_dir.h"
#include "testing/thread_limit.h"

namespace tarn::artifact {
namespace {

using testing::ScratchDir;

// Hands out no URL (every file counts as stored), optionally slowly, and
// records how many answers were being prepared at once. `during` runs inside
// each request, given its number (1, 2, ...), before the answer.
class FakeService : public ArtifactService {
 public:
  explicit FakeService(std::chrono::milliseconds delay = {}, std::function<void(int)> during = {})
      : delay_(delay), during_(std::move(during)) {}

  std::expected<api::artifact::GetArtifactUploadUrlsResponse, api::Status> get_artifact_upload_urls(
      const std::vector<std::string>& hashes) const override {
    const int now = ++in_flight_;
    for (int seen = max_in_flight_.load(); now > seen && !max_in_flight_.compare_exchange_weak(seen, now);) {
    }
    if (during_) during_(++begun_);
    std::this_thread::sleep_for(delay_);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(hashes);
      threads_.insert(std::this_thread::get_id());
    }
    --in_flight_;
    api::artifact::GetArtifactUploadUrlsResponse reply;
    reply.add_upload_urls()->set_sha256_hash("not-the-requested-hash");  // used all the same
    return reply;
  }

  std::vector<std::vector<std::string>> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int max_in_flight() const { return max_in_flight_; }
  // The threads that asked for URLs.
  std::set<std::thread::id> threads() const {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  std::chrono::milliseconds delay_;
  std::function<void(int)> during_;
  mutable std::atomic<int> begun_{0};
  mutable std::atomic<int> in_flight_{0};
  mutable std::atomic<int> max_in_flight_{0};
  mutable std::mutex mu_;
  mutable std::vector<std::vector<std::string>> requests_;
  mutable std::set<std::thread::id> threads_;
};

// Files "f0", "f1", ... holding their own names.
std::vector<ArtifactInfo> small_files(const ScratchDir& dir, int count) {
  std::vector<ArtifactInfo> artifacts;
  for (int i = 0; i < count; ++i) {
    const std::string name = "f" + std::to_string(i);
    artifacts.push_back({dir.write(name, name), name});
  }
  return artifacts;
}

constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(ArtifactText, StoreErrorMessage) {
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {"<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>", "Access Denied"},
      {"<Message>first</Message><Message>second</Message>", "first"},
      {"<Message>to the end", "to the end"},
      {"plain text", "plain text"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(store_error_message(c.body), c.message) << c.body;
}

TEST(ArtifactText, RedactUrl) {
  struct Case {
    const char* url;
    const char* redacted;
  } cases[] = {
      {"https://s3.example/b/k?X-Amz-Signature=abc&X-Amz-Credential=d",
       "https://s3.example/b/k?<redacted>"},
      {"https://s3.example/b/k#frag", "https://s3.example/b/k?<redacted>"},
      {"https://s3.example/b/k", "https://s3.example/b/k"},
      {"http://user:secret@s3.example/b/k?sig", "http://<redacted>@s3.example/b/k?<redacted>"},
      {"http://a@b:pw@s3.example:9000", "http://<redacted>@s3.example:9000"},
      {"user:secret@s3.example/b", "<redacted>@s3.example/b"},  // curl assumes http://
      {"https://s3.example/b/a@k", "https://s3.example/b/a@k"},
      {"https://s3.example/b/k?u@v", "https://s3.example/b/k?<redacted>"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_url(c.url), c.redacted) << c.url;
}

TEST(ArtifactText, ShownUrlEscapesControls) {
  using namespace std::string_literals;
  EXPECT_EQ(shown_url("http://h/a\r\nX-Injected: 1\t\x7f\xc2\x85\xff?q=\n"s),
            "http://h/a\\r\\nX-Injected: 1\\t\\u{7f}\\u{85}\xef\xbf\xbd?<redacted>");
  EXPECT_EQ(shown_url("http://h/a\0b?sig"s), "http://h/a\\0b?<redacted>");
  EXPECT_EQ(shown_url("http://u:p@h/\xc3\xa9"), "http://<redacted>@h/\xc3\xa9");
}

TEST(ArtifactText, Checksum) {
  ScratchDir dir;
  auto hashed = hash_file(dir.write("empty", ""));
  ASSERT_TRUE(hashed);
  EXPECT_EQ(hashed->first, kEmptySha);
  EXPECT_EQ(base64(hashed->second.data(), hashed->second.size()),
            "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
}

// Cancelled before it starts or a few pieces in (the token's poll function
// answers on the hashing thread), hashing a large file ends there.
TEST(ArtifactText, CancellingEndsTheHash) {
  ScratchDir dir;
  const auto file = dir.write("large.bin", "");
  std::filesystem::resize_file(file, 64 << 20);  // sparse: cheap to make, long to hash all the same
  for (const int look : {1, 4}) {
    int seen = 0;
    CancelToken token([&] { return ++seen >= look; });
    CancelScope scope(&token);
    auto hashed = hash_file(file);
    ASSERT_FALSE(hashed) << look;
    EXPECT_EQ(hashed.error().message(), "Failed to read file for hashing: " + file.string()) << look;
    ASSERT_NE(hashed.error().source(), nullptr);
    EXPECT_EQ(hashed.error().source()->message(), "Operation canceled (os error 125)") << look;
    EXPECT_EQ(seen, look);  // no look after the one that said stop
  }
}

TEST(ArtifactUpload, EmptyListMakesNoCall) {
  auto service = std::make_shared<FakeService>();
  auto map = ArtifactUploader(service).parallel_upload_artifacts({});
  ASSERT_TRUE(map);
  EXPECT_TRUE(map->empty());
  EXPECT_TRUE(service->requests().empty());
}

TEST(ArtifactUpload, OneRequestPerFileAndTheLaterPathWins) {
  ScratchDir dir;
  auto service = std::make_shared<FakeService>();
  std::vector<ArtifactInfo> artifacts = {
      {dir.write("a/x.txt", "first"), "x.txt"},
      {dir.write("empty", ""), "empty"},
      {dir.write("b/x.txt", "second"), "x.txt"},
  };
  auto map = ArtifactUploader(service).parallel_upload_artifacts(artifacts);
  ASSERT_TRUE(map) << map.error().report();
  const auto second = hash_file(dir / "b/x.txt")->first;
  EXPECT_EQ(*map, (std::map<std::string, std::string>{{"empty", kEmptySha}, {"x.txt", second}}));
  const auto requests = service->requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) EXPECT_EQ(r.size(), 1u);
}

TEST(ArtifactUpload, UnreadableFileStopsBeforeTheMap) {
  ScratchDir dir;
  auto service = std::make_shared<FakeService>();
  const auto missing = dir / "gone.txt";
  auto map = ArtifactUploader(service).parallel_upload_artifacts({{dir.write("ok", "ok"), "ok"}, {missing, "gone"}});
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error().report(),
            "Failed to spawn artifact upload tasks\nFailed to open file for hashing: " + missing.string() +
                "\nNo such file or directory (os error 2)");
}

TEST(ArtifactUpload, UploadsInFlightStayWithinTheBound) {
  ScratchDir dir;
  // The first request is held until a second one has begun, so that the
  // overlap is seen however the threads happen to be scheduled.
  std::mutex mu;
  std::condition_variable arrival;
  int arrived = 0;
  auto service = std::make_shared<FakeService>(std::chrono::milliseconds(20), [&](int n) {
    std::unique_lock lock(mu);
    ++arrived;
    arrival.notify_all();
    if (n == 1) arrival.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= 2; });
  });
  const std::vector<ArtifactInfo> artifacts = small_files(dir, 40);
  auto map = ArtifactUploader(service, 4).parallel_upload_artifacts(artifacts);
  ASSERT_TRUE(map) << map.error().report();
  EXPECT_EQ(map->size(), 40u);
  EXPECT_LE(service->max_in_flight(), 4);
  EXPECT_GE(service->max_in_flight(), 2);
}

TEST(ArtifactUpload, CancelledUploadsDoNotBegin) {
  ScratchDir dir;
  // Cancelled while the third request is being answered: besides it, only the
  // one the other upload worker may already have begun can follow.
  CancelToken token;
  auto service = std::make_shared<FakeService>(std::chrono::milliseconds(5), [&](int n) {
    if (n == 3) token.cancel();
  });
  const std::vector<ArtifactInfo> artifacts = small_files(dir, 40);
  Result<std::map<std::string, std::string>> map;
  {
    CancelScope scope(&token);
    map = ArtifactUploader(service, 2).parallel_upload_artifacts(artifacts);
  }
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error().message(), "Failed to wait for artifact upload tasks to complete");
  EXPECT_LE(service->requests().size(), 4u);
}

TEST(ArtifactUpload, AHashTheCancelStopsEndsAsCancelledNotAsAFailure) {
  ScratchDir dir;
  // The second file is a pipe: its hash is held in its open until the first
  // file's request, which cancels only once that hash is under way and then
  // lets it read on.
  const auto pipe = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  CancelToken token;
  bool hash_was_under_way = false;
  auto service = std::make_shared<FakeService>(std::chrono::milliseconds(0), [&](int n) {
    if (n != 1) return;
    int fd = -1;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    hash_was_under_way = fd >= 0;
    token.cancel();
    if (fd >= 0) {
      EXPECT_EQ(::write(fd, "x", 1), 1);
      ::close(fd);
    }
  });
  Result<std::map<std::string, std::string>> map;
  {
    CancelScope scope(&token);
    map = ArtifactUploader(service, 2).parallel_upload_artifacts(
        {{dir.write("f", "f"), "f"}, {pipe, "pipe"}});
  }
  ASSERT_TRUE(hash_was_under_way);
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error().message(), "Failed to wait for artifact upload tasks to complete");
}

TEST(ArtifactUpload, ConcurrentCallsShareOneThreadBudget) {
  ScratchDir dir;
  const std::vector<ArtifactInfo> artifacts = small_files(dir, 40);
  // Four calls that would each run 16 uploads: together they have the
  // budget's threads and their own. The first requests are held until that
  // many are in flight, so the peak is reached whatever the scheduling; a
  // second round shows the threads were given back.
  constexpr int kCalls = 4;
  constexpr int kWorkers = static_cast<int>(kMaxExtraUploadThreads) + kCalls;
  for (int round = 0; round < 2; ++round) {
    std::mutex mu;
    std::condition_variable arrival;
    int arrived = 0;
    auto service = std::make_shared<FakeService>(std::chrono::milliseconds(0), [&](int) {
      std::unique_lock lock(mu);
      ++arrived;
      arrival.notify_all();
      arrival.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= kWorkers; });
    });
    std::vector<Result<std::map<std::string, std::string>>> maps(kCalls);
    std::vector<std::thread> calls;
    for (int c = 0; c < kCalls; ++c) {
      calls.emplace_back(
          [&, c] { maps[c] = ArtifactUploader(service).parallel_upload_artifacts(artifacts); });
    }
    for (std::thread& t : calls) t.join();
    for (const auto& map : maps) {
      ASSERT_TRUE(map) << map.error().report();
      EXPECT_EQ(map->size(), 40u);
    }
    EXPECT_EQ(service->max_in_flight(), kWorkers) << "round " << round;
  }
}

// In a child process: allowed only `extra` threads more than it has, every
// call still uploads every file, on the threads it could start and its own.
[[noreturn]] void upload_with_few_threads(const std::vector<ArtifactInfo>& artifacts) {
  using namespace testing;
  if (!become_user_of_its_own()) exit_with("cannot become a user of its own");
  ThreadPool::shared();  // the hashing threads, before the limit
  const size_t base = threads_now();
  for (const size_t extra : {0, 1, 5}) {
    if (!settle_threads(base)) exit_with("threads left running");
    if (!allow_threads(base, extra)) exit_with("setrlimit failed");
    auto service = std::make_shared<FakeService>();
    auto map = ArtifactUploader(service).parallel_upload_artifacts(artifacts);
    const std::string label = "with " + std::to_string(extra) + " threads more: ";
    if (!map) exit_with(label + map.error().report());
    if (map->size() != artifacts.size()) exit_with(label + std::to_string(map->size()) + " files");
    const auto threads = service->threads();
    if (threads.size() > extra + 1) exit_with(label + std::to_string(threads.size()) + " threads");
    if (extra == 0 && !threads.contains(std::this_thread::get_id())) exit_with(label + "not the caller");
  }
  exit_with("");
}

TEST(ArtifactUpload, WorkerThreadsTheSystemRefusesLeaveTheUploadsToTheOthers) {
  if (!testing::may_limit_threads()) GTEST_SKIP() << "needs root, to run as a user of its own";
  ScratchDir dir;
  const std::vector<ArtifactInfo> artifacts = small_files(dir, 40);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // readable by that user
  EXPECT_EXIT(upload_with_few_threads(artifacts), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarn::artifact
