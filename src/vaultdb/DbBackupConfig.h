#pragma once

// zel::DbBackupConfig: one active backup configuration as the vault database lists it (its internal id, the GUID
// of a configuration inherited from the legacy scheme, and the days old versions are kept). A plain value record.

#include <string>
#include <utility>

namespace zel {

struct DbBackupConfig {
  DbBackupConfig(std::string backupConfigurationId, const std::string& legacyGuid, int cleanupDays)
      : mBackupConfigurationId(std::move(backupConfigurationId)), mLegacyGuid(legacyGuid), mCleanupDays(cleanupDays) {}

  // The vault's own id of the configuration (the external id's text for one created by this agent).
  std::string mBackupConfigurationId;
  // Empty for every configuration created by this agent.
  std::string mLegacyGuid;
  // Days to keep old file versions, as last recorded; 0 keeps them indefinitely.
  int mCleanupDays;
};

}  // namespace zel
