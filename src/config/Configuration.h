#pragma once

// zel::Configuration: the process-wide holder of the agent's settings: the bootstrap settings of "bootstrap.json"
// (zel::BootstrapConfig), the tokens of the latest authentication, the account identifier, and the configuration
// document downloaded from the account service, held as a property tree and read through dotted section paths
// ("SystemPreferences.Logging", "BackupConfigurations", "Volumes", ...).
//
// Loading: LoadConfiguration() prefers the debug file "config.json" in the folder of the bootstrap file and
// otherwise downloads the document through the downloader callback (the account-service client plugs one in; the
// holder itself knows no web service). That file is the only document the holder reads from disk: a text never names
// a file to load. A load installs the new document only when the whole document was read
// and passed the document check (SetDocumentCheck: what the agent reads unconditionally from every document, which
// the agent plugs in; the holder knows nothing of it); a document nested deeper than kMaxJsonDepth
// (OutsideInputBounds.h) is refused before it is read. A failed or refused load keeps the previous document and
// publishes nothing. Every successful load logs the document once, sanitised (GetSanitizedConfigurationJson) and
// cut for a log line (CutForLog), at INFO, and publishes "ConfigurationLoaded" (empty payload, not serialised) on
// the Dispatcher.
//
// Threads: every member may be called from any thread.
//   - The document is an immutable tree swapped whole under mTreeLock: a reader always sees one whole document,
//     never a half-replaced one, and copies what it reads.
//   - mBootstrapLock (recursive) serialises bootstrapping, registration, volume passwords, account-identifier
//     changes, every save of the bootstrap file and the download (two downloads never overlap). The holder's own
//     readers of the bootstrap settings (VolumeHasPassword, GetVolumePassword, ReadBootstrapConfig) take it too.
//   - mTokenLock guards the tokens and the account identifier; getters return copies.
//   Lock order: mBootstrapLock, then mTokenLock, then mTreeLock. The downloader and the Dispatcher are called
//   with mBootstrapLock held (download only) and never with mTokenLock or mTreeLock held.
//
// Errors: zel::Exception. Assertions throw 9001 (before bootstrapping, without an auth token, on an empty
// downloaded document, when no downloader is set). Bootstrap and save failures come from zel::BootstrapConfig
// with a 9014 context frame (3040 for a standard exception during a save); a downloaded document that does not
// parse throws 5007 "Could not parse configuration", one the check refuses (or one nested too deep, or one that
// names a local file) 5007 "Configuration refused: <reason>".
// Reading a section never throws.

#include "foundation/CleanString.h"
#include "foundation/CriticalSection.h"
#include "foundation/Log.h"
#include "foundation/Path.h"
#include "foundation/Shareable.h"

#include <boost/noncopyable.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

namespace zel {

class BootstrapConfig;
class Dispatcher;
class RsaKeyPair;
class SecureString;

class Configuration final : public Shareable<Configuration>, private boost::noncopyable, public virtual Sealed {
 public:
  // Fetches the configuration document from the account service: (API host name, auth token) -> JSON text.
  // Throws zel::Exception on failure. Called on the thread of DownloadConfiguration, with mBootstrapLock held.
  using Downloader = std::function<std::string(const std::string& apiHostName, const CleanString& authToken)>;

  // Where "ConfigurationLoaded" goes. Returns the Dispatcher to publish on; never null.
  using DispatcherSource = std::function<Dispatcher*()>;

  // Refuses a parsed document that lacks what the agent needs, by throwing (a zel::Exception whose description
  // says what is missing, or a standard exception). Called on the loading thread, with mBootstrapLock held when the
  // load is a download and never with mTokenLock or mTreeLock held; it must not call the holder.
  using DocumentCheck = std::function<void(const boost::property_tree::ptree& document)>;

  // Seams for tests; the process-wide instance uses the defaults.
  struct Seams {
    // Empty: DownloadConfiguration fails until SetDownloader gives one.
    Downloader downloader;
    // Empty: the process-wide Dispatcher (Dispatcher::GetInstance), looked up at each publication.
    DispatcherSource dispatcher;
    // Where the bootstrap settings take a new key pair from (BootstrapConfig's RsaKeySource); empty: generated.
    std::function<std::shared_ptr<RsaKeyPair>()> keySource;
  };

  // Not bootstrapped, not initialised, empty document and tokens.
  Configuration();
  explicit Configuration(Seams seams);
  ~Configuration() override;

  // The process-wide holder, created on the first call under the accessor's own lock and never destroyed.
  static Configuration& GetInstance();

  // Plugs in the account-service download (the web-services layer does so at start). Thread-safe.
  void SetDownloader(Downloader downloader);
  // Plugs in the check every later load passes before its document is installed (empty: none, the default). The
  // document in force is not checked again. Thread-safe; a load under way keeps the check it started with.
  void SetDocumentCheck(DocumentCheck check);

  // ---- State ----
  bool IsBootstrapped() const;
  bool IsInitialized() const;

  // The bootstrap settings. Asserts IsBootstrapped() (9001). The reference stays valid for the holder's life;
  // fields set at registration (host name, API version, agent key and identifiers, key pair) are stable once the
  // agent is registered. The account identifier and the volume-password table change at run time: read those
  // through ReadBootstrapConfig, VolumeHasPassword or GetVolumePassword, which hold the lock.
  const BootstrapConfig& GetBootstrapConfig() const;
  // Runs reader on the bootstrap settings with mBootstrapLock held (after asserting IsBootstrapped(), 9001), so that
  // it never sees a half-changed value. The reader must not call back into the holder's setters.
  void ReadBootstrapConfig(const std::function<void(const BootstrapConfig&)>& reader) const;
  // Whether a password is stored for the volume URI (exact match). False before bootstrapping.
  bool VolumeHasPassword(const std::string& volumeUri) const;
  // A copy of the stored password; asserts that one is stored (9001).
  SecureString GetVolumePassword(const std::string& volumeUri) const;

  // ---- Tokens and account identifier (mTokenLock) ----
  void SetAuthToken(const CleanString& token);
  void SetNimbaraToken(const CleanString& token);
  CleanString GetAuthToken() const;
  CleanString GetNimbaraToken() const;
  CleanString GetAccountId() const;
  // An empty identifier, or the current one, changes nothing and writes nothing. Otherwise sets it, stores it in
  // the bootstrap settings and saves the bootstrap file (failures of the save pass on; the values stay set).
  void SetAccountId(const CleanString& accountId);

  // ---- Bootstrap settings (mBootstrapLock) ----
  // Loads the bootstrap file. A second call reloads and logs a warning. On failure the path and the flag keep
  // their values (the settings themselves may have been reset by a load that failed while parsing).
  void Bootstrap(const Path& bootstrapFile);
  // Records a registration the account service just accepted and saves. Asserts bootstrapped and not yet
  // registered (9001). An empty account identifier or API host name leaves the stored one.
  void SetAgentRegistration(const SecureString& agentKey, std::uint64_t agentId, const std::string& apiHostName,
                            const std::string& accountId);
  // Stores the password for the volume (replacing any earlier one) and saves. Asserts bootstrapped and registered
  // (9001). On a failed save the password stays stored in memory.
  void SetVolumeEncryptionPassword(const std::string& volumeUri, const CleanString& password);
  // Saves the bootstrap settings to the bootstrap file (registered form).
  void SaveBootstrap();

  // ---- Configuration document ----
  // The debug file when one exists and loads, otherwise the download. Failures are logged, get a 9014 frame and
  // pass on.
  void LoadConfiguration();
  // Parses, checks and installs a document given as JSON text. True on success (then published); false on any
  // failure, logged (a refusal at ERROR, "Configuration refused; the one in force stays: <reason> {source=...}", the
  // reason cut for a log line; a document nested deeper than kMaxJsonDepth is refused with "JSON nested too deep in
  // the configuration document {depth=<n>, allowed=64}"), with the previous document kept and nothing published. A
  // text that begins with "FILE:" is refused as it stands, no file opened: "A configuration given as text may not
  // name a local file ("FILE:"); only config.json in the agent's folder is read from disk".
  bool LoadConfiguration(const std::string& text);
  // "config.json" in the folder of the bootstrap file, the one document read from a file. False when it does not
  // exist or does not load (logged under its path).
  bool TryLoadDebugConfiguration();
  // Downloads and installs the document. Asserts bootstrapped, an auth token and a non-empty document (9001);
  // 5007 "Could not parse configuration" when it does not parse, 5007 "Configuration refused: <reason>" when the
  // check refuses it, it nests too deep or it begins with "FILE:"; the downloader's errors pass on with 9014.
  void DownloadConfiguration();

  // A copy of the section at the dotted path; an empty tree (and a WARN line) when there is none.
  boost::property_tree::ptree GetSection(const std::string& path) const;
  // The document as indented JSON without the "Password" of any "Volumes" entry, every "\/" written as "/".
  // Empty text when the document has no "Volumes" or cannot be written. Never throws.
  std::string GetSanitizedConfigurationJson() const;
  // The document as indented JSON with every "\/" written as "/". Holds volume passwords: never log it.
  std::string GetConfigurationJson() const;

  // The identifier for the user-agent text: the SHA-1 of the reversed agent key, Base64 with "/" as "!", padded
  // with "=" to 36 characters. Asserts IsBootstrapped() (9001).
  std::string GetUserAgentUuid() const;

  // Subscribes to "ConfigurationChanged" a handler that reloads the document.
  void SubscribeToConfigurationChanges();

  // Sets the auth token to "JSON:" followed by the whitespace-separated words of the stream, joined.
  friend std::istream& operator>>(std::istream& in, Configuration& configuration);

 private:
  using TreePtr = std::shared_ptr<const boost::property_tree::ptree>;

  // The load of LoadConfiguration(text); a refusal's reason goes to refusal when one is given.
  bool LoadConfiguration(const std::string& text, std::string* refusal);
  // The load of a text from the source named so in log lines.
  bool LoadText(const std::string& text, const std::string& sourceName, std::string* refusal);
  TreePtr GetTree() const;
  void InstallTree(TreePtr tree);
  void SaveBootstrapLocked();
  void PublishLoaded();
  Path GetDebugConfigurationPath() const;

  // The "Config" logger for the checks, traces and log lines of the members.
  const LoggerPtr& zelLogger() const { return mLogger; }

  LoggerPtr mLogger;
  DispatcherSource mDispatcher;

  // Guarded by mTreeLock.
  mutable std::mutex mTreeLock;
  TreePtr mConfigTree;
  std::shared_ptr<const DocumentCheck> mCheck;  // null: none

  // Guarded by mBootstrapLock.
  mutable CriticalSection mBootstrapLock;
  std::unique_ptr<BootstrapConfig> mBootstrapConfig;
  Path mBootstrapPath;
  Downloader mDownloader;
  const std::function<std::shared_ptr<RsaKeyPair>()> mKeySource;  // set at construction

  // Guarded by mTokenLock.
  mutable CriticalSection mTokenLock;
  CleanString mAuthToken;
  CleanString mNimbaraToken;
  CleanString mAccountId;

  // Set under their writers' locks, read without one.
  std::atomic<bool> mIsInitialized{false};
  std::atomic<bool> mIsBootstrapped{false};
};

}  // namespace zel

// The process-wide configuration holder.
#define ZEL_CONFIG (::zel::Configuration::GetInstance())
