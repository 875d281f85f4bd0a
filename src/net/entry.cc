// The network layer's entry: everything past argument parsing runs here. It
// is built as a shared object of its own, installed beside the module, so
// that `import tarn`, help and version never pay for loading gRPC and its
// sixty libraries; the module opens it on the first command that runs.
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "cli/run.h"
#include "core/cancel.h"
#include "core/fork.h"
#include "net/boundary_text.h"
#include "setup/prompts.h"

using tarn::net::copy_text;

// Runs one command line. Returns 0 on success; 1 with `*error` set to the
// outermost message of the command's error (malloc'd); 2 with `*error` set
// to the text of a defect that escaped; 4 when the user interrupted it
// (Ctrl-C at a prompt), for the caller to raise KeyboardInterrupt.
//
// `cancel_poll` (may be null) is the caller's check for a request to stop:
// the command's waits call it on this thread every kCancelPollInterval, and
// a nonzero answer cancels what is in flight. The layer keeps its own copy of
// the current-token slot, so the scope is opened here, not by the caller.
extern "C" __attribute__((visibility("default"))) int tarn_net_run(const char* const* argv,
                                                                   size_t argc,
                                                                   int (*cancel_poll)(),
                                                                   char** error) {
  try {
    std::vector<std::string> args(argv, argv + argc);
    std::function<bool()> poll;
    if (cancel_poll != nullptr) poll = [cancel_poll] { return cancel_poll() != 0; };
    tarn::CancelToken token(std::move(poll));
    tarn::CancelScope scope(&token);
    auto result = tarn::cli::run(args);
    if (result) return 0;
    if (result.error().is(tarn::prompts::kInterrupted)) return 4;
    *error = copy_text(result.error().message());
    return 1;
  } catch (const std::exception& e) {
    *error = copy_text(e.what());
  } catch (...) {
    *error = copy_text("unknown C++ exception");
  }
  return 2;
}

// The process's fork steps have one owner, this layer's (core/fork.h): the
// module, which has a copy of the core code of its own, registers through it
// so that its steps run in the list's order with gRPC's.
extern "C" __attribute__((visibility("default"))) void tarn_net_on_fork(int level, void (*prepare)(),
                                                                       void (*parent)(),
                                                                       void (*child)()) {
  tarn::on_fork(static_cast<tarn::ForkLevel>(level), {prepare, parent, child});
}
