// gRPC across fork(): forks back to back, in bursts and from two threads at
// once, with calls idle and in flight, against a server in another process.
// Each case runs in a process of its own (a death test re-executes the test
// binary), since fork support must be set up before gRPC first starts.
#include "api/call.h"

#include <dlfcn.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "api/fork_gate.h"
#include "api/grpc_internals.h"
#include "core/cancel.h"
#include "core/fiber.h"
#include "core/fork.h"
#include "testing/completion_queue_next.h"

// gRPC's executor publishes its thread count before the queues it refers to
// exist, and nothing in gRPC orders that against a thread that hands it work
// meanwhile. The fork steps must therefore stop and start gRPC's threads only
// while no other thread is inside gRPC; the completion threads, which poll in
// grpc_completion_queue_next, are the ones that could be. This binary's own
// definitions of the two functions stand in for gRPC's (the dynamic linker
// binds gRPC's calls to them; the first is in testing/completion_queue_next.cc)
// and count every start or stop of the executors that overlaps a poll.
namespace overlap = tarn::testing::overlap;

// grpc_core::Executor::SetThreading(bool), a member function.
extern "C" __attribute__((visibility("default"))) void executor_set_threading(void* self, bool threaded) __asm__(
    "_ZN9grpc_core8Executor12SetThreadingEb");
extern "C" void executor_set_threading(void* self, bool threaded) {
  using Set = void (*)(void*, bool);
  static const auto set = reinterpret_cast<Set>(dlsym(RTLD_NEXT, "_ZN9grpc_core8Executor12SetThreadingEb"));
  ++overlap::switching;
  if (overlap::polling > 0) ++overlap::seen;
  set(self, threaded);
  if (overlap::polling > 0) ++overlap::seen;
  --overlap::switching;
}

namespace tarn::api {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAnswered = "/test.Fork/Answered";
constexpr const char* kStalled = "/test.Fork/Stalled";

// Answers every call with an empty message, but those to kStalled, which it
// keeps open. Runs until the process ends.
[[noreturn]] void serve(int report_fd) {
  grpc::AsyncGenericService service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterAsyncGenericService(&service);
  auto cq = builder.AddCompletionQueue();
  auto server = builder.BuildAndStart();
  (void)!write(report_fd, &port, sizeof port);
  close(report_fd);

  struct Call {
    grpc::GenericServerContext context;
    grpc::GenericServerAsyncReaderWriter stream{&context};
    grpc::ByteBuffer request;
    int step = 0;  // 0: accepted, 1: read, 2: finished
  };
  auto accept = [&] {
    auto* call = new Call;
    service.RequestCall(&call->context, &call->stream, cq.get(), cq.get(), call);
  };
  accept();
  void* tag = nullptr;
  bool ok = false;
  while (cq->Next(&tag, &ok)) {
    auto* call = static_cast<Call*>(tag);
    if (call->step == 0) {
      if (!ok) break;
      accept();
      call->step = 1;
      if (call->context.method() == kStalled) continue;  // never answered
      call->stream.Read(&call->request, call);
    } else if (call->step == 1 && ok) {
      call->step = 2;
      grpc::Slice empty("");
      call->stream.WriteAndFinish(grpc::ByteBuffer(&empty, 1), grpc::WriteOptions(), grpc::Status::OK,
                                  call);
    } else {
      delete call;
    }
  }
  _exit(0);
}

// Starts the server in a child process that ends with this one; its URL.
std::string start_server() {
  int fds[2];
  if (pipe(fds) != 0) return "";
  const pid_t parent = getpid();
  if (fork() == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    close(fds[0]);
    serve(fds[1]);
  }
  close(fds[1]);
  int port = 0;
  const bool got = read(fds[0], &port, sizeof port) == sizeof port;
  close(fds[0]);
  return got ? fmt::format("http://127.0.0.1:{}", port) : "";
}

bool answered_call(const std::string& url) {
  auto channel = auth_client::get_channel(url);
  if (!channel) return false;
  return detail::unary_call(*channel, AuthInterceptor("token"), kAnswered, "").has_value();
}

// Forks a child that ends at once, or first makes a call of its own (its exit
// status says whether the call succeeded).
pid_t fork_child(const std::string& url, bool calls) {
  const pid_t child = fork();
  if (child == 0) _exit(!calls || answered_call(url) ? 0 : 1);
  return child;
}

// Whether `child` ended well within a generous time; a child left hanging is
// killed.
bool reap(pid_t child) {
  if (child < 0) return false;
  int status = 0;
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(1ms);
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  std::fprintf(stderr, "a child was still running after 30 s\n");
  return false;
}

// Calls on threads of their own until stop(): `stalled` calls in flight for
// the whole time, and calls made and answered one after another on two
// threads.
class CallsUnderway {
 public:
  CallsUnderway(const std::string& url, int stalled) {
    for (int i = 0; i < stalled; ++i) {
      threads_.emplace_back([this, url] {
        CancelScope scope(&stop_);
        auto channel = auth_client::get_channel(url);
        if (channel) (void)detail::unary_call(*channel, AuthInterceptor("token"), kStalled, "");
      });
    }
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this, url] {
        while (!stop_.cancelled()) (answered_call(url) ? answered : failed).fetch_add(1);
      });
    }
  }

  void stop() {
    stop_.cancel();
    for (auto& t : threads_) t.join();
  }

  std::atomic<int> answered{0}, failed{0};

 private:
  CancelToken stop_;
  std::vector<std::thread> threads_;
};

// The stress itself: the process's exit status is the result (0: pass).
[[noreturn]] void fork_under_load() {
  alarm(240);  // a hang ends the process, and the test, with a signal
  const std::string url = start_server();
  if (url.empty()) _exit(10);
  start_grpc_for_fork();
  CallsUnderway calls(url, 4);

  std::atomic<int> bad{0};
  // Back to back, every tenth child making a call.
  for (int i = 0; i < 80; ++i) bad += !reap(fork_child(url, i % 10 == 0));
  // In bursts of eight, reaped only after the burst.
  for (int burst = 0; burst < 8; ++burst) {
    std::vector<pid_t> children;
    for (int i = 0; i < 8; ++i) children.push_back(fork_child(url, i == 0));
    for (pid_t child : children) bad += !reap(child);
  }
  // From two threads at once.
  auto forker = [&] {
    for (int i = 0; i < 40; ++i) bad += !reap(fork_child(url, i % 10 == 0));
  };
  std::thread a(forker), b(forker);
  a.join();
  b.join();

  calls.stop();
  const bool parent_ok = answered_call(url);
  std::fprintf(stderr, "children failed: %d; calls answered: %d, failed: %d; parent's last call: %s\n",
               bad.load(), calls.answered.load(), calls.failed.load(), parent_ok ? "ok" : "failed");
  _exit(bad == 0 && calls.failed == 0 && calls.answered > 0 && parent_ok ? 0 : 1);
}

TEST(ForkGate, ForksBackToBackInBurstsAndFromTwoThreadsWhileCallsRun) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // GCC 12's sanitizer runtimes do not hold their own locks across fork(): a
  // child forked while another thread was inside the runtime's allocator
  // waits on that lock for ever. The plain build runs this test.
  GTEST_SKIP() << "the sanitizer runtime deadlocks children of a multithreaded fork";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fork_under_load(), ::testing::ExitedWithCode(0), "");
}

// Forks while calls are answered on two threads and others stay open: gRPC's
// executor threads, which each fork stops and starts again, never change
// while a completion thread polls. The process's exit status is the result.
[[noreturn]] void fork_while_polling() {
  alarm(180);
  const std::string url = start_server();
  if (url.empty()) _exit(10);
  start_grpc_for_fork();
  if (find_grpc_internals(grpc_version_string()) == nullptr) _exit(11);
  CallsUnderway calls(url, 2);
  int bad = 0;
  int rounds_with_calls = 0;
  for (int i = 0; i < 30; ++i) {
    bad += !reap(fork_child(url, false));
    // Calls go on between forks, so that the completion threads are busy
    // when a fork ends and the calls take passes again.
    const int before = calls.answered.load();
    for (int wait = 0; wait < 2000 && calls.answered.load() < before + 2; ++wait) {
      std::this_thread::sleep_for(1ms);
    }
    rounds_with_calls += calls.answered.load() >= before + 2;
  }
  calls.stop();
  std::fprintf(stderr, "overlaps: %d; children failed: %d; calls answered: %d, failed: %d; rounds with calls: %d\n",
               overlap::seen.load(), bad, calls.answered.load(), calls.failed.load(), rounds_with_calls);
  _exit(overlap::seen == 0 && bad == 0 && calls.failed == 0 && rounds_with_calls > 0 ? 0 : 1);
}

TEST(ForkGate, GrpcThreadsChangeOnlyWhileNoCompletionThreadPolls) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtime deadlocks children of a multithreaded fork";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fork_while_polling(), ::testing::ExitedWithCode(0), "");
}

// A gRPC that started before fork support was set up (as one of another
// version would be left alone): the parent goes on, and a forked child is
// refused gRPC with a clear error instead of sharing the parent's.
[[noreturn]] void fork_without_support() {
  alarm(120);
  const std::string url = start_server();
  if (url.empty()) _exit(10);
  grpc_init();
  start_grpc_for_fork();
  if (!answered_call(url)) _exit(11);
  const pid_t child = fork();
  if (child == 0) {
    auto channel = auth_client::get_channel(url);
    const bool refused = !channel && channel.error().report().find(
                                         "gRPC could not be prepared when this process was forked") !=
                                         std::string::npos;
    _exit(refused ? 0 : 12);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) _exit(13);
  _exit(answered_call(url) ? 0 : 14);
}

TEST(ForkGate, WithoutForkSupportAChildIsRefusedGrpc) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fork_without_support(), ::testing::ExitedWithCode(0), "");
}

// A fiber that comes to the gate while a fork is under way parks there: the
// other fibers of its worker run on. On one CPU, so that both fibers share
// the only worker. A thread holds a pass, so that the fork keeps the gate
// closed while it waits for it; meanwhile the thread spawns the fiber that
// wants a pass and then its neighbour, which must run before the fork ends.
// The process's exit status is the result.
[[noreturn]] void fiber_at_the_closed_gate() {
  alarm(120);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(10);
  start_grpc_for_fork();
  std::atomic<bool> warm{false};  // the worker starts before the fork
  if (!fiber::spawn([&] { warm = true; })) _exit(11);
  while (!warm) std::this_thread::sleep_for(1ms);

  static std::atomic<bool> closed{false};
  add_waker([] { closed = true; });
  std::atomic<bool> entered{false};    // the first fiber got its pass
  std::atomic<bool> neighbour{false};  // the second fiber ran
  std::atomic<bool> held{false};
  bool ran_during_fork = false;
  std::thread holder([&] {
    GatePass pass;
    held = true;
    while (!closed) std::this_thread::sleep_for(1ms);
    (void)fiber::spawn([&] {
      GatePass wants;
      entered = true;
    });
    (void)fiber::spawn([&] { neighbour = true; });
    for (int i = 0; i < 10000 && !neighbour; ++i) std::this_thread::sleep_for(1ms);
    ran_during_fork = neighbour;
  });
  while (!held) std::this_thread::sleep_for(1ms);
  const pid_t child = fork();
  if (child == 0) _exit(0);
  holder.join();
  int status = 0;
  waitpid(child, &status, 0);
  for (int i = 0; i < 10000 && !entered; ++i) std::this_thread::sleep_for(1ms);
  std::fprintf(stderr, "the neighbour ran during the fork: %d; the first fiber entered: %d\n",
               ran_during_fork, entered.load());
  _exit(ran_during_fork && entered ? 0 : 1);
}

TEST(ForkGate, AFiberAtTheClosedGateLeavesItsWorkerToTheOthers) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtime deadlocks children of a multithreaded fork";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fiber_at_the_closed_gate(), ::testing::ExitedWithCode(0), "");
}

TEST(GrpcInternals, FoundOnlyForTheVersionTheyWereWrittenFor) {
  EXPECT_STREQ(grpc_version_string(), kGrpcCoreVersion.data())
      << "the fork steps need checking against this gRPC";
  EXPECT_NE(find_grpc_internals(kGrpcCoreVersion), nullptr);
  EXPECT_EQ(find_grpc_internals("30.0.0"), nullptr);
  EXPECT_EQ(find_grpc_internals(""), nullptr);
}

}  // namespace
}  // namespace tarn::api
