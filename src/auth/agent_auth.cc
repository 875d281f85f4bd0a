/*
 * Builds an auth service client and then fetches the agent token. A failure to build the client is
 * wrapped as ClientError, keeping the inner message and debug text.
 */
#include "auth/agent_auth.h"

#include "auth/auth_client.h"

namespace tarn::agent_auth {

Result<std::string> get_agent_token(const config::TarnServiceConfig& service,
                                    const std::string& deployment_id) {
  auto client = auth_client::get_auth_service_client(service);
  if (!client) {
    return fail(Error("Failed to create auth client: " + client.error().message(), kClientError)
                    .with_debug("ClientError(" + client.error().debug() + ")"));
  }
  return fetch_agent_token(*client, deployment_id);
}

}  // namespace tarn::agent_auth
