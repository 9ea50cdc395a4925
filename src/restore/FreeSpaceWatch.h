#pragma once

// zel::FreeSpaceWatch: when the restore looks at the free space of the volume it writes to. A look (the volume's
// free bytes and inodes, VerifyFreeSpace) costs system calls by path; the walk asks before every item whether one is
// due, and one is due:
//   - before the first item, and before the first item that goes to another volume (by device number) than the one
//     looked at last;
//   - once what the items since the last look may take (each item's bytes rounded up to a block, and a block more for
//     its entry) reaches half of what the volume had beyond the minimum kept free at that look: the nearer the volume
//     comes to its minimum, the more often it is looked at, and a volume that falls short is refused before half of
//     its room above the minimum is used;
//   - else after BYTES_BETWEEN_CHECKS or ITEMS_BETWEEN_CHECKS since the last look, for what other writers take;
//   - where the volume is not known (device 0), before every ITEMS_BETWEEN_UNKNOWN_CHECKS-th item.
// A look that finds too little space throws as VerifyFreeSpace does (3042), and every look logs the inode counts.
//
// Threads: the walk's only. The probe is borrowed and outlives this object.

#include "bundles/VaultHelpers.h"

#include <cstdint>
#include <string>

namespace zel {

class Path;

class FreeSpaceWatch {
 public:
  static constexpr std::uint64_t BLOCK_BYTES = 4096;
  static constexpr std::uint64_t BYTES_BETWEEN_CHECKS = 64ull << 20;
  static constexpr std::uint64_t ITEMS_BETWEEN_CHECKS = 1000;
  static constexpr std::uint64_t ITEMS_BETWEEN_UNKNOWN_CHECKS = 10;

  FreeSpaceWatch(const DiskSpaceProbe& probe, std::string operationType);

  // Whether a look is due before an item of itemBytes goes to the volume of the device (0: not known).
  bool Due(std::uint64_t device, std::uint64_t itemBytes) const;
  // Looks at the volume of the folder (an existing one, on the device): 3042 when it has too little room; the inode
  // counts are logged against itemsToCome.
  void Check(const Path& folder, std::uint64_t device, std::uint64_t itemsToCome);
  // An item of itemBytes went (or is about to go) to the volume last looked at.
  void Count(std::uint64_t itemBytes);

 private:
  static std::uint64_t Allowance(std::uint64_t itemBytes);

  const DiskSpaceProbe& mProbe;
  const std::string mOperationType;
  bool mChecked = false;
  std::uint64_t mDevice = 0;
  std::uint64_t mHeadroom = 0;  // free bytes beyond the minimum at the last look
  std::uint64_t mBytesSince = 0;
  std::uint64_t mItemsSince = 0;
};

}  // namespace zel
