// Validation marks: a bundle the object store lacks or holds otherwise is marked not valid, and the mark spreads to
// the blocks stored in it and to every file version that uses such a block. A validation recomputes all marks
// inside its caller's transaction; the cursors walk the bundles and the marked versions.

#include "vaultdb/VaultDb.h"

#include "vaultdb/SqlStatement.h"
#include "vaultdb/VaultDbSupport.h"
#include "vaultdb/VaultFile.h"

namespace zel {
namespace {

// Statements of this file (the catalogue: VaultDb.Statements.cpp).
constexpr int kClearBundleMarks = 124;
constexpr int kClearBlockMarks = 125;
constexpr int kClearFileMarks = 126;
constexpr int kMarkBundle = 127;
constexpr int kMarkBlocks = 128;
constexpr int kMarkFiles = 129;
constexpr int kNextBundle = 130;
constexpr int kNextMarkedFile = 131;

}  // namespace

void VaultDb::ClearInvalidFlags() {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    for (const int id : {kClearBundleMarks, kClearBlockMarks, kClearFileMarks}) {
      SqlStatement statement(GetStatement(id));
      statement.Step();
    }
  }
  VAULTDB_CATCH()
}

void VaultDb::InvalidateBundle(std::int64_t bundleId) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  ZEL_ASSERT_NE(bundleId, INVALID_BUNDLE_ID);
  try {
    SqlStatement statement(GetStatement(kMarkBundle));
    statement.Bind("@bundleid", bundleId);
    statement.Step();
    ZEL_LOG_DEBUG("Flagging bundle as bad {bundleid=" << bundleId << "}");
  }
  VAULTDB_CATCH()
}

void VaultDb::PropagateInvalidBundles() {
  ZEL_TRACE();
  try {
    InvalidateBlocks();
    InvalidateFiles();
  } catch (Exception& e) {
    // The callee has logged it.
    e.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::Rethrown,
                                                       std::string()));
    throw;
  }
}

void VaultDb::InvalidateBlocks() {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(GetStatement(kMarkBlocks));
    statement.Step();
  }
  VAULTDB_CATCH()
}

void VaultDb::InvalidateFiles() {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(GetStatement(kMarkFiles));
    statement.Step();
    ZEL_LOG_DEBUG("Flagged " << GetChangedRowcount() << " files as bad");
  }
  VAULTDB_CATCH()
}

bool VaultDb::GetNextBundle(std::int64_t& cursor, std::string& md5) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(GetStatement(kNextBundle));
    statement.Bind("@cursor_bundleid", cursor);
    if (statement.Step() != SqlStepResult::Row) {
      return false;
    }
    cursor = statement.GetInt64(0, 0);
    md5 = statement.GetText(1, "");
    return true;
  }
  VAULTDB_CATCH()
}

bool VaultDb::GetNextInvalidFile(std::int64_t& cursor, VaultFile& file) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(GetStatement(kNextMarkedFile));
    statement.Bind("@cursor_fileid", cursor);
    if (statement.Step() != SqlStepResult::Row) {
      return false;
    }
    FillFileInfo(statement, file);
    cursor = file.mFileId;
    return true;
  }
  VAULTDB_CATCH()
}

}  // namespace zel
