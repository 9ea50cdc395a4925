#pragma once

// zel::BackupReport: the report of one backup run (ReportBase.h): its identifiers, what was searched and backed
// up, the upload figures and the outcome state. The backup job sets the identifiers, times and state; the backup
// engine counts into the counters. One thread at a time (see ReportBase).

#include "foundation/SafeInt.h"
#include "services/ReportBase.h"

#include <cstdint>
#include <string>

namespace zel {

class BackupReport : public ReportBase {
 public:
  // "CurrentState" values the backup job chooses its final state by.
  static constexpr std::int32_t kStateCompleted = 6;  // completed, with or without errors
  static constexpr std::int32_t kStateStopped = 5;
  static constexpr std::int32_t kStateFailed = 7;

  BackupReport();

  // "/v1.0": "AverageBandwidth", "BackupConfigurationId" (the text as a 64-bit number: a text that is not a
  // decimal number throws boost::bad_lexical_cast, a standard exception), "BackupId", "BytesBackedUp",
  // "BytesInDb", "BytesSearched", "CurrentState", "FilesBackedUp", "FilesSearched", "SnapshotId".
  void SerializeCustom(nlohmann::json& object) const override;
  // "/v2": "snapshot_id" (only for a snapshot id of 0 or more), "files_searched", "files_backed_up",
  // "bytes_searched", "bytes_backed_up", "bytes_in_db", "bandwidth_avg_bps".
  void SerializeCustomV2(nlohmann::json& patches) const override;

  // Both file counters together ("FilesBackedUp").
  std::int64_t GetFilesBackedUp() const;
  // ("BytesBackedUp" + "BytesInDb") / mTransferSeconds in signed 64-bit arithmetic, 0 when no time was spent;
  // code 9004 when a byte count reaches 2^63 or the sum overflows.
  std::int64_t GetAverageBandwidth() const;

  std::int64_t mSnapshotId = -1;               // "SnapshotId": -1 until a snapshot is started
  std::string mBackupId;                       // "BackupId"
  std::string mBackupConfigurationId;          // "BackupConfigurationId": a decimal number as text
  std::int32_t mFilesSearched = 0;             // "FilesSearched"
  std::int64_t mBytesSearched = 0;             // "BytesSearched"
  std::int32_t mFilesBackedUp = 0;             // files whose found-file status was not 4
  std::int32_t mFilesBackedUpStatus4 = 0;      // files whose found-file status was 4
  std::int32_t mPreviousVersionsFlagged = 0;   // not serialised
  std::int32_t mInaccessibleFolderCount = 0;   // not serialised
  std::int32_t mMissingSelectionCount = 0;     // not serialised
  SafeInt<std::uint64_t> mBytesBackedUp = 0;   // "BytesBackedUp"
  SafeInt<std::uint64_t> mBytesInDb = 0;       // "BytesInDb": the vault-database upload at the end
  SafeInt<std::uint64_t> mBytesTotal = 0;      // progress total; not serialised
  SafeInt<std::uint64_t> mFilesRead = 0;       // files read for backup; not serialised
  SafeInt<std::uint64_t> mBytesCompleted = 0;  // progress; not serialised
  SafeInt<std::int64_t> mTransferSeconds = 0;  // bundle uploads plus the vault-database upload
  std::int32_t mCurrentState = kStateFailed;   // "CurrentState"
};

}  // namespace zel
