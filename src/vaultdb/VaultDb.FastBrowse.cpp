// The fast-browse marker: per backup configuration, the first snapshot whose folders are listed from their own
// rows alone, without the synthesised ancestor folders of _snapshotdirs_. One keyvalues row per configuration,
// "fast_browse_config" followed by the configuration id, holding that snapshot id; written once, never moved.

#include "vaultdb/VaultDb.h"

#include "vaultdb/SqlStatement.h"
#include "vaultdb/VaultDbSupport.h"

#include <boost/thread/exceptions.hpp>

#include <exception>

namespace zel {
namespace {

// Statements of this file (the catalogue: VaultDb.Statements.cpp).
constexpr int kInsertKeyValue = 69;
constexpr int kGetIntKeyValue = 70;

std::string FastBrowseKey(const std::string& backupConfigurationId) {
  return "fast_browse_config" + backupConfigurationId;
}

}  // namespace

void VaultDb::SetFastBrowse(const std::string backupConfigurationId, const std::int64_t snapshotId) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  ZEL_ASSERT(backupConfigurationId != INVALID_BACKUP_CONFIGURATION_ID);
  ZEL_ASSERT(snapshotId != INVALID_SNAPSHOT_ID);
  try {
    const std::string key = FastBrowseKey(backupConfigurationId);
    {
      SqlStatement select(GetStatement(kGetIntKeyValue));
      select.Bind("@key", key);
      if (select.Step() == SqlStepResult::Row) {
        ZEL_LOG_TRACE("key: " << key << " already exists: " << select.GetInt64(0, -1));
        return;
      }
    }
    SqlStatement insert(GetStatement(kInsertKeyValue));
    insert.Bind("@key", key);
    insert.Bind("@intvalue", snapshotId);
    insert.Step();
  }
  VAULTDB_CATCH()
}

bool VaultDb::CanFastBrowse(const std::string backupConfigurationId, const std::int64_t snapshotId) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  std::int64_t marked = -1;
  try {
    ZEL_ASSERT(backupConfigurationId != INVALID_BACKUP_CONFIGURATION_ID);
    ZEL_ASSERT(snapshotId != INVALID_SNAPSHOT_ID);
    SqlStatement select(GetStatement(kGetIntKeyValue));
    select.Bind("@key", FastBrowseKey(backupConfigurationId));
    if (select.Step() == SqlStepResult::Row) {
      marked = select.GetInt64(0, -1);
    }
  } catch (const Exception& e) {
    // Without an answer the folders are listed the slow way, which is always right.
    ZEL_LOG_ERROR("exception: " << e.GetFullDescription());
    return false;
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_WARN("interrupted");
    throw;
  } catch (const std::exception& e) {
    ZEL_LOG_ERROR("exception: " << e.what());
    return false;
  }
  ZEL_LOG_TRACE("backup: " << backupConfigurationId << " snapshot: " << snapshotId << " fastbrowse: " << marked);
  return marked != -1 && snapshotId >= marked;
}

}  // namespace zel
