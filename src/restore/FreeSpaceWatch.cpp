/*
 * Rations free-space probes by tallying what items may have used since the last one. The caller
 * asks Due before an item, runs Check if told to, then Count. Due and Count both charge Allowance,
 * so forecast and tally agree.
 */
#include "restore/FreeSpaceWatch.h"

#include "foundation/Path.h"

#include <limits>
#include <utility>

namespace zel {

FreeSpaceWatch::FreeSpaceWatch(const DiskSpaceProbe& probe, std::string operationType)
    : mProbe(probe), mOperationType(std::move(operationType)) {}

// 5000 bytes charge 2 + 1 blocks, 12288 bytes; an empty item still charges 4096.
std::uint64_t FreeSpaceWatch::Allowance(std::uint64_t itemBytes) {
  // The item's blocks and one for its entry; saturating, as a recorded size comes from the vault.
  const std::uint64_t blocks = itemBytes / BLOCK_BYTES + (itemBytes % BLOCK_BYTES != 0 ? 1 : 0) + 1;
  return blocks > std::numeric_limits<std::uint64_t>::max() / BLOCK_BYTES ? std::numeric_limits<std::uint64_t>::max()
                                                                          : blocks * BLOCK_BYTES;
}

bool FreeSpaceWatch::Due(std::uint64_t device, std::uint64_t itemBytes) const {
  if (!mChecked || device != mDevice) {
    return true;
  }
  if (device == 0) {
    return mItemsSince >= ITEMS_BETWEEN_UNKNOWN_CHECKS;
  }
  if (mItemsSince >= ITEMS_BETWEEN_CHECKS || mBytesSince >= BYTES_BETWEEN_CHECKS) {
    return true;
  }
  const std::uint64_t allowance = Allowance(itemBytes);
  const std::uint64_t spent = mBytesSince > std::numeric_limits<std::uint64_t>::max() - allowance
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : mBytesSince + allowance;
  // The coming item is included, so one large file can bring on a look by itself; a headroom of 0
  // or 1 makes every item reaching this line due.
  return spent >= mHeadroom / 2;
}

void FreeSpaceWatch::Check(const Path& folder, std::uint64_t device, std::uint64_t itemsToCome) {
  // Cleared first: if VerifyFreeSpace throws, Due keeps answering true until a later look passes.
  mChecked = false;
  mHeadroom = VerifyFreeSpace(0, mOperationType, folder, itemsToCome, mProbe);
  mChecked = true;
  mDevice = device;
  mBytesSince = 0;
  mItemsSince = 0;
}

void FreeSpaceWatch::Count(std::uint64_t itemBytes) {
  const std::uint64_t allowance = Allowance(itemBytes);
  // Sticks at the maximum, since a wrapped sum would pass for little use.
  mBytesSince = mBytesSince > std::numeric_limits<std::uint64_t>::max() - allowance
                    ? std::numeric_limits<std::uint64_t>::max()
                    : mBytesSince + allowance;
  ++mItemsSince;
}

}  // namespace zel
