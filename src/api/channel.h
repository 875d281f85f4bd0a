// The channel to the control plane: one HTTP/2 connection to the host and
// port of an http (plain text) or https (TLS over the system's root
// certificates) URL, connected when first made. The process keeps it open and
// every client for the same URL and trust settings shares it, so a command
// pays for one connection however many clients it builds. No time-out,
// keep-alive, retry or proxy; received messages are not limited by the
// transport (calls check the size themselves).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "api/roots.h"  // the certificates the channel trusts
#include "core/error.h"

namespace tarn::api {

struct ChannelState;  // the gRPC channel behind it; see call.cc

// A handle; copies share the connection.
class Channel {
 public:
  explicit Channel(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {}
  const std::string& url() const;
  ChannelState& state() const { return *state_; }

  // Waits until the connection is no longer ready, or `limit` passes; whether
  // it went.
  bool wait_while_ready(std::chrono::milliseconds limit) const;

 private:
  std::shared_ptr<ChannelState> state_;
};

// Starts gRPC so that the process may fork: a child gets gRPC afresh and
// opens connections of its own, never touching the parent's; and starts the
// threads that complete calls. Call it before any thread uses a channel, where nothing else changes the environment (the
// module does, under the interpreter lock, when it loads the network layer);
// later calls do nothing.
void start_grpc_for_fork();

}  // namespace tarn::api

namespace tarn::auth_client {

// The connected channel to `url`: the one already open when it is still
// connected, else a new one, connected now. The wait for the connection stops
// when the thread's cancel token says so. Errors:
//   "Failed to create channel at path <url>" over the parser's error (not a URL);
//   the TLS set-up's error alone (no root certificates, no host, a Unix socket);
//   "Failed to connect to endpoint <url>" over the transport error (or over
//   "cancelled").
Result<api::Channel> get_channel(std::string_view url);

// Starts connecting to `url` without waiting, so that the connection is made
// while the caller does other work; the next get_channel for it takes the
// channel over, waiting for the connection if it is still being made. Does
// nothing when a channel is open already, and reports nothing: get_channel
// reports what fails.
void connect_ahead(std::string_view url);

}  // namespace tarn::auth_client
