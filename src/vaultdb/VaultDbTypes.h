#pragma once

// Identifiers, sentinels and entry types shared by the vault database and its users.

#include <cstdint>
#include <string>

namespace zel {

// "None" for every identifier kind.
inline constexpr std::int64_t INVALID_BLOCK_ID = -1;
inline constexpr std::int64_t INVALID_BUNDLE_ID = -1;
inline constexpr std::int64_t INVALID_SNAPSHOT_ID = -1;
inline constexpr std::int64_t INVALID_FILE_ID = -1;
inline const std::string INVALID_BACKUP_CONFIGURATION_ID;

// A vault's cleanup offset is a number of seconds below one week; this value means none is stored yet.
inline constexpr std::uint32_t INVALID_CLEANUP_OFFSET = 604801;
inline constexpr std::int64_t SECONDS_PER_DAY = 86400;
inline constexpr std::int64_t SECONDS_PER_WEEK = 604800;

// In files.lastsnapshotid: the version is present in the latest snapshot of its backup configuration. In
// files.cleanupindex and blocks.cleanupindex: current, never expires while current.
inline constexpr std::int64_t CURRENT_VERSION_INDEX = 2000000000;
// The cleanup index of a configuration that keeps old versions indefinitely.
inline constexpr std::int64_t KEEP_FOREVER_CLEANUP_INDEX = 1999999999;
// Days to keep old versions that mean "indefinitely".
inline constexpr int KEEP_EXPIRED_FILES_FOREVER = 0;

// The type of a vault entry (files.type, backupsearch_backupfiles.type). The vault's SQL relies on the
// directory-like types being odd and the file-like ones even.
namespace VaultFileType {
enum Type : std::int32_t {
  File = 0,
  Directory = 1,
  SymbolicLinkToFile = 2,
  SymbolicLinkToDirectory = 3,
  Junction = 8,
};
}  // namespace VaultFileType

// The state of a snapshots row. Backup runs and cleanup runs share the table and its id sequence.
namespace SnapshotState {
enum Type : std::int32_t {
  InProgress = 0,              // a backup is writing it; still so at the next backup's open: unfinished
  Complete = 1,                // the backup finished
  Stopped = 2,                 // stopped by the backup's stop operation, its file changes rolled back
  StoppedFlagged = 3,          // as Stopped, written when the stop operation's flag is set
  CleanupComplete = 4,         // a cleanup run whose database work is done
  CleanupInProgress = 5,       // a cleanup run as created
  CleanupFailed = 6,           // a cleanup run ended by an error
  CleanupInterrupted = 7,      // a cleanup run ended by an interruption
  CleanupDeletingBundles = 8,  // a cleanup run deleting obsolete bundles from the object store
  Expired = 9,                 // its cleanup index has passed
  RolledBack = 10,             // an unfinished backup rolled back at a later open
};
}  // namespace SnapshotState

}  // namespace zel
