#pragma once

// The records of authentication (AccountServices::AuthenticateAgent): the credentials and host facts the
// backend-services policy fills from the bootstrap settings and the host, and the tokens the account service
// returns. Plain values; copyable; one thread at a time.

#include "crypto/SecureString.h"
#include "foundation/CleanJson.h"
#include "foundation/CleanString.h"
#include "os/IpAddresses.h"

#include <cstdint>
#include <string>

namespace zel {

// What each member becomes in either dialect: docs/formats/account-service.md.
struct AgentAuthenticationRequest {
  std::string mUsername;       // "/v2" "name", "/v1.0" "Username"; the input of the fingerprint
  std::string mAccountId;      // "/v1.0" "AccountId" when not empty; "/v2": copied into the result
  SecureString mPassword;      // the agent key: "/v2" "password", "/v1.0" "AgentPassword"
  std::string mAgentVersion;   // "/v2" "version", "/v1.0" "AgentVersion"
  std::string mInternalNetId;  // "/v1.0" "InternalNetId"
  std::string mProvider;       // "/v1.0" "Provider"
  std::string mServerId;       // "/v1.0" "ServerId"
  CleanJson mAddresses;        // "/v2" "host"."addresses"
  CleanJson mOs;               // "/v2" "host"."os"
  IpAddresses mIpAddresses;    // "/v1.0" "IpAddresses"
  std::int64_t mAgentId = 0;   // not sent
};

struct AgentAuthentication {
  CleanString mAuthToken;     // never empty in a returned result
  CleanString mNimbaraToken;  // the object store's token; "/v2": the auth token; "/v1.0": may be empty
  std::string mAccountId;     // "/v2": the request's; "/v1.0": the answer's "AccountId", else empty
};

}  // namespace zel
