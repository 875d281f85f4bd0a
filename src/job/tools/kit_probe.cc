// kit_probe: submits one job described in JSON through the software kit's
// client, as the Python classes do, and prints the outcome.
//
//   kit_probe JOB.json
//
// JOB.json: {"name": "demo", "python_version": "3.11", "function": "f",
//   "code": "def f(): ...", "callable": false, "includes": ["data"],
//   "requirements": ["numpy==1.26.4"], "environ": {"K": "V"},
//   "args": [["key", "value"], ...], "cancel_when": "/path/to/trigger"}
// "cancel_when" cancels the run's token from another thread once that file
// exists, so that a test cancels at the step it has seen begin. The run goes
// on a fiber, as the Python classes' submissions do.
//
// Prints "ok" (exit 0), or "error: " and the error chain, outermost first,
// one message per line (exit 1); 64 for misuse.
//
//   kit_probe --hash FILE...
//
// Hashes the files through the artifact uploader with a stand-in service
// that reports every file as stored (no network), for bench/artifacts:
// prints "files=N bytes=B seconds=S".
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <filesystem>
#include <string_view>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/condition.h"
#include "core/fiber.h"
#include "job/artifact.h"
#include "job/client.h"

namespace {

class StoredEverything : public tarn::artifact::ArtifactService {
 public:
  std::expected<tarn::api::artifact::GetArtifactUploadUrlsResponse, tarn::api::Status> get_artifact_upload_urls(
      const std::vector<std::string>& hashes) const override {
    tarn::api::artifact::GetArtifactUploadUrlsResponse reply;
    reply.add_upload_urls()->set_sha256_hash(hashes.at(0));
    return reply;
  }
};

int hash_only(int argc, char** argv) {
  using namespace tarn::artifact;
  std::vector<ArtifactInfo> artifacts;
  uintmax_t bytes = 0;
  for (int i = 2; i < argc; ++i) {
    artifacts.push_back({argv[i], std::to_string(i)});
    bytes += std::filesystem::file_size(argv[i]);
  }
  const ArtifactUploader uploader(std::make_shared<const StoredEverything>());
  const auto start = std::chrono::steady_clock::now();
  auto map = uploader.parallel_upload_artifacts(artifacts);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!map) {
    std::printf("error: %s\n", map.error().report().c_str());
    return 1;
  }
  std::printf("files=%zu bytes=%ju seconds=%.6f\n", artifacts.size(), bytes, took.count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarn;
  if (argc > 2 && std::string_view(argv[1]) == "--hash") return hash_only(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: kit_probe JOB.json\n");
    return 64;
  }
  nlohmann::json spec;
  try {
    std::ifstream in(argv[1]);
    spec = nlohmann::json::parse(in);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kit_probe: %s\n", e.what());
    return 64;
  }

  job::TarnJob job;
  const std::string function = spec.value("function", "main");
  const std::string code = spec.value("code", "");
  job.main = spec.value("callable", false) ? job::TarnFunction::callable(function, code)
                                           : job::TarnFunction::code(function, code);
  job.name = spec.value("name", "demo");
  job.env = job::TarnEnv::new_(spec.value("python_version", "3.11"));
  job.env.include(spec.value("includes", std::vector<std::string>{}));
  job.env.pip_install(spec.value("requirements", std::vector<std::string>{}));
  job.env.environ = spec.value("environ", std::map<std::string, std::string>{});
  std::vector<job::TarnFunctionArg> args;
  for (const auto& pair : spec.value("args", nlohmann::json::array())) {
    args.push_back({pair.at(0).get<std::string>(), pair.at(1).get<std::string>()});
  }

  auto client = job::TarnClient::try_default();
  if (!client) {
    std::printf("error: %s\n", client.error().report().c_str());
    return 1;
  }
  CancelToken token;
  std::atomic<bool> finished{false};
  std::thread canceller;
  if (spec.contains("cancel_when")) {
    const std::filesystem::path trigger = spec["cancel_when"].get<std::string>();
    canceller = std::thread([&token, &finished, trigger] {
      while (!finished.load() && !std::filesystem::exists(trigger)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      token.cancel();
    });
  }
  std::optional<Result<>> outcome;
  std::mutex mu;
  Condition ended;
  auto started = fiber::spawn([&] {
    auto result = client->run(job, std::move(args), token);
    std::lock_guard lock(mu);
    outcome = std::move(result);
    ended.notify_all();
  });
  if (!started) {
    std::printf("error: %s\n", started.error().report().c_str());
    return 1;
  }
  {
    std::unique_lock lock(mu);
    ended.wait(lock, [&] { return outcome.has_value(); });
  }
  finished.store(true);
  if (canceller.joinable()) canceller.join();
  if (!*outcome) {
    std::printf("error: %s\n", outcome->error().report().c_str());
    return 1;
  }
  std::printf("ok\n");
  return 0;
}
