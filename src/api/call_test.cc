// The shared channel and the cancellable waits, against servers in this
// process that never answer.
#include "api/call.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "api/clients.h"
#include "core/cancel.h"
#include "testing/completion_queue_next.h"

namespace tarn::api {
namespace {

using namespace std::chrono_literals;

// A gRPC server on 127.0.0.1. One that stalls takes connections and calls but
// answers none: a call stays open until the server stops. One that answers
// reads each call's messages to their end and replies "ok".
class TestServer {
 public:
  enum class Calls { Stall, Answer };

  explicit TestServer(Calls calls = Calls::Stall, int port = 0) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort(fmt::format("127.0.0.1:{}", port), grpc::InsecureServerCredentials(),
                             &port_);
    builder.RegisterAsyncGenericService(&service_);
    cq_ = builder.AddCompletionQueue();
    server_ = builder.BuildAndStart();
    poller_ = std::thread([this, calls] {
      if (calls == Calls::Answer) accept();
      void* tag = nullptr;
      bool ok = false;
      while (cq_->Next(&tag, &ok)) {
        if (calls == Calls::Answer) answer(static_cast<Call*>(tag), ok);
      }
    });
  }
  ~TestServer() { stop(); }

  void stop() {
    std::lock_guard lock(mu_);
    if (!server_) return;
    stopping_ = true;
    server_->Shutdown(std::chrono::system_clock::now());
    cq_->Shutdown();
    poller_.join();
    server_.reset();
  }

  int port() const { return port_; }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  struct Call {
    grpc::GenericServerContext context;
    grpc::GenericServerAsyncReaderWriter stream{&context};
    grpc::ByteBuffer request;
    enum { Accepted, Reading, Finished } step = Accepted;
  };

  void accept() {
    auto* call = new Call;
    service_.RequestCall(&call->context, &call->stream, cq_.get(), cq_.get(), call);
  }

  // On the poller: the next step of `call`, whose last one ended with `ok`.
  void answer(Call* call, bool ok) {
    if (call->step == Call::Accepted && ok) {
      accept();
      call->step = Call::Reading;
      call->stream.Read(&call->request, call);
    } else if (call->step == Call::Reading && ok) {
      call->stream.Read(&call->request, call);
    } else if (call->step == Call::Reading && !stopping_) {  // the client has sent all
      call->step = Call::Finished;
      grpc::Slice reply("ok");
      call->stream.WriteAndFinish(grpc::ByteBuffer(&reply, 1), grpc::WriteOptions(), grpc::Status::OK,
                                  call);
    } else {
      delete call;
    }
  }

  std::mutex mu_;
  std::atomic<bool> stopping_{false};  // no new operation once the queue shuts down
  int port_ = 0;
  grpc::AsyncGenericService service_;
  std::unique_ptr<grpc::ServerCompletionQueue> cq_;
  std::unique_ptr<grpc::Server> server_;
  std::thread poller_;
};

// Runs `fallback` unless the test is done within a generous time, so that a
// wait that fails to stop ends the test with a wrong result, not a hang.
class Watchdog {
 public:
  explicit Watchdog(std::function<void()> fallback)
      : thread_([this, fallback = std::move(fallback)] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, 20s, [this] { return done_; })) {
            fired_ = true;
            fallback();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Whether the fallback ran; call after the watched wait has returned.
  bool fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

TEST(GetChannel, ClientsShareOneConnectionWhileItIsUp) {
  auto server = std::make_unique<TestServer>();
  const int port = server->port();
  const std::string url = server->url();
  auto first = auth_client::get_channel(url);
  auto second = auth_client::get_channel(url);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(&first->state(), &second->state());

  // A connection that has gone is not handed out again: the next constructor
  // makes a new attempt and reports its failure. Wait for the close itself,
  // not for a time: gRPC's own backup poller would see it only every 5 s.
  server->stop();
  ASSERT_TRUE(first->wait_while_ready(60s)) << "the channel never noticed that its server stopped";
  Result<Channel> after_stop = auth_client::get_channel(url);
  ASSERT_FALSE(after_stop);
  EXPECT_EQ(after_stop.error().message(), "Failed to connect to endpoint " + url);

  // ... and a control plane that is back is reached by a new connection.
  server = std::make_unique<TestServer>(TestServer::Calls::Stall, port);
  auto again = auth_client::get_channel(url);
  ASSERT_TRUE(again) << again.error().report();
  EXPECT_NE(&again->state(), &first->state());
}

enum class Stop { OtherThread, OwnerPoll };

struct CancelCase {
  const char* name;
  bool upload;
  Stop stop;
};

// GoogleTest would print the case as its raw bytes, pointer included, and the
// test's listed name would then change with every build.
void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class CallCancel : public ::testing::TestWithParam<CancelCase> {};

TEST_P(CallCancel, AStalledCallEndsCancelled) {
  const CancelCase c = GetParam();
  TestServer server;
  auto channel = auth_client::get_channel(server.url());
  ASSERT_TRUE(channel) << channel.error().report();

  std::atomic<int> polls = 0;
  // The owner's poll says stop on its fifth look, after a few slices of waiting.
  CancelToken token = c.stop == Stop::OwnerPoll ? CancelToken([&] { return ++polls >= 5; })
                                                : CancelToken();
  std::thread canceller;
  if (c.stop == Stop::OtherThread) {
    canceller = std::thread([&] {
      std::this_thread::sleep_for(300ms);
      token.cancel();
    });
  }
  std::optional<CallResult<std::string>> result;
  bool stopped_by_watchdog = false;
  {
    Watchdog watchdog([&] { server.stop(); });
    CancelScope scope(&token);
    const AuthInterceptor interceptor("token");
    if (c.upload) {
      // Far more than the transport buffers: the stream stalls in a write.
      const std::string chunk(65536, 'x');
      int sent = 0;
      result = detail::client_streaming_call(
          *channel, interceptor, "/public.tarnpackage.v1.PackageService/UploadPackageData",
          [&]() -> Result<std::optional<std::string>> {
            if (++sent > 100'000) return std::optional<std::string>();
            return std::optional<std::string>(chunk);
          });
    } else {
      result = detail::unary_call(*channel, interceptor, "/public.space.v1.SpaceService/GetSpace", "");
    }
    stopped_by_watchdog = watchdog.fired();
  }
  if (canceller.joinable()) canceller.join();
  EXPECT_FALSE(stopped_by_watchdog) << "the call did not stop when cancelled";
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().code, Code::Cancelled) << result->error().display();
  EXPECT_EQ(result->error().message, "Call cancelled");
  if (c.stop == Stop::OwnerPoll) EXPECT_EQ(polls.load(), 5);
}

INSTANTIATE_TEST_SUITE_P(Waits, CallCancel,
                         ::testing::Values(CancelCase{"Unary", false, Stop::OtherThread},
                                           CancelCase{"Upload", true, Stop::OtherThread},
                                           CancelCase{"UnaryByPoll", false, Stop::OwnerPoll}),
                         [](const auto& info) { return std::string(info.param.name); });

// The call has ended in gRPC, OK, but its waiter has not been told when the
// cancel comes, so the cancel's stop runs after the end (as it does when a
// fork keeps the cancelling thread at the gate meanwhile, or the scheduler
// puts it aside): the call keeps its own result.
class CallEndedBeforeItsCancel : public ::testing::TestWithParam<CancelCase> {};

TEST_P(CallEndedBeforeItsCancel, KeepsItsResult) {
  const CancelCase c = GetParam();
  TestServer server(TestServer::Calls::Answer);
  auto channel = auth_client::get_channel(server.url());
  ASSERT_TRUE(channel) << channel.error().report();

  CancelToken token;
  std::optional<CallResult<std::string>> result;
  testing::CallEndHeld end;
  std::thread caller([&] {
    CancelScope scope(&token);
    const AuthInterceptor interceptor("token");
    if (c.upload) {
      int sent = 0;
      result = detail::client_streaming_call(
          *channel, interceptor, "/public.tarnpackage.v1.PackageService/UploadPackageData",
          [&]() -> Result<std::optional<std::string>> {
            if (++sent > 3) return std::optional<std::string>();
            return std::optional<std::string>("chunk");
          });
    } else {
      result = detail::unary_call(*channel, interceptor, "/public.space.v1.SpaceService/GetSpace", "");
    }
  });
  const bool ended = end.wait_until_held();
  token.cancel();
  end.release();
  caller.join();
  ASSERT_TRUE(ended) << "the call never ended";
  ASSERT_TRUE(*result) << result->error().display();
  EXPECT_EQ((*result)->message, "ok");
}

INSTANTIATE_TEST_SUITE_P(Calls, CallEndedBeforeItsCancel,
                         ::testing::Values(CancelCase{"Unary", false, Stop::OtherThread},
                                           CancelCase{"Upload", true, Stop::OtherThread}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GetChannelCancel, AConnectionWaitEndsWhenCancelled) {
  // Takes TCP connections (the kernel's backlog) but never speaks HTTP/2, so
  // the channel never becomes ready.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url = fmt::format("http://127.0.0.1:{}", ntohs(address.sin_port));

  CancelToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    token.cancel();
  });
  Result<Channel> channel = fail("not run");
  bool stopped_by_watchdog = false;
  {
    Watchdog watchdog([&] { shutdown(listener, SHUT_RDWR); });
    CancelScope scope(&token);
    channel = auth_client::get_channel(url);
    stopped_by_watchdog = watchdog.fired();
  }
  canceller.join();
  close(listener);
  EXPECT_FALSE(stopped_by_watchdog) << "the connection wait did not stop when cancelled";
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error().message(), "Failed to connect to endpoint " + url);
  ASSERT_NE(channel.error().source(), nullptr);
  EXPECT_EQ(channel.error().source()->message(), "cancelled");
}

}  // namespace
}  // namespace tarn::api
