#pragma once

// zel::BootstrapPolicy ("bootstrapper"): prepares what every later policy needs before it talks to a server.
//   1. The trusted certificates: "cacert.pem" of the configuration folder, when it exists, becomes the HTTP
//      client's certificate file; without it the client verifies peers against the system store.
//   2. The bootstrap settings: "bootstrap.json" of the configuration folder is loaded into the configuration
//      holder. A missing or unreadable file fails the set-up.
//   3. Unattended registration: settings not yet registered are registered with the account service from what the
//      settings and the host tell (user name, password, key pair, data centre, flavor, xenstore facts, addresses),
//      and the result is recorded in "bootstrap.json". A refused registration fails the set-up and changes nothing.
//   4. The user agent of every later request: "stowagent/<commit> (<OS name>; <architecture>; r<build number>)
//      uuid/<agent's user-agent id>".
// No tear-down of its own; its effects last for the process.
//
// Threads: the set-up runs on the agent's thread; the holder and the client guard their own state.

#include "agent/AgentPolicy.h"
#include "foundation/Path.h"
#include "services/AgentRegistration.h"

#include <functional>
#include <string>

namespace zel {

class Configuration;
class HttpClient;

class BootstrapPolicy : public AgentPolicy {
 public:
  // What the policy reaches; empty members stand for the process-wide services.
  struct Seams {
    Configuration* configuration = nullptr;
    HttpClient* client = nullptr;
    // AccountServices::RegisterAgent.
    std::function<AgentRegistration(const std::string& host, const AgentRegistrationRequest& request)> registerAgent;
  };

  static constexpr const char* kCaCertFileName = "cacert.pem";
  static constexpr const char* kBootstrapFileName = "bootstrap.json";
  // The flavor sent when the settings name none.
  static constexpr const char* kDefaultFlavor = "zelcloudserver";

  explicit BootstrapPolicy(const Path& configurationDirectory);
  BootstrapPolicy(const Path& configurationDirectory, Seams seams);

  // Steps 1 to 4. False when the settings cannot be loaded or the registration fails (logged); a failed check of
  // the registration afterwards throws 9001 "settings.mIsRegistered".
  bool PerformSetup() override;
  // Step 2: ERROR "ConfigurationPolicy: bootstrap file not found: <path>" and false for a missing file; a load that
  // throws is logged (the standard catch sequence) and gives false. A thread interruption passes.
  bool Bootstrap();
  // Step 3: true at once for registered settings; ERROR "Registration failed: <text>" and false when the account
  // service refuses or cannot be reached (a thread interruption passes).
  bool EnsureAgentIsRegistered();

  // The user-agent text for the agent's user-agent identifier.
  static std::string ComposeUserAgent(const std::string& userAgentUuid);

 private:
  Configuration& GetConfiguration() const;
  HttpClient& GetClient() const;

  const Path mConfigurationDirectory;
  const Seams mSeams;
};

}  // namespace zel
