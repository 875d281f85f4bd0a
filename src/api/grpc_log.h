// gRPC core and libprotobuf write to stderr on their own; their records go
// through our logger instead, at debug level at most. Internal to api.
#pragma once

namespace tarn::api {

// Installs the routing; later calls do nothing.
void route_grpc_logs();

// gRPC reports a refusal to prepare for a fork only in its log. Called with
// true before asking it to prepare, on the forking thread; called with false
// afterwards, it returns whether gRPC refused meanwhile.
bool watch_fork_refusal(bool start);

}  // namespace tarn::api
