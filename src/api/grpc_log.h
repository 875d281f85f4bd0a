// gRPC core and libprotobuf write to stderr on their own; their records go
// through our logger instead, at debug level at most. Internal to api.
#pragma once

namespace tarn::api {

// Installs the routing; later calls do nothing.
void route_grpc_logs();

// Asks gRPC to prepare for a fork (grpc_prefork) on this thread; whether it
// refused. gRPC tells of a refusal only in its log, at info level: such
// records pass for the moment. When it refuses, `on_refusal` (if given) runs
// at once on this thread, still inside gRPC's call and with the execution
// context that gRPC made for it, while gRPC's threads may still make theirs.
bool prepare_grpc_for_fork(void (*on_refusal)());

}  // namespace tarn::api
