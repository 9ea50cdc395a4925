#include "program/Registration.h"

#include "crypto/RsaKeyPair.h"
#include "foundation/Checks.h"
#include "foundation/CleanJson.h"
#include "foundation/Path.h"
#include "foundation/TimeHelpers.h"
#include "foundation/WholeFile.h"
#include "http/HttpClient.h"
#include "os/AgentFingerprint.h"
#include "os/ConsolePrompt.h"
#include "os/Environment.h"
#include "os/IpAddresses.h"
#include "program/CommandLine.h"
#include "program/FingerprintUpdate.h"
#include "program/IdentitySignIn.h"
#include "program/ProgramHelpers.h"
#include "services/AccountServices.h"
#include "services/AgentRegistration.h"
#include "services/BuildInfo.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/thread/exceptions.hpp>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

namespace zel {
namespace {

constexpr char kOverwriteQuestion[] = "WARNING: Agent already configured. Overwrite? [Y/n]: ";

std::atomic<std::int64_t> gAnswerTimeoutSeconds{kRegistrationAnswerTimeout.count()};

std::mutex gKeySourceLock;
RsaKeySource gKeySource;  // guarded by gKeySourceLock

RsaKeySource CurrentKeySource() {
  std::lock_guard<std::mutex> lock(gKeySourceLock);
  return gKeySource;
}

// Copies the registered file byte for byte (the copy holds the same secrets: written 0600, atomically). Throws
// 3018 when it cannot be made: the registration must not replace a file it could not keep.
void CopyBootstrapFile(const Path& from, const Path& to) {
  CleanString contents;
  const bool read =
      ReadWholeFileChunks(from, [&contents](const char* data, std::size_t size) { contents.append(data, size); });
  if (!read || !WriteWholeFileBytes(contents.data(), contents.size(), to, true)) {
    ZEL_THROW(ExCode::WriteFailed, "Could not copy " + from.GetText() + " to " + to.GetText());
  }
}

// A registration is a person waiting at a console: a host that cannot be reached, or whose certificate is not
// trusted, is answered after one attempt with what went wrong, not after minutes of silent repetitions. For the
// life of the guard the client's network failures are not repeated, and the last one is remembered; a host that
// took a request and sends nothing for the answer time-out is given up (the client's low-speed limit, which would
// otherwise wait 180 s for a POST).
class RegistrationNetworkGuard {
 public:
  explicit RegistrationNetworkGuard(HttpClient& client)
      : mClient(client), mAnswerTimeoutSeconds(static_cast<std::uint32_t>(gAnswerTimeoutSeconds.load())) {
    mClient.SetLowSpeedTimes(mAnswerTimeoutSeconds, mAnswerTimeoutSeconds);
    for (const http::NetworkError::Type type : kTypes) {
      mClient.SetRetryHandler(type, [this](http::NetworkError::Type failure, HttpRequest& request) {
        std::lock_guard<std::mutex> lock(mMutex);
        mFailure = failure;
        mHost = request.GetHost();
        return false;
      });
    }
  }
  ~RegistrationNetworkGuard() {
    for (const http::NetworkError::Type type : kTypes) {
      mClient.RemoveRetryHandler(type);
    }
    mClient.SetLowSpeedTimes(HttpClient::kUploadLowSpeedSeconds, HttpClient::kOtherLowSpeedSeconds);
  }
  RegistrationNetworkGuard(const RegistrationNetworkGuard&) = delete;
  RegistrationNetworkGuard& operator=(const RegistrationNetworkGuard&) = delete;

  // The message for the person at the console when the failure was the network's; empty otherwise.
  std::string Explain(const Exception& failure, const Path& caCertFile) const {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mFailure) {
      return std::string();
    }
    const std::string text = failure.GetFullDescription();
    if (text.find("certificate") != std::string::npos || text.find("SSL peer") != std::string::npos) {
      return "The certificate of " + mHost + " is not trusted: it must be issued by an authority in " +
             caCertFile.GetText();
    }
    switch (*mFailure) {
      case http::NetworkError::TimedOut:
        // The connection's time-out, or the answer's once the request was sent (CurlCallbacks.h).
        return "The host " + mHost + " did not answer within " +
               std::to_string(text.find("after the request was sent") != std::string::npos
                                  ? mAnswerTimeoutSeconds
                                  : mClient.GetConnectTimeoutSeconds()) +
               " seconds";
      case http::NetworkError::CouldNotResolveHost:
        return "The host name of " + mHost + " could not be resolved";
      case http::NetworkError::CouldNotConnect:
        return "Could not connect to " + mHost;
      case http::NetworkError::CouldNotConnectHttps:
        return "Could not connect to " + mHost +
               " over HTTPS (TLS failed; trusted authorities: " + caCertFile.GetText() + ")";
      default:
        return "The connection to " + mHost + " failed";
    }
  }

 private:
  static constexpr http::NetworkError::Type kTypes[] = {
      http::NetworkError::Other,
      http::NetworkError::CouldNotResolveHost,
      http::NetworkError::CouldNotConnect,
      http::NetworkError::CouldNotConnectHttps,
      http::NetworkError::TimedOut,
      http::NetworkError::DisconnectedDuringUpload,
      http::NetworkError::DisconnectedWithoutResponse,
  };

  HttpClient& mClient;
  const std::uint32_t mAnswerTimeoutSeconds;
  mutable std::mutex mMutex;
  std::optional<http::NetworkError::Type> mFailure;  // guarded by mMutex
  std::string mHost;                                 // guarded by mMutex
};

std::string OverwriteQuestionConflict(const Path& bootstrapPath, const std::string& option) {
  return "The agent is already registered (" + bootstrapPath.GetText() + ") and '" + option +
         "' gives standard input to the credential: the question whether to replace the registration cannot be "
         "asked. Give the credential another way (a file, the environment) to be asked, or move the file away first.";
}

// The "/v2" host description of the registration request.
CleanJson OsDescription() {
  std::string name, version, kernel;
  Environment::GetOsNameAndVersion(name, version, kernel);
  CleanJson os = CleanJson::object();
  os[CleanString("name")] = CleanJson(CleanString(name));
  os[CleanString("version")] = CleanJson(CleanString(version));
  os[CleanString("architecture")] = CleanJson(CleanString(Environment::GetSystemArchitecture()));
  return os;
}

bool DoRegister(const Path& configurationDirectory, const StartupOptions& options) {
  const Path bootstrapPath = configurationDirectory / "bootstrap.json";
  ZEL_LOG_INFO("config path: " << bootstrapPath.GetText());

  if (PathExists(bootstrapPath) && IsRegistered(bootstrapPath)) {
    if (options.mNonInteractive) {
      ZEL_LOG_INFO("StowAGent execution is nonInteractive");
      ZEL_THROW(ExCode::InvalidArgument,
                "The agent is already registered (" + bootstrapPath.GetText() +
                    "): --noninteractive never replaces a registration. Run \"stowagent --configure\" without it to "
                    "be asked, or move the file away first.");
    }
    if (const std::string fromInput = StandardInputCredentialOption(options); !fromInput.empty()) {
      ZEL_THROW(ExCode::InvalidArgument, OverwriteQuestionConflict(bootstrapPath, fromInput));
    }
    std::string answer;
    // Only a person's Enter or "y" replaces a registration: the end of the input is no answer, and a new
    // registration would retire the credentials in use.
    const bool answered = PromptInput(PromptMode::Echoed, kOverwriteQuestion, answer);
    if (!answered || (!answer.empty() && answer[0] != 'Y' && answer[0] != 'y')) {
      if (!answered) {
        std::cout << std::endl;
      }
      ZEL_LOG_INFO("Not overwriting: quitting");
      return false;
    }
    if (options.mConfigure) {
      const std::string stamp = FormatTime(boost::posix_time::second_clock::local_time(), "%Y%m%d%H%M%S");
      CopyBootstrapFile(bootstrapPath, configurationDirectory / BootstrapBackupName(stamp).c_str());
      ZEL_LOG_INFO("Overwriting");
    }
  }

  std::string apiHost = kDefaultApiHost;
  ZEL_LOG_INFO("default host name: " << apiHost);
  std::string identityHost = kDefaultIdentityHost;
  ZEL_LOG_INFO("default Identity host name: " << identityHost);

  AgentRegistrationRequest request;
  BootstrapConfig settings(CurrentKeySource());
  settings.mHttps = options.mUseHttps;

  request.mRsaPublicKey = settings.mRsaKeyPair->GetPublicKey();
  request.mDatacenter = options.mDatacenter;
  ZEL_LOG_INFO("datacenter: " << request.mDatacenter);
  request.mProvider = Environment::GetXenstoreProvider();
  ZEL_LOG_INFO("provider: " << request.mProvider);
  request.mFlavor = options.mFlavor;
  ZEL_LOG_INFO("flavor: " << request.mFlavor);
  request.mInternalNetEnabled = options.mInternalNet;
  ZEL_LOG_INFO("Internal Net: " << (request.mInternalNetEnabled ? "True" : "False"));
  request.mHttps = options.mUseHttps;
  ZEL_LOG_INFO("Use HTTPS: " << (request.mHttps ? "True" : "False"));
  request.mApiVersion = options.mApiVersion;
  request.mAgentVersion = build::AgentVersion();
  request.mOs = OsDescription();
  Environment::ListIpAddressesJson(request.mAddresses);
  Environment::ListIpAddresses(request.mIpAddresses);

  if (!options.mIdentity.empty()) {
    identityHost = options.mIdentity;
  }
  ZEL_LOG_INFO("Identity Host Name: " << identityHost);
  const std::string userName = PromptForUserName(options);
  settings.mUsername = userName;
  ZEL_LOG_INFO("user name: " << userName);
  request.mUsername = userName;

  const Path caCertFile = configurationDirectory / "cacert.pem";
  HttpClient::GetInstance().SetCaCertPath(caCertFile);
  AgentRegistration result;
  {
    const RegistrationNetworkGuard network(HttpClient::GetInstance());
    try {
      SignInForRequest(options, userName, apiHost, identityHost, request);
      request.mServerId = request.mApiVersion == 2 ? Environment::GetXenstoreId() : Environment::GetXenstoreName();
      ZEL_LOG_INFO("server ID: " << request.mServerId);

      result = AccountServices::RegisterAgent(apiHost, request);
    } catch (const Exception& e) {
      const std::string explained = network.Explain(e, caCertFile);
      if (explained.empty()) {
        throw;
      }
      ZEL_LOG_ERROR(e.GetFullDescription());
      ZEL_THROW(ExCode::HttpRequestFailed, explained);
    }
  }

  settings.mApiVersion = request.mApiVersion;
  std::string hostToKeep = apiHost;
  if (!result.mApiHostName.empty()) {
    hostToKeep = result.mApiHostName;
    ZEL_LOG_INFO("New host name to use: " << hostToKeep);
  }
  if (!result.mAccountId.empty()) {
    settings.mAccountId = CleanString(result.mAccountId);
    ZEL_LOG_INFO("account ID: <redacted>");
  }
  settings.mHostName = hostToKeep;
  settings.mAgentKey = result.mAgentKey;
  settings.mAgentId = static_cast<std::uint64_t>(result.mAgentId);
  settings.mAgentIdV2 = result.mAgentIdV2;
  settings.mProjectId = result.mProjectId;
  settings.mIsRegistered = true;
  settings.mAgentFingerprint = AgentFingerprint::GetFingerprint(userName);
  settings.mAgentFingerprintPlainText = AgentFingerprint::GetFingerprintPlainText(userName);
  settings.Save(bootstrapPath, true);

  std::cout << std::endl;
  std::cout << "Registration successful!" << std::endl;
  std::cout << "Bootstrap created at: " << bootstrapPath.GetText() << std::endl;
  return true;
}

}  // namespace

std::string BootstrapBackupName(const std::string& localTime14) {
  return "bootstrap.json." + localTime14;
}

void SetRegistrationAnswerTimeout(std::chrono::seconds timeout) {
  gAnswerTimeoutSeconds = timeout.count();
}

void SetRegistrationKeySource(RsaKeySource keySource) {
  std::lock_guard<std::mutex> lock(gKeySourceLock);
  gKeySource = std::move(keySource);
}

std::string StandardInputConflict(const Path& configurationDirectory, const StartupOptions& options) {
  const std::string fromInput = StandardInputCredentialOption(options);
  if (!options.mConfigure || options.mNonInteractive || fromInput.empty()) {
    return std::string();
  }
  const Path bootstrapPath = configurationDirectory / "bootstrap.json";
  if (!PathExists(bootstrapPath) || !IsRegistered(bootstrapPath)) {
    return std::string();
  }
  return OverwriteQuestionConflict(bootstrapPath, fromInput);
}

bool SelfRegister(const Path& configurationDirectory, const StartupOptions& options) {
  ZEL_TRACE();
  // Every failure, also those outside the exchanges (a malformed answer, a bootstrap file that cannot be saved or
  // copied, a host fact that cannot be read), ends the action with its message; none ends the process.
  return RunOneShotAction(configurationDirectory,
                          "ERROR: Registration failed: ", [&] { return DoRegister(configurationDirectory, options); });
}

}  // namespace zel
