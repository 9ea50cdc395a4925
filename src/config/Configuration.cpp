#include "config/Configuration.h"

#include "config/BootstrapConfig.h"
#include "crypto/Digest.h"
#include "crypto/SecureString.h"
#include "foundation/Checks.h"
#include "foundation/OutsideInputBounds.h"
#include "foundation/WholeFile.h"
#include "tasks/Dispatcher.h"
#include "tasks/DispatcherEvent.h"
#include "tasks/Singletons.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/thread/exceptions.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <istream>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

namespace zel {

namespace pt = boost::property_tree;

namespace {

// The form in which a text once named a local file to load: refused in every text, as a downloaded one is the account
// service's to choose (a file any local user may write would decide where the agent takes its commands from).
constexpr char kFilePrefix[] = "FILE:";
constexpr std::size_t kFilePrefixLength = sizeof(kFilePrefix) - 1;
constexpr char kFilePrefixRefusal[] =
    "A configuration given as text may not name a local file (\"FILE:\"); only config.json in the agent's folder is "
    "read from disk";
constexpr char kDebugConfigurationName[] = "config.json";
constexpr char kLoadedChannel[] = "ConfigurationLoaded";
constexpr char kChangedChannel[] = "ConfigurationChanged";
constexpr int kSha1Nid = 64;
constexpr std::size_t kUserAgentUuidLength = 36;

// A failed check whose logged expression is the one the agent has always logged, which names the members as
// they were before the holder kept the bootstrap settings behind a pointer.
#define CONFIG_CHECK(condition, text)                                                                               \
  do {                                                                                                              \
    if (!(condition)) {                                                                                             \
      ::zel::detail::FailCheck(zelLogger(), "Assert failed! " text, text, __FILE__, __PRETTY_FUNCTION__, __LINE__); \
    }                                                                                                               \
  } while (0)

std::string WriteJson(const pt::ptree& tree) {
  std::ostringstream out;
  pt::write_json(out, tree, true);
  std::string text = out.str();
  boost::algorithm::replace_all(text, "\\/", "/");
  return text;
}

// Writes the document without the volume passwords, indented. False when it has no "Volumes" (nothing written) or
// cannot be written.
bool WriteSanitizedJson(const pt::ptree& document, std::ostream& out) {
  try {
    pt::ptree copy = document;
    boost::optional<pt::ptree&> volumes = copy.get_child_optional("Volumes");
    if (!volumes) {
      return false;
    }
    for (pt::ptree::value_type& volume : *volumes) {
      volume.second.erase("Password");
    }
    pt::write_json(out, copy, true);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The document without the volume passwords; empty when it has no "Volumes" or cannot be written.
std::string SanitizedJson(const pt::ptree& document) {
  std::ostringstream out;
  if (!WriteSanitizedJson(document, out)) {
    return std::string();
  }
  std::string text = out.str();
  boost::algorithm::replace_all(text, "\\/", "/");
  return text;
}

// SanitizedJson as one log line carries it (CutForLog), written without ever holding more of it.
std::string SanitizedJsonForLog(const pt::ptree& document) {
  LogExcerpt out;
  if (!WriteSanitizedJson(document, out)) {
    return std::string();
  }
  std::string text = out.Text();
  boost::algorithm::replace_all(text, "\\/", "/");
  return text;
}

// How a text is named in log lines: never by its content, which carries the volume passwords.
std::string DescribeText(const std::string& text) {
  return (boost::format("[configuration text, %1% bytes]") % text.size()).str();
}

}  // namespace

Configuration::Configuration() : Configuration(Seams()) {}

Configuration::Configuration(Seams seams)
    : mLogger(GetNamedLogger("Config")),
      mDispatcher(std::move(seams.dispatcher)),
      mConfigTree(std::make_shared<const pt::ptree>()),
      mDownloader(std::move(seams.downloader)),
      mKeySource(std::move(seams.keySource)) {}

Configuration::~Configuration() = default;

Configuration& Configuration::GetInstance() {
  return *GetOrCreateSingleton<Configuration>([] { return new Configuration(); });
}

void Configuration::SetDownloader(Downloader downloader) {
  CriticalSection::ScopedLock guard(mBootstrapLock);
  mDownloader = std::move(downloader);
}

void Configuration::SetDocumentCheck(DocumentCheck check) {
  auto held = check ? std::make_shared<const DocumentCheck>(std::move(check)) : nullptr;
  std::lock_guard<std::mutex> guard(mTreeLock);
  mCheck = std::move(held);
}

// ---- State ----

bool Configuration::IsBootstrapped() const {
  return mIsBootstrapped.load();
}

bool Configuration::IsInitialized() const {
  return mIsInitialized.load();
}

const BootstrapConfig& Configuration::GetBootstrapConfig() const {
  ZEL_ASSERT(IsBootstrapped());
  return *mBootstrapConfig;
}

void Configuration::ReadBootstrapConfig(const std::function<void(const BootstrapConfig&)>& reader) const {
  CriticalSection::ScopedLock guard(mBootstrapLock);
  ZEL_ASSERT(IsBootstrapped());
  reader(*mBootstrapConfig);
}

bool Configuration::VolumeHasPassword(const std::string& volumeUri) const {
  CriticalSection::ScopedLock guard(mBootstrapLock);
  return mBootstrapConfig != nullptr && mBootstrapConfig->VolumeHasPassword(volumeUri);
}

SecureString Configuration::GetVolumePassword(const std::string& volumeUri) const {
  CriticalSection::ScopedLock guard(mBootstrapLock);
  ZEL_ASSERT(IsBootstrapped());
  return mBootstrapConfig->GetVolumePassword(volumeUri);
}

// ---- Tokens and account identifier ----

void Configuration::SetAuthToken(const CleanString& token) {
  CriticalSection::ScopedLock guard(mTokenLock);
  mAuthToken = token;
}

void Configuration::SetNimbaraToken(const CleanString& token) {
  CriticalSection::ScopedLock guard(mTokenLock);
  mNimbaraToken = token;
}

CleanString Configuration::GetAuthToken() const {
  CriticalSection::ScopedLock guard(mTokenLock);
  return mAuthToken;
}

CleanString Configuration::GetNimbaraToken() const {
  CriticalSection::ScopedLock guard(mTokenLock);
  return mNimbaraToken;
}

CleanString Configuration::GetAccountId() const {
  CriticalSection::ScopedLock guard(mTokenLock);
  return mAccountId;
}

void Configuration::SetAccountId(const CleanString& accountId) {
  ZEL_TRACE();
  if (accountId.empty()) {
    return;
  }
  // The bootstrap lock comes first (the download holds it while it reads the token), and it keeps this save
  // from overlapping the saves of registration and volume passwords.
  CriticalSection::ScopedLock bootstrapGuard(mBootstrapLock);
  CriticalSection::ScopedLock tokenGuard(mTokenLock);
  if (accountId == mAccountId) {
    return;
  }
  mAccountId = accountId;
  CONFIG_CHECK(mIsBootstrapped, "mIsBootstrapped");
  mBootstrapConfig->mAccountId = SecureString(accountId);
  SaveBootstrapLocked();
}

// ---- Bootstrap settings ----

void Configuration::Bootstrap(const Path& bootstrapFile) {
  ZEL_TRACE();
  CriticalSection::ScopedLock guard(mBootstrapLock);
  if (mIsBootstrapped) {
    ZEL_LOG_WARN("Configuration: Overriding a previous bootstrapping");
  }
  try {
    if (mBootstrapConfig == nullptr) {
      // Made from the file, so that a file holding a key pair costs no key generation.
      mBootstrapConfig = std::make_unique<BootstrapConfig>(BootstrapConfig::FromFile(bootstrapFile, mKeySource));
    } else {
      mBootstrapConfig->Load(bootstrapFile);
    }
  }
  ZEL_CATCH_AND_RETHROW()
  mBootstrapPath = bootstrapFile;
  mIsBootstrapped = true;
}

void Configuration::SetAgentRegistration(const SecureString& agentKey, std::uint64_t agentId,
                                         const std::string& apiHostName, const std::string& accountId) {
  ZEL_TRACE();
  CriticalSection::ScopedLock guard(mBootstrapLock);
  CONFIG_CHECK(mIsBootstrapped, "mIsBootstrapped");
  CONFIG_CHECK(!mBootstrapConfig->mIsRegistered, "!mBootstrapConfig.mIsRegistered");
  mBootstrapConfig->mAgentKey = agentKey;
  mBootstrapConfig->mAgentId = agentId;
  if (!accountId.empty()) {
    mBootstrapConfig->mAccountId = SecureString(CleanString(accountId));
  }
  mBootstrapConfig->mIsRegistered = true;
  if (!apiHostName.empty()) {
    mBootstrapConfig->mHostName = apiHostName;
  }
  SaveBootstrapLocked();
}

void Configuration::SetVolumeEncryptionPassword(const std::string& volumeUri, const CleanString& password) {
  ZEL_TRACE();
  CriticalSection::ScopedLock guard(mBootstrapLock);
  CONFIG_CHECK(mIsBootstrapped, "mIsBootstrapped");
  CONFIG_CHECK(mBootstrapConfig->mIsRegistered, "mBootstrapConfig.mIsRegistered");
  try {
    mBootstrapConfig->SetVolumePassword(volumeUri, password);
    mBootstrapConfig->Save(mBootstrapPath, true);
  } catch (Exception& e) {
    ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
    e.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::Rethrown,
                                                       std::string()));
    throw;
  } catch (const boost::thread_interrupted&) {
    throw;
  } catch (const std::exception& e) {
    ZEL_LOG_ERROR("Exception: " << e.what());
    ZEL_THROW(ExCode::OutputFailed, boost::format("Problem saving bootstrap file \"%1%\". Can't set volume. %2%") %
                                        mBootstrapPath.ToString() % e.what());
  }
}

void Configuration::SaveBootstrap() {
  CriticalSection::ScopedLock guard(mBootstrapLock);
  SaveBootstrapLocked();
}

void Configuration::SaveBootstrapLocked() {
  ZEL_TRACE();
  ZEL_ASSERT_NOT_NULL(mBootstrapConfig);
  try {
    mBootstrapConfig->Save(mBootstrapPath, true);
  } catch (Exception& e) {
    ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
    e.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::Rethrown,
                                                       std::string()));
    throw;
  } catch (const boost::thread_interrupted&) {
    throw;
  } catch (const std::exception& e) {
    ZEL_LOG_ERROR("Exception: " << e.what());
    ZEL_THROW(ExCode::OutputFailed,
              boost::format("Problem saving bootstrap file \"%1%\". Can't set registration. %2%") %
                  mBootstrapPath.ToString() % e.what());
  }
}

// ---- Configuration document ----

void Configuration::LoadConfiguration() {
  ZEL_TRACE();
  try {
    if (!TryLoadDebugConfiguration()) {
      DownloadConfiguration();
    }
  }
  ZEL_CATCH_LOG_AND_RETHROW()
}

Path Configuration::GetDebugConfigurationPath() const {
  CriticalSection::ScopedLock guard(mBootstrapLock);
  if (mBootstrapPath.IsEmpty()) {
    return Path();
  }
  return mBootstrapPath.GetParent() / kDebugConfigurationName;
}

bool Configuration::TryLoadDebugConfiguration() {
  ZEL_TRACE();
  try {
    const Path debugFile = GetDebugConfigurationPath();
    std::error_code error;
    // Without a bootstrap file there is no configuration directory, and a bare "config.json" would be looked up
    // in whatever the working directory happens to be.
    if (debugFile.IsEmpty() || !std::filesystem::is_regular_file(debugFile.ToString(), error)) {
      ZEL_LOG_INFO("Debug config file not found: " << debugFile.ToString());
      return false;
    }
    ZEL_LOG_INFO("Using debug config file: " << debugFile.ToString());
    std::string text;
    if (!ReadWholeFile(debugFile, text)) {
      ZEL_LOG_WARN("Unable to read configuration from: " << debugFile.ToString());
      return false;
    }
    return LoadText(text, debugFile.ToString(), nullptr);
  }
  ZEL_CATCH_LOG_AND_RETHROW()
}

void Configuration::DownloadConfiguration() {
  ZEL_TRACE();
  CriticalSection::ScopedLock guard(mBootstrapLock);
  CONFIG_CHECK(mIsBootstrapped, "mIsBootstrapped");
  const CleanString authToken = GetAuthToken();
  CONFIG_CHECK(!authToken.empty(), "!mAuthToken.empty()");
  ZEL_ASSERT(mDownloader);

  std::string json_doc;
  try {
    json_doc = mDownloader(mBootstrapConfig->mHostName, authToken);
  }
  ZEL_CATCH_LOG_AND_RETHROW()
  ZEL_ASSERT(!json_doc.empty());
  // The document as received carries the volume passwords: the load logs its sanitised form once it is installed.
  ZEL_LOG_DEBUG("Configuration downloaded {bytes=" << json_doc.size() << "}");

  std::string refusal;
  if (!LoadConfiguration(json_doc, &refusal)) {
    ZEL_THROW(ExCode::MalformedData,
              refusal.empty() ? std::string("Could not parse configuration") : "Configuration refused: " + refusal);
  }
}

bool Configuration::LoadConfiguration(const std::string& text) {
  return LoadConfiguration(text, nullptr);
}

bool Configuration::LoadConfiguration(const std::string& text, std::string* refusal) {
  return LoadText(text, DescribeText(text), refusal);
}

bool Configuration::LoadText(const std::string& text, const std::string& sourceName, std::string* refusal) {
  ZEL_TRACE();
  const auto refuse = [&](const std::string& reason) {
    // The reason may quote the document (a host name that is no host name): cut for the log, whole for the caller.
    ZEL_LOG_ERROR("Configuration refused; the one in force stays: " << CutForLog(reason) << " {source=" << sourceName
                                                                    << "}");
    if (refusal != nullptr) {
      *refusal = reason;
    }
    return false;
  };
  try {
    // Refused before anything else, the same whether the file exists or not.
    if (text.compare(0, kFilePrefixLength, kFilePrefix) == 0) {
      return refuse(kFilePrefixRefusal);
    }
    // The reader, and every copy and writing of the tree, recurse once per level; the pretty-printed document grows
    // with the square of its depth.
    try {
      CheckJsonDepth(text, "the configuration document");
    } catch (const Exception& e) {
      return refuse(e.GetDescription());
    }
    auto document = std::make_shared<pt::ptree>();
    {
      std::istringstream in(text);
      pt::read_json(in, *document);
    }
    std::shared_ptr<const DocumentCheck> check;
    {
      std::lock_guard<std::mutex> guard(mTreeLock);
      check = mCheck;
    }
    if (check) {
      std::optional<std::string> reason;
      try {
        (*check)(*document);
      } catch (const Exception& e) {
        reason = e.GetOriginatingDescription();
      } catch (const boost::thread_interrupted&) {
        throw;
      } catch (const std::exception& e) {
        reason = e.what();
      }
      if (reason) {
        return refuse(*reason);
      }
    }
    InstallTree(document);
    mIsInitialized = true;
    // Logged once per load, at one level, and cut for a log line.
    ZEL_LOG_INFO("Configuration parsed and loaded:\n\n" << SanitizedJsonForLog(*document) << "\n\n");
    PublishLoaded();
    return true;
  } catch (const Exception& e) {
    e.Log(boost::format("Unable to read configuration from: %1%") % sourceName);
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_DEBUG("Thread interrupted");
    throw;
  } catch (const std::exception& e) {
    // The JSON reader's messages give a position, never the text around it.
    ZEL_LOG_WARN("Unable to read configuration from: " << sourceName << ":\n\n" << e.what());
  }
  return false;
}

pt::ptree Configuration::GetSection(const std::string& path) const {
  const TreePtr document = GetTree();
  try {
    return document->get_child(pt::ptree::path_type(path, '.'));
  } catch (const std::exception&) {
    ZEL_LOG_WARN("Configuration Section not found: " << path);
  }
  return pt::ptree();
}

std::string Configuration::GetSanitizedConfigurationJson() const {
  return SanitizedJson(*GetTree());
}

std::string Configuration::GetConfigurationJson() const {
  try {
    return WriteJson(*GetTree());
  } catch (const std::exception&) {
    return std::string();
  }
}

std::string Configuration::GetUserAgentUuid() const {
  ZEL_TRACE();
  ZEL_ASSERT(IsBootstrapped());
  CleanString key;
  {
    CriticalSection::ScopedLock guard(mBootstrapLock);
    mBootstrapConfig->mAgentKey.Get(key);
  }
  std::reverse(key.begin(), key.end());
  Digest digest(kSha1Nid);
  digest.Update(key.data(), key.size());
  std::string uuid = digest.ToBase64();
  std::replace(uuid.begin(), uuid.end(), '/', '!');
  if (uuid.size() < kUserAgentUuidLength) {
    uuid.append(kUserAgentUuidLength - uuid.size(), '=');
  }
  return uuid;
}

void Configuration::SubscribeToConfigurationChanges() {
  Dispatcher* dispatcher = mDispatcher ? mDispatcher() : Dispatcher::GetInstance();
  dispatcher->Subscribe(kChangedChannel, [this](const boost::shared_ptr<DispatcherEvent>&) { LoadConfiguration(); });
}

std::istream& operator>>(std::istream& in, Configuration& configuration) {
  CleanString token("JSON:");
  char c = 0;
  while (in.get(c)) {
    if (std::isspace(static_cast<unsigned char>(c)) == 0) {
      token.push_back(c);
    }
  }
  configuration.SetAuthToken(token);
  return in;
}

// ---- Private ----

Configuration::TreePtr Configuration::GetTree() const {
  std::lock_guard<std::mutex> guard(mTreeLock);
  return mConfigTree;
}

void Configuration::InstallTree(TreePtr tree) {
  std::lock_guard<std::mutex> guard(mTreeLock);
  mConfigTree = std::move(tree);
}

void Configuration::PublishLoaded() {
  Dispatcher* dispatcher = mDispatcher ? mDispatcher() : Dispatcher::GetInstance();
  dispatcher->Publish(kLoadedChannel, false);
}

}  // namespace zel
