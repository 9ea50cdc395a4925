/*
 * Drives the real backup and restore engines in-process against a vault kept either in a local
 * folder or in a container of an object store, and turns their reports into a RunResult. A run
 * starts its own thread pool, dispatcher and configuration, opens the storage through the volume
 * manager, reads the master key from that storage, and only then builds the engine. The local or
 * object-store choice rests on the storage string's prefix, and for a local folder it reaches the
 * volume manager through an environment variable. That variable, the HTTP client's CA path and the
 * login token are process-wide, so they outlive a single run.
 */
#include "support/EngineRunner.h"

#include "archive/VaultDbManager.h"
#include "backup/BackupEngineReport.h"
#include "backup/VaultBackupEngine.h"
#include "bundles/BlockCache.h"
#include "bundles/UploadHelpers.h"
#include "bundles/VaultHelpers.h"
#include "bundles/VolumeManager.h"
#include "config/Configuration.h"
#include "crypto/MasterKey.h"
#include "crypto/SecureString.h"
#include "foundation/CleanString.h"
#include "fs/WindowsFs.h"
#include "http/HttpClient.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "objectstore/NimbaraConnection.h"
#include "objectstore/StorageStats.h"
#include "restore/RestoreEngineReport.h"
#include "restore/VaultRestoreEngine.h"
#include "tasks/Dispatcher.h"
#include "tasks/DispatcherEvent.h"
#include "tasks/Taskmaster.h"

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/consoleappender.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>
#include <log4cxx/spi/loggingevent.h>
#include <boost/make_shared.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace zel::runner {

namespace {

namespace stdfs = std::filesystem;

// Goes into the configuration, the engine settings and the database manager, and also forms the
// archive folder that NewestArchivedSnapshot scans, so all of these must keep using one value.
constexpr const char* kVaultId = "0f8c2a4e-1b7d-4c3e-9a5f-6d2e8b1c7a90";
constexpr const char* kVolumeUri = "swift://storage.example/v1/account/volume1";
constexpr const char* kConfigurationId = "1";
constexpr const char* kStagePrefix = "STAGE: ";
// What follows the prefix is the container name: "swift:box" means container "box".
constexpr const char* kStorePrefix = "swift:";

// The process's pool, dispatcher and configuration, as the agent has them: upload groups plus five workers. The
// engines take encryption from their settings; the configuration only names the volume.
struct Services {
  // ConfigurationSeams() runs while the members are still being built. That works because its
  // lambda only captures this, and dispatcher is declared, hence constructed, before
  // configuration.
  Services() : dispatcher(&taskmaster), configuration(ConfigurationSeams()) {
    taskmaster.SetNumThreads(GetWorkerThreadCount() + 5);
    taskmaster.Run();
    configuration.LoadConfiguration(std::string(R"({"Volumes": [{"Uri": ")") + kVolumeUri +
                                    R"(", "EncryptionEnabled": false, "NetworkDrives": "", "BackupVaultId": ")" +
                                    kVaultId + R"("}]})");
  }
  // The pool stops before any member is destroyed; the members then go in reverse order,
  // configuration first and taskmaster last.
  ~Services() { taskmaster.Stop(); }

  // The lambda keeps a pointer to this object, so a Services must stay where it was constructed.
  Configuration::Seams ConfigurationSeams() {
    Configuration::Seams seams;
    seams.dispatcher = [this] { return &dispatcher; };
    return seams;
  }

  // Declaration order matters: dispatcher is given this object's address, and configuration
  // reaches the dispatcher.
  Taskmaster taskmaster;
  Dispatcher dispatcher;
  Configuration configuration;
};

// A variable set to the empty string counts as missing.
std::string RequireVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    throw std::runtime_error(std::string("a storage in the object store needs ") + name +
                             " (STOW_SWIFT_URL, STOW_SWIFT_CA, STOW_SWIFT_USER, STOW_SWIFT_KEY)");
  }
  return value;
}

// A container of the object store, logged in: the volume URL that names it (the account the login gave) and a
// connection of the runner's own for what the engines never do (making, measuring and removing the container).
struct ObjectStore {
  std::string container;
  std::string volumeUrl;
  boost::shared_ptr<NimbaraConnection> connection;
};

// Logs in once per process with the tempauth credentials the environment names. The engines' requests go through
// the process-wide client and the configuration's token, as the agent's do, so both are set here.
ObjectStore OpenObjectStore(const std::string& storage) {
  // The static's initializer runs on the first call only, and later calls reuse the host and
  // account. If it throws, the static stays uninitialized and the next call tries the login again.
  static const std::pair<std::string, std::string> login = [] {
    std::string host = RequireVariable("STOW_SWIFT_URL");
    const std::string scheme = "https://";
    if (host.compare(0, scheme.size(), scheme) != 0) {
      throw std::runtime_error("STOW_SWIFT_URL must be https://HOST:PORT, not " + host);
    }
    host = host.substr(scheme.size());
    while (!host.empty() && host.back() == '/') {
      host.pop_back();
    }
    HttpClient& client = HttpClient::GetInstance();
    // The CA must be set before the login below, which is already an HTTPS request through this
    // client.
    client.SetCaCertPath(Path(RequireVariable("STOW_SWIFT_CA"), PathStyle::Unix));
    HttpRequest request(host, "/auth/v1.0", true, false, false);
    request.SetHeader("X-Auth-User", RequireVariable("STOW_SWIFT_USER"));
    request.SetHeader("X-Auth-Key", CleanString(RequireVariable("STOW_SWIFT_KEY").c_str()));
    const HttpResponse response = client.GetText(request);
    const auto token = response.GetHeaders().find("X-Auth-Token");
    const auto storageUrl = response.GetHeaders().find("X-Storage-Url");
    const std::string::size_type v1 =
        storageUrl == response.GetHeaders().end() ? std::string::npos : storageUrl->second.find("/v1/");
    // A 200 is not enough: without the token header, or a storage URL containing "/v1/", there is
    // nothing to build a volume URL from.
    if (response.GetStatusCode() != 200 || token == response.GetHeaders().end() || v1 == std::string::npos) {
      throw std::runtime_error("the object store at " + host + " refused the login: HTTP " +
                               std::to_string(response.GetStatusCode()));
    }
    // The token goes to the process-wide configuration, not to the one inside Services; the
    // connection made below reads it from there.
    Configuration::GetInstance().SetNimbaraToken(CleanString(token->second.c_str()));
    return std::make_pair(host, storageUrl->second.substr(v1 + 4));
  }();
  ObjectStore store;
  // Requires a storage for which IsObjectStore is true, as the prefix is cut by length without
  // being compared.
  store.container = storage.substr(std::char_traits<char>::length(kStorePrefix));
  store.volumeUrl = "zel://" + login.first + "/v1/" + login.second + "/" + store.container;
  // The connection gets a function rather than the token itself, so each call of that function
  // returns the token the configuration holds at that moment.
  store.connection = boost::make_shared<NimbaraConnection>(
      store.volumeUrl, [] { return Configuration::GetInstance().GetNimbaraToken(); },
      NimbaraConnection::kMaxSegmentSize);
  return store;
}

// The storage of the volume through the volume manager, holding its master key when there is a password.
AbstractFsPtr OpenStorage(const LocalVault& vault) {
  const SecureString password(CleanString(vault.password.c_str()));
  if (IsObjectStore(vault.storage)) {
    const ObjectStore store = OpenObjectStore(vault.storage);
    // Every open asks for the container, a restore's included. The variable is cleared afterwards
    // because an earlier local run in the same process would have left it set.
    store.connection->CreateContainer(store.container);
    ::unsetenv(VolumeManager::LOCAL_STORAGE_VARIABLE);
    return VolumeManager::CreateFs(store.volumeUrl, password);
  }
  // An existing folder is not an error here, so a second run can open the same vault.
  stdfs::create_directories(vault.storage);
  ::setenv(VolumeManager::LOCAL_STORAGE_VARIABLE, vault.storage.c_str(), 1);
  return VolumeManager::CreateFs(kVolumeUri, password);
}

// Exactly ten digits: "0000000012" passes and is later read as 12, while "12" or "0000000012.tmp"
// is skipped. Ten digits fit std::int64_t, so the conversion cannot overflow.
bool IsSnapshotName(const std::string& name) {
  return name.size() == 10 && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An empty password means an unencrypted vault, and storage is then not read. Otherwise the key
// comes from the storage, which is why callers run OpenStorage first.
MasterKey ReadKey(AbstractFs& storage, const std::string& password) {
  if (password.empty()) {
    return MasterKey(false);
  }
  return VolumeManager::ReadMasterKey(storage, SecureString(CleanString(password.c_str())));
}

// One line for an error record: its code, path and message, and the full text of its exception when there is one.
template <typename Error>
std::string DescribeError(const Error& error) {
  std::string line = "type " + std::to_string(error.mType) + ", code " + std::to_string(error.mCode) + ", path \"" +
                     error.mPath + "\": " + error.mDescription;
  // The details are added only when they say more than the description, and their newlines become
  // spaces so that the record stays on one line.
  if (!error.mDetails.empty() && error.mDetails != error.mDescription) {
    std::string details = error.mDetails;
    std::replace(details.begin(), details.end(), '\n', ' ');
    line += " [" + details + "]";
  }
  return line;
}

// Shared by the backup and restore reports. The count is taken from the report itself, not from
// the length of the list, and the lines are appended to whatever result.errors holds.
template <typename Report>
void CollectErrors(const Report& report, RunResult& result) {
  result.errorCount = report.GetErrorCount();
  for (const auto& error : report.GetErrors()) {
    result.errors.push_back(DescribeError(error));
  }
}

// Hands the stages the backup engine logs to a hook, while it lives. The engine logs them at INFO through its
// logger "VaultBkp": when logging is silent that logger alone is opened to INFO, and its records stop there.
class StageAppender : public log4cxx::AppenderSkeleton {
 public:
  explicit StageAppender(StageHook hook) : mHook(std::move(hook)) {}
  void close() override {}
  // append() reads the raw message, so no layout is needed.
  bool requiresLayout() const override { return false; }

 protected:
  void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override {
    const std::string& message = event->getMessage();
    // rfind with position 0 tests only the start of the message: "STAGE: Scan" gives the hook
    // "Scan", and a message with the prefix further in is ignored.
    if (message.rfind(kStagePrefix, 0) == 0) {
      mHook(message.substr(std::char_traits<char>::length(kStagePrefix)));
    }
  }

 private:
  StageHook mHook;
};

// Scope guard for one backup: it attaches a StageAppender and, on destruction, puts the logger's
// level and additivity back as they were.
class StageWatch {
 public:
  explicit StageWatch(const StageHook& hook)
      : mLogger(log4cxx::Logger::getLogger("VaultBkp")),
        mOldLevel(mLogger->getLevel()),
        mOldAdditivity(mLogger->getAdditivity()) {
    // With an empty hook the logger is left untouched, and the null mAppender tells the destructor
    // that there is nothing to undo.
    if (!hook) {
      return;
    }
    mAppender = std::make_shared<StageAppender>(hook);
    // If INFO is already enabled, level and additivity stay, so the records keep reaching the
    // usual appenders as well as the hook. Otherwise additivity goes off, since appenders further
    // up would print the newly enabled records whatever their own logger's level.
    if (!mLogger->isInfoEnabled()) {
      mLogger->setLevel(log4cxx::Level::getInfo());
      mLogger->setAdditivity(false);
    }
    mLogger->addAppender(mAppender);
  }
  ~StageWatch() {
    if (mAppender) {
      mLogger->removeAppender(mAppender);
      mLogger->setLevel(mOldLevel);
      mLogger->setAdditivity(mOldAdditivity);
    }
  }
  StageWatch(const StageWatch&) = delete;
  StageWatch& operator=(const StageWatch&) = delete;

 private:
  log4cxx::LoggerPtr mLogger;
  // The level set on this very logger, null when it inherits one; restoring null brings the
  // inheritance back.
  log4cxx::LevelPtr mOldLevel;
  bool mOldAdditivity;
  std::shared_ptr<StageAppender> mAppender;
};

// A report that hands what it counts to a hook.
class CountingReport : public RestoreEngineReport {
 public:
  explicit CountingReport(const CountHook& hook) : mHook(hook) {}
  void ItemCounted(const std::string& path) override {
    if (mHook) {
      mHook(path, true);
    }
  }
  void ItemUncounted(const std::string& path) override {
    if (mHook) {
      mHook(path, false);
    }
  }

 private:
  // A reference, not a copy: the caller's hook must outlive the report.
  const CountHook& mHook;
};

}  // namespace

// An empty vault password turns encryption off for the settings, the master key and the database
// manager alike; the three have to agree.
RunResult RunBackup(const std::string& source, const LocalVault& vault, const StageHook& onStage) {
  const bool encrypted = !vault.password.empty();
  // Declared first so that it is destroyed last: the pool and dispatcher outlive the engine and
  // manager that are built after it.
  Services services;
  const AbstractFsPtr storage = OpenStorage(vault);

  VaultBackupEngine::Settings settings;
  settings.mBackupId = "runner";
  settings.mExternalConfigurationId = kConfigurationId;
  settings.mVaultId = kVaultId;
  settings.mVaultCacheDirectory = Path(vault.cache);
  settings.mCacheDirectory = Path((stdfs::path(vault.cache) / "agent-cache").string());
  settings.mInclusions = boost::make_shared<FsFilterList>();
  settings.mInclusions->emplace_back(source, FsFilter::Folder);
  settings.mExclusions = boost::make_shared<FsFilterList>();
  settings.mDaysToKeepOldFileVersions = 30;
  settings.mVolumeUri = kVolumeUri;
  settings.mEncrypt = encrypted;
  settings.mMasterKey = ReadKey(*storage, vault.password);

  VaultBackupEngine::Seams seams;
  seams.taskmaster = &services.taskmaster;
  seams.dispatcher = &services.dispatcher;
  seams.configuration = &services.configuration;
  seams.shadowCopiesByDefault = [] { return false; };
  // Progress is dropped here; callers follow a backup through onStage instead.
  seams.progress.publish = [](const std::string&, const nlohmann::json&) {};

  VaultDbManager manager(settings.mVaultCacheDirectory, kVaultId, storage, encrypted, "", "");
  BackupEngineReport report;
  {
    // The inner scope destroys the engine first and then the stage watch, so the logger is
    // restored before the report is read.
    const StageWatch stages(onStage);
    VaultBackupEngine engine(boost::make_shared<WindowsFs>(Path(stdfs::current_path().string())), storage, manager,
                             settings, report, seams);
    engine.ConductBackup();
  }
  RunResult result;
  result.snapshotId = report.mSnapshotId;
  std::ostringstream summary;
  summary << "snapshot " << report.mSnapshotId << ", " << report.mFilesSearched << " items searched, "
          << report.mFilesBackedUp + report.mFilesBackedUpStatus4 << " backed up, " << report.mFilesRead
          << " files read, " << report.mBytesBackedUp << " new bytes, " << report.GetErrorCount() << " errors";
  result.summary = summary.str();
  CollectErrors(report, result);
  return result;
}

// Takes the same steps as RunBackup. The snapshot must be named by the caller, for instance from
// NewestArchivedSnapshot, and is returned unchanged in the result.
RunResult RunRestore(const LocalVault& vault, std::int64_t snapshotId, const std::string& destination,
                     const RestoreOptions& options) {
  const bool encrypted = !vault.password.empty();
  Services services;
  const AbstractFsPtr storage = OpenStorage(vault);
  stdfs::create_directories(destination);

  VaultRestoreEngine::Settings settings;
  settings.mRestoreId = "runner";
  settings.mBackupConfigurationId = kConfigurationId;
  settings.mVaultId = kVaultId;
  settings.mVaultCacheDirectory = Path(vault.cache);
  settings.mSnapshotId = snapshotId;
  settings.mDestination = Path(destination);
  settings.mOverwriteFiles = options.overwrite;
  settings.mMasterKey = ReadKey(*storage, vault.password);
  // Both filter lists are passed empty rather than null, so nothing narrows the restore from here.
  settings.mInclusions = boost::make_shared<FsFilterVector>();
  settings.mExclusions = boost::make_shared<FsFilterVector>();

  VaultRestoreEngine::Seams seams;
  seams.taskmaster = &services.taskmaster;
  seams.publish = [](const std::string&, const std::string&, const nlohmann::json&) {};
  // Nothing is ever delivered: the default-constructed connection is an unconnected one, and
  // disconnecting it does nothing.
  seams.subscribe = [](const std::string&, std::function<void(boost::shared_ptr<DispatcherEvent>)>) {
    return boost::signals2::connection();
  };
  seams.configurationState = [] { return std::string("{}"); };
  seams.progress.publish = [](const std::string&, const nlohmann::json&) {};

  VaultDbManager manager(settings.mVaultCacheDirectory, kVaultId, storage, encrypted, "", "");
  // Binds to options.onCount, which lives as long as the caller's options and therefore longer
  // than this report.
  CountingReport report(options.onCount);
  VaultRestoreEngine engine(boost::make_shared<WindowsFs>(Path(destination)), storage, manager, "", settings, report,
                            std::move(seams));
  engine.ConductRestore();
  RunResult result;
  result.snapshotId = snapshotId;
  std::ostringstream summary;
  summary << "snapshot " << snapshotId << ", " << report.mFilesRestored << " items, " << report.mBytesRestored
          << " bytes, " << report.GetErrorCount() << " errors";
  result.summary = summary.str();
  CollectErrors(report, result);
  return result;
}

// Returns the highest snapshot number found in the vault's DB folder, or -1 when there is none,
// including when the container or folder does not exist.
std::int64_t NewestArchivedSnapshot(const std::string& storage) {
  std::int64_t newest = -1;
  const std::string folder = std::string("BACKUPS/v2.0/") + kVaultId + "/DB";
  if (IsObjectStore(storage)) {
    const ObjectStore store = OpenObjectStore(storage);
    std::vector<ObjectStat> objects;
    const std::string prefix = folder + "/";
    if (store.connection->ContainerExists(store.container)) {
      // The call itself does the work: it is repeated on the same vector until it returns false.
      while (store.connection->ListObjects(store.container, objects, prefix, std::string(), 0)) {
      }
    }
    // The prefix is 53 characters long, so in ".../DB/0000000012/part" the next slash is at 63 and
    // 63 - 53 = 10 characters are taken. With no further slash the count is huge and substr stops
    // at the end of the name.
    for (const ObjectStat& object : objects) {
      // The archive's own object, or the first level below it.
      const std::string name =
          object.mName.substr(prefix.size(), object.mName.find('/', prefix.size()) - prefix.size());
      if (IsSnapshotName(name)) {
        newest = std::max<std::int64_t>(newest, std::stoll(name));
      }
    }
    return newest;
  }
  std::error_code error;
  // With an error code given, a missing folder yields an end iterator instead of an exception, so
  // the loop is skipped and -1 is returned.
  for (const auto& entry : stdfs::directory_iterator(stdfs::path(storage) / folder, error)) {
    const std::string name = entry.path().filename().string();
    if (IsSnapshotName(name)) {
      newest = std::max<std::int64_t>(newest, std::stoll(name));
    }
  }
  return newest;
}

bool IsObjectStore(const std::string& storage) {
  return storage.rfind(kStorePrefix, 0) == 0;
}

// For object-store storages only; gives 0 when the container's figures cannot be had.
std::uint64_t StoredBytes(const std::string& storage) {
  const ObjectStore store = OpenObjectStore(storage);
  ContainerStat stat;
  return store.connection->StatContainer(store.container, stat) ? stat.mBytesUsed : 0;
}

// A container that does not exist is left alone, so calling this twice does no harm.
void RemoveObjectStore(const std::string& storage) {
  const ObjectStore store = OpenObjectStore(storage);
  if (store.connection->ContainerExists(store.container)) {
    store.connection->PurgeContainer(store.container);
  }
}

void LogToStandardError() {
  const log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
  // Dropping the existing appenders first keeps a repeated call from printing each record twice.
  root->removeAllAppenders();
  const auto layout = std::make_shared<log4cxx::PatternLayout>("%d{HH:mm:ss.SSS} %-5p [%t] %c: %m%n");
  root->addAppender(std::make_shared<log4cxx::ConsoleAppender>(layout, log4cxx::ConsoleAppender::getSystemErr()));
  root->setLevel(log4cxx::Level::getInfo());
}

}  // namespace zel::runner
