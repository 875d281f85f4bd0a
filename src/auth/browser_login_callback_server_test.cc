/*
 * Tests the callback server's query decoding and its HTTP behaviour end to end. The pure tests
 * feed tables of inputs to parse_exp, parse_query and token_from_query. The server tests build a
 * Running fixture, send requests through a client that sends paths verbatim, then move the server
 * into receive() and check the TokenData or error kind. Later tests cover the
 * TARN_LOGIN_TIMEOUT_SECS timeout, cancellation through CancelScope, stopping while a handler is
 * blocked (observed through /proc/net/tcp), and start-up under a thread limit in a child process.
 */
#include "auth/browser_login_callback_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/cancel.h"
#include "core/io_error.h"
#include "testing/thread_limit.h"

namespace tarn::auth {
namespace {

// Only plain digits with at most one leading '+' are read. Leading zeros are fine, and the first
// value past 2^64-1 is refused rather than wrapped.
TEST(CallbackQuery, ReadsExpAsAnUnsignedDecimal) {
  struct Case {
    const char* text;
    std::optional<uint64_t> value;
  } cases[] = {
      {"5", 5},
      {"+5", 5},
      {"0005", 5},
      {"0", 0},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++5", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"0x10", std::nullopt},
  };
  // The streamed text names the failing case and quotes it, so inputs padded with blanks stay
  // visible.
  for (const Case& c : cases) EXPECT_EQ(parse_exp(c.text), c.value) << "'" << c.text << "'";
}

TEST(CallbackQuery, DecodesLikeAFormAndKeepsTheLastRepeatedKey) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* query;
    Map expected;
  } cases[] = {
      {"", {}},
      {"&&", {}},
      {"token=a+b&exp=5", {{"token", "a b"}, {"exp", "5"}}},
      {"token=a%2Bb%20c", {{"token", "a+b c"}}},
      {"t%6Fken=x", {{"token", "x"}}},
      {"token=x&token=y&token=z", {{"token", "z"}}},
      {"token&exp=", {{"token", ""}, {"exp", ""}}},
      {"a=1=2", {{"a", "1=2"}}},
      {"a=%&b=%4&c=%zz&d=100%", {{"a", "%"}, {"b", "%4"}, {"c", "%zz"}, {"d", "100%"}}},
      {"a=%E2%82%AC", {{"a", "\xe2\x82\xac"}}},
      {"a=%FF%FEx&b=%C3", {{"a", "\xef\xbf\xbd\xef\xbf\xbdx"}, {"b", "\xef\xbf\xbd"}}},
      {"a=%ED%A0%80", {{"a", "\xef\xbf\xbd"}}},  // no surrogates
      {"a=\xff", {{"a", "\xef\xbf\xbd"}}},
      {"a=%00", {{"a", std::string(1, '\0')}}},
  };
  // These cases show that empty pairs are skipped and keys are decoded like values. A bare key
  // maps to "", and only the first '=' splits a pair. A stray or malformed '%' is kept literally,
  // each invalid or surrogate-encoding sequence becomes one replacement character, and %00 yields
  // a real NUL byte.
  for (const Case& c : cases) EXPECT_EQ(parse_query(c.query), c.expected) << c.query;

  // "%2B5" decodes to "+5", which parse_exp accepts, and an empty token still counts as present.
  EXPECT_EQ(token_from_query("exp=%2B5&token="), (TokenData{"", 5}));
  // Of the two exp values the last one, 2, is used.
  EXPECT_EQ(token_from_query("token=t&exp=1&exp=2"), (TokenData{"t", 2}));
  // The last exp value, "x", is unreadable, and the earlier valid value is already overwritten, so
  // there is no result.
  EXPECT_EQ(token_from_query("token=t&exp=2&exp=x"), std::nullopt);
  // Keys match case-sensitively, so "Token" leaves the token missing.
  EXPECT_EQ(token_from_query("Token=t&exp=2"), std::nullopt);
}

// A running server and a client for it. Paths are sent exactly as written.
struct Running {
  // The result of create() is dereferenced unchecked, so a failed start breaks the test at once.
  // The client connects to the port the system picked.
  Running() : server(*BrowserLoginCallbackServer::create()), client("127.0.0.1", server.port()) {
    // With URL encoding off, percent escapes and '+' reach the server untouched, which the
    // decoding checks depend on.
    client.set_url_encode(false);
    // The connect and read limits (seconds) make a hung server fail the test instead of stalling
    // it.
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
  }
  BrowserLoginCallbackServer server;
  httplib::Client client;
};

// Requests that miss the route or use another method are answered without ending the wait; only
// the final GET is taken.
TEST(CallbackServer, OnlyAUsableCallbackOnTheRouteEndsTheWait) {
  Running r;
  // A path other than "/" gets an empty 404 even when its query is a valid callback.
  auto res = r.client.Get("/favicon.ico?token=t&exp=5");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "");

  // POST and HEAD on the route are refused with 405 and do not count as the callback.
  res = r.client.Post("/?token=t&exp=5", "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 405);
  EXPECT_EQ(res->body, "HTTP method not allowed");

  res = r.client.Head("/?token=t&exp=5");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 405);

  // '+' decodes to a blank and %2B to '+'. Of the two exp values the last, 7, wins.
  res = r.client.Get("/?token=a%2Bb+c&exp=%2B5&exp=7");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
  // receive() needs an rvalue, so the server is moved. The callback arrived before the call, so
  // the wait finds it already there.
  auto token = std::move(r.server).receive();
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(*token, (TokenData{"a+b c", 7}));
}

TEST(CallbackServer, ACallbackWithoutAUsableTokenIsAnswered400AndEndsTheLogin) {
  // Each path lacks a usable token or exp. Each gets a fresh server because the first callback
  // ends that server's login.
  for (const char* path : {"/", "/?", "/?exp=5", "/?token=a", "/?token=a&exp=-1",
                           "/?token=a&exp=1.5", "/?token=a&exp=", "/?token=a&exp=99999999999999999999",
                           "/?TOKEN=a&exp=5"}) {
    Running r;
    auto res = r.client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 400) << path;
    EXPECT_EQ(res->body, "") << path;
    auto token = std::move(r.server).receive();
    ASSERT_FALSE(token) << path;
    // The bad request is answered 400 with an empty body and still ends the wait, with
    // NoTokenProvided rather than a timeout.
    EXPECT_TRUE(token.error().is(kNoTokenProvided));
    EXPECT_EQ(token.error().message(), "no token provided in request");
  }
}

// A foreign Origin is refused with 403 even when the query is a valid callback. Preflights are
// answered only for the two allowed origins and only for GET.
TEST(CallbackServer, CorsAllowsTheTwoDashboardsAndRefusesOthers) {
  Running r;
  auto res = r.client.Get("/?token=t&exp=5", {{"Origin", "https://evil.example"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(res->body, "CORS request forbidden: origin not allowed");

  // A GET preflight from an allowed origin echoes that origin and allows exactly GET.
  res = r.client.Options("/", {{"Origin", "http://localhost:3000"},
                               {"Access-Control-Request-Method", "GET"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "http://localhost:3000");
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Methods"), "GET");

  // Asking for request headers is answered, but none is allowed.
  res = r.client.Options("/", {{"Origin", "http://localhost:3000"},
                               {"Access-Control-Request-Method", "GET"},
                               {"Access-Control-Request-Headers", "x-custom"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The preflight still succeeds, but no Allow-Headers header is sent, so the browser will not
  // send the custom header.
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Headers"));

  res = r.client.Options("/", {{"Origin", "http://localhost:3000"},
                               {"Access-Control-Request-Method", "DELETE"}});
  ASSERT_TRUE(res);
  // A preflight for any method other than GET is refused.
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(res->body, "CORS request forbidden: method not allowed");

  res = r.client.Options("/", {{"Origin", "https://evil.example"},
                               {"Access-Control-Request-Method", "GET"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);

  // A GET from the other allowed origin is the callback that ends the wait, and the answer echoes
  // that origin.
  res = r.client.Get("/?token=t&exp=5", {{"Origin", "https://app.sorvane.cloud"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "https://app.sorvane.cloud");
  auto token = std::move(r.server).receive();
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, (TokenData{"t", 5}));
}

TEST(CallbackServer, ListensOnTheIpv4LoopbackOnlyAndStopsAfterTheWait) {
  Running r;
  uint16_t port = r.server.port();
  httplib::Client other("127.0.0.2", port);
  other.set_connection_timeout(2);
  EXPECT_FALSE(other.Get("/")) << "reachable on another address";

  // Oversized and odd requests are answered, not fatal.
  auto res = r.client.Get("/?token=" + std::string(20000, 'x') + "&exp=5");
  ASSERT_TRUE(res);
  // A 20000-byte target goes over the server's URI limit. It is answered 414 and does not end the
  // wait.
  EXPECT_EQ(res->status, 414);
  std::string big(6000, 'y');
  // The token starts with a lone %C3 byte, which becomes one replacement character followed by the
  // rest. This request ends the wait.
  res = r.client.Get("/?exp=5&token=%C3" + big);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  auto token = std::move(r.server).receive();
  ASSERT_TRUE(token);
  EXPECT_EQ(token->token, "\xef\xbf\xbd" + big);
  // Once receive() has returned the server is stopped, so a further request gets no response at
  // all.
  EXPECT_FALSE(r.client.Get("/?token=t&exp=5")) << "still serving after the wait";
}

TEST(CallbackServer, GivesUpAfterTheTimeOut) {
  ::setenv("TARN_LOGIN_TIMEOUT_SECS", "1", 1);
  // The variable is read during create(), so it is set only around that call; the server keeps its
  // one-second wait.
  auto server = BrowserLoginCallbackServer::create();
  ::unsetenv("TARN_LOGIN_TIMEOUT_SECS");
  ASSERT_TRUE(server);
  EXPECT_EQ(server->timeout(), std::chrono::seconds(1));
  auto token = std::move(*server).receive();
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().is(kCallbackServerTimeout));
  EXPECT_EQ(token.error().message(), "timeout waiting for token: deadline has elapsed");
  // The timeout error wraps a source error carrying only the deadline text.
  ASSERT_NE(token.error().source(), nullptr);
  EXPECT_EQ(token.error().source()->message(), "deadline has elapsed");

  // Without the variable the 30-second default applies. This server is dropped without calling
  // receive().
  EXPECT_EQ(BrowserLoginCallbackServer::create()->timeout(), std::chrono::seconds(30));
}

TEST(CallbackServer, ACancelEndsTheWaitAndStopsTheServer) {
  Running r;
  int polls = 0;
  // The poll function reports a cancel only on its third call, so receive() must poll repeatedly
  // while waiting.
  CancelToken token([&] { return ++polls == 3; });
  CancelScope scope(&token);
  auto token_data = std::move(r.server).receive();
  ASSERT_FALSE(token_data);
  EXPECT_TRUE(token_data.error().is(kCallbackServerIo));
  EXPECT_EQ(token_data.error().message(), "error in callback server: " + io_error(ECANCELED).message());
  // Exactly three polls show that the wait stops polling as soon as the cancel is seen.
  EXPECT_EQ(polls, 3);
  // A cancel also stops the server, not just the wait.
  EXPECT_FALSE(r.client.Get("/?token=t&exp=5")) << "still serving after the cancel";
}

TEST(CallbackServer, ACancelFromAnotherThreadWakesTheWait) {
  Running r;
  // This token has no poll function and is cancelled only by cancel(). receive() must wake on that
  // call well before its 30-second timeout.
  CancelToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    token.cancel();
  });
  CancelScope scope(&token);
  auto token_data = std::move(r.server).receive();
  canceller.join();
  ASSERT_FALSE(token_data);  // cancelled, not timed out
  EXPECT_EQ(token_data.error().message(), "error in callback server: " + io_error(ECANCELED).message());
}

// Whether the server's end of the connection from local socket `fd` has read
// everything sent to it, as the kernel's table of TCP sockets shows. Until
// then a request may still sit in the listening socket's backlog, where a
// server that stops resets it instead of answering it.
bool server_has_read_everything_from(int fd) {
  sockaddr_in ours{}, theirs{};
  socklen_t length = sizeof ours;
  // Our socket is the client's end, and its peer is the server's accepted socket. The row to find
  // has the server's address as local and ours as remote.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &length) != 0) return false;
  length = sizeof theirs;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &length) != 0) return false;
  // The kernel writes an address as its 32 bits in host order, then the port.
  auto end = [](const sockaddr_in& a) {
    // s_addr is printed as the integer it holds in memory, which matches the kernel's formatting
    // of the same value. The port is converted to host order first.
    return fmt::format("{:08X}:{:04X}", a.sin_addr.s_addr, ntohs(a.sin_port));
  };
  const std::string server_end = end(theirs), client_end = end(ours);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues;
    // The fifth column holds the two queue sizes. The state and later columns are not used.
    fields >> slot >> local_address >> remote_address >> state >> queues;
    // Queues are "unsent:unread" byte counts in hexadecimal.
    if (local_address == server_end && remote_address == client_end) {
      // The part after ':' is the server socket's unread byte count, which must be zero.
      return queues.ends_with(":00000000");
    }
  }
  // A table that cannot be read, or has no matching row, counts as not yet read.
  return false;
}

TEST(CallbackServer, DroppingTheServerReleasesAWaitingCallback) {
  struct Socket {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ~Socket() { close(fd); }
  } second;
  ASSERT_GE(second.fd, 0);
  // A 20-second receive bound keeps the final blocking reads from hanging the test if no answer
  // ever comes.
  const timeval bound{20, 0};
  ASSERT_EQ(setsockopt(second.fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
  {
    Running r;
    // This first callback takes the server's only slot, so any later callback cannot be accepted.
    auto res = r.client.Get("/?token=first&exp=5");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);

    // The slot is full, so the second callback waits in its handler until the
    // server goes away: it must be there, not queued, when the server stops.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(r.server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A raw socket lets the test send the second request without waiting for its answer.
    ASSERT_EQ(connect(second.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET /?token=second&exp=5 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(send(second.fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Poll every 5 ms, for up to 20 seconds, until the server's handler has taken the whole
    // request.
    while (!server_has_read_everything_from(second.fd) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(server_has_read_everything_from(second.fd)) << "the second callback never reached the server";
    char byte;
    // A non-blocking peek that returns -1 means no byte has arrived yet, so the handler is still
    // held.
    EXPECT_EQ(recv(second.fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK), -1) << "answered while the slot was full";
  }
  // Leaving the scope destroyed the server without receive(), which must release the held handler
  // so that it answers.
  std::string reply;
  char buffer[512];
  // Read until the server closes the connection, or until an error or the receive bound ends the
  // loop.
  for (ssize_t n; (n = recv(second.fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
  // The released handler answers 500 instead of leaving the connection unanswered.
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 500 ")) << reply;
}

// In a child process allowed only a few threads more than it has, more on
// each attempt: until the server has all its threads, creating it fails with
// the system's refusal and leaves nothing running; then it serves.
[[noreturn]] void start_with_few_threads() {
  using namespace testing;
  // The thread limit only makes sense for a user with no other processes.
  if (!become_user_of_its_own()) exit_with("cannot become a user of its own");
  const size_t base = threads_now();
  // The only acceptable failure is CallbackServer wrapping the system's EAGAIN refusal.
  const std::string refused = "error in callback server: " + io_error(EAGAIN).message();
  // Each attempt allows one more thread, up to 16 more.
  for (size_t extra = 0; extra <= 16; ++extra) {
    // Before each attempt the thread count must be back at base, which proves a failed start left
    // no thread behind.
    if (!settle_threads(base)) exit_with("threads left running after " + std::to_string(extra - 1));
    if (!allow_threads(base, extra)) exit_with("setrlimit failed");
    auto server = BrowserLoginCallbackServer::create();
    const std::string label = "with " + std::to_string(extra) + " threads more: ";
    if (!server) {
      if (!server.error().is(kCallbackServerIo) || server.error().message() != refused) {
        exit_with(label + server.error().report());
      }
      // A refused start is expected while too few threads are allowed; try again with one more.
      continue;
    }
    // With no extra thread allowed, a successful start means the server used no thread of its own.
    if (extra == 0) exit_with(label + "started");
    httplib::Client client("127.0.0.1", server->port());
    auto res = client.Get("/?token=t&exp=5");
    if (!res || res->status != 200) exit_with(label + "callback not answered");
    auto token = std::move(*server).receive();
    if (!token || *token != TokenData{"t", 5}) exit_with(label + "no token");
    // Exit code 0 is what EXPECT_EXIT checks for success.
    exit_with("");
  }
  // Reached only if even 16 extra threads were not enough.
  exit_with("never started");
}

TEST(CallbackServer, ThreadsTheSystemRefusesFailTheStartCleanly) {
  if (!testing::may_limit_threads()) GTEST_SKIP() << "needs root, to run as a user of its own";
  // The check runs in a child process, so the user change and the thread limit never touch the
  // test process.
  EXPECT_EXIT(start_with_few_threads(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarn::auth
