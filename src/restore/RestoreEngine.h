#pragma once

// zel::RestoreEngine: what the jobs and commands ask of an engine that brings items back from a vault. An interface
// without data; the vault restore engine (VaultRestoreEngine.h) is its one implementation. Not destroyed through
// this base.

#include "vaultdb/VaultFileStat.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace zel {

class Path;

class RestoreEngine {
 public:
  // Snapshot entries: (0, snapshot id).
  using SnapshotList = std::vector<std::pair<std::int64_t, std::int64_t>>;

  // Adds entries to the caller's list of snapshots.
  virtual void ListSnapshots(SnapshotList& snapshots) = 0;
  // Fills the map with the entries of one directory of the vault, by name.
  virtual void ListDirectory(const Path& path, VaultFileStatMap& entries) = 0;
  // The whole restore.
  virtual void ConductRestore() = 0;
  // Nothing to prepare beyond the constructor; kept for engines that need a step before ConductRestore.
  virtual void Prepare() = 0;

 protected:
  ~RestoreEngine() = default;
};

}  // namespace zel
