/*
 * Sends a new machine fingerprint for an agent that is already registered. UpdateFingerprint runs
 * DoUpdate through RunOneShotAction; DoUpdate goes on only if IsRegistered accepts bootstrap.json,
 * then fills a request from that file, the options and the user name, signs in and sends the
 * update.
 */
#include "program/FingerprintUpdate.h"

#include "config/BootstrapConfig.h"
#include "foundation/Checks.h"
#include "foundation/CleanJson.h"
#include "foundation/Path.h"
#include "foundation/WholeFile.h"
#include "http/HttpClient.h"
#include "os/AgentFingerprint.h"
#include "program/IdentitySignIn.h"
#include "program/ProgramHelpers.h"
#include "services/AccountServices.h"
#include "services/AgentRegistration.h"

#include <boost/thread/exceptions.hpp>

#include <iostream>
#include <string>

namespace zel {
namespace {

bool DoUpdate(const Path& configurationDirectory, const StartupOptions& options) {
  const Path bootstrapPath = configurationDirectory / "bootstrap.json";
  ZEL_LOG_INFO("config path: " << bootstrapPath.GetText());
  // Existence is tested first, so a missing file is not parsed and logs no parse error. Both cases
  // give the user the same message.
  if (!PathExists(bootstrapPath) || !IsRegistered(bootstrapPath)) {
    std::cerr << "ERROR: Cannot update fingerprint for agent that is not registered" << std::endl;
    return false;
  }

  // The file's own key pair is used: no new one is made.
  const BootstrapConfig settings = BootstrapConfig::FromFile(bootstrapPath);

  std::string apiHost = kDefaultApiHost;
  ZEL_LOG_INFO("default host name: " << apiHost);
  std::string identityHost = kDefaultIdentityHost;
  ZEL_LOG_INFO("default Identity host name: " << identityHost);

  FingerprintUpdateRequest request;
  request.mDatacenter = options.mDatacenter;
  request.mApiVersion = options.mApiVersion;
  request.mAgentId = settings.mAgentIdV2;

  if (!options.mIdentity.empty()) {
    identityHost = options.mIdentity;
  }
  ZEL_LOG_INFO("Identity Host Name: " << identityHost);
  const std::string userName = PromptForUserName(options);
  ZEL_LOG_INFO("user name: " << userName);
  request.mUsername = userName;
  // The fingerprint is computed from the user name, so the name must be settled first, and the
  // request must carry that same name.
  request.mFingerprint = AgentFingerprint::GetFingerprint(userName);

  // The shared HTTP client gets its CA file before the sign-in and the update below.
  HttpClient::GetInstance().SetCaCertPath(configurationDirectory / "cacert.pem");
  SignInForRequest(options, userName, apiHost, identityHost, request);
  AccountServices::MachineIdUpdate(apiHost, request);

  std::cout << std::endl;
  std::cout << "Fingerprint update successful!" << std::endl;
  return true;
}

}  // namespace

// Only a JSON object whose "IsRegistered" is the boolean true gives true; the string "true" or the
// number 1 is logged and counts as not registered. Standard exceptions end as false too.
bool IsRegistered(const Path& bootstrapFile) {
  try {
    CleanString text;
    // An unreadable file reads as empty text, which the parser refuses.
    ReadWholeFileChunks(bootstrapFile, [&text](const char* data, std::size_t size) { text.append(data, size); });
    const CleanJson document = ParseCleanJson(text, "the bootstrap file");
    if (!document.is_object()) {
      ZEL_LOG_ERROR("Exception: the bootstrap file is not a JSON object");
      return false;
    }
    const auto found = document.find(CleanString("IsRegistered"));
    if (found == document.end() || !found->is_boolean()) {
      ZEL_LOG_ERROR("Exception: \"IsRegistered\" is missing or not a boolean");
      return false;
    }
    const bool registered = found->get<bool>();
    ZEL_LOG_INFO("config: " << bootstrapFile.GetText() << " is" << (registered ? "" : " NOT") << " registered");
    return registered;
  } catch (const Exception& e) {
    ZEL_LOG_ERROR("Exception: " << e.GetOriginatingDescription());
  } catch (const boost::thread_interrupted&) {
    // An interruption says nothing about the file, so it is passed on and not turned into false.
    throw;
  } catch (const std::exception& e) {
    ZEL_LOG_ERROR("Exception: " << e.what());
  }
  return false;
}

bool UpdateFingerprint(const Path& configurationDirectory, const StartupOptions& options) {
  ZEL_TRACE();
  // The lambda holds references to the parameters, so it must not be kept beyond this call.
  return RunOneShotAction(configurationDirectory, "ERROR: fingerprint update failed: ", [&] {
    return DoUpdate(configurationDirectory, options);
  });
}

}  // namespace zel
