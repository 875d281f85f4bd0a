// Loads the embedded network layer on first use (see src/net/entry.cc).
#pragma once

#include <string>
#include <vector>

namespace tarn::py {

struct NetOutcome {
  int status = 0;      // 0 success, 1 command error, 2 defect, 3 the layer could not load,
                       // 4 interrupted (Ctrl-C)
  std::string error;   // the message for statuses 1 to 3
};

// Runs one already-parsed command line in the network layer.
NetOutcome net_run(const std::vector<std::string>& args);

}  // namespace tarn::py
