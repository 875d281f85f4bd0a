// The software kit's entry points in the network layer, for the Python
// module's `_Client`. The boundary is deliberately small and plain: an opaque
// client handle, the job passed by pointer (both sides compile the same
// job/model.h), and texts allocated with malloc that the caller frees.
// Nothing here may let a C++ exception out.
#include <exception>
#include <string>
#include <vector>

#include "api/channel.h"
#include "core/blocking.h"
#include "core/cancel.h"
#include "core/error.h"
#include "core/fiber.h"
#include "core/fork.h"
#include "job/artifact.h"
#include "job/client.h"
#include "job/model.h"
#include "job/transfers.h"
#include "net/boundary_text.h"

using tarn::net::copy_text;

namespace {

// The full report of an error chain: the outermost message, then its causes
// below a heading, one per line (numbered when there are several).
std::string full_report(const tarn::Error& error) {
  std::string out = error.message();
  std::vector<const tarn::Error*> causes;
  for (const tarn::Error* e = error.source(); e != nullptr; e = e->source()) causes.push_back(e);
  if (causes.empty()) return out;
  out += "\n\nCaused by:";
  for (size_t i = 0; i < causes.size(); ++i) {
    out += "\n    ";
    if (causes.size() > 1) out += std::to_string(i) + ": ";
    out += causes[i]->message();
  }
  return out;
}

}  // namespace

// Called by the module once, under the interpreter lock, right after it has
// opened the layer: the commands and the kit share the layer's gRPC.
extern "C" __attribute__((visibility("default"))) void tarn_net_start() {
  tarn::api::start_grpc_for_fork();
  tarn::artifact::start_http_client();
}

// Loads the configuration into a new client. Returns 0 with `*client` set,
// `*text` the configuration's display text and `*plane` the control plane's
// URL; 1 with `*text` the outermost message of the error; 2 with `*text` a
// defect's message.
extern "C" __attribute__((visibility("default"))) int tarn_kit_client_default(void** client,
                                                                             char** text,
                                                                             char** plane) {
  try {
    auto made = tarn::job::TarnClient::try_default();
    if (!made) {
      *text = copy_text(made.error().message());
      return 1;
    }
    auto* owned = new tarn::job::TarnClient(std::move(*made));
    *text = copy_text(owned->dump_config());
    *plane = copy_text(owned->config().service.controlplane_url);
    *client = owned;
    return 0;
  } catch (const std::exception& e) {
    *text = copy_text(e.what());
  } catch (...) {
    *text = copy_text("unknown C++ exception");
  }
  return 2;
}

extern "C" __attribute__((visibility("default"))) void tarn_kit_client_release(void* client) {
  delete static_cast<tarn::job::TarnClient*>(client);
}

// Submits `job` with its arguments, blocking until it ends; `cancel` may be
// cancelled from any thread. Returns 0 on success; 1 with `*report` the
// error's full report (outermost message first, each cause on its own line);
// 2 with `*report` a defect's message.
extern "C" __attribute__((visibility("default"))) int tarn_kit_run(
    const void* client, const tarn::job::TarnJob* job, const tarn::job::TarnFunctionArg* args,
    size_t nargs, tarn::CancelToken* cancel, char** report) {
  try {
    const auto* kit = static_cast<const tarn::job::TarnClient*>(client);
    std::vector<tarn::job::TarnFunctionArg> list(args, args + nargs);
    auto result = kit->run(*job, std::move(list), *cancel);
    if (result) return 0;
    *report = copy_text(full_report(result.error()));
    return 1;
  } catch (const std::exception& e) {
    *report = copy_text(e.what());
  } catch (...) {
    *report = copy_text("unknown C++ exception");
  }
  return 2;
}

// Starts `fn(arg)` on a fiber of the layer's workers, where the kit's waits
// park rather than hold a thread (core/fiber.h). Returns 0; 1 when no worker
// thread runs, 2 when no stack could be mapped, 3 for a defect, each with
// `*error` the reason; nothing is started then.
extern "C" __attribute__((visibility("default"))) int tarn_kit_spawn(void (*fn)(void*), void* arg,
                                                                    char** error) {
  try {
    auto started = tarn::fiber::spawn([fn, arg] { fn(arg); });
    if (started) return 0;
    *error = copy_text(started.error().message());
    return started.error().is(tarn::fiber::kNoStack) ? 2 : 1;
  } catch (const std::exception& e) {
    *error = copy_text(e.what());
  } catch (...) {
    *error = copy_text("unknown C++ exception");
  }
  return 3;
}

// A forked child starts with fresh fiber workers, blocking pool and transfer
// thread: the parent's do not exist there, and their locks may be held.
namespace {
const bool g_kit_fork_steps = [] {
  tarn::on_fork(tarn::ForkLevel::kit, {.child = [] {
                  tarn::fiber::after_fork_in_child();
                  tarn::blocking_after_fork_in_child();
                  tarn::artifact::transfers_after_fork_in_child();
                }});
  return true;
}();
}  // namespace
