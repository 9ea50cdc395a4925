#include "vaultdb/Bundle.h"

#include "foundation/Checks.h"

#include <algorithm>
#include <utility>

namespace zel {

// No bundle yet: the buffer stays in its inline bytes until ReserveForWriting, so that an owner that never writes
// (a bundle manager that only reads) neither allocates nor wipes a bundle's worth of memory.
Bundle::Bundle()
    : mId(INVALID_BUNDLE_ID),
      mData(std::make_unique<MemoryBuffer>(MemoryBuffer::kInlineCapacity, MAX_CAPACITY, true)),
      mSize(0) {}

Bundle::Bundle(std::int64_t bundleId)
    : mId(bundleId), mData(std::make_unique<MemoryBuffer>(RESERVED_CAPACITY, MAX_CAPACITY, true)), mSize(0) {}

// Only the bytes written are copied, into a buffer reserved at their size at once: copying the whole reserved
// capacity through a buffer that doubles from its inline bytes cost each upload about four times the bundle's size
// in copies and wipes.
Bundle::Bundle(const Bundle& other)
    : mUploadGroup(other.mUploadGroup),
      mId(other.mId),
      mData(std::make_unique<MemoryBuffer>(std::max(other.mSize, MemoryBuffer::kInlineCapacity),
                                           other.mData->GetMaxCapacity(), true)),
      mSize(other.mSize),
      mBlocks(other.mBlocks) {
  if (other.mData->IsLocked()) {
    *mData = *other.mData;
  } else if (mSize > 0) {
    mData->Write(*other.mData, 0, 0, mSize);
  }
}

// Takes over everything the other holds: its upload group, id, size, block map and the buffer itself, so that an
// upload owns the bytes written without a copy of them (the bundle manager hands over the bundle it filled this way,
// the repacker a rebuilt one). The other is Reset and given a new buffer of the inline bytes only, never a reserve:
// the bundle manager's next bundle takes a spare buffer an earlier upload passed back (UseBuffer) where there is one,
// else a new reserve (ReserveForWriting), and the repacker drops the bundle it moved from. The new buffer is made
// before the other's is taken: should that fail, the other keeps its buffer, id, size and blocks; only its upload
// group, the first member set, has moved by then.
Bundle::Bundle(Bundle&& other)
    : mUploadGroup(std::move(other.mUploadGroup)),
      mId(other.mId),
      mData(std::exchange(other.mData,
                          std::make_unique<MemoryBuffer>(MemoryBuffer::kInlineCapacity, MAX_CAPACITY, true))),
      mSize(other.mSize),
      mBlocks(std::move(other.mBlocks)) {
  other.Reset();
}

void Bundle::ReserveForWriting() {
  ZEL_ASSERT(mSize == 0);
  if (mData->GetCapacity() < RESERVED_CAPACITY) {
    // Reserve would double from the inline bytes (to 16 MiB); a new buffer takes exactly the reserve.
    mData = std::make_unique<MemoryBuffer>(RESERVED_CAPACITY, MAX_CAPACITY, true);
  }
}

std::unique_ptr<MemoryBuffer> Bundle::TakeBuffer() {
  auto replacement = std::make_unique<MemoryBuffer>(MemoryBuffer::kInlineCapacity, MAX_CAPACITY, true);
  Reset();
  return std::exchange(mData, std::move(replacement));
}

void Bundle::UseBuffer(std::unique_ptr<MemoryBuffer> spare) {
  ZEL_ASSERT(mSize == 0);
  if (spare != nullptr && !spare->IsLocked() && spare->GetCapacity() >= RESERVED_CAPACITY) {
    mData = std::move(spare);
  }
}

void Bundle::Reset() {
  mId = INVALID_BUNDLE_ID;
  mSize = 0;
  mBlocks.clear();
}

std::int64_t Bundle::FindBlockId(const std::string& digest) const {
  const auto found = mBlocks.find(digest);
  return found == mBlocks.end() ? INVALID_BLOCK_ID : found->second.GetId();
}

void Bundle::AddBlock(std::int64_t blockId, const unsigned char* header, int headerLength, const MemoryBuffer& payload,
                      const std::string& digest, std::int64_t rebaseBlockId) {
  const std::uint64_t n = payload.GetLockedSize();
  ZEL_LOG_TRACE("Backup: Adding block to bundle, where {bundle_id = "
                << mId << ", block_id = " << blockId << ", header_len = " << headerLength << ", block_size = " << n
                << ", sha1=" << digest << "}");
  ZEL_ASSERT(headerLength >= 0);
  const std::uint64_t offset = mSize;
  const auto headerBytes = static_cast<std::uint64_t>(headerLength);
  mData->Write(header, headerBytes, 0, mSize, headerBytes);
  mSize += headerBytes;
  if (n > 0) {
    mData->Write(payload.RawDataConst(n, 0), n, 0, mSize, n);
    mSize += n;
  }
  mBlocks.emplace(digest, Block(blockId, static_cast<std::int64_t>(headerBytes + n), static_cast<std::int64_t>(offset),
                                rebaseBlockId));
}

}  // namespace zel
