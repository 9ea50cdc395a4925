#pragma once

// The backup and restore engines run directly over local storage, as the agent runs them when
// "ZEL_DEBUG_LOCAL_STORAGE_PATH" names a folder: with the process's own pool, dispatcher and a configuration that
// names one volume, a plain or an encrypted one. For programs that run the engines as commands: bench/driver's
// stow_compare and the crash test's driver (tests/crash). Built when the tests or the benchmarks are.
//
// Object store: a storage given as "swift:CONTAINER" is that container of the Swift store the environment names,
// as scripts/test names its peer (STOW_SWIFT_URL https://HOST:PORT, STOW_SWIFT_CA the authority its certificate is
// checked against, STOW_SWIFT_USER and STOW_SWIFT_KEY its tempauth login). The engines then reach it as the agent
// does: through the volume manager's object-store file system, the process-wide HTTP client and the token of the
// configuration. The container is made when missing.
//
// One run at a time per process: a run points the local-storage variable at its vault's storage folder. A source
// must not lie under the temporary folder (a protected path the backup skips). The restore puts every item under
// the destination at its full source path (a file backed up from /a/b/c comes back as DESTINATION/a/b/c).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zel::runner {

// The vault of one volume, kept in local folders (or, for its storage, in the object store).
struct LocalVault {
  std::string storage;   // the folder that stands for the volume's storage, or "swift:CONTAINER"
  std::string cache;     // the vault cache folder: the machine's copy of the vault database and its work files
  std::string password;  // the volume password; empty for a plain volume
};

// What the engine's report said about a run.
struct RunResult {
  std::int64_t snapshotId = -1;     // the backup's snapshot (-1 before it had one); the restored one
  std::string summary;              // the counts, one line
  int errorCount = 0;               // every error the report counted
  std::vector<std::string> errors;  // the error records it kept, one line each
};

// Called with the text after "STAGE: " of each stage the backup engine enters ("BACKUP OPENING DB", ...), on the
// engine's thread, before the stage's work.
using StageHook = std::function<void(const std::string& stage)>;

// One backup of the folder source (an absolute path) into the vault; a cache that an earlier backup into the same
// storage used is reused, as the agent does. What the engine throws passes through.
RunResult RunBackup(const std::string& source, const LocalVault& vault, const StageHook& onStage = {});

// Called with an item's path as the snapshot records it when the restore's report counts the item as restored
// (counted true) or takes it out of that count again (false), on the engine's threads, as the report hears it.
using CountHook = std::function<void(const std::string& path, bool counted)>;

// How a restore treats the destination beyond the defaults, and who hears its counts.
struct RestoreOptions {
  bool overwrite = false;  // an item whose name is taken replaces what is there
  CountHook onCount;
};

// A restore of the snapshot into destination (an absolute path, made when missing). With a fresh cache folder the
// vault database is fetched from storage first, as on a new machine. What the engine throws passes through.
RunResult RunRestore(const LocalVault& vault, std::int64_t snapshotId, const std::string& destination,
                     const RestoreOptions& options = {});

// The newest snapshot whose vault-database archive is in the storage (by the archive's name); -1 when there is
// none.
std::int64_t NewestArchivedSnapshot(const std::string& storage);

// Whether the storage names a container of the object store ("swift:CONTAINER").
bool IsObjectStore(const std::string& storage);

// For a storage in the object store: the bytes its container holds (0 when it does not exist).
std::uint64_t StoredBytes(const std::string& storage);

// For a storage in the object store: deletes every object of its container and the container; nothing when it
// does not exist.
void RemoveObjectStore(const std::string& storage);

// Sends the engines' log records from INFO up to standard error (logging is silent until a program asks).
void LogToStandardError();

}  // namespace zel::runner
