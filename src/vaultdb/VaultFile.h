#pragma once

// zel::VaultFile: the record of one file version as the vault database knows it: its identity, name and paths,
// sizes, content digest, snapshot and backup configuration, attributes and the ordered list of the blocks that
// hold its bytes. The backup engine keeps one and refills it for every file (Reset, then its fields); the vault
// database turns it into a file row with its block list, and fills it back from a row for restores and cleanups.
//
// Block list entries: bit 63 marks a block to revive (found in the vault with a cleanup index other than current,
// so the commit sets it current again). Valid block ids are never negative, which leaves that bit free; the mark
// never reaches the database.
//
// Sizes use the overflow-checked integer: arithmetic that would overflow, or a negative value, throws 9004.
// A plain value: copies carry everything, the data buffer's bytes and the block list included. No locks.

#include "foundation/MemoryBuffer.h"
#include "foundation/Path.h"
#include "foundation/SafeInt.h"
#include "fs/BasicFileAttributes.h"
#include "vaultdb/VaultDbTypes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zel {

class VaultFile {
 public:
  // Files below this many bytes are kept whole in their row instead of in blocks.
  static constexpr std::uint64_t INLINE_DATA_LIMIT = 100;
  static constexpr std::uint64_t MAX_DATA_CAPACITY = 0xC800000;

  VaultFile();

  // Prepares the record for the next file: type file, ids none, device ids 0, no change times, attributes of this
  // host, names, paths, sizes, digest and block list empty, flags clear. The data buffer, the snapshot and the
  // configuration stay (the backup sets those for every file; a fill from the database sets all of them).
  void Reset();

  // Appends a block id; revive marks it with bit 63. The id must be valid (not negative).
  void AddBlockId(std::int64_t blockId, bool revive);
  std::uint64_t GetNumBlocks() const { return mBlockIndexes.size(); }
  // The id at index without its mark; revive tells whether it was marked. 9001 for an index out of range.
  std::int64_t GetBlockId(std::int64_t index, bool& revive) const;

  bool IsDirectory() const { return mType == VaultFileType::Directory; }
  // A symbolic link to a file or to a directory (bit 1 of the type); a junction is none.
  bool IsSymbolicLink() const { return (mType & 2) != 0; }

  VaultFileType::Type mType;
  std::int64_t mFileId;
  std::int64_t mDirectoryId;
  std::string mName;
  // The containing folder's path joined with the name.
  Path mFullPath;
  // The bytes of a file kept in its row (files.blockdata).
  MemoryBuffer mData;
  // True when mData was loaded from a row.
  bool mHasInlineData;
  // The size the search phase found for the file being backed up.
  SafeInt<std::uint64_t> mFoundSize;
  // Bytes of the stored data stream.
  SafeInt<std::uint64_t> mSize;
  // Leading bytes of the stored stream that are not content; listings report size - offset.
  SafeInt<std::uint64_t> mDataOffset;
  // Digest text of the content (SHA-512, Base64); empty for folders and links.
  std::string mDigest;
  std::int64_t mAddedInSnapshotId;
  std::string mBackupConfigurationId;
  // Stored as the metadata JSON; its modification time also as files.lastmodified.
  BasicFileAttributes mAttributes;
  // The file's device and inode number where its file system keeps the number stable, else 0 (both).
  std::int64_t mDeviceId;
  std::int64_t mDeviceFileId;
  // The modification and status-change times in nanoseconds (files.mtimens, ctimens; NULL without them): with the
  // inode, what tells the next backup that the file changed. Restores do not read them.
  std::optional<std::int64_t> mMtimeNs;
  std::optional<std::int64_t> mCtimeNs;
  Path mParentPath;
  bool mNotValid;
  // A record read back from a row that could not be read whole (metadata that is no JSON object, a size out of
  // range): the originating code and message of the failure (code 0: the row was read whole). Such a record holds
  // only the row's identity, name, type and paths.
  std::int32_t mUnreadableCode = 0;
  std::string mUnreadable;
  std::vector<std::int64_t> mBlockIndexes;
};

}  // namespace zel
