/*
 * Runs the agent's first set-up as a chain: certificate file, settings, registration, user agent.
 * The certificate file is optional, but a failed load or registration records a failure cause and
 * returns false, which skips the steps after it. The configuration and the HTTP client are reached
 * through two getters that prefer an injected object to the process-wide one. Registration reads
 * its inputs from the settings that the load put into the holder, and writes its result back to
 * the same holder.
 */
#include "agent/BootstrapPolicy.h"

#include "config/BootstrapConfig.h"
#include "config/Configuration.h"
#include "crypto/RsaKeyPair.h"
#include "foundation/Checks.h"
#include "http/HttpClient.h"
#include "os/Environment.h"
#include "services/AccountServices.h"
#include "services/BuildInfo.h"

#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>

#include <exception>
#include <utility>

namespace zel {

namespace {

constexpr const char* kAgentName = "stowagent";
// The arguments are fed in the order name, commit, build number, identifier, OS, architecture.
constexpr const char* kUserAgentFormat = "%1%/%2% (%5%; %6%; r%3%) uuid/%4%";

// The error-code overload of exists reports trouble in the code and not by throwing, so a path
// that cannot be queried counts as absent.
bool FileExists(const Path& path) {
  boost::system::error_code error;
  return boost::filesystem::exists(path.ToBoostPath(), error);
}

}  // namespace

BootstrapPolicy::BootstrapPolicy(const Path& configurationDirectory) : BootstrapPolicy(configurationDirectory, {}) {}

BootstrapPolicy::BootstrapPolicy(const Path& configurationDirectory, Seams seams)
    : AgentPolicy("bootstrapper"), mConfigurationDirectory(configurationDirectory), mSeams(std::move(seams)) {}

Configuration& BootstrapPolicy::GetConfiguration() const {
  return mSeams.configuration != nullptr ? *mSeams.configuration : Configuration::GetInstance();
}

HttpClient& BootstrapPolicy::GetClient() const {
  return mSeams.client != nullptr ? *mSeams.client : HttpClient::GetInstance();
}

std::string BootstrapPolicy::ComposeUserAgent(const std::string& userAgentUuid) {
  // The placeholders pick arguments by number, so the feeding order and the printed order differ:
  // the build number is fed third but printed last inside the parentheses. Commit "abc", build 7
  // and identifier "u1" give "stowagent/abc (<OS>; <architecture>; r7) uuid/u1". boost::format
  // throws when the number of arguments does not fit the format, so change both together.
  return (boost::format(kUserAgentFormat) % kAgentName % build::BuildHash() % build::BuildNumber() % userAgentUuid %
          Environment::GetOsName(Environment::GetOs()) % Environment::GetSystemArchitecture())
      .str();
}

bool BootstrapPolicy::PerformSetup() {
  ZEL_LOG_INFO("bootstrap policy");

  // Before the settings are loaded, so that the registration below already verifies the account service with it.
  const Path caCertFile = mConfigurationDirectory / kCaCertFileName;
  if (FileExists(caCertFile)) {
    ZEL_LOG_INFO("Reading CA certs from: " << caCertFile);
    GetClient().SetCaCertPath(caCertFile);
  }

  if (!Bootstrap()) {
    return false;
  }
  if (!EnsureAgentIsRegistered()) {
    return false;
  }

  // Fetched after the registration step, so the check and the user agent work on the state which
  // that step left in the holder.
  const BootstrapConfig& settings = GetConfiguration().GetBootstrapConfig();
  ZEL_ASSERT(settings.mIsRegistered);
  GetClient().SetUserAgent(ComposeUserAgent(GetConfiguration().GetUserAgentUuid()));
  return true;
}

bool BootstrapPolicy::Bootstrap() {
  const Path bootstrapFile = mConfigurationDirectory / kBootstrapFileName;
  if (!FileExists(bootstrapFile)) {
    ZEL_LOG_ERROR("ConfigurationPolicy: bootstrap file not found: " << bootstrapFile);
    SetFailureCause("The bootstrap file " + bootstrapFile.GetText() + " does not exist");
    return false;
  }
  ZEL_LOG_INFO("ConfigurationPolicy using bootstrap file: " << bootstrapFile);
  bool loaded = false;
  // Two levels share the work: the inner handlers only record the failure cause and rethrow, and
  // the outer catch sequence logs. The handler for Exception stands first because it can give the
  // originating description, where other standard exceptions have only what(). The flag is set
  // after the load returns, so a logged failure ends in false.
  try {
    try {
      GetConfiguration().Bootstrap(bootstrapFile);
      loaded = true;
    } catch (const Exception& e) {
      SetFailureCause("The bootstrap file " + bootstrapFile.GetText() +
                      " cannot be used: " + e.GetOriginatingDescription());
      throw;
    } catch (const std::exception& e) {
      SetFailureCause("The bootstrap file " + bootstrapFile.GetText() + " cannot be used: " + e.what());
      throw;
    }
  }
  ZEL_CATCH_AND_LOG()
  return loaded;
}

bool BootstrapPolicy::EnsureAgentIsRegistered() {
  Configuration& configuration = GetConfiguration();
  const BootstrapConfig& settings = configuration.GetBootstrapConfig();
  // Makes the step repeatable: once the settings count as registered, a further start sends no
  // request and leaves the key and agent id alone.
  if (settings.mIsRegistered) {
    return true;
  }

  AgentRegistrationRequest request;
  request.mUsername = settings.mUsername;
  ZEL_LOG_INFO("User name: " << request.mUsername);
  // Unlike the user name, the password gets no log line; keep it out of the traces in this method.
  request.mPassword = settings.mPassword.Get();
  // Only the public half goes into the request. The settings must hold a key pair by now, since it
  // is dereferenced directly.
  request.mRsaPublicKey = settings.mRsaKeyPair->GetPublicKey();

  // A data centre named in the settings wins; the host's xenstore is asked only when that text is
  // empty.
  if (!settings.mDataCenter.empty()) {
    request.mDatacenter = settings.mDataCenter;
    ZEL_LOG_INFO("Datacenter from config: " << request.mDatacenter);
  } else {
    request.mDatacenter = Environment::GetXenstoreRegion();
    ZEL_LOG_INFO("Datacenter from xenstore: " << request.mDatacenter);
  }

  ZEL_LOG_INFO("(settings flavor: " << settings.mFlavor << ")");
  // An empty flavor falls back to a constant, not to a xenstore value as the data centre does.
  request.mFlavor = settings.mFlavor.empty() ? std::string(kDefaultFlavor) : settings.mFlavor;
  ZEL_LOG_INFO("Flavor: " << request.mFlavor);

  request.mProvider = Environment::GetXenstoreProvider();
  ZEL_LOG_INFO("Provider: " << request.mProvider);

  // The "/v2" dialect knows the machine by its instance identifier, "/v1.0" by the name as the hypervisor gives it.
  request.mServerId = settings.mApiVersion == 2 ? Environment::GetXenstoreId() : Environment::GetXenstoreName();
  ZEL_LOG_INFO("Server ID: " << request.mServerId);

  request.mInternalNetEnabled = settings.mInternalNetEnabled;
  ZEL_LOG_INFO("Internal Net: " << (request.mInternalNetEnabled ? "true" : "false"));
  request.mApiVersion = settings.mApiVersion;
  Environment::ListIpAddressesJson(request.mAddresses);
  Environment::ListIpAddresses(request.mIpAddresses);

  AgentRegistration registration;
  // Both handlers return before anything is recorded. The log gets the full description, while the
  // failure cause gets the shorter originating one.
  try {
    registration = mSeams.registerAgent ? mSeams.registerAgent(settings.mHostName, request)
                                        : AccountServices::RegisterAgent(settings.mHostName, request);
  } catch (const Exception& exception) {
    ZEL_LOG_ERROR("Registration failed: " << exception.GetFullDescription());
    SetFailureCause("Registration failed: " + exception.GetOriginatingDescription());
    return false;
  } catch (const std::exception& exception) {
    // A thread interruption is no standard exception: it passes, unlogged.
    ZEL_LOG_ERROR("Registration failed: " << exception.what());
    SetFailureCause(std::string("Registration failed: ") + exception.what());
    return false;
  }

  // Reached only when the service call returned, so after a failed attempt the holder still counts
  // as unregistered and a later call sends the request again.
  configuration.SetAgentRegistration(registration.mAgentKey, static_cast<std::uint64_t>(registration.mAgentId),
                                     registration.mApiHostName, registration.mAccountId);
  return true;
}

}  // namespace zel
