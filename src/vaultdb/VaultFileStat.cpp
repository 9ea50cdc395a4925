/*
 * Builds one entry of a vault folder listing, either blank or from a stored version's values, and
 * derives the MIME text from the type as the last step of construction.
 */
#include "vaultdb/VaultFileStat.h"

#include <utility>

namespace zel {

// Type -1 matches none of the cases in SetMimeType, so calling that on a blank entry still yields
// no text.
VaultFileStat::VaultFileStat()
    : mFileId(INVALID_FILE_ID), mSize(0), mType(static_cast<VaultFileType::Type>(-1)), mNotValid(false) {}

VaultFileStat::VaultFileStat(std::int64_t fileId, const std::string& name, std::uint64_t size,
                             const std::string& digest, VaultFileType::Type type, const std::string& metadataJson,
                             std::string backupConfigurationId, bool notValid)
    : mFileId(fileId),
      mName(name),
      mSize(size),
      mDigest(digest),
      mType(type),
      mBackupConfigurationId(std::move(backupConfigurationId)),
      mAttributes(metadataJson),
      mNotValid(notValid) {
  // Reads mType, so it runs after the initializer list; metadata that fails to parse throws before
  // this point.
  SetMimeType();
}

void VaultFileStat::SetMimeType() {
  switch (mType) {
    case VaultFileType::SymbolicLinkToDirectory:
      mMimeType = "application/x-symlink-directory";
      break;
    case VaultFileType::SymbolicLinkToFile:
      mMimeType = "application/x-symlink-file";
      break;
    case VaultFileType::Junction:
      mMimeType = "application/x-junction";
      break;
    case VaultFileType::Directory:
      mMimeType = "application/x-directory";
      break;
    case VaultFileType::File:
      mMimeType = "application/x-file";
      break;
  }
}

}  // namespace zel
