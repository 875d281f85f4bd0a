// api_probe: calls one control-plane method through the real service clients
// and prints the outcome, so end-to-end tests can drive the clients against a
// fake control plane before any command uses them.
//
//   api_probe [--url URL --token TOKEN] [--parallel N] METHOD [REQUEST...]
//
// With --token, the client is made over the channel to URL with that token.
// Without it, the way every command makes one: the configuration is loaded from
// ~/.tarn/config.yaml (--url replaces its control-plane URL) and the client
// constructor takes its token from the credentials chain.
//
// METHOD is a method name (CreateJob, UploadPackageData, ...) or
// "agent-token DEPLOYMENT_ID". Each REQUEST is a request message in protobuf
// text format (several for UploadPackageData, one per streamed message).
// Prints one line: "reply: <debug text>", "status: <status text>" or
// "error: <error chain>"; exit status 0, 1 and 2 respectively, 64 for misuse.
// --parallel N makes a unary call N times at once, from N threads over copies
// of one client, and prints one line per call in the order they were started.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <google/protobuf/text_format.h>

#include "api/clients.h"
#include "api/debug_text.h"
#include "auth/agent_auth.h"
#include "auth/auth_client.h"
#include "config/config.h"
#include "core/log.h"

namespace {

using namespace tarn;

struct Options {
  std::string url;
  std::optional<std::string> token;
  int parallel = 1;
  std::vector<std::string> requests;
};

int usage(const char* why) {
  std::fprintf(stderr, "api_probe: %s\nusage: api_probe [--url URL --token TOKEN] [--parallel N] METHOD [REQUEST...]\n", why);
  return 64;
}

int print_error(const Error& e) {
  std::printf("error: %s\n", e.report().c_str());
  return 2;
}

template <class Response>
int print_result(const api::CallResult<Response>& result);

template <class Client, class Request, class Response>
int call_in_parallel(const Options& o, const Client& client,
                     api::CallResult<Response> (Client::*method)(const Request&) const, const Request& request) {
  std::vector<std::optional<api::CallResult<Response>>> results(o.parallel);
  std::vector<std::thread> threads;
  for (int i = 0; i < o.parallel; ++i) {
    threads.emplace_back([&, i, copy = client] { results[i] = (copy.*method)(request); });
  }
  for (std::thread& t : threads) t.join();
  int status = 0;
  for (const auto& result : results) status = std::max(status, print_result(*result));
  return status;
}

template <class Response>
int print_result(const api::CallResult<Response>& result) {
  if (!result) {
    std::printf("status: %s\n", result.error().display().c_str());
    return 1;
  }
  std::printf("reply: %s\n", api::debug_text(result->message).c_str());
  return 0;
}

Result<config::TarnServiceConfig> service(const Options& o) {
  auto loaded = config::TarnCLIConfig::load();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!o.url.empty()) loaded->service.controlplane_url = o.url;
  return loaded->service;
}

template <class Client>
Result<Client> make_client(const Options& o) {
  if (o.token) return auth_client::connect_with_token<Client>(o.url, *o.token);
  auto s = service(o);
  if (!s) return std::unexpected(std::move(s.error()));
  using namespace auth_client;
  if constexpr (std::is_same_v<Client, api::AuthServiceClient>) return get_auth_service_client(*s);
  if constexpr (std::is_same_v<Client, api::UserServiceClient>) return get_user_service_client(*s);
  if constexpr (std::is_same_v<Client, api::SpaceServiceClient>) return get_space_service_client(*s);
  if constexpr (std::is_same_v<Client, api::DeploymentServiceClient>) return get_deployment_service_client(*s);
  if constexpr (std::is_same_v<Client, api::ClusterServiceClient>) return get_cluster_service_client(*s);
  if constexpr (std::is_same_v<Client, api::PackageServiceClient>) return get_package_service_client(*s);
  if constexpr (std::is_same_v<Client, api::EnvironmentServiceClient>) return get_environment_service_client(*s);
  if constexpr (std::is_same_v<Client, api::ArtifactServiceClient>) return get_artifact_service_client(*s);
  if constexpr (std::is_same_v<Client, api::JobServiceClient>) return get_job_service_client(*s);
}

template <class Request>
bool parse_request(const Options& o, size_t i, Request& request) {
  if (i >= o.requests.size()) return true;  // an empty request
  return google::protobuf::TextFormat::ParseFromString(o.requests[i], &request);
}

template <class Client, class Request, class Response>
std::function<int(const Options&)> unary(api::CallResult<Response> (Client::*method)(const Request&) const) {
  return [method](const Options& o) {
    Request request;
    if (!parse_request(o, 0, request)) return usage("the request does not parse");
    auto client = make_client<Client>(o);
    if (!client) return print_error(client.error());
    if (o.parallel > 1) return call_in_parallel(o, *client, method, request);
    return print_result(((*client).*method)(request));
  };
}

int upload(const Options& o) {
  std::vector<api::tarnpackage::UploadPackageDataRequest> messages(o.requests.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    if (!parse_request(o, i, messages[i])) return usage("a request does not parse");
  }
  auto client = make_client<api::PackageServiceClient>(o);
  if (!client) return print_error(client.error());
  size_t next = 0;
  const api::UploadStream stream = [&]() -> Result<std::optional<api::tarnpackage::UploadPackageDataRequest>> {
    if (next == messages.size()) return std::nullopt;
    return messages[next++];
  };
  return print_result(client->upload_package_data(stream));
}

int agent_token(const Options& o) {
  if (o.requests.size() != 1) return usage("agent-token takes one deployment id");
  Result<std::string> token;
  if (o.token) {
    auto client = make_client<api::AuthServiceClient>(o);
    if (!client) return print_error(client.error());
    token = agent_auth::fetch_agent_token(*client, o.requests[0]);
  } else {
    auto s = service(o);
    if (!s) return print_error(s.error());
    token = agent_auth::get_agent_token(*s, o.requests[0]);
  }
  if (!token) return print_error(token.error());
  std::printf("token: %s\n", api::quote(*token).c_str());
  return 0;
}

const std::map<std::string, std::function<int(const Options&)>>& methods() {
  using namespace api;
  static const std::map<std::string, std::function<int(const Options&)>> table = {
      {"GetAgentAuthToken", unary(&AuthServiceClient::get_agent_auth_token)},
      {"ListOrganizations", unary(&UserServiceClient::list_organizations)},
      {"ListSpaces", unary(&SpaceServiceClient::list_spaces)},
      {"CreateSpace", unary(&SpaceServiceClient::create_space)},
      {"GetSpace", unary(&SpaceServiceClient::get_space)},
      {"GetDeployment", unary(&DeploymentServiceClient::get_deployment)},
      {"ListDeployments", unary(&DeploymentServiceClient::list_deployments)},
      {"CreateDeployment", unary(&DeploymentServiceClient::create_deployment)},
      {"DeleteDeployment", unary(&DeploymentServiceClient::delete_deployment)},
      {"GetDeploymentByName", unary(&DeploymentServiceClient::get_deployment_by_name)},
      {"GetCluster", unary(&ClusterServiceClient::get_cluster)},
      {"ListClusters", unary(&ClusterServiceClient::list_clusters)},
      {"CreateCluster", unary(&ClusterServiceClient::create_cluster)},
      {"DeleteCluster", unary(&ClusterServiceClient::delete_cluster)},
      {"CreatePackage", unary(&PackageServiceClient::create_package)},
      {"UploadPackageData", upload},
      {"CreateEnvironment", unary(&EnvironmentServiceClient::create_environment)},
      {"GetArtifactUploadUrls", unary(&ArtifactServiceClient::get_artifact_upload_urls)},
      {"CreateJob", unary(&JobServiceClient::create_job)},
      {"agent-token", agent_token},
  };
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  log::install();
  Options o;
  std::string method;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--url" && i + 1 < argc) {
      o.url = argv[++i];
    } else if (arg == "--token" && i + 1 < argc) {
      o.token = argv[++i];
    } else if (arg == "--parallel" && i + 1 < argc) {
      o.parallel = std::max(1, std::atoi(argv[++i]));
    } else if (method.empty()) {
      method = arg;
    } else {
      o.requests.push_back(arg);
    }
  }
  const auto it = methods().find(method);
  if (it == methods().end()) return usage("unknown method");
  const int status = it->second(o);
  std::fflush(stdout);
  return status;
}
