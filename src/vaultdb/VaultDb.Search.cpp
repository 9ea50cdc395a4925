// The bookkeeping of a backup's search phase in the work tables backupsearch_backupdirectories (the directories
// the search knows, and whether it entered them) and backupsearch_backupfiles (its findings): seeding from the
// latest snapshot, recording findings, turning what was not found into Missing findings, and walking the findings
// by status.

#include "vaultdb/VaultDb.h"

#include "foundation/PathText.h"
#include "vaultdb/SqlStatement.h"
#include "vaultdb/VaultDbSupport.h"

#include <vector>

namespace zel {
namespace {

// Statements of this file (the catalogue: VaultDb.Statements.cpp).
constexpr int kSeedUnvisitedDirectories = 26;
constexpr int kMarkDirectoryVisited = 27;
constexpr int kInsertVisitedDirectory = 28;
constexpr int kInsertMissingFromUnvisited = 29;
constexpr int kAddFoundFile = 30;
constexpr int kCountFoundFile = 31;
constexpr int kDeleteDuplicateFoundFile = 32;
constexpr int kDeleteFoundFile = 33;
constexpr int kNextFoundFile = 34;
constexpr int kMarkPathVisited = 66;
constexpr int kMarkPathsBelowVisited = 67;
constexpr int kRecordChangeStamp = 138;

}  // namespace

void VaultDb::GenerateUnvisitedDirectories(std::string backupConfigurationId) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  SqlStatement statement(GetStatement(kSeedUnvisitedDirectories));
  statement.Bind("@backupconfigurationid", backupConfigurationId);
  statement.Bind("@lastsnapshotid", CURRENT_VERSION_INDEX);
  try {
    statement.Step();
  }
  VAULTDB_CATCH()
}

void VaultDb::MarkOrInsertDirectoryVisited(std::int64_t directoryId, const Path& path) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  SqlStatement update(GetStatement(kMarkDirectoryVisited));
  update.Bind("@directoryid", directoryId);
  try {
    update.Step();
  }
  VAULTDB_CATCH()
  if (GetChangedRowcount() > 0) {
    return;
  }
  SqlStatement insert(GetStatement(kInsertVisitedDirectory));
  insert.Bind("@directoryid", directoryId);
  insert.Bind("@path", path.GetText());
  try {
    insert.Step();
  }
  VAULTDB_CATCH()
}

void VaultDb::MarkDirectoryAndSubDirectoriesVisited(const Path& path) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  SqlStatement exact(GetStatement(kMarkPathVisited));
  exact.Bind("@path", path.GetText());
  // The directories below: every path that starts, byte for byte, with the text and a separator (the one the
  // text shows, else its style's), so that C:\data reaches C:\data\x but not C:\database.
  std::string prefix = path.ToString();
  const char guessed = GuessPathSeparator(prefix);
  AddTrailingSeparator(prefix, guessed != 0 ? guessed : path.GetSeparator());
  SqlStatement below(GetStatement(kMarkPathsBelowVisited));
  below.Bind("@path", prefix);
  try {
    exact.Step();
    below.Step();
  }
  VAULTDB_CATCH()
}

void VaultDb::AddFoundFile(std::int64_t oldFileId, std::int64_t directoryId, const std::string& name,
                           std::uint64_t size, VaultFileType::Type type, FoundFileStatus::Type status) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  ZEL_LOG_TRACE("add found file: " << name);
  SqlStatement statement(GetStatement(kAddFoundFile));
  statement.Bind("@oldfileid", oldFileId);
  statement.Bind("@directoryid", directoryId);
  statement.Bind("@filename", name);
  statement.Bind("@size", size);
  statement.Bind("@type", static_cast<int>(type));
  statement.Bind("@status", static_cast<int>(status));
  try {
    statement.Step();
  }
  VAULTDB_CATCH()
  // "insert or replace" of an earlier finding of the name deletes it and still counts one change.
  ZEL_ASSERT_EQ(GetChangedRowcount(), 1);
}

bool VaultDb::AlreadyFoundFile(std::int64_t directoryId, const std::string& name) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  SqlStatement statement(GetStatement(kCountFoundFile));
  statement.Bind("@dirid", directoryId);
  statement.Bind("@filename", name);
  try {
    return statement.Step() == SqlStepResult::Row && statement.GetInt(0, 0) > 0;
  }
  VAULTDB_CATCH()
}

void VaultDb::DeleteDuplicateFoundFile(std::int64_t directoryId, const std::string& name, VaultFileType::Type type) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  SqlStatement statement(GetStatement(kDeleteDuplicateFoundFile));
  statement.Bind("@directoryid", directoryId);
  statement.Bind("@filename", name);
  statement.Bind("@type", static_cast<int>(type));
  try {
    statement.Step();
  }
  VAULTDB_CATCH()
}

void VaultDb::InsertMissingFilesFromUnvisited(std::string backupConfigurationId) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  // Two statements: the insert, then the report of the names that have two current versions in one such
  // directory (the insert keeps the first of them and ignores the other).
  const std::vector<sqlite3_stmt*> parts = GetStatementSequence(kInsertMissingFromUnvisited);
  ZEL_ASSERT_EQ(parts.size(), 2);
  SqlStatement insert(parts[0]);
  SqlStatement duplicates(parts[1]);
  for (SqlStatement* statement : {&insert, &duplicates}) {
    statement->Bind("@backupconfigurationid", backupConfigurationId);
    statement->Bind("@lastsnapshotid", CURRENT_VERSION_INDEX);
  }
  try {
    insert.Step();
    while (duplicates.Step() == SqlStepResult::Row) {
      ZEL_LOG_WARN(
          "Two current versions of one name in a directory the search did not enter; one is reported "
          "missing, the other stays current until the next backup {directoryid="
          << duplicates.GetInt64(0, 0) << ", filename=" << duplicates.GetText(1, "")
          << ", backupconfigurationid=" << backupConfigurationId << ", versions=" << duplicates.GetInt(2, 0) << "}");
    }
  }
  VAULTDB_CATCH()
}

bool VaultDb::GetNextFoundFile(FoundFileStatus::Type mask, FoundFile& file) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  SqlStatement statement(GetStatement(kNextFoundFile));
  statement.Bind("@cursor_backupfileid", file.mBackupFileId);
  statement.Bind("@flags", static_cast<int>(mask));
  try {
    if (statement.Step() != SqlStepResult::Row) {
      return false;
    }
    file.mBackupFileId = statement.GetInt64(0, 0);
    file.mOldFileId = statement.GetInt64(1, 0);
    file.mPath = statement.GetText(2, "");
    file.mFilename = statement.GetText(3, "");
    file.mType = static_cast<VaultFileType::Type>(statement.GetInt(4, 0));
    file.mSize = static_cast<std::uint64_t>(statement.GetInt64(5, 0));
    file.mStatus = static_cast<FoundFileStatus::Type>(statement.GetInt(6, 0));
    return true;
  }
  VAULTDB_CATCH()
}

void VaultDb::RecordChangeStamp(std::int64_t fileId, const FileChangeStamp& stamp) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  SqlStatement statement(GetStatement(kRecordChangeStamp));
  statement.Bind("@fileid", fileId);
  statement.BindOrNull("@mtimens", stamp.mtimeNs);
  statement.BindOrNull("@ctimens", stamp.ctimeNs);
  const bool inode = stamp.inode != 0;
  statement.Bind("@deviceid", inode ? static_cast<std::int64_t>(stamp.device) : std::int64_t{0});
  statement.Bind("@devicefileid", inode ? static_cast<std::int64_t>(stamp.inode) : std::int64_t{0});
  try {
    statement.Step();
  }
  VAULTDB_CATCH()
}

void VaultDb::DeleteFoundFile(std::int64_t backupFileId) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  SqlStatement statement(GetStatement(kDeleteFoundFile));
  statement.Bind("@backupfileid", backupFileId);
  try {
    statement.Step();
  }
  VAULTDB_CATCH()
}

}  // namespace zel
