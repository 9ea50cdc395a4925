// Listing the folders of a backup: a folder as it was in one snapshot of one configuration (its own rows, plus
// the folders above backed-up folders, which hold no rows of their own and are synthesised from _snapshotdirs_),
// a folder in the latest snapshot, one row by id, and the directory lists and sizes of a folder.
//
// _snapshotdirs_ holds, for the one configuration and snapshot named by mSnapshotDirsBackupConfigurationId and
// mSnapshotDirsSnapshotId, every directory that directly holds a row of the snapshot and all its ancestors up to
// the top directory. The key names a pair only while the table holds that closure completely: whatever empties the
// table resets the key first, and only a completed fill sets it.

#include "vaultdb/VaultDb.h"

#include "foundation/PathText.h"
#include "fs/DirectoryList.h"
#include "vaultdb/SqlStatement.h"
#include "vaultdb/VaultDbSupport.h"

#include <boost/numeric/conversion/cast.hpp>

namespace zel {
namespace {

// Statements of this file (the catalogue: VaultDb.Statements.cpp).
constexpr int kCurrentDirectoryListing = 23;
constexpr int kFileById = 24;
constexpr int kSnapshotDirectoryListing = 25;
constexpr int kSubDirectoryPaths = 80;
constexpr int kSubDirectoryIds = 81;
constexpr int kDirectoryFiles = 82;
constexpr int kDirectoryLinksToFolders = 83;
constexpr int kDirectorySize = 85;
constexpr int kFillSnapshotDirectories = 111;
constexpr int kSnapshotSubDirectories = 112;
constexpr int kSnapshotDirectoryByPath = 113;
constexpr int kDirectoryWithRowsByPath = 114;

const char* const kEmptySnapshotDirs = "delete from _snapshotdirs_";
// Adds, once each, the parents of the rows that are not rows themselves: one directory level per execution. The
// top directory's NULL parent adds nothing.
const char* const kAddSnapshotDirParents =
    "insert into _snapshotdirs_ select distinct directories.directoryid, directories.parentdirectoryid from "
    "directories, _snapshotdirs_ where directories.directoryid = _snapshotdirs_.parentdirectoryid and "
    "_snapshotdirs_.parentdirectoryid not in (select directoryid from _snapshotdirs_);";
// A fill that still adds parents after this many executions is refused.
constexpr int kMaxParentExecutions = 500;

// One row of statement 23, 24 or 25 (fileid, filename, lastmodified, size, digest, type, metadata,
// backupconfigurationid[, notvalidflag[, mtimens, ctimens, deviceid, devicefileid, start of the storing snapshot]]) as
// a listing entry. Entry times come from the metadata, not from lastmodified. A negative size throws
// boost::numeric::bad_numeric_cast; metadata that is not a JSON object, 5007.
VaultFileStat ReadListingRow(SqlStatement& row) {
  VaultFileStat stat(row.GetInt64(0, 0), row.GetText(1, ""), boost::numeric_cast<std::uint64_t>(row.GetInt64(3, 0)),
                     row.GetText(4, ""), static_cast<VaultFileType::Type>(row.GetInt(5, 0)), row.GetText(6, ""),
                     row.GetText(7, ""), row.GetInt(8, 0) == 1);
  FileChangeStamp& change = stat.mChange;
  if (!row.IsNull(9)) {
    change.mtimeNs = row.GetInt64(9, 0);
  }
  if (!row.IsNull(10)) {
    change.ctimeNs = row.GetInt64(10, 0);
  }
  change.device = static_cast<std::uint64_t>(row.GetInt64(11, 0));
  change.inode = static_cast<std::uint64_t>(row.GetInt64(12, 0));
  if (!row.IsNull(13)) {
    stat.mStoredInSnapshotStarted = row.GetInt64(13, 0);
  }
  return stat;
}

}  // namespace

void VaultDb::GetSnapshotDirectoryContents(const Path& path, std::int64_t snapshotId, std::string backupConfigurationId,
                                           VaultFileStatMap& entries) {
  ZEL_TRACE();
  // Held across the steps: another caller's lookup of another snapshot would empty or refill _snapshotdirs_
  // between the lookup and the ancestor listing.
  CriticalSection::ScopedLock lock(mLock);
  const std::int64_t directoryId = GetDirectoryId(path, backupConfigurationId, snapshotId);
  if (directoryId == -1) {
    return;
  }
  GetBackupDirectoryListing(backupConfigurationId, snapshotId, directoryId, entries);
  if (!CanFastBrowse(backupConfigurationId, snapshotId)) {
    GetBackupAncestorDirectoryListing(backupConfigurationId, snapshotId, directoryId, entries);
  }
}

std::int64_t VaultDb::GetDirectoryId(const Path& path, std::string backupConfigurationId, std::int64_t snapshotId,
                                     bool& onlyInWorkTable) {
  ZEL_TRACE();
  onlyInWorkTable = false;
  std::int64_t directoryId = -1;
  CriticalSection::ScopedLock lock(mLock);
  try {
    if (mSnapshotDirsBackupConfigurationId != backupConfigurationId || mSnapshotDirsSnapshotId != snapshotId) {
      mSnapshotDirsBackupConfigurationId = INVALID_BACKUP_CONFIGURATION_ID;
      mSnapshotDirsSnapshotId = INVALID_SNAPSHOT_ID;
      Exec(kEmptySnapshotDirs);
    }
  }
  VAULTDB_CATCH()

  if (!CanFastBrowse(backupConfigurationId, snapshotId)) {
    PopulateSnapshotDirsTable(backupConfigurationId, snapshotId);
  }

  const std::string text = path.GetText();  // byte for byte: no case, separator or trailing-separator change
  try {
    SqlStatement withRows(GetStatement(kDirectoryWithRowsByPath));
    withRows.Bind("@path", text);
    withRows.Bind("@snapshotid", snapshotId);
    withRows.Bind("@backupconfigid", backupConfigurationId);
    if (withRows.Step() == SqlStepResult::Row) {
      directoryId = withRows.GetInt64(0, 0);
    }
  }
  VAULTDB_CATCH()

  if (directoryId == -1) {
    try {
      // Under fast browse the table is empty or holds a complete fill of this same key.
      SqlStatement ancestor(GetStatement(kSnapshotDirectoryByPath));
      ancestor.Bind("@path", text);
      if (ancestor.Step() == SqlStepResult::Row) {
        directoryId = ancestor.GetInt64(0, 0);
        onlyInWorkTable = true;
      }
    }
    VAULTDB_CATCH()
  }
  return directoryId;
}

std::int64_t VaultDb::GetDirectoryId(const Path& path, std::string backupConfigurationId, std::int64_t snapshotId) {
  bool onlyInWorkTable = false;
  return GetDirectoryId(path, std::move(backupConfigurationId), snapshotId, onlyInWorkTable);
}

void VaultDb::PopulateSnapshotDirsTable(std::string backupConfigurationId, std::int64_t snapshotId) {
  ZEL_TRACE();
  if (mSnapshotDirsBackupConfigurationId == backupConfigurationId && mSnapshotDirsSnapshotId == snapshotId) {
    return;
  }
  ZEL_LOG_INFO("Populating snapshot directory {backup_configuration_id_t=" << backupConfigurationId
                                                                           << ", snapshotid_t=" << snapshotId);
  try {
    mSnapshotDirsBackupConfigurationId = INVALID_BACKUP_CONFIGURATION_ID;
    mSnapshotDirsSnapshotId = INVALID_SNAPSHOT_ID;
    Exec(kEmptySnapshotDirs);
  }
  VAULTDB_CATCH()

  try {
    // The directories that directly hold a row of the snapshot, each once with its parent.
    SqlStatement insert_statement(GetStatement(kFillSnapshotDirectories));
    insert_statement.Bind("@backupconfigid", backupConfigurationId);
    insert_statement.Bind("@snapshotid", snapshotId);
    ZEL_ASSERT_EQ(insert_statement.Step(), SqlStepResult::Done);
  }
  VAULTDB_CATCH()

  // Then their ancestors, one level per execution, until a level adds nothing.
  for (int executions = 1;; ++executions) {
    int added = 0;
    try {
      Exec(kAddSnapshotDirParents);
      added = GetChangedRowcount();
    }
    VAULTDB_CATCH()
    if (executions >= kMaxParentExecutions) {
      ZEL_THROW(ExCode::Database, "Max parent population calls exceeded.");
    }
    if (added == 0) {
      break;
    }
  }

  mSnapshotDirsBackupConfigurationId = backupConfigurationId;
  mSnapshotDirsSnapshotId = snapshotId;
}

void VaultDb::GetBackupDirectoryListing(std::string backupConfigurationId, std::int64_t snapshotId,
                                        std::int64_t directoryId, VaultFileStatMap& entries) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    ZEL_LOG_TRACE("Backup: Getting directory listing for {backupconfigid = "
                  << backupConfigurationId << ", snapshotid = " << snapshotId << ", directoryid = " << directoryId
                  << "}");
    entries.clear();
    SqlStatement statement(GetStatement(kSnapshotDirectoryListing));
    statement.Bind("@directoryid", directoryId);
    statement.Bind("@snapshotid", snapshotId);
    statement.Bind("@backupconfigid", backupConfigurationId);
    while (statement.Step() == SqlStepResult::Row) {
      VaultFileStat stat = ReadListingRow(statement);
      entries.try_emplace(stat.mName, std::move(stat));
    }
  }
  VAULTDB_CATCH()
}

void VaultDb::GetBackupAncestorDirectoryListing(std::string backupConfigurationId, std::int64_t /*snapshotId*/,
                                                std::int64_t directoryId, VaultFileStatMap& entries) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    // The snapshot is not asked for: the lookup filled the table for it.
    SqlStatement statement(GetStatement(kSnapshotSubDirectories));
    statement.Bind("@directoryid", directoryId == -1 ? std::int64_t{0} : directoryId);
    while (statement.Step() == SqlStepResult::Row) {
      const std::int64_t childId = statement.GetInt64(0, 0);
      const std::string path = statement.GetText(1, "");
      std::string parent;
      std::string child;
      if (!SplitPath(path, parent, child, 0)) {
        detail::FailCheck(zelLogger(), "Assert failed! zel::SplitPath(path, parent, child)",
                          "zel::SplitPath(path, parent, child)", __FILE__, __PRETTY_FUNCTION__, __LINE__);
      }
      // A volume root keeps its whole text ("C:\", "/"); any other folder is named by its last component.
      const std::string key = IsRootPath(path) ? path : child;
      // A row of that name in the folder (the folder's own directory row) stays, with its real attributes.
      entries.try_emplace(key, childId, key, 0, "", VaultFileType::Directory, "{}", backupConfigurationId, false);
    }
  }
  VAULTDB_CATCH()
}

void VaultDb::GetBackupDirectoryListing(std::int64_t directoryId, VaultFileStatMap& entries) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    entries.clear();
    SqlStatement statement(GetStatement(kCurrentDirectoryListing));
    statement.Bind("@directoryid", directoryId);
    statement.Bind("@lastsnapshotid", CURRENT_VERSION_INDEX);
    while (statement.Step() == SqlStepResult::Row) {
      VaultFileStat stat = ReadListingRow(statement);
      entries.try_emplace(stat.mName, std::move(stat));
    }
  }
  VAULTDB_CATCH()
}

bool VaultDb::StatFileById(std::int64_t fileId, VaultFileStat& stat) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(GetStatement(kFileById));
    statement.Bind("@fileid", fileId);
    if (statement.Step() != SqlStepResult::Row) {
      return false;
    }
    // Filled aside, so that a row that cannot be read leaves the caller's record as it was.
    VaultFileStat read = stat;
    read.mFileId = statement.GetInt64(0, 0);
    read.mName = statement.GetText(1, "");
    read.mSize = boost::numeric_cast<std::uint64_t>(statement.GetInt64(3, 0));
    read.mDigest = statement.GetText(4, "");
    read.mType = static_cast<VaultFileType::Type>(statement.GetInt(5, 0));
    // The MIME text follows the type, as in every other record of a row.
    read.SetMimeType();
    read.mAttributes.SetFrom(statement.GetText(6, ""));
    read.mBackupConfigurationId = statement.GetText(7, "");
    stat = std::move(read);
    return true;
  }
  VAULTDB_CATCH()
}

void VaultDb::GetBackupDirectories(std::int64_t parentDirectoryId, DirectoryList* list) {
  ZEL_TRACE();
  ZEL_ASSERT_NOT_NULL(list);
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(GetStatement(kSubDirectoryPaths));
    statement.Bind("@parentdirectoryid", parentDirectoryId);
    while (statement.Step() == SqlStepResult::Row) {
      list->AddEntry(statement.GetText(0, ""), true, 0, 0, 0);
    }
  }
  VAULTDB_CATCH()
}

void VaultDb::GetBackupDirectoryFiles(std::int64_t directoryId, std::int64_t snapshotId, bool alsoListDirectoryLinks,
                                      DirectoryList* list) {
  ZEL_TRACE();
  ZEL_ASSERT_NOT_NULL(list);
  CriticalSection::ScopedLock lock(mLock);
  try {
    std::vector<int> statements{kDirectoryFiles};
    if (alsoListDirectoryLinks) {
      statements.push_back(kDirectoryLinksToFolders);
    }
    for (const int id : statements) {
      SqlStatement statement(GetStatement(id));
      statement.Bind("@directoryid", directoryId);
      statement.Bind("@snapshotid", snapshotId);
      while (statement.Step() == SqlStepResult::Row) {
        // A size below the data offset is a damaged row: the range check refuses it.
        list->AddEntry(statement.GetText(0, ""), false, boost::numeric_cast<std::uint64_t>(statement.GetInt64(1, 0)),
                       statement.GetInt64(2, 0), 0);
      }
    }
  }
  VAULTDB_CATCH()
}

void VaultDb::SubDirsForParentId(std::int64_t parentDirectoryId, std::vector<std::int64_t>& ids) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(GetStatement(kSubDirectoryIds));
    statement.Bind("@parentdirectoryid", parentDirectoryId);
    while (statement.Step() == SqlStepResult::Row) {
      ids.push_back(statement.GetInt64(0, -1));
    }
  }
  VAULTDB_CATCH()
}

void VaultDb::GetBackupDirectorySize(std::int64_t directoryId, std::int64_t snapshotId, int& count,
                                     std::int64_t& totalSize) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    count = 0;
    totalSize = 0;
    SqlStatement statement(GetStatement(kDirectorySize));
    statement.Bind("@directoryid", directoryId);
    statement.Bind("@snapshotid", snapshotId);
    if (statement.Step() == SqlStepResult::Row) {
      count = statement.GetInt(0, 0);
      totalSize = statement.GetInt64(1, 0);
    }
  }
  VAULTDB_CATCH()
}

}  // namespace zel
