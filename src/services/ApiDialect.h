#pragma once

// zel::ApiDialect: the process-wide dialect of the account-service operations: the API version (2 selects "/v2",
// every other value "/v1.0"; 0 at process start) and the agent's "/v2" identifier text (empty at process start).
// Registration and the fingerprint update set the version; authentication sets both, at every call, from the
// bootstrap settings. Both sit under one lock and are read as one copy, so an operation never sees the version of
// one writer with the identifier of another. Any thread.

#include <cstdint>
#include <string>

namespace zel {

class ApiDialect {
 public:
  static constexpr std::int32_t kV2 = 2;

  struct Snapshot {
    std::int32_t apiVersion = 0;
    std::string agentId;
    bool IsV2() const { return apiVersion == kV2; }
  };

  ApiDialect() = delete;

  // A copy of both values, taken under the lock.
  static Snapshot Get();
  static void SetApiVersion(std::int32_t apiVersion);
  // Both values in one step (authentication).
  static void Set(std::int32_t apiVersion, const std::string& agentId);
  // Version 0 and an empty identifier, as at process start. For tests.
  static void Reset();
};

}  // namespace zel
