// Opens the network layer on first use (see src/net/entry.cc).
#pragma once

#include <string>
#include <vector>

namespace tarn::py {

struct NetOutcome {
  int status = 0;      // 0 success, 1 command error, 2 defect, 3 the layer could not load,
                       // 4 interrupted (Ctrl-C)
  std::string error;   // the message for statuses 1 to 3
};

// The file name of the network layer, installed beside the module.
inline constexpr const char* kNetLayerFile = "libtarn-net.so";

// The network layer's handle, opened once per process from the folder that
// holds the module; null with `error` set when it cannot be opened (the
// failure is kept: later calls give it again without retrying). Call it with
// the interpreter lock held: opening the layer starts gRPC, which sets an
// environment variable for a moment, as os.environ does under that lock.
void* net_handle(std::string& error);

// The network layer's entry point `name`; null with `error` set when the
// layer cannot be opened or has no such entry point.
void* net_entry(const char* name, std::string& error);

// Runs one already-parsed command line in the network layer. `cancel_poll`,
// if given, is called on this thread a few times a second while the command
// waits on the network; a nonzero answer stops the command.
NetOutcome net_run(const std::vector<std::string>& args, int (*cancel_poll)());

}  // namespace tarn::py
