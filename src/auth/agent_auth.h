// The token a deployment's Kubernetes agent authenticates with.
#pragma once

#include <string>

#include "api/clients.h"
#include "config/config.h"
#include "core/error.h"

namespace tarn::agent_auth {

// AgentAuthError variants, as Error::kind(). Display texts:
//   ClientError          "Failed to create auth client: <the constructor's error>"
//   GetTokenError        "Failed to get agent token: <the status's display text>"
//   DeploymentNotFound   "Deployment not found: <deployment id>"
inline constexpr const char* kClientError = "AgentAuthError::ClientError";
inline constexpr const char* kGetTokenError = "AgentAuthError::GetTokenError";
inline constexpr const char* kDeploymentNotFound = "AgentAuthError::DeploymentNotFound";

// Builds an auth service client from `service` and asks for the agent token
// of `deployment_id`; an empty token is returned as such.
Result<std::string> get_agent_token(const config::TarnServiceConfig& service,
                                    const std::string& deployment_id);

// The call and its error mapping over a client already made.
Result<std::string> fetch_agent_token(const api::AuthServiceClient& client,
                                      const std::string& deployment_id);

}  // namespace tarn::agent_auth
