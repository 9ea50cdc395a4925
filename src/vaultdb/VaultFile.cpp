/*
 * Holds the state of one vault entry and its ordered list of block ids, each packed with a revive
 * flag into a single 64-bit integer. Reset() readies the object for the next entry, and
 * AddBlockId() and GetBlockId() are the two halves of the packing, so they must change together.
 */
#include "vaultdb/VaultFile.h"

#include "foundation/Checks.h"

#include <boost/numeric/conversion/cast.hpp>

namespace zel {
namespace {

// Bit 63 is free because block ids are never negative.
constexpr std::uint64_t kReviveMark = std::uint64_t{1} << 63;

}  // namespace

VaultFile::VaultFile()
    : mType(VaultFileType::File),
      mFileId(INVALID_FILE_ID),
      mDirectoryId(INVALID_FILE_ID),
      mData(MemoryBuffer::kInlineCapacity, MAX_DATA_CAPACITY, true),
      mHasInlineData(false),
      mAddedInSnapshotId(INVALID_SNAPSHOT_ID),
      mDeviceId(0),
      mDeviceFileId(0),
      mNotValid(false) {
  Reset();
}

void VaultFile::Reset() {
  mType = VaultFileType::File;
  mFileId = INVALID_FILE_ID;
  mDirectoryId = INVALID_FILE_ID;
  mDeviceId = 0;
  mDeviceFileId = 0;
  mMtimeNs.reset();
  mCtimeNs.reset();
  mAttributes.Reset(true);
  mName.clear();
  mFullPath = Path();
  mSize = 0;
  mDataOffset = 0;
  mBlockIndexes.clear();
  mParentPath = Path();
  mHasInlineData = false;
  mFoundSize = 0;
  mNotValid = false;
  mUnreadableCode = 0;
  mUnreadable.clear();
  // A junction or folder sets no digest of its own: it must not inherit the previous file's.
  mDigest.clear();
}

void VaultFile::AddBlockId(std::int64_t blockId, bool revive) {
  // INVALID_BLOCK_ID (-1) already has bit 63 set and would read back as a revived block.
  ZEL_ASSERT_GE(blockId, 0);
  const std::uint64_t entry = static_cast<std::uint64_t>(blockId) | (revive ? kReviveMark : 0);
  mBlockIndexes.push_back(static_cast<std::int64_t>(entry));
}

std::int64_t VaultFile::GetBlockId(std::int64_t index, bool& revive) const {
  ZEL_ASSERT_GE(index, 0);
  ZEL_ASSERT_GT(boost::numeric_cast<std::int64_t>(mBlockIndexes.size()), index);
  const std::int64_t entry = mBlockIndexes[static_cast<std::size_t>(index)];
  // The mark is the sign bit, so even block 0 with revive set is stored as a negative number.
  revive = entry < 0;
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(entry) & ~kReviveMark);
}

}  // namespace zel
