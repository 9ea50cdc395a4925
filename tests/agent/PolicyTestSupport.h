#pragma once

// Test support for the agent's policies: a configuration holder of the test's own with a registered bootstrap
// file and a configuration document given as JSON text.

#include "config/BootstrapConfig.h"
#include "config/Configuration.h"
#include "config/FixedKeyPairs.h"
#include "config/HolderTestSupport.h"
#include "crypto/SecureString.h"
#include "foundation/Path.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace zel::test {

struct Registration {
  std::int32_t apiVersion = 1;
  std::uint64_t agentId = 77;
  std::string agentIdV2 = "agent-v2-77";
  bool https = false;  // the fake endpoint speaks plain HTTP
};

// Writes a registered "bootstrap.json" into folder and bootstraps the holder from it.
inline void Register(Configuration& holder, const std::filesystem::path& folder, const Registration& registration) {
  BootstrapConfig bootstrap(FixedKeySource());
  bootstrap.mHostName = "api.example.test";
  bootstrap.mIsRegistered = true;
  bootstrap.mUsername = "operator";
  bootstrap.mAgentKey = SecureString(CleanString("agent-key"));
  bootstrap.mAccountId = SecureString(CleanString("account-1"));
  bootstrap.mAgentId = registration.agentId;
  bootstrap.mAgentIdV2 = registration.agentIdV2;
  bootstrap.mApiVersion = registration.apiVersion;
  bootstrap.mHttps = registration.https;
  const Path file((folder / "bootstrap.json").string());
  bootstrap.Save(file, true);
  holder.Bootstrap(file);
}

// Installs a configuration document (JSON text); the test fails when it does not load.
inline void LoadDocument(Configuration& holder, const std::string& json) {
  ASSERT_TRUE(holder.LoadConfiguration(json)) << json;
}

}  // namespace zel::test
