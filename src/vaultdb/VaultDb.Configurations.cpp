// The vault's own rows of the backup configurations whose backups it holds: the internal id of an external one
// (created on first use), the retention in days, marking removed and deleting, and the list of active ones; the
// retention the last backup of each ran under.

#include "vaultdb/VaultDb.h"

#include "vaultdb/SqlStatement.h"
#include "vaultdb/VaultDbSupport.h"

#include <limits>
#include <optional>

namespace zel {
namespace {

// Statements of this file (the catalogue: VaultDb.Statements.cpp).
constexpr int kConfigurationByLegacyGuid = 46;
constexpr int kConfigurationByExternalId = 47;
constexpr int kInsertConfiguration = 48;
constexpr int kActiveConfigurations = 100;
constexpr int kDeleteUnreferencedConfigurations = 101;
constexpr int kMarkConfigurationRemoved = 102;
constexpr int kUpdateConfigurationDays = 104;
constexpr int kReviveConfiguration = 136;

// A negative retention would date every old version of the configuration before the run that retires it.
void RequireRetentionNotNegative(int cleanupDays, const std::string& backupConfigurationId) {
  if (cleanupDays < 0) {
    ZEL_THROW(ExCode::AssertFailed, "Negative retention refused {backup_configuration_id=" + backupConfigurationId +
                                        ", cleanup_days=" + std::to_string(cleanupDays) + "}");
  }
}

std::string BackupRetentionKey(const std::string& backupConfigurationId) {
  return "backup_retention_config" + backupConfigurationId;
}

}  // namespace

void VaultDb::SetBackupRetentionDays(const std::string& backupConfigurationId, std::int32_t days) {
  RequireRetentionNotNegative(days, backupConfigurationId);
  SetIntKeyValue(BackupRetentionKey(backupConfigurationId), days);
}

std::optional<std::int32_t> VaultDb::GetBackupRetentionDays(const std::string& backupConfigurationId) {
  // A value that is no retention (negative, or beyond the days a retention holds) counts as none.
  const std::int64_t days = GetIntKeyValue(BackupRetentionKey(backupConfigurationId), -1);
  if (days < 0 || days > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(days);
}

std::string VaultDb::GetBackupConfigurationIdFromExternalId(std::string externalId, int cleanupDays, bool create) {
  ZEL_TRACE();
  // Look-up and creation under one hold of the lock: two callers cannot both create the configuration.
  CriticalSection::ScopedLock lock(mLock);
  try {
    ZEL_LOG_DEBUG("Looking up backup config ID for external ID: \"" << externalId << "\"");
    {
      SqlStatement select(GetStatement(kConfigurationByExternalId));
      select.Bind("@externalid", externalId);
      if (select.Step() == SqlStepResult::Row) {
        const std::string found = select.GetText(0, "");
        select.Reset();
        if (create) {
          // Backed up again after a cleanup marked it removed: active again, or every later cleanup would take
          // its new versions for those of a missing configuration and retire them.
          SqlStatement revive(GetStatement(kReviveConfiguration));
          revive.Bind("@backupconfigurationid", found);
          revive.Step();
          if (GetChangedRowcount() != 0) {
            ZEL_LOG_INFO("Backup configuration in use again, no longer marked removed {backup_configuration_id="
                         << found << "}");
          }
        }
        return found;
      }
    }
    if (!create) {
      ZEL_LOG_WARN("Backup Configuration not found for External ID");
      return INVALID_BACKUP_CONFIGURATION_ID;
    }
    RequireRetentionNotNegative(cleanupDays, externalId);
    SqlStatement insert(GetStatement(kInsertConfiguration));
    insert.Bind("@backupconfigurationid", externalId);
    insert.Bind("@externalid", externalId);
    insert.Bind("@cleanupdays", cleanupDays);
    insert.Step();
    return externalId;
  }
  VAULTDB_CATCH()
}

std::string VaultDb::GetBackupConfigurationIdFromLegacyGuid(const std::string& legacyGuid) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement select(GetStatement(kConfigurationByLegacyGuid));
    select.Bind("@legacyguid", legacyGuid);
    if (select.Step() == SqlStepResult::Row) {
      return select.GetText(0, "");
    }
    ZEL_LOG_WARN("Backup Configuration not found for legacy GUID");
    return INVALID_BACKUP_CONFIGURATION_ID;
  }
  VAULTDB_CATCH()
}

void VaultDb::UpdateBackupConfiguration(std::string backupConfigurationId, int cleanupDays) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    RequireRetentionNotNegative(cleanupDays, backupConfigurationId);
    SqlStatement update(GetStatement(kUpdateConfigurationDays));
    update.Bind("@backupconfigurationid", backupConfigurationId);
    update.Bind("@cleanupdays", cleanupDays);
    update.Step();
    ZEL_ASSERT(GetChangedRowcount() == 1);
  }
  VAULTDB_CATCH()
}

void VaultDb::DeleteBackupConfiguration(std::string backupConfigurationId) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement update(GetStatement(kMarkConfigurationRemoved));
    update.Bind("@backupconfigurationid", backupConfigurationId);
    update.Step();
    ZEL_ASSERT(GetChangedRowcount() == 1);
  }
  VAULTDB_CATCH()
}

void VaultDb::DeleteUnreferencedBackupConfigurations() {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(GetStatement(kDeleteUnreferencedConfigurations));
    statement.Step();
    ZEL_LOG_DEBUG("Removed unreferenced backup configs {count=" << GetChangedRowcount() << "}");
  }
  VAULTDB_CATCH()
}

void VaultDb::GetBackupConfigurations(std::vector<DbBackupConfig>& configs) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  configs.clear();
  try {
    SqlStatement statement(GetStatement(kActiveConfigurations));
    while (statement.Step() == SqlStepResult::Row) {
      configs.emplace_back(statement.GetText(0, ""), statement.GetText(1, ""), statement.GetInt(2, 0));
    }
  }
  VAULTDB_CATCH()
}

}  // namespace zel
