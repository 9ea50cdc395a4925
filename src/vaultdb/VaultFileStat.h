#pragma once

// zel::VaultFileStat: one entry of a vault folder listing (a file version, or a folder that exists only as the
// parent of others): its id, name, size, digest, type with the MIME text derived from it, backup configuration,
// attributes, validity and, from the listings that read it, the change stamp the version was stored with. A plain
// copyable value.

#include "fs/BasicFileAttributes.h"
#include "fs/FileChangeStamp.h"
#include "vaultdb/VaultDbTypes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace zel {

struct VaultFileStat {
  // Id none, size 0, type -1 (none), no MIME text.
  VaultFileStat();
  // The attributes come from the metadata JSON (5007 for a text that is not a JSON object, BasicFileAttributes.h);
  // the MIME text from the type.
  VaultFileStat(std::int64_t fileId, const std::string& name, std::uint64_t size, const std::string& digest,
                VaultFileType::Type type, const std::string& metadataJson, std::string backupConfigurationId,
                bool notValid);

  // "application/x-file", "-directory", "-symlink-file", "-symlink-directory" or "-junction" by type; any other
  // type leaves the text as it is.
  void SetMimeType();

  std::int64_t mFileId;
  std::string mName;
  std::uint64_t mSize;
  std::string mDigest;
  VaultFileType::Type mType;
  std::string mMimeType;
  std::string mBackupConfigurationId;
  BasicFileAttributes mAttributes;
  bool mNotValid;
  // Unknown unless the listing reads it (the snapshot listing of a folder does), and for versions stored without.
  FileChangeStamp mChange;
  // From the same listing, for a regular file's version stored without a status-change time: the start (UTC
  // seconds) of the snapshot that stored it, which read the file at or after that moment (0 when that snapshot is
  // not known).
  std::optional<std::int64_t> mStoredInSnapshotStarted;
};

// The entries of one listed folder by name (compared byte for byte). The listings insert without overwriting: of
// two entries of one name, the first stays.
using VaultFileStatMap = std::unordered_map<std::string, VaultFileStat>;

}  // namespace zel
