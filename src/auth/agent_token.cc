// The agent-token call over a made client; agent_auth.cc builds the client.
#include "auth/agent_auth.h"

#include "core/log.h"

namespace tarn::agent_auth {

Result<std::string> fetch_agent_token(const api::AuthServiceClient& client,
                                      const std::string& deployment_id) {
  api::auth::GetAgentAuthTokenRequest request;
  request.set_deployment_id(deployment_id);
  auto reply = client.get_agent_auth_token(request);
  // The token is moved out of the reply; an empty token is returned as it is.
  if (reply) return std::move(*reply->message.mutable_auth_token());
  const api::Status& status = reply.error();
  // NotFound maps to DeploymentNotFound without logging; every other code is logged at debug level
  // and wrapped as GetTokenError.
  if (status.code == api::Code::NotFound) {
    return fail(Error("Deployment not found: " + deployment_id, kDeploymentNotFound)
                    .with_debug("DeploymentNotFound(" + api::quote(deployment_id) + ")"));
  }
  log::debug("tarn_sdk::internal::agent_auth", "Error fetching agent token: {}", status.debug());
  return fail(Error("Failed to get agent token: " + status.display(), kGetTokenError)
                  .with_debug("GetTokenError(" + status.debug() + ")"));
}

}  // namespace tarn::agent_auth
