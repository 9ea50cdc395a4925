#pragma once

// The records of the two registration exchanges with the account service (AccountServices::RegisterAgent and
// AccountServices::MachineIdUpdate) and the "/v1.0" JSON form of the host's addresses. Plain values, filled by the
// command-line registration or the bootstrap policy; copyable (a copy duplicates the secrets too); one thread at a
// time.

#include "crypto/RsaKeyPair.h"
#include "crypto/SecureString.h"
#include "foundation/CleanJson.h"
#include "foundation/CleanString.h"
#include "os/IpAddresses.h"

#include <cstdint>
#include <string>

namespace zel {

// The input of a registration. What each field becomes in either dialect: docs/formats/account-service.md.
struct AgentRegistrationRequest {
  std::string mUsername;             // "/v1.0" "Username", "/v2" "name"; the input of the fingerprint
  CleanString mPassword;             // "/v1.0" "Password", only when not empty; never sent in "/v2"
  CleanString mAuthToken;            // "X-Auth-Token" when not empty
  RsaPublicKey mRsaPublicKey;        // "/v1.0" "RSAPublicKey", "/v2" "rsa_public_key"
  std::string mDatacenter;           // "/v1.0" "InternalNetId", "/v2" "host"."region"
  std::string mProvider;             // "/v1.0" "Provider"
  std::string mServerId;             // "/v1.0" "ServerId", "/v2" "host"."machine"."id"
  std::string mFlavor;               // "/v1.0" "flavor", "/v2" "host"."flavor"
  std::string mAgentVersion;         // "/v2" "version"
  CleanString mProjectId;            // "/v2" path
  CleanJson mOs;                     // "/v2" "host"."os", sent as it is
  CleanJson mAddresses;              // "/v2" "host"."addresses", sent as it is
  bool mInternalNetEnabled = false;  // "/v1.0" "InternalNetEnabled": "True", "/v2" "vault": {"use_internal": true}
  bool mHttps = true;                // the scheme of the request; copied into the result
  std::int32_t mApiVersion = 0;      // becomes the process-wide API version
  IpAddresses mIpAddresses;          // "/v1.0" "IpAddresses"
};

// What the account service assigned.
struct AgentRegistration {
  SecureString mAgentKey;     // "/v2" "password", "/v1.0" "AgentKey"
  std::string mAgentIdV2;     // "/v2" "id" when present
  std::string mAccountId;     // "/v1.0" "AccountId" when present
  std::string mProjectId;     // "/v2" "project_id" when present
  bool mHttps = true;         // the request's flag
  std::string mApiHostName;   // "/v1.0" "ApiHostName" when present
  std::int64_t mAgentId = 0;  // "/v1.0" "MachineAgentId"; 0 in "/v2"
};

// The input of a fingerprint update ("/v2" only).
struct FingerprintUpdateRequest {
  std::string mUsername;
  CleanString mPassword;       // neither filled nor read by the update
  CleanString mAuthToken;      // "X-Auth-Token"
  RsaPublicKey mRsaPublicKey;  // filled by the caller, not sent
  std::string mDatacenter;     // used by the caller only
  std::string mAgentId;        // path
  CleanString mProjectId;      // path and "X-Project-Id"
  std::int32_t mApiVersion = 0;
  std::string mFingerprint;  // the patch value
};

// {"Ipv4": [...], "Ipv6": [...]}: the address texts in list order; empty lists give empty arrays.
CleanJson IpAddressesToJson(const IpAddresses& addresses);

}  // namespace zel
