// `_Client`: the kit's client, loaded in the network layer on first use, and
// `run`, which submits a job through the asyncio bridge.

#include <cstdlib>
#include <memory>
#include <new>

#include "core/utf8.h"
#include "python/bridge.h"
#include "python/classes.h"
#include "python/errors.h"
#include "python/net.h"

namespace tarn::py {
namespace {

// The kit's entry points in the network layer (src/net/kit_entry.cc).
struct KitApi {
  // Fills the handle, a text and the plane's URL. Status 0 is success, and the text is then the
  // client's display form; 1 is a kit error whose text is the message; any other value is a
  // defect. take_text frees both strings with std::free, so the kit must allocate them to match.
  int (*client_default)(void** client, char** text, char** plane);
  void (*client_release)(void* client);
  // Same status rule as client_default, with 1 meaning a failed run and its report; the token is
  // passed through so that cancelling the future reaches the run.
  int (*run)(const void* client, const job::TarnJob* job, const job::TarnFunctionArg* args,
             size_t nargs, CancelToken* cancel, char** report);
};

// Looks up the three entry points by name through net_entry and caches them in statics. A failed
// lookup leaves `ready` false and `error` filled, so the next call starts over. Only the
// interpreter lock guards the statics; its one caller, client_default, runs as a Python method
// holding it.
const KitApi* kit_api(std::string& error) {
  static KitApi api{};
  static bool ready = false;
  if (ready) return &api;  // resolved once, under the interpreter lock
  void* fns[3];
  const char* names[3] = {"tarn_kit_client_default", "tarn_kit_client_release", "tarn_kit_run"};
  for (int i = 0; i < 3; ++i) {
    if ((fns[i] = net_entry(names[i], error)) == nullptr) return nullptr;
  }
  api.client_default = reinterpret_cast<decltype(api.client_default)>(fns[0]);
  api.client_release = reinterpret_cast<decltype(api.client_release)>(fns[1]);
  api.run = reinterpret_cast<decltype(api.run)>(fns[2]);
  ready = true;
  return &api;
}

// Copies a kit-owned C string and frees it; null gives an empty string, so an output left unset
// needs no check.
std::string take_text(char* text) {
  std::string out = text != nullptr ? text : "";
  std::free(text);
  return out;
}

// One loaded kit client, shared by the `_Client` and every submission in
// flight: it lives until the last of them ends.
class KitClient {
 public:
  // Takes ownership of `handle`: only the destructor releases it, once, which is why copying is
  // deleted.
  KitClient(const KitApi* api, void* handle, std::string display, std::string plane)
      : api_(api), handle_(handle), display_(std::move(display)), plane_(std::move(plane)) {}
  ~KitClient() { api_->client_release(handle_); }
  KitClient(const KitClient&) = delete;
  KitClient& operator=(const KitClient&) = delete;

  const std::string& display() const { return display_; }
  const std::string& plane() const { return plane_; }

  // Calls the kit's run, which blocks the calling fiber, and maps the status: 0 to the default Ok
  // outcome, dropping any report; 1 to Failed with the report; anything else to Panic.
  BridgeOutcome run(const job::TarnJob& job, const std::vector<job::TarnFunctionArg>& args,
                    CancelToken& cancel) const {
    char* report = nullptr;
    const int status = api_->run(handle_, &job, args.data(), args.size(), &cancel, &report);
    std::string text = take_text(report);
    switch (status) {
      case 0: return {};
      case 1: return {BridgeOutcome::Kind::Failed, std::move(text)};
      default: return {BridgeOutcome::Kind::Panic, std::move(text)};
    }
  }

 private:
  const KitApi* api_;
  void* handle_;
  std::string display_;  // the configuration never changes after loading
  std::string plane_;    // the control plane's URL: submissions queue per plane
};

struct ClientObject {
  PyObject_HEAD
  std::shared_ptr<const KitClient> client;
};

// Dropping this reference frees the kit client only when no submission still holds a copy.
void client_dealloc(PyObject* self) {
  reinterpret_cast<ClientObject*>(self)->client.~shared_ptr();
  free_instance(self);
}

PyObject* client_default(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    std::string error;
    const KitApi* api = kit_api(error);
    if (api == nullptr) return raise({ModuleError::Chain{Error(error)}});
    void* handle = nullptr;
    char* text = nullptr;
    char* plane = nullptr;
    const int status = api->client_default(&handle, &text, &plane);
    std::string message = take_text(text);
    std::string plane_url = take_text(plane);
    if (status == 1) return raise({ModuleError::Chain{Error(std::move(message))}});
    if (status != 0) {
      raise_defect(message.c_str());
      return nullptr;
    }
    // Wrapped before the instance is allocated: if allocation fails, the KitClient destructor
    // still releases the handle.
    auto client =
        std::make_shared<const KitClient>(api, handle, std::move(message), std::move(plane_url));
    PyObject* self = alloc_instance(Cls::Client);
    if (self == nullptr) return nullptr;
    new (&reinterpret_cast<ClientObject*>(self)->client)
        std::shared_ptr<const KitClient>(std::move(client));
    return self;
  });
}

// Checks the types and copies the job and the args out of Python under the interpreter lock. It
// then hands the bridge a closure that owns those copies and a reference to the kit client, so the
// work never touches a Python object.
PyObject* client_run(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    if (!bind_args("run", args, kwargs, {"job", "args"}, 2, a)) return nullptr;
    if (!is_instance(a[0], Cls::Job)) return wrong_type("job", "_Job", a[0]), nullptr;
    if (!PyDict_Check(a[1])) return wrong_type("args", "dict", a[1]), nullptr;
    // Everything the submission needs is copied now: later changes to the
    // job, its env or its function do not reach it.
    job::TarnJob job;
    if (!job_from_py(a[0], job)) return nullptr;
    std::vector<std::pair<std::string, std::string>> items;
    if (!str_dict_items(a[1], items)) return nullptr;
    std::vector<job::TarnFunctionArg> fn_args;
    fn_args.reserve(items.size());
    for (auto& [k, v] : items) fn_args.push_back({std::move(k), std::move(v)});

    // This copy of the shared pointer keeps the kit client alive for the work even if the
    // `_Client` is collected first.
    std::shared_ptr<const KitClient> client = reinterpret_cast<ClientObject*>(self)->client;
    // Queued under the client's plane URL, so submissions to one plane share that queue.
    return bridge_spawn(
        client->plane(), [client, job = std::move(job), fn_args = std::move(fn_args)](CancelToken& cancel) {
          return client->run(job, fn_args, cancel);
        });
  });
}

PyObject* client_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const std::string text =
        utf8::lossy(reinterpret_cast<ClientObject*>(self)->client->display());
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

// `run` takes keywords, so its three-argument function is cast through a generic function pointer
// to fit the PyCFunction field; METH_KEYWORDS tells Python its real signature.
PyMethodDef g_client_methods[] = {
    {"default", client_default, METH_NOARGS | METH_STATIC, "default()\n--\n\n"},
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(client_run)),
     METH_VARARGS | METH_KEYWORDS, "run($self, job, args)\n--\n\nRuns the job, returning a Future<()>."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_client_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
    {Py_tp_doc, const_cast<char*>("Python wrapper of the tarn-sdk client.")},
    {Py_tp_methods, g_client_methods},
    {Py_tp_repr, reinterpret_cast<void*>(client_repr)},
    {0, nullptr},
};

}  // namespace

PyType_Spec& client_spec() {
  static PyType_Spec spec = {"tarn._Client", static_cast<int>(sizeof(ClientObject)), 0,
                             Py_TPFLAGS_DEFAULT, g_client_slots};
  return spec;
}

}  // namespace tarn::py
